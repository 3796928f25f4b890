// The worker loop: the pause after each poll, what goes to the batch
// handler, the shared lock, and the watchdog's bounds, against the
// emulator's task server. The loop runs on a clock of the test's own, so its
// pauses are recorded rather than waited out.
#include "startup/worker_loop.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/peer.h"
#include "platform/http.h"
#include "platform/stop.h"
#include "support/dead_port.h"
#include "task/storage_gate.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace driveferry {
namespace {

using namespace std::chrono_literals;
using testing::DeadPort;
using testing::LogCapture;
using testing::Peer;
using testing::WaitUntil;

// The getList requests `peer` answered, in the order they arrived.
std::vector<testing::PeerRequest> Polls(const Peer& peer) {
  std::vector<testing::PeerRequest> polls = peer.Requests("getList");
  std::sort(polls.begin(), polls.end(),
            [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
  return polls;
}

// Time that passes only when the loop sleeps: each sleep is recorded and
// moves the clock on at once. It sets the loop's stop flag once the clock
// reaches `stop_at`, or after `stop_after` sleeps, whichever comes first.
class FakeClock final : public LoopClock {
 public:
  FakeClock(std::atomic<bool>* stop, Clock::duration stop_at, size_t stop_after = SIZE_MAX)
      : stop_(stop), stop_at_(stop_at), stop_after_(stop_after) {}

  Clock::time_point Now() override {
    std::lock_guard<std::mutex> guard(mu_);
    return kStart + elapsed_;
  }
  bool Sleep(Clock::duration d, const std::atomic<bool>*) override {
    std::function<void(Clock::time_point, Clock::duration)> hook;
    {
      std::lock_guard<std::mutex> guard(mu_);
      hook = on_sleep_;
    }
    if (hook) hook(Now(), d);
    std::lock_guard<std::mutex> guard(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    elapsed_ += d;
    if (elapsed_ >= stop_at_ || sleeps_.size() >= stop_after_) *stop_ = true;
    return true;
  }
  // Called at each sleep with the clock's time and the pause.
  void OnSleep(std::function<void(Clock::time_point, Clock::duration)> hook) {
    std::lock_guard<std::mutex> guard(mu_);
    on_sleep_ = std::move(hook);
  }
  std::vector<std::chrono::seconds> Sleeps() {
    std::lock_guard<std::mutex> guard(mu_);
    return sleeps_;
  }

  static constexpr Clock::time_point kStart = Clock::time_point() + 1000h;

 private:
  std::mutex mu_;
  std::atomic<bool>* stop_;
  Clock::duration stop_at_;
  size_t stop_after_;
  Clock::duration elapsed_{};
  std::vector<std::chrono::seconds> sleeps_;
  std::function<void(Clock::time_point, Clock::duration)> on_sleep_;
};

std::vector<std::chrono::seconds> Seconds(std::initializer_list<int64_t> list) {
  std::vector<std::chrono::seconds> out;
  for (int64_t s : list) out.emplace_back(s);
  return out;
}

BatchHandler Ignore() {
  return [](const std::string&, api::ApiInfo, const task::SiteInfo&, int64_t) {};
}

TEST(PauseAfterTest, FloorsIdleAndFailedPollsAndDoublesFailuresUpToAMinute) {
  struct Case {
    std::string name;
    PollResult result;
    int64_t duration;
    int64_t failures;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"busy queue, no interval: back to back", PollResult::kTasks, 0, 0, 0},
      {"busy queue, negative interval", PollResult::kTasks, -5, 0, 0},
      {"busy queue keeps the interval", PollResult::kTasks, 10, 0, 10},
      {"idle, no interval: the floor", PollResult::kIdle, 0, 0, 1},
      {"idle, negative interval: the floor", PollResult::kIdle, -3, 0, 1},
      {"idle keeps a longer interval", PollResult::kIdle, 10, 0, 10},
      {"first failure", PollResult::kFailed, 0, 1, 1},
      {"second failure", PollResult::kFailed, 0, 2, 2},
      {"third failure", PollResult::kFailed, 0, 3, 4},
      {"sixth failure", PollResult::kFailed, 0, 6, 32},
      {"seventh failure: capped", PollResult::kFailed, 0, 7, 60},
      {"many failures stay capped", PollResult::kFailed, 0, 1000, 60},
      {"failures under a long interval", PollResult::kFailed, 90, 3, 90},
      {"back-off beyond the interval", PollResult::kFailed, 3, 4, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PauseAfter(c.result, c.duration, c.failures), c.want);
  }
}

TEST(ClassifyReplyTest, OnlyATaskListWithTasksIsBusy) {
  struct Case {
    std::string reply;
    PollResult want;
  };
  const std::vector<Case> cases = {
      {"none", PollResult::kIdle},
      {"[]", PollResult::kIdle},
      {" [ ] ", PollResult::kIdle},
      {R"([{"id":1}])", PollResult::kTasks},
      {"", PollResult::kFailed},  // no reply or an error status
      {"none\n", PollResult::kFailed},
      {"None", PollResult::kFailed},
      {"<html>502</html>", PollResult::kFailed},
      {R"({"id":1})", PollResult::kFailed},
      {"[1,", PollResult::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(ClassifyReply(c.reply), c.want);
  }
}

TEST(HeartbeatTest, OverdueOnlyPastABoundAndNeverWhileUnbounded) {
  Heartbeat beat;
  const auto now = Heartbeat::Clock::now();
  EXPECT_FALSE(beat.Overdue(now + 1h)) << "a thread not yet started has no bound";
  beat.Expect(10s);
  EXPECT_FALSE(beat.Overdue(Heartbeat::Clock::now()));
  EXPECT_TRUE(beat.Overdue(Heartbeat::Clock::now() + 11s));
  beat.Unbounded();
  EXPECT_FALSE(beat.Overdue(Heartbeat::Clock::now() + 24h));
  beat.Expect(-1s);
  EXPECT_TRUE(beat.Overdue(Heartbeat::Clock::now()));
  beat.Done();
  EXPECT_FALSE(beat.Overdue(Heartbeat::Clock::now() + 1h));
}


// The watchdog's bound for one poll: every thread may be queued ahead on
// the lock. Computed for a record that was never settled too.
TEST(HeartbeatTest, PollBoundCountsEveryThreadWithoutOverflow) {
  struct Case {
    int64_t taskNum;
    std::chrono::seconds want;
  };
  const platform::http::Settings http;  // 30 + 120 s per request
  const std::vector<Case> cases = {
      {1, 150s + 30s},     {0, 150s + 30s},          {-4, 150s + 30s},
      {8, 8 * 150s + 30s}, {1024, 1024 * 150s + 30s}, {1000000000000, 1024 * 150s + 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taskNum);
    taskConfig conf;
    conf.TASKNUM = c.taskNum;
    EXPECT_EQ(PollBound(conf, http), c.want);
  }
}

// ---------------------------------------------------------------------------
// The worker loop, in process, against the emulator's task server

class WorkerLoopTest : public ::testing::Test {
 protected:
  struct Call {
    std::string reply;
    int64_t thread = 0;
    std::mutex* lock = nullptr;
    const task::SiteInfo* site = nullptr;
  };

  WorkerLoopTest() : api_{Peer::Token(), peer_.ApiUrl(), "", &lock_} {
    platform::http::GlobalInit();
  }
  void SetUp() override { ASSERT_EQ(peer_.error(), ""); }
  ~WorkerLoopTest() override { Stop(); }

  // Runs the worker loop on threads numbered 0 to n-1, on `clock_`, until
  // the clock or Stop() ends it.
  void Start(int n, BatchHandler handler) {
    handler_ = std::move(handler);
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        WorkerLoop(i, api_, site_, conf_, handler_, &stop_, beat_, &clock_);
      });
    }
  }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  void Stop() {
    stop_ = true;
    peer_.ReleaseStalled();
    Join();
  }

  // A handler that records its calls.
  BatchHandler Recording() {
    return [this](const std::string& reply, api::ApiInfo api, const task::SiteInfo& site,
                  int64_t thread) {
      std::lock_guard<std::mutex> guard(calls_mu_);
      calls_.push_back(Call{reply, thread, api.Lock, &site});
    };
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(calls_mu_);
    return calls_;
  }
  std::vector<std::string> Handled() {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.reply);
    return out;
  }

