// The worker as systemd runs it, where the unit's limits meet the worker's
// own: readiness with many threads, a stop that takes longer than the unit's
// TimeoutStopSec (told to systemd through EXTEND_TIMEOUT_USEC), and a poll
// that a stop abandons. The test stands in for systemd on the notification
// socket.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/notify_socket.h"
#include "e2e/worker_process.h"

namespace driveferry {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;
using testing::Scenario;
using testing::WorkerProcess;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The scenario worker's directory with a conf.yaml for the emulator and
// `extra` keys.
std::string WorkerDir(Scenario& s, int64_t taskNum, const std::string& extra) {
  const std::string dir = s.root() + "/worker";
  std::ofstream(dir + "/conf.yaml") << "token: \"" << s.token() << "\"\napi: \"" << s.base_url()
                                    << "/api\"\ngraph: \"" << s.base_url()
                                    << "/v1.0\"\ntaskNum: " << taskNum << "\nDuration: 1\n"
                                    << extra;
  ::chmod((dir + "/conf.yaml").c_str(), 0600);
  return dir;
}

size_t CountPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.rfind(prefix, 0) == 0;
  }));
}

TEST(ServiceStartTest, HundredThreadsAreReadyOnceTheFirstRuns) {
  Scenario s;
  ASSERT_TRUE(s.StartEmulator());
  const std::string dir = WorkerDir(s, 100, "");
  NotifySocket sock(s.root() + "/notify");
  ASSERT_TRUE(sock.ok());
  const Clock::time_point spawned = Clock::now();
  WorkerProcess w(dir, {}, {{"NOTIFY_SOCKET", sock.path()}});
  ASSERT_TRUE(w.started());
  std::vector<NotifySocket::Message> got =
      sock.ReceiveTimed(5s, [](const std::vector<NotifySocket::Message>& m) {
        return !m.empty() && m.back().text.rfind("READY=1", 0) == 0;
      });
  ASSERT_FALSE(got.empty()) << w.Stderr();
  const NotifySocket::Message& ready = got.back();
  ASSERT_EQ(ready.text.rfind("READY=1\nSTATUS=started 1 of 100 threads; ", 0), 0u) << ready.text;
  const double took = Seconds(ready.at - spawned);
  std::printf("taskNum 100: READY=1 %.2f s after the start\n", took);
  EXPECT_LT(took, 2.0);

  // The threads go on starting a second apart, and the status says so.
  std::vector<std::string> later = sock.Receive(2500ms);
  EXPECT_NE(std::find_if(later.begin(), later.end(),
                         [](const std::string& m) { return m.rfind("STATUS=started 3 of 100 threads; ", 0) == 0; }),
            later.end());
  const size_t starts = CountPrefix(w.Messages(), "[Info] Thread ");
  EXPECT_GE(starts, 3u);
  EXPECT_LE(starts, 5u) << "one start line a second";

  // A stop while threads still start ends the start.
  w.Signal(SIGTERM);
  std::optional<int> status = w.WaitExit(15s);
  ASSERT_TRUE(status.has_value()) << w.Stderr();
  EXPECT_EQ(*status, 0);
  EXPECT_LE(CountPrefix(w.Messages(), "[Info] Thread "), 8u);
}

// Systemd's side of a stop as the notification socket shows it: the stop
// must end by a deadline that starts at TimeoutStopSec after the signal and
// that each EXTEND_TIMEOUT_USEC moves to its arrival plus its value.
struct StopWatch {
  Clock::time_point deadline;
  std::vector<double> extensions;  // seconds, in arrival order
  bool missed = false;             // a moment came when the deadline had passed

  void Follow(Clock::time_point signalled, std::chrono::seconds timeout_stop,
              const std::vector<NotifySocket::Message>& messages, Clock::time_point exited) {
    deadline = signalled + timeout_stop;
    for (const NotifySocket::Message& m : messages) {
      if (m.at < signalled) continue;
      if (m.at > deadline) missed = true;
      const std::string key = "EXTEND_TIMEOUT_USEC=";
      if (m.text.rfind(key, 0) != 0) continue;
      const double usec = std::stod(m.text.substr(key.size()));
      extensions.push_back(usec / 1e6);
      deadline = std::max(deadline, m.at + std::chrono::microseconds(static_cast<int64_t>(usec)));
    }
    if (exited > deadline) missed = true;
  }
};

