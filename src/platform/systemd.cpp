#include "platform/systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <systemd/sd-daemon.h>

namespace driveferry::platform::systemd {

bool Notify(std::string_view state) {
  // sd_notify wants a NUL-terminated text; 0: keep $NOTIFY_SOCKET for the
  // notifications that follow.
  std::string text(state);
  return sd_notify(0, text.c_str()) > 0;
}

uint64_t WatchdogMicroseconds() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
  return usec;
}

bool StderrIsJournal() {
  static const bool journal = [] {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr) return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    char rest = 0;
    if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
  }();
  return journal;
}

std::string_view PriorityPrefix(std::string_view message) {
  bool warn = false;
  size_t i = 0;
  while (i < message.size() && message[i] == '[') {
    size_t end = message.find(']', i);
    if (end == std::string_view::npos) break;
    std::string_view tag = message.substr(i, end + 1 - i);
    if (tag == "[ERROR]" || tag == "[Error]") return "<3>";
    if (tag == "[WARN]") warn = true;
    i = end + 1;
  }
  return warn ? "<4>" : "<6>";
}

}  // namespace driveferry::platform::systemd