  LogCapture log_;
  Peer peer_;
  std::mutex lock_;
  api::ApiInfo api_;
  task::SiteInfo site_{{"basePath", "/srv/site/"}};
  taskConfig conf_;
  std::atomic<bool> stop_{false};
  // A day at most, unless a test says otherwise.
  FakeClock clock_{&stop_, 24h};
  Heartbeat* beat_ = nullptr;
  BatchHandler handler_;
  std::vector<std::thread> threads_;
  std::mutex calls_mu_;
  std::vector<Call> calls_;
};

TEST_F(WorkerLoopTest, OnlyTheExactNoneStaysAwayFromTheHandler) {
  // The last scripted reply is a failed request, which gives the empty
  // text; after it the empty queue answers "none".
  const std::vector<std::string> replies = {"[]",    "none", "none\n", "none",  "",
                                            "none",  "None", "none",   " none", "none"};
  for (size_t i = 0; i < replies.size(); ++i) {
    peer_.Script("getList", i + 1, testing::Reply(200, replies[i]));
  }
  peer_.Script("getList", replies.size() + 1, testing::Reply(500));
  FakeClock clock(&stop_, 24h, replies.size() + 2);
  WorkerLoop(0, api_, site_, conf_, Recording(), &stop_, nullptr, &clock);

  EXPECT_EQ(peer_.Count("getList"), replies.size() + 2);
  EXPECT_EQ(Handled(), (std::vector<std::string>{"[]", "none\n", "", "None", " none", ""}));
  for (const Call& c : Calls()) {
    EXPECT_EQ(c.thread, 0);
    EXPECT_EQ(c.lock, &lock_) << "the handler's copy refers to the shared lock";
    EXPECT_EQ(c.site, &site_);
  }
  for (const testing::PeerRequest& r : peer_.Requests()) {
    EXPECT_EQ(r.target, "/api/getList?num=1");
  }
  // Each reply that is no task list is followed by a "none", which ends the
  // back-off: every pause is the one-second floor.
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::seconds>(replies.size() + 2, 1s));
  EXPECT_FALSE(log_.Contains(Peer::Token()));
}

