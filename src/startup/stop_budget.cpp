/*
 * Works out how long a stop may still take and compares that with the unit's own limit.
 * StopTimeNeeded gives the remaining time during a stop and ExtendTimeoutMessage words it for
 * systemd. StopTimeoutWarning does the sum for a whole stop ahead of time, and CheckLine feeds it
 * the limit systemd reports. Both sums use the same grace and margin, so they must be changed
 * together.
 */
#include "startup/stop_budget.h"

#include <algorithm>
#include <cstdint>

#include "platform/systemd.h"

namespace driveferry::stop_budget {

// With a stop timeout of 60 s, 20 s after the signal: 60 - 20 + 15 + 10 = 65 s. Once the transfers
// were ended 5 s ago, only the grace counts: 15 - 5 + 10 = 20 s.
std::chrono::microseconds StopTimeNeeded(int64_t stop_timeout_seconds,
                                         std::chrono::steady_clock::duration since_stop,
                                         std::optional<std::chrono::steady_clock::duration> since_abort) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  std::chrono::steady_clock::duration left;
  if (since_abort.has_value()) {
    left = kAbortGrace - *since_abort;
  } else {
    left = std::chrono::seconds(std::max<int64_t>(stop_timeout_seconds, 0)) - since_stop +
           kAbortGrace;
  }
  // Clamped before the margin is added, so an overdue stop still asks for 10 s and not for less or
  // a negative time.
  left = std::max<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration{0});
  return duration_cast<microseconds>(left + kStopMargin);
}

std::string ExtendTimeoutMessage(std::chrono::microseconds needed) {
  return "EXTEND_TIMEOUT_USEC=" + std::to_string(needed.count());
}

// A stopTimeout of 60 s needs 60 + 15 + 10 = 85 s: a unit limit of 90 s gives no warning, one of
// 45 s does.
std::string StopTimeoutWarning(int64_t stop_timeout_seconds, uint64_t unit_timeout_usec,
                               const std::string& unit) {
  // 0 is treated like UINT64_MAX, as no limit; compared as a number it would always warn.
  if (unit_timeout_usec == UINT64_MAX || unit_timeout_usec == 0) return "";
  const uint64_t needed_seconds = static_cast<uint64_t>(std::max<int64_t>(stop_timeout_seconds, 0)) +
                                  static_cast<uint64_t>(kAbortGrace.count()) +
                                  static_cast<uint64_t>(kStopMargin.count());
  if (unit_timeout_usec >= needed_seconds * 1000000) return "";
  // Whole seconds for the text only; the comparison above is in microseconds, so no fraction is
  // lost there.
  const uint64_t unit_seconds = unit_timeout_usec / 1000000;
  return "stopTimeout " + std::to_string(stop_timeout_seconds) + " s needs a stop of up to " +
         std::to_string(needed_seconds) + " s, above " + unit + "'s TimeoutStopSec (" +
         std::to_string(unit_seconds) +
         " s): the worker extends the stop timeout while it stops (EXTEND_TIMEOUT_USEC, systemd "
         "236 or later); to give the time without that, raise TimeoutStopSec= with "
         "`systemctl edit " + unit + "`";
}

// An unknown limit gives an "info" line, not a warning, since there is nothing to compare.
std::string CheckLine(int64_t stop_timeout_seconds, const std::string& unit) {
  std::optional<uint64_t> usec = platform::systemd::UnitStopTimeoutMicroseconds(unit);
  if (!usec.has_value()) {
    return "info stop: " + unit + " not known to systemd here (no system bus, or not installed); "
           "its TimeoutStopSec is not compared with stopTimeout";
  }
  if (std::string warning = StopTimeoutWarning(stop_timeout_seconds, *usec, unit); !warning.empty()) {
    return "warn " + warning;
  }
  return "ok   stop: " + unit + "'s TimeoutStopSec leaves stopTimeout " +
         std::to_string(stop_timeout_seconds) + " s its time";
}

}  // namespace driveferry::stop_budget
