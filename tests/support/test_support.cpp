/*
 * Collects log lines through a sink installed for the object's lifetime; queries read copies taken
 * under the mutex, so other threads may keep logging.
 */
#include "support/test_support.h"

#include "platform/log.h"

namespace driveferry::testing {

LogCapture::LogCapture() {
  platform::SetLogSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  });
}

// The sink captures `this`, so it is unset before the members go.
LogCapture::~LogCapture() { platform::SetLogSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (std::string line : Lines()) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    if (line.size() >= 20) line.erase(0, 20);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

std::string LogCapture::All() const {
  std::string all;
  for (const std::string& line : Lines()) all += line;
  return all;
}

// Searches the joined lines, so a match may span two of them, unlike in Count.
bool LogCapture::Contains(std::string_view text) const {
  return All().find(text) != std::string::npos;
}

size_t LogCapture::Count(std::string_view text) const {
  size_t n = 0;
  for (const std::string& line : Lines()) {
    // Stepping by one counts overlaps: "aa" occurs twice in "aaa".
    for (size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + 1)) ++n;
  }
  return n;
}

}  // namespace driveferry::testing
