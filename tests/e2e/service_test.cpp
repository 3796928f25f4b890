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
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/notify_socket.h"
#include "e2e/worker_process.h"
#include "support/wait.h"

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
  // The directory is used as it stands, not created here. Each line in `extra` must be a whole
  // YAML line with its own newline, because it is appended after the last key; an empty string
  // leaves just the keys below.
  const std::string dir = s.root() + "/worker";
  // The stream is a temporary, so it is flushed and closed at the end of this statement. That has
  // to happen before the chmod and before a worker reads the file.
  std::ofstream(dir + "/conf.yaml") << "token: \"" << s.token() << "\"\napi: \"" << s.base_url()
                                    << "/api\"\ngraph: \"" << s.base_url()
                                    << "/v1.0\"\ntaskNum: " << taskNum << "\nDuration: 1\n"
                                    << extra;
  ::chmod((dir + "/conf.yaml").c_str(), 0600);
  return dir;
}

// Counts the messages that start with `prefix`. The match is case-sensitive, so "[ERROR]" does not
// count "[Error]" lines.
size_t CountPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    // rfind from position 0 can match at index 0 and nowhere else, so a prefix found later in the
    // message is not counted.
    return m.rfind(prefix, 0) == 0;
  }));
}

// Threads start a second apart, so readiness that waited for all 100 would take well over a
// minute. The test pins it to the first thread, then checks that the others keep coming and that a
// stop cuts the sequence short.
TEST(ServiceStartTest, HundredThreadsAreReadyOnceTheFirstRuns) {
  Scenario s;
  ASSERT_TRUE(s.StartEmulator());
  const std::string dir = WorkerDir(s, 100, "");
  NotifySocket sock(s.root() + "/notify");
  ASSERT_TRUE(sock.ok());
  const Clock::time_point spawned = Clock::now();
  WorkerProcess w(dir, {}, {{"NOTIFY_SOCKET", sock.path()}});
  ASSERT_TRUE(w.started());
  // The predicate looks at the newest message, so on success got.back() is the READY=1 message. If
  // the five seconds run out first, the prefix check on got.back() below fails instead.
  std::vector<NotifySocket::Message> got =
      sock.ReceiveTimed(5s, [](const std::vector<NotifySocket::Message>& m) {
        return !m.empty() && m.back().text.rfind("READY=1", 0) == 0;
      });
  ASSERT_FALSE(got.empty()) << w.Stderr();
  const NotifySocket::Message& ready = got.back();
  // READY=1 and the first STATUS must share one message, with the count already at 1.
  ASSERT_EQ(ready.text.rfind("READY=1\nSTATUS=started 1 of 100 threads; ", 0), 0u) << ready.text;
  const double took = Seconds(ready.at - spawned);
  std::printf("taskNum 100: READY=1 %.2f s after the start\n", took);
  EXPECT_LT(took, 2.0);

  // The threads go on starting a second apart, and the status says so.
  std::vector<std::string> later = sock.Receive(2500ms);
  // With starts at about 0, 1 and 2 s, the third falls inside the 2.5 s window just collected.
  EXPECT_NE(std::find_if(later.begin(), later.end(),
                         [](const std::string& m) { return m.rfind("STATUS=started 3 of 100 threads; ", 0) == 0; }),
            later.end());
  const size_t starts = CountPrefix(w.Messages(), "[Info] Thread ");
  // The window guarantees three start lines. The upper bound leaves room for slow scheduling yet
  // still fails if threads start in a burst.
  EXPECT_GE(starts, 3u);
  EXPECT_LE(starts, 5u) << "one start line a second";

  // A stop while threads still start ends the start.
  w.Signal(SIGTERM);
  std::optional<int> status = w.WaitExit(15s);
  ASSERT_TRUE(status.has_value()) << w.Stderr();
  EXPECT_EQ(*status, 0);
  // At most five had started before the signal, so this allows few stragglers; a start that ran on
  // during the wait would soon pass it.
  EXPECT_LE(CountPrefix(w.Messages(), "[Info] Thread "), 8u);
}

