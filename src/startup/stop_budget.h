// How long a stop may take, as systemd must be told while it runs: the
// worker gives its tasks stopTimeout, then a grace for their reports, and
// keeps extending the unit's stop timeout (EXTEND_TIMEOUT_USEC) by what is
// left of that plus a margin, so that a TimeoutStopSec= shorter than
// stopTimeout never kills tasks that were promised the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace driveferry::stop_budget {

// After the transfers were ended, the tasks get this long to send their
// reports before the process gives up on its threads.
inline constexpr std::chrono::seconds kAbortGrace{15};
// Added to every extension: the reports, the joins and a loaded machine.
inline constexpr std::chrono::seconds kStopMargin{10};
// How often the extension is sent again while stopping; well below the
// margin, so a late tick never lets the timeout pass.
inline constexpr std::chrono::seconds kExtendEvery{3};

// The time the stop still needs `since_stop` after the stop signal, with
// `stop_timeout_seconds` for the tasks; `since_abort` once the transfers were
// ended (stop timeout passed, second signal). Always at least the margin.
std::chrono::microseconds StopTimeNeeded(int64_t stop_timeout_seconds,
                                         std::chrono::steady_clock::duration since_stop,
                                         std::optional<std::chrono::steady_clock::duration> since_abort);

// "EXTEND_TIMEOUT_USEC=<n>" for `needed`.
std::string ExtendTimeoutMessage(std::chrono::microseconds needed);

// The warning for a stopTimeout that the unit's TimeoutStopSec= does not
// leave room for (the tasks' time, the grace and the margin); empty when it
// does, or when the unit sets no limit (UINT64_MAX).
std::string StopTimeoutWarning(int64_t stop_timeout_seconds, uint64_t unit_timeout_usec,
                               const std::string& unit);

// The first systemd that honours EXTEND_TIMEOUT_USEC.
inline constexpr int kExtendSince = 236;

// --check's verdict on a unit whose TimeoutStopSec= is `unit_timeout_usec`
// under systemd release `systemd_version` (none: unknown). Always one
// "stop:" line: "ok   stop: ..." when the stop gets its time, be it from
// TimeoutStopSec= itself or from the extensions the worker sends, "warn
// stop: does not work: ..." when neither gives it.
std::string CheckVerdict(int64_t stop_timeout_seconds, uint64_t unit_timeout_usec,
                         std::optional<int> systemd_version, const std::string& unit);

// --check's line on the installed unit's TimeoutStopSec= against
// `stop_timeout_seconds`, as systemd has the unit loaded (CheckVerdict) or,
// without a system bus or the unit, "info stop: ...".
std::string CheckLine(int64_t stop_timeout_seconds, const std::string& unit = "driveferry.service");

}  // namespace driveferry::stop_budget
