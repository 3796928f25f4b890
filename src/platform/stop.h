// The process-wide stop request. Signal handling sets it; worker loops,
// retry waits and transfers look at it. Two stages: a stop (take no new
// task, let running ones finish) and an abort (running transfers end now).
// Async-signal-safe to set: both flags are lock-free atomics, and the
// waiters are woken by a separate call that the signal thread makes.
#pragma once

#include <chrono>

namespace driveferry::platform {

// Take no new task; wakes every SleepUnlessStopped.
void RequestStop();
bool StopRequested();

// Running transfers end at their next progress check; implies a stop.
void RequestAbort();
bool AbortRequested();

// Sleeps up to `duration`. Returns true when the whole duration passed,
// false when a stop was requested before or during the wait.
bool SleepUnlessStopped(std::chrono::milliseconds duration);

// Sleeps up to `duration`, through a stop: only an abort ends it early.
// For waits that belong to a running task (a retry after Graph's
// Retry-After), which gets stopTimeout like a transfer. Returns true when
// the whole duration passed.
bool SleepUnlessAborted(std::chrono::milliseconds duration);

// Clears both flags. For tests only: the program never takes a stop back.
void ResetStopForTesting();

}  // namespace driveferry::platform