// Systemd's side of a stop as the notification socket shows it: the stop
// must end by a deadline that starts at TimeoutStopSec after the signal and
// that each EXTEND_TIMEOUT_USEC moves to its arrival plus its value.
struct StopWatch {
  // Set by Follow and moved only to later times from there.
  Clock::time_point deadline;
  std::vector<double> extensions;  // seconds, in arrival order
  bool missed = false;             // a moment came when the deadline had passed

  // Replays the messages in arrival order against the deadline. With a timeout of 2 s and an
  // extension of 120 s arriving at 0.1 s, the deadline moves from 2 s to 120.1 s, and an exit at 6
  // s is in time. Without that message the same exit is a miss. Follow resets the deadline but not
  // `extensions` or `missed`, so use a new StopWatch for each stop.
  void Follow(Clock::time_point signalled, std::chrono::seconds timeout_stop,
              const std::vector<NotifySocket::Message>& messages, Clock::time_point exited) {
    deadline = signalled + timeout_stop;
    for (const NotifySocket::Message& m : messages) {
      // Messages from before the signal belong to the start and say nothing about the stop.
      if (m.at < signalled) continue;
      // Checked before the message is applied, so an extension that arrives too late cannot excuse
      // itself. Messages of other kinds are checked too, since their arrival shows the worker
      // still alive after the deadline.
      if (m.at > deadline) missed = true;
      const std::string key = "EXTEND_TIMEOUT_USEC=";
      if (m.text.rfind(key, 0) != 0) continue;
      // stod stops at the first character that is not part of the number, so further lines in the
      // same message do no harm. It throws if no number follows the key.
      const double usec = std::stod(m.text.substr(key.size()));
      extensions.push_back(usec / 1e6);
      // A shorter extension never pulls the deadline in: with 120.1 s standing, 10 s arriving at 5
      // s would give 15 s and is ignored.
      deadline = std::max(deadline, m.at + std::chrono::microseconds(static_cast<int64_t>(usec)));
    }
    // The exit is compared separately because no message need arrive between the last deadline and
    // the end of the process.
    if (exited > deadline) missed = true;
  }
};

