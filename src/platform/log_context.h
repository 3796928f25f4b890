// A thread's log context: while one lives on a thread, every line logged on
// that thread that does not begin with the context's prefix is followed by
// one that does, so that a line a lower layer words without knowing whose
// request it served (a failed report, a retry) can still be traced. The
// context also remembers the error lines it saw, for the one who ends the
// work to name its reason. Log (platform/log.h) consults it; nothing else
// has to know it exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace driveferry::platform {

class LogContext {
 public:
  // `prefix` begins every line of the work ("[Task #17]"); `note` is the
  // follow-up's text behind the prefix and a tag of the same level as the
  // line it follows.
  LogContext(std::string prefix, std::string note);
  ~LogContext();
  LogContext(const LogContext&) = delete;
  LogContext& operator=(const LogContext&) = delete;

  // The context of the calling thread, or null.
  static LogContext* Current();

  // Lines tagged [ERROR] or [Error] logged in this context so far.
  int64_t errors() const { return errors_; }
  // The last such line's text, without the prefix, the tag and surrounding
  // blanks; empty when there was none.
  const std::string& last_error() const { return last_error_; }

  // For Log: takes note of `message` (before redaction) and returns the
  // follow-up message to log right after it, or the empty text.
  std::string Observe(std::string_view message);

 private:
  std::string prefix_;
  std::string note_;
  int64_t errors_ = 0;
  std::string last_error_;
  LogContext* outer_ = nullptr;
};

}  // namespace driveferry::platform
