/*
 * Turns one environment variable into an armed name and count, then checks arrivals against them.
 * The parsed result sits in a function-local static beside an atomic counter that threads share.
 * Only arrivals under the armed name advance that counter.
 */
#include "platform/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace driveferry::platform {
namespace {

struct Moment {
  std::string name;  // empty: no moment named
  long at = 1;
};

struct Armed {
  Moment moment;
  std::atomic<long> seen{0};
};

Moment FromEnvironment() {
  Moment a;
  const char *value = std::getenv("DRIVEFERRY_CRASH_AT");
  if (value == nullptr || *value == '\0') return a;
  std::string_view text(value);
  const size_t at = text.find('@');
  a.name = std::string(text.substr(0, at));
  if (at != std::string_view::npos) {
    long n = 0;
    auto [end, ec] = std::from_chars(text.data() + at + 1, text.data() + text.size(), n);
    // The number must fill the whole tail: "mid-range@3" gives 3, while "mid-range@",
    // "mid-range@3x" and "mid-range@0" are rejected.
    if (ec != std::errc() || end != text.data() + text.size() || n < 1) {
      a.name.clear();  // a malformed value arms nothing
    } else {
      a.at = n;
    }
  }
  return a;
}

Armed &Load() {
  static Armed armed{FromEnvironment()};
  return armed;
}

}  // namespace

void CrashPoint(std::string_view name) {
  Armed &a = Load();
  if (a.moment.name.empty() || a.moment.name != name) return;
  // fetch_add returns the count before this arrival: with N = 2 the second gets 1, and 1 + 1
  // matches. Concurrent arrivals get distinct numbers.
  if (a.seen.fetch_add(1, std::memory_order_relaxed) + 1 != a.moment.at) return;
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}

}  // namespace driveferry::platform