// Runs a stop twice with two uploads in flight: once they finish by themselves within the stop
// timeout, once the timeout has to end them. Both must exit with 0, with one report per task, and
// without ever outrunning the simulated systemd deadline.
TEST(ServiceStopTest, StopTimeoutAboveTimeoutStopSecIsExtendedAndEveryTaskReported) {
  struct Case {
    std::string name;
    std::string fault;
    int64_t stop_timeout;
    // Also selects the upload: "success" uses small single files sent by content PUT, anything
    // else large files sent in ranges. The fault of a case must name the matching request.
    std::string want_report;
    double min_first_extension;  // seconds
  };
  const std::vector<Case> cases = {
      // Two uploads finish 6 s after the stop: long past a 2 s TimeoutStopSec.
      {"tasks finish within stopTimeout 120", "content:*=delay:6", 120, "success", 120},
      // The ranges never get their reply: the stop timeout ends them.
      {"tasks ended at stopTimeout 4", "range:*=stall", 4, "error", 4},
  };
  // Used only to judge the messages afterwards. It is not passed to the worker, which is not told
  // this limit by the test.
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
      // The large kind makes the worker send ranges, which is what the stall fault holds back.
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
    // Two requests mean that both threads have an upload in flight. A signal sent earlier could
    // find a task not yet taken, and that task would then never get its report.
    ASSERT_TRUE(s.WaitFor([&](const nlohmann::json& st) { return Scenario::Requests(st, kind) >= 2; },
                          30s))
        << w.Stderr();
    // Takes the messages of the start off the socket, so that those read after the signal belong
    // to the stop.
    std::vector<NotifySocket::Message> before = sock.ReceiveTimed(200ms, nullptr);

    const Clock::time_point signalled = Clock::now();
    w.Signal(SIGTERM);
    // Collects until the worker is gone, which makes the time taken on the next line a close upper
    // estimate of its exit. WaitExit afterwards has only the status to fetch.
    std::vector<NotifySocket::Message> messages =
        sock.ReceiveTimed(60s, [&](const std::vector<NotifySocket::Message>&) { return !w.Running(); });
    const Clock::time_point exited = Clock::now();
    std::optional<int> status = w.WaitExit(1s);
    ASSERT_TRUE(status.has_value()) << w.Stderr();
    // Tasks cut off by the stop timeout are reported as errors, but the process itself still ends
    // with 0.
    EXPECT_EQ(*status, 0);

    StopWatch watch;
    watch.Follow(signalled, kTimeoutStopSec, messages, exited);
    std::printf("%s: exit after %.2f s; extensions (s):", c.name.c_str(), Seconds(exited - signalled));
    for (double e : watch.extensions) std::printf(" %.1f", e);
    std::printf("\n");
    // An ASSERT, because front() on an empty vector below would be undefined.
    ASSERT_FALSE(watch.extensions.empty());
    // At the start of the stop the whole stopTimeout is still ahead, so the first extension must
    // be at least that long: 120 s or 4 s.
    EXPECT_GE(watch.extensions.front(), c.min_first_extension);
    EXPECT_FALSE(watch.missed) << "a TimeoutStopSec of 2 s would have killed the worker";
    // Each extension covers what is left, never less than the margin.
    for (double e : watch.extensions) EXPECT_GE(e, 10.0);

    const nlohmann::json st = s.Status();
    // Comparing the whole list catches a missing report and a second one alike.
    EXPECT_EQ(Scenario::Reports(st, a), std::vector<std::string>{c.want_report}) << w.Stderr();
    EXPECT_EQ(Scenario::Reports(st, b), std::vector<std::string>{c.want_report}) << w.Stderr();
    s.CheckCommonAfterExit();
  }
}

// Both timeouts in the configuration, 30 s and 120 s, lie far above the 3 s allowed here. A quick
// exit can therefore come only from the stop itself abandoning the request, not from a timer
// running out.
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
  // The emulator has seen the request; the pause lets the worker settle into waiting for the reply
  // before the signal.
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
  // A poll given up because of the stop must not be logged as a failed one.
  EXPECT_EQ(CountPrefix(messages, "[ERROR]"), 0u) << w.Stderr();
  EXPECT_EQ(CountPrefix(messages, "[INFO] Stopped"), 1u);
  s.CheckCommonAfterExit();
}


// ---------------------------------------------------------------------------
// No drain: a storage root that cannot be read takes no task.

// Waits until every task of the emulator has its report (the worker here
// is not the scenario's own, which WaitForReports watches).
bool WaitForAllReports(Scenario& s, std::chrono::seconds timeout) {
  // True at once if there are no tasks, so add them before calling.
  return s.WaitFor(
      [](const nlohmann::json& st) {
        for (const auto& t : st.value("tasks", nlohmann::json::array())) {
          // A report of either outcome counts, so callers check success or error themselves. `t`
          // is const, so operator[] cannot add a missing key: each task entry must have "reports".
          if (t["reports"].empty()) return false;
        }
        return true;
      },
      timeout);
}