TEST_F(WorkerLoopTest, TaskListRequestsNeverOverlapWhileTasksDo) {
  // A slow task list: without the lock both threads would be waiting on it at once.
  testing::Fault slow = testing::Reply(200, "[]");
  slow.delay_seconds = 0.2;
  peer_.ScriptFrom("getList", 1, slow);

  // Each task blocks until a task of the other thread runs beside it.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool overlapped = false;
  bool released = false;
  std::vector<int64_t> threads_seen;
  Start(2, [&](const std::string&, api::ApiInfo, const task::SiteInfo&, int64_t thread) {
    std::unique_lock<std::mutex> l(mu);
    threads_seen.push_back(thread);
    ++inside;
    if (inside == 2) overlapped = true;
    cv.notify_all();
    cv.wait(l, [&] { return overlapped || released; });
    --inside;
  });
  bool done = WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return overlapped && peer_.Count("getList") >= 6;
  });
  {
    std::lock_guard<std::mutex> l(mu);
    released = true;
  }
  cv.notify_all();
  Stop();
  ASSERT_TRUE(done);

  EXPECT_TRUE(overlapped);
  EXPECT_EQ(peer_.MaxInFlight("getList"), 1u);
  std::vector<testing::PeerRequest> polls = Polls(peer_);
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i].arrived, polls[i - 1].answered) << "poll " << i;
  }
  EXPECT_NE(std::find(threads_seen.begin(), threads_seen.end(), 0), threads_seen.end());
  EXPECT_NE(std::find(threads_seen.begin(), threads_seen.end(), 1), threads_seen.end());
}

TEST_F(WorkerLoopTest, StalledTaskServerIsAbandonedAndPollingGoesOn) {
  platform::http::Settings quick;
  quick.connect_timeout_seconds = 5;
  quick.stall_timeout_seconds = 1;
  api_.settings.http = quick;

  peer_.Script("getList", 1, testing::Stall());
  peer_.Script("getList", 2, testing::Reply(200, "[]"));
  // Far below the default stall limit of two minutes.
  FakeClock clock(&stop_, 24h, 2);
  WorkerLoop(0, api_, site_, conf_, Recording(), &stop_, nullptr, &clock);

  std::vector<Call> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].reply, "") << "the abandoned request gives the empty text";
  EXPECT_EQ(calls[1].reply, "[]");
  EXPECT_EQ(clock.Sleeps(), Seconds({1, 1})) << "a failure, then an empty list";
  std::vector<std::string> lines = log_.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("[ERROR] Failed to send GET requetst, #", 0), 0u) << lines[0];
  // The peer records the abandoned request once it sees the connection end,
  // which can be after the second poll was answered.
  ASSERT_TRUE(testing::WaitUntil([&] { return peer_.Requests("getList").size() == 2; }));
  std::vector<testing::PeerRequest> polls = Polls(peer_);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].outcome, "reset") << "never answered";
}

