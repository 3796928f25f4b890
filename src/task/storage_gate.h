// The storage gate: tasks are taken only while the site's storage root can
// be read. A root that cannot (a wrong group, an unmounted disk) would fail
// every task of the queue within seconds; while the gate is closed the
// worker threads poll no task and look again every few seconds, and they
// go on by themselves once the root is readable.
//
// The check runs before the first poll and after a task failed to open a
// local file (RequestCheck); the worker loop asks MayTakeTasks before every
// poll. Process-wide: start-up installs the check, every thread shares it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace driveferry::task::storage {

// Returns the empty text when the root is readable, else the problem, worded
// for the log (path, user and groups).
using Check = std::function<std::string()>;

// Installs the check and makes one due; `now` for tests. Without a check the
// gate is always open.
void Install(Check check);
void Uninstall();

// A task failed to open one of its local files: look at the root again
// before the next poll. Safe from any thread.
void RequestCheck();

// Before a poll: runs the check when one is due (requested, or the last one
// failed some seconds ago) and returns whether tasks may be taken. While
// closed, logs the problem as an [ERROR] line at most once a minute.
bool MayTakeTasks();

// Seconds a thread pauses before it asks again while the gate is closed.
inline constexpr int64_t kRecheckSeconds = 5;
inline constexpr std::chrono::seconds kRepeatLine{60};

// The service status note while closed ("storage root not readable: taking
// no task"), else empty.
std::string StatusNote();

}  // namespace driveferry::task::storage