// Returns an empty string if the file is missing or empty, since inserting no characters only sets
// failbit on the stringstream. Polling loops can thus call it before the file has the wanted text.
std::string ReadText(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The root is away before the worker starts and comes back later. In between there must be no poll
// at all, since a task taken then could only fail; afterwards all three tasks must succeed.
TEST(StorageGateTest, RootMissingAtStartTakesNoTaskUntilItIsBack) {
  Scenario s;
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(s.AddSingle("docs", "f" + std::to_string(i) + ".bin", testing::Bytes(4096, i)));
  }
  ASSERT_TRUE(s.StartEmulator());
  // The site's folder is away (a disk not mounted yet).
  const std::string away = s.site() + ".away";
  // Renamed before the worker is spawned, so even its first look at the root finds nothing.
  std::filesystem::rename(s.site(), away);
  const std::string dir = WorkerDir(s, 2, "");
  NotifySocket sock(s.root() + "/notify");
  ASSERT_TRUE(sock.ok());
  WorkerProcess w(dir, {}, {{"NOTIFY_SOCKET", sock.path()}});
  ASSERT_TRUE(w.started());
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return w.Stderr().find("; taking no task until it is readable") != std::string::npos; },
      10s))
      << w.Stderr();
  // Long enough for both threads to have started and to show a stray poll or a repeated error
  // line.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Scenario::Requests(s.Status(), "getList"), 0u) << "no poll while the root is away";
  // Kept and joined with the later messages below, because the wanted status may arrive in either
  // read.
  std::vector<std::string> notes = sock.Receive(300ms);
  const std::vector<std::string> messages = w.Messages();
  const size_t errors = CountPrefix(messages, "[ERROR] Storage root " + s.site() + "/ does not exist (user ");
  // Two threads run against the same missing root, yet they share one error line.
  EXPECT_EQ(errors, 1u) << "once a minute at most, whatever the threads:\n" << w.Stderr();

  std::filesystem::rename(away, s.site());
  ASSERT_TRUE(WaitForAllReports(s, 30s)) << w.Stderr();
  const nlohmann::json st = s.Status();
  for (int64_t id : ids) EXPECT_EQ(Scenario::Reports(st, id), std::vector<std::string>{"success"});
  // The return is also logged once for the whole worker, not once per thread.
  EXPECT_EQ(CountPrefix(w.Messages(), "[INFO] Storage root readable again: taking tasks"), 1u);
  // The service status said why nothing moved.
  std::vector<std::string> later = sock.Receive(300ms);
  notes.insert(notes.end(), later.begin(), later.end());
  // Searches anywhere in the message, because STATUS may follow another line such as READY=1.
  EXPECT_NE(std::find_if(notes.begin(), notes.end(),
                         [](const std::string& n) {
                           return n.find("STATUS=storage root not readable: taking no task; ") !=
                                  std::string::npos;
                         }),
            notes.end());
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.WaitExit(20s).has_value());
  s.CheckCommonAfterExit();
}

// The root disappears after a task was taken. That task fails and is reported, while the other two
// stay with the task server and succeed once the root is back. One thread keeps the order: ids[0]
// is the task under way.
TEST(StorageGateTest, RootGoneUnderATaskStopsTheNextOnes) {
  Scenario s;
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(s.AddSingle("docs", "g" + std::to_string(i) + ".bin", testing::Bytes(4096, i)));
  }
  // The first task's policy comes late: time to take the root away under it.
  ASSERT_TRUE(s.StartEmulator({{"getPolicy:1=delay:2"}}));
  const std::string dir = WorkerDir(s, 1, "");
  WorkerProcess w(dir);
  ASSERT_TRUE(w.started());
  // The policy request proves that the task has been taken. Renaming the root earlier would make
  // the worker hold back from polling, and no task would be caught in the middle.
  ASSERT_TRUE(s.WaitFor([](const nlohmann::json& st) { return Scenario::Requests(st, "getPolicy") >= 1; },
                        30s));
  const std::string away = s.site() + ".away";
  std::filesystem::rename(s.site(), away);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return w.Stderr().find("; taking no task until it is readable") != std::string::npos; },
      10s))
      << w.Stderr();
  std::this_thread::sleep_for(2s);
  const nlohmann::json during = s.Status();
  EXPECT_EQ(Scenario::Reports(during, ids[0]), std::vector<std::string>{"error"}) << "taken, fails as it would";
  // That one request is the poll that brought the first task.
  EXPECT_EQ(Scenario::Requests(during, "getList"), 1u) << "no further task is taken";

  std::filesystem::rename(away, s.site());
  // The first task already has its error report, so this waits for the remaining two.
  ASSERT_TRUE(WaitForAllReports(s, 30s)) << w.Stderr();
  const nlohmann::json st = s.Status();
  EXPECT_EQ(Scenario::Reports(st, ids[1]), std::vector<std::string>{"success"});
  EXPECT_EQ(Scenario::Reports(st, ids[2]), std::vector<std::string>{"success"});
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.WaitExit(20s).has_value());
  s.CheckCommonAfterExit();
}