TEST(ServiceStopTest, StopTimeoutAboveTimeoutStopSecIsExtendedAndEveryTaskReported) {
  struct Case {
    std::string name;
    std::string fault;
    int64_t stop_timeout;
    std::string want_report;
    double min_first_extension;  // seconds
  };
  const std::vector<Case> cases = {
      // Two uploads finish 6 s after the stop: long past a 2 s TimeoutStopSec.
      {"tasks finish within stopTimeout 120", "content:*=delay:6", 120, "success", 120},
      // The ranges never get their reply: the stop timeout ends them.
      {"tasks ended at stopTimeout 4", "range:*=stall", 4, "error", 4},
  };
  constexpr auto kTimeoutStopSec = 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    int64_t a = 0;
    int64_t b = 0;
    if (c.want_report == "success") {
      a = s.AddSingle("docs", "a.bin", testing::Bytes(1 << 20, 1));
      b = s.AddSingle("docs", "b.bin", testing::Bytes(1 << 20, 2));
    } else {
      a = s.AddLarge("big", "a.bin", testing::Bytes(12 << 20, 3));
      b = s.AddLarge("big", "b.bin", testing::Bytes(12 << 20, 4));
    }
    ASSERT_TRUE(s.StartEmulator({{c.fault}}));
    const std::string dir =
        WorkerDir(s, 2, "stopTimeout: " + std::to_string(c.stop_timeout) + "\n");
    NotifySocket sock(s.root() + "/notify");
    ASSERT_TRUE(sock.ok());
    WorkerProcess w(dir, {}, {{"NOTIFY_SOCKET", sock.path()}});
    ASSERT_TRUE(w.started());
    const char* kind = c.want_report == "success" ? "content" : "range";
    ASSERT_TRUE(s.WaitFor([&](const nlohmann::json& st) { return Scenario::Requests(st, kind) >= 2; },
                          30s))
        << w.Stderr();
    std::vector<NotifySocket::Message> before = sock.ReceiveTimed(200ms, nullptr);

    const Clock::time_point signalled = Clock::now();
    w.Signal(SIGTERM);
    std::vector<NotifySocket::Message> messages =
        sock.ReceiveTimed(60s, [&](const std::vector<NotifySocket::Message>&) { return !w.Running(); });
    const Clock::time_point exited = Clock::now();
    std::optional<int> status = w.WaitExit(1s);
    ASSERT_TRUE(status.has_value()) << w.Stderr();
    EXPECT_EQ(*status, 0);

    StopWatch watch;
    watch.Follow(signalled, kTimeoutStopSec, messages, exited);
    std::printf("%s: exit after %.2f s; extensions (s):", c.name.c_str(), Seconds(exited - signalled));
    for (double e : watch.extensions) std::printf(" %.1f", e);
    std::printf("\n");
    ASSERT_FALSE(watch.extensions.empty());
    EXPECT_GE(watch.extensions.front(), c.min_first_extension);
    EXPECT_FALSE(watch.missed) << "a TimeoutStopSec of 2 s would have killed the worker";
    // Each extension covers what is left, never less than the margin.
    for (double e : watch.extensions) EXPECT_GE(e, 10.0);

    const nlohmann::json st = s.Status();
    EXPECT_EQ(Scenario::Reports(st, a), std::vector<std::string>{c.want_report}) << w.Stderr();
    EXPECT_EQ(Scenario::Reports(st, b), std::vector<std::string>{c.want_report}) << w.Stderr();
    s.CheckCommonAfterExit();
  }
}

TEST(ServiceStopTest, PollInFlightIsAbandonedAtOnceWithoutErrorLines) {
  Scenario s;
  // The first task-list request never gets its reply.
  ASSERT_TRUE(s.StartEmulator({{"getList:1=stall"}}));
  const std::string dir = WorkerDir(s, 1, "stopTimeout: 30\nstallTimeout: 120\n");
  WorkerProcess w(dir);
  ASSERT_TRUE(w.started());
  ASSERT_TRUE(s.WaitFor([](const nlohmann::json& st) { return Scenario::Requests(st, "getList") >= 1; },
                        30s))
      << w.Stderr();
  std::this_thread::sleep_for(500ms);
  const Clock::time_point signalled = Clock::now();
  w.Signal(SIGTERM);
  std::optional<int> status = w.WaitExit(20s);
  const double took = Seconds(Clock::now() - signalled);
  std::printf("stop with a stalled poll: exit after %.2f s\n", took);
  ASSERT_TRUE(status.has_value()) << w.Stderr();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 3.0);
  std::vector<std::string> messages = w.Messages();
  EXPECT_EQ(CountPrefix(messages, "[ERROR]"), 0u) << w.Stderr();
  EXPECT_EQ(CountPrefix(messages, "[INFO] Stopped"), 1u);
  s.CheckCommonAfterExit();
}

}  // namespace
}  // namespace driveferry
