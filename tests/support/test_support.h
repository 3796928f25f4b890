// Helpers shared by the tests: log capture here, and (included for every
// test that includes this) deterministic bytes, waiting, scratch directories
// and text comparisons.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/wait.h"

namespace driveferry::testing {

// Collects every log line written while it lives (prefix included).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // The lines with the "YYYY/MM/DD HH:MM:SS " prefix and the line break cut off.
  std::vector<std::string> Messages() const;
  std::string All() const;
  bool Contains(std::string_view text) const;
  size_t Count(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace driveferry::testing