// ---------------------------------------------------------------------------
// The bandwidth cap and the metrics file

TEST(BandwidthTest, FourThreadsTogetherStayWithinTheCap) {
  // Four files of 4 MiB are 16 MiB, which at 2 MiB/s should take 8 s. The accepted band of 0.9 to
  // 1.1 times the cap corresponds to about 8.9 down to 7.3 s.
  Scenario s;
  constexpr int64_t kCap = 2 * 1024 * 1024;
  constexpr size_t kSize = 4 << 20;
  for (int i = 0; i < 4; ++i) s.AddSingle("bw", "b" + std::to_string(i) + ".bin", testing::Bytes(kSize, i));
  ASSERT_TRUE(s.StartEmulator());
  const std::string dir = WorkerDir(s, 4, "bandwidth: 2M\n");
  WorkerProcess w(dir);
  ASSERT_TRUE(w.started());
  ASSERT_TRUE(WaitForAllReports(s, 60s)) << w.Stderr();
  const nlohmann::json st = s.Status();
  for (const auto& t : st["tasks"]) EXPECT_EQ(t["reports"], nlohmann::json::array({"success"}));
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.WaitExit(20s).has_value());

  // From the emulator's request log: the first upload's start to the last one's end.
  static const std::regex put(R"(PUT \S+:/content -> 20[01] start_us=(\d+) end_us=(\d+))");
  const std::string log = s.EmulatorOutput();
  // Start values that the first match replaces on both sides.
  int64_t first = INT64_MAX;
  int64_t last = 0;
  size_t puts = 0;
  // A default-constructed sregex_iterator marks the end of the matches.
  for (std::sregex_iterator it(log.begin(), log.end(), put), end; it != end; ++it) {
    first = std::min<int64_t>(first, std::stoll((*it)[1]));
    last = std::max<int64_t>(last, std::stoll((*it)[2]));
    ++puts;
  }
  // Exactly one successful PUT per file. It also protects the division below: without a match the
  // time span would be meaningless.
  ASSERT_EQ(puts, 4u) << log;
  const double seconds = static_cast<double>(last - first) / 1e6;
  const double rate = 4.0 * kSize / seconds;
  std::printf("bandwidth 2M, 4 threads, 16 MiB: %.2f s, %.0f bytes/s (%.1f %% of the cap)\n", seconds,
              rate, 100.0 * rate / kCap);
  // The lower bound matters as well: the threads must use up the shared allowance, not merely stay
  // below it. A cap applied to each thread separately could reach four times the rate and fail the
  // upper bound.
  EXPECT_GT(rate, 0.9 * kCap);
  EXPECT_LT(rate, 1.1 * kCap);
  EXPECT_NE(w.Stderr().find("[INFO] Bandwidth cap: 2097152 bytes/s for all uploads together"),
            std::string::npos);
  s.CheckCommonAfterExit();
}

