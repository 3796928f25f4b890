#include "startup/worker_loop.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/file.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/stop.h"
#include "startup/metrics_file.h"
#include "task/TaskPool.h"
#include "task/resume.h"
#include "task/state_gate.h"
#include "task/storage_gate.h"

namespace driveferry {
namespace {

using Clock = LoopClock::Clock;

constexpr int64_t kMaxBackoffSeconds = 60;
// No pause is longer, whatever the record holds: a day of seconds is far
// inside the clock's range, where 10^10 seconds would overflow it.
constexpr int64_t kMaxPauseSeconds = 24 * 60 * 60;
// conf.yaml keeps taskNum at most this; the bound is computed as safely for
// a record that was never settled.
constexpr int64_t kMaxBoundThreads = 1024;
// Added to each bound of the watchdog check: a loaded machine is late.
constexpr auto kHeartbeatSlack = std::chrono::seconds(30);

bool Stopped(const std::atomic<bool>* stop) {
  return platform::StopRequested() || (stop != nullptr && stop->load());
}

class SteadyClock final : public LoopClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }

  // The loop's own flag is only polled every tenth of a second; a
  // process-wide stop wakes the sleep at once.
  bool Sleep(Clock::duration d, const std::atomic<bool>* stop) override {
    using namespace std::chrono_literals;
    const Clock::time_point end = Clock::now() + d;
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
      if (stop != nullptr && stop->load()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
      if (!platform::SleepUnlessStopped(std::min<std::chrono::milliseconds>(left, 100ms))) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

LoopClock& SteadyLoopClock() {
  static SteadyClock clock;
  return clock;
}

PollResult ClassifyReply(const std::string& reply) {
  if (reply == "none") return PollResult::kIdle;
  if (reply.empty()) return PollResult::kFailed;
  platform::json::Value value;
  if (!platform::json::Parse(reply, value).empty() || !value.is_array()) return PollResult::kFailed;
  return value.empty() ? PollResult::kIdle : PollResult::kTasks;
}

int64_t PauseAfter(PollResult result, int64_t duration, int64_t failures) {
  const int64_t normal = std::max<int64_t>(duration, 0);
  switch (result) {
    case PollResult::kTasks:
      return normal;
    case PollResult::kIdle:
      return std::max<int64_t>(normal, 1);
    case PollResult::kFailed:
      break;
  }
  int64_t backoff = 1;
  for (int64_t i = 1; i < failures && backoff < kMaxBackoffSeconds; ++i) backoff *= 2;
  return std::max(normal, std::min(backoff, kMaxBackoffSeconds));
}

void Heartbeat::Expect(Clock::duration within, Clock::time_point now) {
  int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now + within).time_since_epoch())
          .count();
  deadline_ns_.store(at == kNoBound ? 1 : at);
}

void Heartbeat::Unbounded() { deadline_ns_.store(kNoBound); }
void Heartbeat::Done() { deadline_ns_.store(kNoBound); }

bool Heartbeat::Overdue(Clock::time_point now) const {
  int64_t at = deadline_ns_.load();
  if (at == kNoBound) return false;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() > at;
}

Heartbeat::Clock::duration PollBound(const taskConfig& conf, const platform::http::Settings& s) {
  const int64_t per_request = s.connect_timeout_seconds + s.stall_timeout_seconds;
  const int64_t threads = std::clamp<int64_t>(conf.TASKNUM, 1, kMaxBoundThreads);
  return std::chrono::seconds(per_request * threads) + kHeartbeatSlack;
}

void RunBatch(const std::string& taskListContent, api::ApiInfo apiInfo,
              const task::SiteInfo& siteInfo, int64_t threadID) {
  task::Init(taskListContent, std::move(apiInfo), siteInfo, threadID);
}

void WorkerLoop(int64_t threadID, const api::ApiInfo& apiInfo, const task::SiteInfo& siteInfo,
                const taskConfig& conf, const BatchHandler& handler,
                const std::atomic<bool>* stop, Heartbeat* beat, LoopClock* clock, RunState* run) {
  LoopClock& time = clock != nullptr ? *clock : SteadyLoopClock();
  std::unique_ptr<RunState> own_run;
  if (run == nullptr) {
    own_run = std::make_unique<RunState>();
    run = own_run.get();
  }
  // The tasks this thread runs are the run's: its Graph settings, its
  // readRoots, its storage gate.
  const task::RunBinding binding(&run->tasks);
  const Clock::duration poll_bound =
      beat != nullptr ? PollBound(conf, apiInfo.settings.http) : Clock::duration{};
  int64_t failures = 0;
  // Built once; the lock covers sending it alone. Reading the reply (and
  // logging a failure) waits until the lock is let go.
  const platform::http::Request list_request = apiInfo.TaskListRequest(1);
  while (!Stopped(stop)) {
    if (!run->storage.MayTakeTasks() || !task::state_gate::MayTakeTasks()) {
      // Every task would fail on an unreadable storage root: none is taken.
      const std::chrono::seconds recheck(task::storage::kRecheckSeconds);
      if (beat != nullptr) beat->Expect(recheck + kHeartbeatSlack, time.Now());
      time.Sleep(recheck, stop);
      continue;
    }
    // Sessions an earlier run kept go on before any new task is taken.
    if (task::HasKeptSessions()) {
      if (beat != nullptr) beat->Unbounded();
      task::ResumeNext(apiInfo, siteInfo, threadID);
      continue;
    }
    if (beat != nullptr) beat->Expect(poll_bound, time.Now());
    // Out of descriptors, a task taken now could neither open its file nor
    // send its report: no task is taken until some are free, polling backs
    // off as after a failed poll.
    if (platform::DescriptorsExhausted()) {
      if (!run->descriptors_short.exchange(true)) {
        platform::Log("[WARN] Out of file descriptors (EMFILE/ENFILE): no task is taken until "
                      "some are free; raise LimitNOFILE= or lower taskNum");
      }
      ++failures;
      const std::chrono::seconds pause(
          std::min(PauseAfter(PollResult::kFailed, conf.DURATION, failures), kMaxPauseSeconds));
      if (beat != nullptr) beat->Expect(pause + kHeartbeatSlack, time.Now());
      time.Sleep(pause, stop);
      continue;
    }
    if (run->descriptors_short.exchange(false)) {
      platform::Log("[INFO] File descriptors are free again; polling resumes");
    }
    platform::http::Reply listed;
    {
      // One task-list request in flight at a time across all threads; the
      // tasks themselves run unlocked.
      std::lock_guard<std::mutex> guard(*apiInfo.Lock);
      // A stop while this thread waited for the lock: no poll.
      if (Stopped(stop)) break;
      listed = apiInfo.SendTaskList(list_request);
    }
    const std::string reply = apiInfo.ReplyText(std::move(listed));
    // A poll the stop abandoned has nothing to hand on, and no failure to
    // count: the task-list request ends without a line then.
    if (reply.empty() && Stopped(stop)) break;
    // Only the exact text means "no task"; everything else, the empty text
    // of a failed request included, goes to the handler.
    // The poll counts as answered when its reply came, not when the tasks it
    // brought have ended (which may be hours later).
    PollResult result = ClassifyReply(reply);
    if (result != PollResult::kFailed) PollSucceeded();
    if (reply != "none") {
      if (beat != nullptr) beat->Unbounded();
      handler(reply, apiInfo, siteInfo, threadID);
    }
    failures = result == PollResult::kFailed ? failures + 1 : 0;
    const std::chrono::seconds pause(
        std::min(PauseAfter(result, conf.DURATION, failures), kMaxPauseSeconds));
    if (beat != nullptr) beat->Expect(pause + kHeartbeatSlack, time.Now());
    time.Sleep(pause, stop);
  }
  if (beat != nullptr) beat->Done();
}

}  // namespace driveferry