// The pause follows Duration for an idle queue too, with its floor of a
// second, and is at most a day whatever the record holds: 10^10 seconds
// would overflow the clock and end the pause at once.
TEST_F(WorkerLoopTest, PausesTheIntervalAfterEachPoll) {
  struct Case {
    int64_t duration;
    std::chrono::seconds want;
  };
  for (const Case& c : {Case{1, 1s}, Case{0, 1s}, Case{-3, 1s}, Case{7, 7s},
                        Case{86400, 86400s}, Case{10000000000, 86400s}}) {
    SCOPED_TRACE(c.duration);
    stop_ = false;
    conf_.DURATION = c.duration;
    const size_t before = peer_.Count("getList");
    FakeClock clock(&stop_, std::chrono::hours(24 * 365), 3);
    WorkerLoop(0, api_, site_, conf_, Recording(), &stop_, nullptr, &clock);
    EXPECT_EQ(peer_.Count("getList") - before, 3u);
    EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::seconds>(3, c.want));
  }
  EXPECT_TRUE(Calls().empty());
}

// Out of descriptors, a task taken could neither open its file nor send its
// report: no poll goes out, the pauses grow as after failed polls, and one
// line says why; once descriptors are free polling resumes.
TEST_F(WorkerLoopTest, NoTaskIsTakenWhileDescriptorsAreExhausted) {
  LogCapture log;
  conf_.DURATION = 1;
  const size_t before = peer_.Count("getList");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Both calls are loops of one run: the spell the first began, the second ends.
  RunState run;
  {
    FakeClock clock(&stop_, std::chrono::hours(24), 3);
    WorkerLoop(0, api_, site_, conf_, Recording(), &stop_, nullptr, &clock, &run);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::seconds>{1s, 2s, 4s}));
  }
  EXPECT_EQ(peer_.Count("getList"), before);
  EXPECT_EQ(log.Count("[WARN] Out of file descriptors (EMFILE/ENFILE): no task is taken until "
                      "some are free; raise LimitNOFILE= or lower taskNum"),
            1u)
      << log.All();

  stop_ = false;
  FakeClock clock(&stop_, std::chrono::hours(24), 1);
  WorkerLoop(0, api_, site_, conf_, Recording(), &stop_, nullptr, &clock, &run);
  EXPECT_EQ(peer_.Count("getList"), before + 1);
  EXPECT_TRUE(log.Contains("[INFO] File descriptors are free again; polling resumes"));
}