// One task succeeds after a 503, one fails for want of its file, and the counters in the final
// file must show both. The file is checked at the start, while running and after the exit, when
// its content no longer changes.
TEST(MetricsFileTest, WrittenWhileRunningAndAtTheStop) {
  Scenario s;
  const int64_t good = s.AddSingle("m", "ok.bin", testing::Bytes(100000, 1));
  // No such file under the site: the task fails.
  const int64_t gone =
      s.AddTask({{"kind", "uploadSingleToOnedrive"}, {"savePath", "m"}, {"objname", "none.bin"}});
  // Graph is busy once: a wait, counted by its status.
  ASSERT_TRUE(s.StartEmulator({{"content:1=status:503,retry-after:1"}}));
  const std::string path = s.root() + "/metrics/driveferry.prom";
  // The directory is made before the worker starts, so the test does not depend on the worker
  // creating it.
  std::filesystem::create_directories(s.root() + "/metrics");
  const std::string dir =
      WorkerDir(s, 1, "statsInterval: 1\ngraphRetry: 60\nmetricsFile: \"" + path + "\"\n");
  WorkerProcess w(dir);
  ASSERT_TRUE(w.started());
  // Written at the start already, then every second.
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(path); }, 10s)) << w.Stderr();
  // Read as soon as the name exists, so the file must already have its content when it appears.
  EXPECT_NE(ReadText(path).find("driveferry_build_info{version=\"driveferry 1.0 ("), std::string::npos);
  ASSERT_TRUE(WaitForAllReports(s, 30s)) << w.Stderr();
  (void)good;
  (void)gone;
  // The file is rewritten every second and may lag behind the report, hence the short wait.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return ReadText(path).find("outcome=\"failed\"} 1") != std::string::npos; }, 5s))
      << ReadText(path);
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.WaitExit(20s).has_value());
  const std::string text = ReadText(path);
  std::printf("--- %s at the stop ---\n%s---\n", path.c_str(), text.c_str());
  // The trailing newline in each entry makes the value exact: "1\n" does not match a counter that
  // stands at 10.
  const std::vector<std::string> want = {
      "# TYPE driveferry_tasks_total counter\n",
      "driveferry_tasks_total{kind=\"uploadSingleToOnedrive\",outcome=\"success\"} 1\n",
      "driveferry_tasks_total{kind=\"uploadSingleToOnedrive\",outcome=\"failed\"} 1\n",
      "driveferry_uploaded_file_bytes_total 100000\n",
      "driveferry_uploads_running 0\n",
      "driveferry_storage_root_readable 1\n",
      "# TYPE driveferry_token_refetches_total counter\n",
      "# TYPE driveferry_session_restarts_total counter\n",
      "driveferry_graph_waits_total{status=\"503\"} 1\n",
  };
  for (const std::string& line : want) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // The leading newline ties the match to a sample line, since the name also appears within
  // comment lines.
  static const std::regex sent(R"(\ndriveferry_upload_bytes_sent_total (\d+)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, sent)) << text;
  // A lower bound only: bytes sent in the attempt answered with 503 may count here, while the file
  // bytes above must be exactly 100000.
  EXPECT_GE(std::stoll(m[1]), 100000);
  static const std::regex polled(R"(\ndriveferry_last_successful_poll_timestamp_seconds (\d+)(\.\d+)?\n)");
  ASSERT_TRUE(std::regex_search(text, m, polled)) << text;
  // A floor that tells Unix time from zero or from seconds since the start.
  EXPECT_GT(std::stoll(m[1]), 1600000000);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by the collector";
  s.CheckCommonAfterExit();
}

