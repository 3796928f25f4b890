// The storage gate: tasks are taken only while the site's storage root can
// be read. A root that cannot (a wrong group, an unmounted disk) would fail
// every task of the queue within seconds; while the gate is closed the
// worker threads poll no task and look again every few seconds, and they
// go on by themselves once the root is readable.
//
// The check runs before the first poll and after a task failed to open a
// local file (RequestCheck); the worker loop asks MayTakeTasks before every
// poll. One gate per run: start-up makes it, installs the check, and every
// worker thread of the run shares it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace driveferry::task {

class StorageGate {
 public:
  // Returns the empty text when the root is readable, else the problem,
  // worded for the log (path, user and groups).
  using Check = std::function<std::string()>;

  StorageGate() = default;
  StorageGate(const StorageGate&) = delete;
  StorageGate& operator=(const StorageGate&) = delete;

  // Installs the check and makes one due. Without a check the gate is
  // always open.
  void Install(Check check);
  void Uninstall();

  // A task failed to open one of its local files: look at the root again
  // before the next poll. Safe from any thread.
  void RequestCheck() { due_.store(true); }

  // Before a poll: runs the check when one is due (requested, or the last
  // one failed some seconds ago) and returns whether tasks may be taken.
  // While closed, logs the problem as an [ERROR] line at most once a minute.
  bool MayTakeTasks();

  // The service status note while closed ("storage root not readable:
  // taking no task"), else empty.
  std::string StatusNote() const;

 private:
  using Clock = std::chrono::steady_clock;

  std::mutex mu_;  // one check at a time; guards the fields below
  Check check_;
  Clock::time_point last_check_{};
  Clock::time_point last_line_{};
  bool logged_ = false;
  std::string problem_;
  std::atomic<bool> installed_{false};
  std::atomic<bool> due_{false};
  std::atomic<bool> closed_{false};
};

namespace storage {

// Seconds a thread pauses before it asks again while the gate is closed.
inline constexpr int64_t kRecheckSeconds = 5;
inline constexpr std::chrono::seconds kRepeatLine{60};

// For a task: asks the gate of the run bound to the calling thread
// (run_context.h) for a check; nothing when it has none.
void RequestCheck();

}  // namespace storage
}  // namespace driveferry::task