// Two runs in one process, one after the other, with different settings:
// each loop sees its own cap and byte count, its own storage gate (a task's
// request for a check reaches the gate of the run it belongs to) and its own
// descriptor shortage. The first run stops short of descriptors, with a cap;
// the second has neither, and is told nothing of the first's spell.
TEST_F(WorkerLoopTest, EachRunSeesItsOwnStateOneAfterTheOther) {
  struct Run {
    RunState state;
    std::atomic<int> checks{0};
    std::atomic<bool> root_gone{false};
    api::ApiInfo api;
  };
  auto install = [](Run& run, api::ApiInfo base) {
    base.settings.http.bandwidth = &run.state.bandwidth;
    run.api = base;
    run.state.storage.Install([&run] {
      run.checks.fetch_add(1);
      return run.root_gone.load() ? std::string("storage root /srv/site/ cannot be read") : "";
    });
  };

  Run first;
  install(first, api_);
  first.state.bandwidth.SetLimit(64 * 1024);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    FakeClock clock(&stop_, 24h, 2);
    WorkerLoop(0, first.api, site_, conf_, Recording(), &stop_, nullptr, &clock, &first.state);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(peer_.Count("getList"), 0u);
  EXPECT_TRUE(first.state.descriptors_short.load());
  EXPECT_EQ(first.checks.load(), 1);

  // The second run: its handler sends a body on the run's settings and asks
  // for a storage check, as a task that could not open its file does; the
  // root is gone by then.
  Run second;
  install(second, api_);
  stop_ = false;
  peer_.Script("getList", 1, testing::Reply(200, "[]"));
  const std::string body(1000, 'x');
  BatchHandler handler = [&](const std::string&, api::ApiInfo api, const task::SiteInfo&, int64_t) {
    platform::http::Request put;
    put.method = "PUT";
    put.url = api.APIURL + "/anything";
    put.body = platform::http::Body::Memory(body);
    platform::http::Client(api.settings.http).Send(put);
    second.root_gone = true;
    task::storage::RequestCheck();
  };
  {
    FakeClock clock(&stop_, 24h, 2);
    WorkerLoop(0, second.api, site_, conf_, handler, &stop_, nullptr, &clock, &second.state);
  }
  EXPECT_EQ(peer_.Count("getList"), 1u) << "the second run's gate closed after its one task";
  EXPECT_EQ(second.state.bandwidth.BytesSent(), 1000);
  EXPECT_EQ(first.state.bandwidth.BytesSent(), 0);
  EXPECT_EQ(second.state.bandwidth.Limit(), 0);
  EXPECT_EQ(first.state.bandwidth.Limit(), 64 * 1024);
  EXPECT_EQ(second.checks.load(), 2);
  EXPECT_EQ(first.checks.load(), 1) << "a task's request reached another run's gate";
  EXPECT_EQ(second.state.storage.StatusNote(), "storage root not readable: taking no task");
  EXPECT_EQ(first.state.storage.StatusNote(), "");
  EXPECT_FALSE(second.state.descriptors_short.load());
  EXPECT_EQ(log_.Count("[WARN] Out of file descriptors (EMFILE/ENFILE): no task is taken until "
                       "some are free; raise LimitNOFILE= or lower taskNum"),
            1u)
      << log_.All();
  EXPECT_FALSE(log_.Contains("[INFO] File descriptors are free again; polling resumes"))
      << "the second run was told of the first one's spell";
  EXPECT_EQ(log_.Count("[ERROR] storage root /srv/site/ cannot be read; taking no task until it is "
                       "readable"),
            1u)
      << log_.All();
  // Outside a worker loop no gate is bound: the request goes nowhere.
  task::storage::RequestCheck();
  EXPECT_EQ(second.checks.load(), 2);
}

// Between polls the watchdog's bound is the pause plus a margin; during a
// poll it is the poll's bound; while a task runs there is none.
TEST_F(WorkerLoopTest, HeartbeatFollowsTheLoopOnItsClock) {
  Heartbeat beat;
  conf_.DURATION = 10;
  peer_.Script("getList", 1, testing::Reply(200, R"([{"id":1}])"));
  bool unbounded_in_task = false;
  BatchHandler handler = [&](const std::string&, api::ApiInfo, const task::SiteInfo&, int64_t) {
    unbounded_in_task = !beat.Overdue(FakeClock::kStart + 24h * 365);
  };
  std::vector<bool> early;
  std::vector<bool> late;
  FakeClock clock(&stop_, 24h, 2);
  clock.OnSleep([&](LoopClock::Clock::time_point now, LoopClock::Clock::duration pause) {
    early.push_back(beat.Overdue(now + pause + 29s));
    late.push_back(beat.Overdue(now + pause + 31s));
  });
  WorkerLoop(0, api_, site_, conf_, handler, &stop_, &beat, &clock);
  EXPECT_TRUE(unbounded_in_task);
  EXPECT_EQ(clock.Sleeps(), Seconds({10, 10}));
  EXPECT_EQ(early, (std::vector<bool>{false, false}));
  EXPECT_EQ(late, (std::vector<bool>{true, true}));
  EXPECT_FALSE(beat.Overdue(FakeClock::kStart + 24h * 365)) << "the loop ended: no bound";
}

// ---------------------------------------------------------------------------
// The worker loop's pace over ten seconds of its clock, against the
// emulator's task server.

// Runs one worker loop until its clock has passed `d`; the pauses it made.
std::vector<std::chrono::seconds> RunFor(std::chrono::seconds d, const api::ApiInfo& api,
                                         const taskConfig& conf, const BatchHandler& handler) {
  std::atomic<bool> stop{false};
  FakeClock clock(&stop, d);
  task::SiteInfo site;
  WorkerLoop(0, api, site, conf, handler, &stop, nullptr, &clock);
  return clock.Sleeps();
}