// Holds the second range back for 6 s so that the progress stands still at 10485760 of 26214400
// bytes, or 40%. The --status output and the service status must both be observed within that
// pause.
TEST(ProgressTest, StatusShowsARunningSessionUploadAndTheServiceStatusLeadsWithIt) {
  Scenario s;
  constexpr size_t kSize = 25 * 1024 * 1024;  // ranges of 10, 10 and 5 MiB
  const int64_t id = s.AddLarge("progress", "Großes Archiv.iso", testing::Bytes(kSize, 7));
  // The second range waits: the upload stands at 10 of 25 MiB meanwhile.
  ASSERT_TRUE(s.StartEmulator({{"range:2=delay:6"}}));
  const std::string state = s.root() + "/state";
  std::filesystem::create_directories(state);
  const std::string dir = WorkerDir(s, 1, "stateDir: \"" + state + "\"\n");
  NotifySocket sock(dir + "/notify");
  ASSERT_TRUE(sock.ok());
  WorkerProcess w(dir, {}, {{"NOTIFY_SOCKET", dir + "/notify"}});
  ASSERT_TRUE(w.started());
  // The log line for bytes 0 to 10485759 marks the moment when the first 10 MiB are done and the
  // delayed range is next.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return w.Stderr().find("Chunk uploaded, From:0 To:10485759") != std::string::npos; },
      30s))
      << w.Stderr();

  // --status from another directory with the same conf.yaml, as an operator
  // runs it beside the service.
  const std::string other = s.root() + "/operator";
  std::filesystem::create_directories(other);
  std::filesystem::copy_file(dir + "/conf.yaml", other + "/conf.yaml");
  std::string out;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        WorkerProcess status(other, {"--status"});
        // WaitExit returns an optional, and an empty one also differs from 0, so a run that hangs
        // is retried like one that fails.
        if (status.WaitExit(10s) != 0) return false;
        out = status.Stdout();
        return out.find(" 40%  10485760 of 26214400 bytes  ") != std::string::npos;
      },
      5s))
      << out;
  std::printf("--- driveferry --status ---\n%s---\n", out.c_str());
  const std::vector<std::string> lines = testing::Lines(out);
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0].rfind("driveferry 1.0 (", 0), 0u) << out;
  EXPECT_NE(lines[0].find("): pid " + std::to_string(w.pid()) + ", status of "), std::string::npos);
  EXPECT_EQ(lines[1].rfind("tasks: running 1, done 0, failed 0; last poll answered ", 0), 0u);
  // The poll that brought the task was answered, though its task still runs.
  EXPECT_EQ(lines[1].find("answered never"), std::string::npos) << out;
  EXPECT_EQ(lines[2], "task #" + std::to_string(id) + "  Großes Archiv.iso");
  // The bar has 30 cells, and 40% of them fills 12.
  EXPECT_EQ(lines[3].rfind("  [############..................] 40%  10485760 of 26214400 bytes  ", 0), 0u);
  EXPECT_NE(lines[3].find(" MiB/s  "), std::string::npos);
  EXPECT_NE(lines[3].find(" left  (running "), std::string::npos);

  // The service status, led by the upload.
  std::vector<std::string> got = sock.Receive(2s);
  // "0 bytes" is right although 10 MiB are through: that total leaves out the upload still
  // running.
  const bool led = std::any_of(got.begin(), got.end(), [](const std::string& m) {
    return m.rfind("STATUS=uploading Großes Archiv.iso 40%, ", 0) == 0 &&
           m.find(" left; running 1, done 0, failed 0, 0 bytes") != std::string::npos;
  });
  EXPECT_TRUE(led) << ::testing::PrintToString(got);

  ASSERT_TRUE(WaitForAllReports(s, 60s)) << w.Stderr();
  // Done: no upload shown; stopped: no worker to show.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        WorkerProcess status(other, {"--status"});
        return status.WaitExit(10s) == 0 && status.Stdout().find("no upload running") != std::string::npos;
      },
      5s));
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.WaitExit(20s).has_value());
  WorkerProcess after(other, {"--status"});
  // Without a worker, --status ends with a nonzero code and gives the reason on standard output.
  EXPECT_EQ(after.WaitExit(10s), 69);
  EXPECT_EQ(after.Stdout().rfind("driveferry --status: no worker runs with this conf.yaml: ", 0), 0u)
      << after.Stdout();
  s.CheckCommonAfterExit();
}

}  // namespace
}  // namespace driveferry
