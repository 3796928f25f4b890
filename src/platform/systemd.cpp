/*
 * Connects the worker to systemd: status messages, the watchdog interval, facts about its own unit
 * and the manager, and the priority marks for journal lines. Notifications go through the
 * non-blocking socket module, and the other queries use libsystemd. The bus queries open a system
 * bus connection per call and close it before returning. Where systemd is absent or gives no
 * usable answer, the functions return an empty or zero value instead of an error.
 */
#include "platform/systemd.h"

#include "platform/notify_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

namespace driveferry::platform::systemd {

bool Notify(std::string_view state) {
  // Not sd_notify: its send blocks while the socket's queue is full, and
  // the thread that takes the stop signals sends too.
  return notify::Send(state) == notify::Sent::kSent;
}

uint64_t WatchdogMicroseconds() {
  uint64_t usec = 0;
  // The 0 leaves the watchdog's environment variables set, so later calls get the same answer.
  // Errors and a disabled watchdog both come out as 0.
  if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
  return usec;
}

std::string OwnServiceUnit() {
  char* unit = nullptr;
  if (sd_pid_get_unit(0, &unit) < 0 || unit == nullptr) return "";
  std::string out(unit);
  std::free(unit);
  const std::string suffix = ".service";
  // A process started from a login session belongs to a scope, not a service, and gets the empty
  // text.
  if (out.size() <= suffix.size() || out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  return out;
}

std::optional<uint64_t> UnitStopTimeoutMicroseconds(const std::string& unit) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  char* path = nullptr;
  std::optional<uint64_t> out;
  // Unit names must be escaped to form an object path: "a.service" becomes "a_2eservice".
  if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &path) >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint64_t usec = 0;
    // systemd answers for any unit name, with its defaults for one that has
    // no unit file: only a loaded unit's value counts.
    char* state = nullptr;
    const bool loaded =
        sd_bus_get_property_string(bus, "org.freedesktop.systemd1", path,
                                   "org.freedesktop.systemd1.Unit", "LoadState", &error,
                                   &state) >= 0 &&
        state != nullptr && std::string(state) == "loaded";
    std::free(state);
    // Freeing also resets the error, so the second query can use it again.
    sd_bus_error_free(&error);
    if (loaded && sd_bus_get_property_trivial(bus, "org.freedesktop.systemd1", path,
                                    "org.freedesktop.systemd1.Service", "TimeoutStopUSec", &error,
                                    't', &usec) >= 0) {
      out = usec;
    }
    sd_bus_error_free(&error);
    std::free(path);
  }
  sd_bus_flush_close_unref(bus);
  return out;
}

std::optional<int> ManagerVersion() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* version = nullptr;
  std::optional<int> out;
  if (sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", "Version", &error,
                                 &version) >= 0 &&
      version != nullptr) {
    // "252.19-1~deb12u1", "v255", "249": the leading number is the release.
    const char* p = version;
    while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
    int n = 0;
    bool any = false;
    // The bound stops before another digit could overflow int: n holds at most six digits. `any`
    // tells a version without digits from release 0.
    for (; *p >= '0' && *p <= '9' && n < 100000; ++p) {
      n = n * 10 + (*p - '0');
      any = true;
    }
    if (any) out = n;
  }
  std::free(version);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return out;
}

bool StderrIsJournal() {
  // Worked out once, on the first call; redirecting standard error later does not change the
  // answer.
  static const bool journal = [] {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr) return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    char rest = 0;
    // The %c catches trailing text: "8:1234" converts two fields and passes, "8:1234x" converts
    // three and is refused.
    if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    // The variable is inherited even by processes whose standard error was redirected, so the
    // device and inode must match the descriptor as it is now.
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
  }();
  return journal;
}

// Reads only tags that stand back to back at the start: "[Task #17][ERROR] x" gives "<3>", but in
// "[Task #17] [ERROR] x" the blank ends the scan and the result is "<6>". An error tag wins at
// once, while a warning is only remembered, since an error tag may still follow it.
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