TEST(PollPaceTest, EmptyQueueAndDeadServerOverTenSecondsWithoutInterval) {
  LogCapture log;
  platform::http::GlobalInit();
  Peer empty;
  Peer failing;
  ASSERT_EQ(empty.error(), "");
  ASSERT_EQ(failing.error(), "");
  failing.ScriptFrom("getList", 1, testing::Reply(500));
  DeadPort dead;
  std::mutex l1, l2, l3;
  struct Case {
    std::string name;
    api::ApiInfo api;
    std::function<size_t()> polls;
    std::vector<std::chrono::seconds> pauses;
  };
  const std::vector<Case> cases = {
      // One a second against the empty queue: at 0, 1, ... 9 s.
      {"empty queue", {Peer::Token(), empty.ApiUrl(), "", &l1},
       [&] { return empty.Count("getList"); }, std::vector<std::chrono::seconds>(10, 1s)},
      // Failures back off 1, 2, 4, 8 s: polls at 0, 1, 3 and 7 s.
      {"error status", {Peer::Token(), failing.ApiUrl(), "", &l2},
       [&] { return failing.Count("getList"); }, Seconds({1, 2, 4, 8})},
      {"dead server", {Peer::Token(), dead.url() + "/api", "", &l3},
       [&] { return log.Count("Failed to send GET requetst"); }, Seconds({1, 2, 4, 8})},
  };
  taskConfig conf;  // Duration 0
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunFor(10s, c.api, conf, Ignore()), c.pauses);
    EXPECT_EQ(c.polls(), c.pauses.size());
  }
  EXPECT_FALSE(log.Contains(Peer::Token()));
}

TEST(PollPaceTest, BusyQueueRunsBackToBackAndAGoodReplyEndsTheBackOff) {
  platform::http::GlobalInit();
  Peer peer;
  ASSERT_EQ(peer.error(), "");
  // Three failures (waits 1, 2, 4 s), then a task list with a task, which
  // ends the back-off, then four more task lists back to back, then "none".
  for (uint64_t i = 1; i <= 3; ++i) peer.Script("getList", i, testing::Reply(503));
  nlohmann::json tasks = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) tasks.push_back({{"kind", "probe"}, {"objname", "p.bin"}});
  ASSERT_EQ(peer.QueueTasks(tasks), "");
  std::mutex lock;
  api::ApiInfo api{Peer::Token(), peer.ApiUrl(), "", &lock};
  taskConfig conf;
  std::atomic<int> batches{0};
  std::atomic<bool> stop{false};
  FakeClock clock(&stop, 24h, 10);
  task::SiteInfo site;
  WorkerLoop(0, api, site, conf,
             [&](const std::string& reply, api::ApiInfo, const task::SiteInfo&, int64_t) {
               if (!reply.empty()) ++batches;
             },
             &stop, nullptr, &clock);
  EXPECT_EQ(batches.load(), 5);
  EXPECT_EQ(clock.Sleeps(), Seconds({1, 2, 4, 0, 0, 0, 0, 0, 1, 1}));
}

TEST(PollPaceTest, StopWakesASleepingLoopAtOnce) {
  platform::http::GlobalInit();
  Peer peer;
  ASSERT_EQ(peer.error(), "");
  std::mutex lock;
  api::ApiInfo api{Peer::Token(), peer.ApiUrl(), "", &lock};
  taskConfig conf;
  conf.DURATION = 300;
  task::SiteInfo site;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    WorkerLoop(0, api, site, conf, Ignore());
    ended = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return peer.Count("getList") == 1; }));
  std::this_thread::sleep_for(200ms);
  const auto asked = std::chrono::steady_clock::now();
  platform::RequestStop();
  bool woke = WaitUntil([&] { return ended.load(); }, 5s);
  const auto took = std::chrono::steady_clock::now() - asked;
  if (!woke) platform::RequestAbort();
  t.join();
  platform::ResetStopForTesting();
  ASSERT_TRUE(woke);
  std::printf("loop ended %.3f s after the stop\n", std::chrono::duration<double>(took).count());
  EXPECT_EQ(peer.Count("getList"), 1u) << "no poll after the stop";
}

}  // namespace
}  // namespace driveferry
