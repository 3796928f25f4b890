// Helpers shared by the tests: log capture and scratch directories.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// A fresh directory under the system temp directory, removed with its
// contents when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/relative, creating directories; returns the full path.
  std::string Write(const std::string& relative, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace driveferry::testing
