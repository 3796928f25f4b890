// The worker loop of one thread: poll the task server for one task under the
// shared lock, hand the reply to the batch handler, pause. Start-up runs one
// per configured thread; the pause and the watchdog's bounds go through an
// injected clock, so tests run the loop's timing without waiting it out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "api/api.h"
#include "platform/http.h"
#include "startup/config.h"
#include "startup/run_state.h"
#include "task/task.h"

namespace driveferry {

// What a poll came back with, as far as the pause after it is concerned.
enum class PollResult {
  kTasks,   // a task list with at least one task: poll again after Duration
  kIdle,    // "none" or an empty list: the queue is empty
  kFailed,  // no reply, an error status, or a reply that is no task list
};
PollResult ClassifyReply(const std::string& reply);

// Seconds to pause after a poll. `duration` is the configured interval,
// `failures` the polls that failed in a row up to and including this one.
// A busy queue runs back to back when Duration is 0 or less; an idle queue
// or a failure waits at least 1 s; failures in a row double the wait up to
// 60 s (a longer Duration still wins).
int64_t PauseAfter(PollResult result, int64_t duration, int64_t failures);

// The time the loop runs on. The program's is the steady clock and a sleep
// that a stop ends; a test's moves on only when the loop sleeps.
class LoopClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~LoopClock() = default;
  virtual Clock::time_point Now() = 0;
  // Sleeps `d`, ending early on a stop: process-wide (platform::RequestStop)
  // or `stop` becoming true. False when it ended early.
  virtual bool Sleep(Clock::duration d, const std::atomic<bool>* stop) = 0;
};
LoopClock& SteadyLoopClock();

// What a worker thread is doing, for the watchdog: each step of the worker
// loop sets the time by which the thread must have moved on. A running task
// has no such time (an upload may take hours; the HTTP layer's stall limit
// and the attempt limits end the ones that hang).
class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;
  void Expect(Clock::duration within, Clock::time_point now = Clock::now());
  void Unbounded();
  void Done();
  // Whether the thread is past the time it had to move on by.
  bool Overdue(Clock::time_point now) const;

 private:
  static constexpr int64_t kNoBound = 0;
  std::atomic<int64_t> deadline_ns_{kNoBound};
};

// How long a poll may take before the watchdog counts its thread as stuck:
// every thread may be queued on the lock ahead of it, each request bounded
// by the connect and stall limits.
Heartbeat::Clock::duration PollBound(const taskConfig& conf, const platform::http::Settings& s);

// Called with each task-list reply other than "none".
using BatchHandler = std::function<void(const std::string& taskListContent, api::ApiInfo apiInfo,
                                        const task::SiteInfo& siteInfo, int64_t threadID)>;

// The handler the program hands its worker threads: runs the tasks of one
// task-list reply with the real upload implementation (task::Init).
void RunBatch(const std::string& taskListContent, api::ApiInfo apiInfo,
              const task::SiteInfo& siteInfo, int64_t threadID);

// The worker loop of one thread: poll under the shared lock, hand the reply
// on, pause (see PauseAfter; at most a day, whatever the record says). Ends
// when a stop is requested (platform::RequestStop) or *stop becomes true; a
// pause ends at once then. A task-list reply that arrives after the stop
// still runs: its tasks are handed out already and must get their reports.
// `clock` defaults to SteadyLoopClock(). `run` is what the loops of one run
// share (the storage gate, the descriptor shortage, and what its tasks are
// handed, bound to this thread for the tasks it runs); without one the loop
// keeps its own for this call, with the built-in defaults.
void WorkerLoop(int64_t threadID, const api::ApiInfo& apiInfo, const task::SiteInfo& siteInfo,
                const taskConfig& conf, const BatchHandler& handler,
                const std::atomic<bool>* stop = nullptr, Heartbeat* beat = nullptr,
                LoopClock* clock = nullptr, RunState* run = nullptr);

}  // namespace driveferry
