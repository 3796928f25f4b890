/*
 * Works out how long a stop may take and puts that into words for systemd and for the operator.
 * StopTimeNeeded and ExtendTimeoutMessage serve a stop under way, while CheckLine asks systemd for
 * the unit's limit and passes it through CheckVerdict to StopTimeoutWarning. Both sides add up the
 * same parts, the tasks' time, kAbortGrace and kStopMargin, so a check judges the very time a stop
 * would ask for. No state is kept between calls.
 */
#include "startup/stop_budget.h"

#include <algorithm>
#include <cstdint>

#include "platform/systemd.h"

namespace driveferry::stop_budget {

// With 60 s for the tasks and 20 s gone since the stop, 60 - 20 + 15 leaves 55 s, and the margin
// makes it 65 s. Once the transfers are aborted only the grace counts: 5 s after the abort it is
// 15 - 5 + 10 = 20 s, whatever was left of the stop timeout.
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
  // An overrun phase would otherwise eat into the margin: 18 s after the abort the rest is -3 s,
  // which becomes 0, so 10 s are still asked for.
  left = std::max<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration{0});
  return duration_cast<microseconds>(left + kStopMargin);
}

std::string ExtendTimeoutMessage(std::chrono::microseconds needed) {
  return "EXTEND_TIMEOUT_USEC=" + std::to_string(needed.count());
}

std::string StopTimeoutWarning(int64_t stop_timeout_seconds, uint64_t unit_timeout_usec,
                               const std::string& unit) {
  // Zero is taken as no limit too, like UINT64_MAX; neither can be too short.
  if (unit_timeout_usec == UINT64_MAX || unit_timeout_usec == 0) return "";
  const uint64_t needed_seconds = static_cast<uint64_t>(std::max<int64_t>(stop_timeout_seconds, 0)) +
                                  static_cast<uint64_t>(kAbortGrace.count()) +
                                  static_cast<uint64_t>(kStopMargin.count());
  // Compared in microseconds, so a fraction of a second counts: a stopTimeout of 60 needs 85 s,
  // and a limit of 84.5 s warns although the text shows it as 84 s.
  if (unit_timeout_usec >= needed_seconds * 1000000) return "";
  const uint64_t unit_seconds = unit_timeout_usec / 1000000;
  return "stopTimeout " + std::to_string(stop_timeout_seconds) + " s needs a stop of up to " +
         std::to_string(needed_seconds) + " s, above " + unit + "'s TimeoutStopSec (" +
         std::to_string(unit_seconds) +
         " s): the worker extends the stop timeout while it stops (EXTEND_TIMEOUT_USEC, systemd "
         "236 or later); to give the time without that, raise TimeoutStopSec= with "
         "`systemctl edit " + unit + "`";
}

std::string CheckVerdict(int64_t stop_timeout_seconds, uint64_t unit_timeout_usec,
                         std::optional<int> systemd_version, const std::string& unit) {
  const std::string warning = StopTimeoutWarning(stop_timeout_seconds, unit_timeout_usec, unit);
  // Only the emptiness of the warning is used; its text is replaced below by one that depends on
  // the systemd release.
  if (warning.empty()) {
    return "ok   stop: " + unit + "'s TimeoutStopSec leaves stopTimeout " +
           std::to_string(stop_timeout_seconds) + " s its time";
  }
  const uint64_t needed_seconds = static_cast<uint64_t>(std::max<int64_t>(stop_timeout_seconds, 0)) +
                                  static_cast<uint64_t>(kAbortGrace.count()) +
                                  static_cast<uint64_t>(kStopMargin.count());
  const std::string shortfall = "stopTimeout " + std::to_string(stop_timeout_seconds) +
                                " s needs a stop of up to " + std::to_string(needed_seconds) +
                                " s, above " + unit + "'s TimeoutStopSec (" +
                                std::to_string(unit_timeout_usec / 1000000) + " s)";
  // An unknown release is treated like one that is too old, so the extensions are relied on only
  // where they are known to work.
  if (systemd_version.has_value() && *systemd_version >= kExtendSince) {
    return "ok   stop: works: " + shortfall +
           ", and the worker extends the stop timeout while it stops (EXTEND_TIMEOUT_USEC), "
           "which this systemd " + std::to_string(*systemd_version) + " honours";
  }
  const std::string which = systemd_version.has_value()
                                ? "this systemd " + std::to_string(*systemd_version)
                                : std::string("a systemd of unknown version");
  return "warn stop: does not work: " + shortfall + ", and " + which +
         " ignores the worker's EXTEND_TIMEOUT_USEC (it needs " + std::to_string(kExtendSince) +
         " or later): running tasks would be killed; raise TimeoutStopSec= with `systemctl edit " +
         unit + "`";
}

std::string CheckLine(int64_t stop_timeout_seconds, const std::string& unit) {
  std::optional<uint64_t> usec = platform::systemd::UnitStopTimeoutMicroseconds(unit);
  if (!usec.has_value()) {
    return "info stop: " + unit + " not known to systemd here (no system bus, or not installed); "
           "its TimeoutStopSec is not compared with stopTimeout";
  }
  return CheckVerdict(stop_timeout_seconds, *usec, platform::systemd::ManagerVersion(), unit);
}

}  // namespace driveferry::stop_budget
