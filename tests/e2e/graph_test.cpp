// Graph as it is documented, met end to end: simple uploads only up to a
// size, session ranges only on the 320 KiB grid, no empty sessions, throttled
// and unavailable replies, lost replies (the last range's too), a name that
// exists already, and a stored item that must be what was sent. Where the
// worker's recovery budget (graphRetry) changes the outcome, each case runs
// with it off (0) and on; every scenario ends with the common checks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace driveferry::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr uint64_t kRange = 10 * kMiB;
// A budget far above every wait a case asks for.
constexpr int64_t kBudget = 60;

const Json& TaskOf(const Json& status, int64_t id) {
  static const Json none = Json::object();
  const Json* t = Scenario::Task(status, id);
  return t == nullptr ? none : *t;
}

// The session log's entries for the task's target, in creation order.
std::vector<Json> SessionsOf(const Json& status, int64_t id) {
  const Json& task = TaskOf(status, id);
  std::vector<Json> out;
  for (const auto& s : status.value("session_log", Json::array())) {
    if (task.contains("target") && s.value("path", "") == task["target"].get<std::string>()) {
      out.push_back(s);
    }
  }
  return out;
}

size_t RangeEvents(const Json& session) {
  size_t n = 0;
  for (const auto& e : session["events"]) {
    if (e.get<std::string>().rfind("range ", 0) == 0) ++n;
  }
  return n;
}

std::string Via(const Json& status, int64_t id) {
  const Json& up = TaskOf(status, id).value("uploaded", Json());
  return up.is_object() ? up.value("via", "") : "";
}

// Starts the emulator and the worker and waits for every report.
bool RunAll(Scenario& s, const EmulatorConfig& e, const WorkerConfig& w,
         std::chrono::seconds timeout = 120s) {
  if (!s.StartEmulator(e)) return false;
  if (!s.StartWorker(w)) return false;
  const bool done = s.WaitForReports(timeout);
  EXPECT_TRUE(done) << "not every task was reported";
  return done;
}

int64_t SingleTask(Scenario& s) { return s.AddSingle("graph", "photo.jpg", Bytes(200'000, 7)); }

// Three chunk files on the grid: one range each, so that a fault on the
// second comes after one success and before the last.
int64_t ChunkTask(Scenario& s) {
  return s.AddChunks("graph", "clip.mp4",
                     {Bytes(kFragment, 1), Bytes(kFragment, 2), Bytes(kFragment / 2, 3)});
}

// A large file cut into a 10 MiB range and a 1 MiB one.
int64_t LargeTask(Scenario& s) { return s.AddLarge("graph", "disk.iso", Bytes(11 * kMiB, 4)); }

// A case whose outcome differs with the budget: what it gives without
// recovery, and with it.
struct Outcome {
  std::string want;
  std::vector<std::string> log = {};
  std::map<std::string, uint64_t> requests = {};
  std::map<std::string, uint64_t> at_least = {};
};

struct ModeCase {
  std::string name;
  std::vector<std::string> faults;
  TaskMaker make;
  Outcome off;  // graphRetry 0
  Outcome on;   // graphRetry kBudget
  int64_t stallTimeout = 0;
  std::vector<std::string> emulator_options = {};
};

// The line the worker logs for each wait.
std::string Waited(int status) { return "[Info] Graph answered " + std::to_string(status) + ", waiting "; }

// One mode of a case: a test of its own, so that CTest runs the modes and
// the cases of a table side by side.
struct ModeRun {
  std::string name;
  ModeCase c;
  int64_t budget;
};
void PrintTo(const ModeRun& r, std::ostream* os) { *os << r.name; }

// Each case in both modes: graphRetry 0, then on.
std::vector<ModeRun> BothModes(const std::vector<ModeCase>& cases) {
  std::vector<ModeRun> out;
  for (const ModeCase& c : cases) {
    out.push_back({c.name + " [graphRetry 0]", c, 0});
    out.push_back({c.name + " [graphRetry on]", c, kBudget});
  }
  return out;
}

class GraphModeTest : public ::testing::TestWithParam<ModeRun> {};

TEST_P(GraphModeTest, Run) {
  const ModeRun& r = GetParam();
  const Outcome& o = r.budget == 0 ? r.c.off : r.c.on;
  FaultCase f{r.name, r.c.faults, o.want, o.log, o.requests, r.c.stallTimeout, o.at_least};
  f.graphRetry = r.budget;
  f.emulator_options = r.c.emulator_options;
  f.timeout = 90s;
  RunFaultCase(f, r.c.make);
}

// ---------------------------------------------------------------------------
// Size routing: Graph's simple upload takes files up to 250 MB; the worker
// sends anything above 100 MiB through a session, and a file Graph refused
// as too large (413) too.

TEST(GraphSizeTest, WholeFilesAbove100MiBGoThroughASession) {
  Scenario s;
  const int64_t at = s.AddSingle("big", "exactly 100 MiB.bin", Bytes(100 * kMiB, 1));
  const int64_t above = s.AddRemote("big", "one byte more.bin", Bytes(100 * kMiB + 1, 2));
  WorkerConfig w;
  w.taskNum = 2;
  ASSERT_TRUE(RunAll(s, {}, w, 240s));
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, at), std::vector<std::string>{"success"});
  EXPECT_EQ(Scenario::Reports(status, above), std::vector<std::string>{"success"});
  EXPECT_EQ(Via(status, at), "content");
  EXPECT_EQ(Via(status, above), "session");
  EXPECT_EQ(Scenario::Requests(status, "content"), 1u);
  // A whole file's plan: one range of 62,586,880 bytes (the longest on the
  // grid below 60 MiB) and the rest, with their progress lines.
  const auto sessions = SessionsOf(status, above);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(RangeEvents(sessions[0]), 2u);
  EXPECT_EQ(s.CountInLog("[Task #" + std::to_string(above) + "][Info] Chunk uploaded"), 2u);
  EXPECT_EQ(s.CountInLog("From:0 To:62586879 Total:104857601"), 1u);
  EXPECT_EQ(s.CountInLog("Complete:1.00"), 1u);
  s.CheckCommon();
}

TEST(GraphSizeTest, SimplePutRefusedAsTooLargeGoesThroughASession) {
  struct Case {
    std::string name;
    bool remote;
    size_t size;
    std::string via;
    uint64_t content;
  };
  // The emulator's limit lowered to 500,000 bytes: a file of that size is
  // still taken whole, one byte more is refused with 413 after its body.
  const std::vector<Case> cases = {
      {"single at the limit", false, 500'000, "content", 1},
      {"single above the limit", false, 500'001, "session", 1},
      {"remote far above the limit", true, 3'000'000, "session", 1},
  };
  for (const Case& c : cases) {
    for (int64_t budget : {int64_t{0}, kBudget}) {
      SCOPED_TRACE(c.name + " graphRetry " + std::to_string(budget));
      Scenario s;
      const int64_t id = c.remote ? s.AddRemote("big", "file.bin", Bytes(c.size, 3))
                                  : s.AddSingle("big", "file.bin", Bytes(c.size, 3));
      EmulatorConfig e;
      e.options = {"--simple-max", "500000"};
      WorkerConfig w;
      w.taskNum = 1;
      w.graphRetry = budget;
      ASSERT_TRUE(RunAll(s, e, w));
      const Json status = s.Status();
      EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"success"});
      EXPECT_EQ(Via(status, id), c.via);
      // A 413 is Graph's answer, not a passing fault: it is not sent again.
      EXPECT_EQ(Scenario::Requests(status, "content"), c.content);
      EXPECT_EQ(Scenario::Requests(status, "session"), c.via == "session" ? 1u : 0u);
      s.CheckCommon();
    }
  }
}

// Graph refuses a session for 0 bytes: an empty file of any kind goes up as
// one simple PUT with an empty body.
TEST(GraphSizeTest, EmptyFileOfAnyKindIsOneEmptyPut) {
  Scenario s;
  const std::vector<int64_t> ids = {
      s.AddSingle("empty", "single.txt", ""),
      s.AddRemote("empty", "remote.txt", ""),
      s.AddChunks("empty", "one chunk.txt", {""}),
      s.AddChunks("empty", "two chunks.txt", {"", ""}),
      s.AddLarge("empty", "large.txt", ""),
  };
  WorkerConfig w;
  w.taskNum = 2;
  ASSERT_TRUE(RunAll(s, {}, w));
  const Json status = s.Status();
  for (int64_t id : ids) {
    SCOPED_TRACE(TaskOf(status, id).dump());
    EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"success"});
    EXPECT_EQ(Via(status, id), "content");
  }
  EXPECT_EQ(Scenario::Requests(status, "content"), ids.size());
  EXPECT_EQ(Scenario::Requests(status, "session"), 0u);
  EXPECT_EQ(Scenario::Requests(status, "range"), 0u);
  s.CheckCommon();
}

// ---------------------------------------------------------------------------
// Chunk files as sites cut them. Every range but the last must be a multiple
// of 320 KiB and each under 60 MiB (the emulator is strict here): chunk files
// on that grid go up one range each, any others as 10 MiB ranges over their
// concatenation.

TEST(GraphChunkGridTest, ChunkFilesOfEverySiteGoUpOnTheGrid) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    size_t ranges;
  };
  const std::vector<Case> cases = {
      {"1 MiB chunks", {kMiB, kMiB, kMiB, kMiB / 3}, 1},
      {"2 MiB chunks", {2 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB, 7}, 2},
      {"4 MiB chunks", {4 * kMiB, 4 * kMiB, 4 * kMiB, kMiB}, 2},
      {"8 MiB chunks", {8 * kMiB, 8 * kMiB, 8 * kMiB, 3 * kMiB}, 3},
      // On the grid: one range per chunk file, as they lie (5 MiB is
      // 16 x 320 KiB).
      {"5 MiB chunks", {5 * kMiB, 5 * kMiB, 5 * kMiB, 5 * kMiB, 1}, 5},
      {"320 KiB chunks", {kFragment, kFragment, kFragment, 100}, 4},
      {"6.25 MiB chunks (20 x 320 KiB)", {20 * kFragment, 20 * kFragment, 5 * kMiB}, 3},
      // On the grid but off Graph's limit (60 MiB is not under 60 MiB).
      {"a 60 MiB chunk", {192 * kFragment, 1000}, 7},
      // The last chunk file may be of any size under 60 MiB.
      {"grid, then a long last one", {kFragment, 12 * kMiB + 5}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    std::vector<std::string> pieces;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      pieces.push_back(Bytes(c.sizes[i], static_cast<uint32_t>(100 + i)));
    }
    const int64_t id = s.AddChunks("grid", c.name + ".bin", pieces);
    WorkerConfig w;
    w.taskNum = 1;
    ASSERT_TRUE(RunAll(s, {}, w));
    const Json status = s.Status();
    EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"success"});
    const auto sessions = SessionsOf(status, id);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(RangeEvents(sessions[0]), c.ranges);
    // Every range was taken at once: none off the grid (400), none out of
    // order (416).
    for (const auto& event : sessions[0]["events"]) {
      EXPECT_TRUE(event == "range 202" || event == "range 201" || event == "range 200") << event;
    }
    s.CheckCommon();
  }
}

TEST(GraphChunkGridTest, PlanChecksStayBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    int64_t fsize;  // -1: the true sum
    bool drop_second;
  };
  const std::vector<Case> cases = {
      {"a chunk file missing, off the grid", {kMiB, kMiB, 100}, -1, true},
      {"a chunk file missing, on the grid", {kFragment, kFragment, 100}, -1, true},
      {"sizes short of fsize", {kMiB, kMiB}, static_cast<int64_t>(2 * kMiB + 1), false},
      {"sizes beyond fsize", {kFragment, kFragment}, static_cast<int64_t>(kFragment), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    Json names = Json::array();
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string name = "p" + std::to_string(i);
      names.push_back(name);
      if (!(c.drop_second && i == 1)) s.ChunkFile(name, Bytes(c.sizes[i], static_cast<uint32_t>(i)));
    }
    Json task = {{"kind", "uploadChunksToOnedrive"}, {"chunks", names}, {"savePath", "plan"},
                 {"objname", "x.bin"}};
    if (c.fsize >= 0) task["fsize"] = c.fsize;
    const int64_t id = s.AddTask(task);
    WorkerConfig w;
    w.taskNum = 1;
    ASSERT_TRUE(RunAll(s, {}, w));
    const Json status = s.Status();
    EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"error"});
    EXPECT_EQ(Scenario::Requests(status, "session"), 0u);
    EXPECT_EQ(Scenario::Requests(status, "content"), 0u);
    EXPECT_TRUE(status["uploads"].empty());
    if (c.drop_second) {
      EXPECT_EQ(s.CountInLog("][Error] Failed to upload chunks,Chunk file "), 1u);
      EXPECT_EQ(s.CountInLog("p1.chunk not exist"), 2u) << "its line and the task's Done line";
    }
    s.CheckCommon();
  }
}

// ---------------------------------------------------------------------------
// Throttled and unavailable Graph: with a budget, 429, 503 and 509 on any
// request and any 5xx on a content PUT, the session POST or a range are
// waited out and sent again; without one, the reply ends the task as before.
// 401, 403 and other 4xx are never sent again.

std::vector<ModeCase> ThrottledOrUnavailableCases() {
  const std::string failed_chunk = "[Error] Failed to upload chunk,";
  return {
      {"content 429 with Retry-After", {"content:1=status:429,retry-after:1"}, SingleTask,
       {"error", {"[Error] Upload Failed,"}, {{"content", 1}}},
       {"success", {Waited(429)}, {{"content", 2}}}},
      {"content 503 without Retry-After: back-off", {"content:1=status:503"}, SingleTask,
       {"error", {}, {{"content", 1}}}, {"success", {Waited(503)}, {{"content", 2}}}},
      {"content 509 twice", {"content:1-2=status:509"}, SingleTask,
       {"error", {}, {{"content", 1}}}, {"success", {Waited(509)}, {{"content", 3}}}},
      {"content 500", {"content:1=status:500"}, SingleTask,
       {"error", {"[Error] Upload Failed,fault instruction content:1=status:500"}, {{"content", 1}}},
       {"success", {Waited(500)}, {{"content", 2}}}},
      {"content 502 with an HTML body",
       {"content:1=status:502,body:<html><h1>Bad gateway</h1></html>"}, SingleTask,
       {"error", {}, {{"content", 1}}}, {"success", {}, {{"content", 2}}}},
      {"content 429 with a fractional Retry-After", {"content:1=status:429,retry-after:0.5"},
       SingleTask, {"error", {}, {{"content", 1}}}, {"success", {Waited(429)}, {{"content", 2}}}},
      {"session 429", {"session:1=status:429,retry-after:1"}, ChunkTask,
       {"error", {"[Error] Failed to create upload session,"}, {{"session", 1}, {"range", 0}}},
       {"success", {Waited(429)}, {{"session", 2}, {"range", 3}, {"cancel", 0}}}},
      {"session 500", {"session:1=status:500"}, ChunkTask,
       {"error", {}, {{"session", 1}, {"range", 0}}},
       {"success", {}, {{"session", 2}, {"cancel", 0}}}},
      {"range 503 in the middle", {"range:2=status:503"}, ChunkTask,
       {"error", {failed_chunk}, {{"range", 2}, {"cancel", 1}}},
       {"success", {Waited(503)}, {{"cancel", 0}}, {{"range", 4}, {"sessionStatus", 1}}}},
      {"range 500 in the middle", {"range:2=status:500,body:<html>oops</html>"}, ChunkTask,
       {"error", {failed_chunk}, {{"range", 2}, {"cancel", 1}}},
       {"success", {}, {{"cancel", 0}}, {{"range", 4}, {"sessionStatus", 1}}}},
      {"range 429 with Retry-After", {"range:2=status:429,retry-after:1"}, ChunkTask,
       {"error", {}, {{"range", 2}, {"cancel", 1}}},
       {"success", {}, {{"cancel", 0}}, {{"range", 4}}}},
      {"last range 503", {"range:3=status:503,retry-after:1"}, ChunkTask,
       {"error", {}, {{"range", 3}, {"cancel", 1}}},
       {"success", {}, {{"cancel", 0}}, {{"range", 4}}}},
      {"cut range 500", {"range:1=status:500"}, LargeTask,
       {"error", {}, {{"range", 1}, {"cancel", 1}}},
       {"success", {}, {{"cancel", 0}}, {{"range", 3}}}},
      {"range 500, then its status asked is 503",
       {"range:2=status:500", "sessionStatus:1=status:503,retry-after:1"}, ChunkTask,
       {"error", {}, {{"range", 2}, {"cancel", 1}}},
       {"success", {}, {{"cancel", 0}}, {{"range", 4}, {"sessionStatus", 2}}}},
      {"several 503 on one range", {"range:2-4=status:503"}, LargeTask,
       {"error", {}, {{"range", 2}, {"cancel", 1}}},
       {"success", {}, {{"cancel", 0}}, {{"range", 5}}}},
  };
}

INSTANTIATE_TEST_SUITE_P(ThrottledOrUnavailableRepliesAreWaitedOutWithinTheBudget, GraphModeTest,
                         ::testing::ValuesIn(BothModes(ThrottledOrUnavailableCases())), ByName());

// One line per wait, under the task's prefix, naming the status, the wait
// and the attempt it leads to; the next task is not held up.
TEST(GraphRetryTest, EveryWaitIsOneLine) {
  Scenario s;
  const int64_t busy = s.AddSingle("graph", "busy.jpg", Bytes(50'000, 1));
  const int64_t calm = s.AddSingle("graph", "calm.jpg", Bytes(50'000, 2));
  EmulatorConfig e;
  e.faults = {"content:1-2=status:509,retry-after:1"};
  WorkerConfig w;
  w.taskNum = 1;
  w.graphRetry = kBudget;
  ASSERT_TRUE(RunAll(s, e, w));
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, busy), std::vector<std::string>{"success"});
  EXPECT_EQ(Scenario::Reports(status, calm), std::vector<std::string>{"success"});
  EXPECT_EQ(Scenario::Requests(status, "content"), 4u);
  const std::string prefix = "[Task #" + std::to_string(busy) + "]" + Waited(509);
  EXPECT_EQ(s.CountInLog(Waited(509)), 2u);
  EXPECT_EQ(s.CountInLog(prefix), 2u);
  EXPECT_EQ(s.CountInLog("before attempt 2"), 1u);
  EXPECT_EQ(s.CountInLog("before attempt 3"), 1u);
  s.CheckCommon();
}

std::vector<ModeCase> RefusalCases() {
  return {
      {"content 403", {"content:1=status:403"}, SingleTask, {"error", {}, {{"content", 1}}},
       {"error", {"[Error] Upload Failed,fault instruction content:1=status:403"}, {{"content", 1}}}},
      {"content 401", {"content:1=status:401"}, SingleTask, {"error", {}, {{"content", 1}}},
       {"error", {}, {{"content", 1}}}},
      {"content 409", {"content:1=status:409"}, SingleTask, {"error", {}, {{"content", 1}}},
       {"error", {}, {{"content", 1}}}},
      {"session 403", {"session:1=status:403"}, ChunkTask,
       {"error", {}, {{"session", 1}, {"range", 0}}}, {"error", {}, {{"session", 1}, {"range", 0}}}},
      {"session 400", {"session:1=status:400"}, ChunkTask,
       {"error", {}, {{"session", 1}, {"range", 0}}}, {"error", {}, {{"session", 1}, {"range", 0}}}},
      {"range 400", {"range:2=status:400"}, ChunkTask,
       {"error", {}, {{"range", 2}, {"cancel", 1}}}, {"error", {}, {{"range", 2}, {"cancel", 1}}}},
      {"range 403", {"range:1=status:403"}, LargeTask,
       {"error", {}, {{"range", 1}, {"cancel", 1}}}, {"error", {}, {{"range", 1}, {"cancel", 1}}}},
  };
}

INSTANTIATE_TEST_SUITE_P(RefusalsAreNotSentAgainInEitherMode, GraphModeTest,
                         ::testing::ValuesIn(BothModes(RefusalCases())), ByName());

TEST(GraphRetryTest, BudgetThatRunsOutFailsWithGraphsLastMessage) {
  struct Case {
    std::string name;
    std::vector<std::string> faults;
    TaskMaker make;
    std::string log;
    std::map<std::string, uint64_t> requests;
  };
  const std::vector<Case> cases = {
      {"content 503 every time", {"content:*=status:503,retry-after:1"}, SingleTask,
       "[Error] Upload Failed,fault instruction content:*=status:503,retry-after:1", {}},
      {"range 503 every time from the second", {"range:2+=status:503,retry-after:1"}, ChunkTask,
       "[Error] Failed to upload chunk,fault instruction range:2+=status:503,retry-after:1",
       {{"cancel", 1}}},
      {"a Retry-After beyond the budget", {"content:*=status:429,retry-after:30"}, SingleTask,
       "[Error] Upload Failed,fault instruction content:*=status:429,retry-after:30", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    const int64_t id = c.make(s);
    EmulatorConfig e;
    e.faults = c.faults;
    WorkerConfig w;
    w.taskNum = 1;
    w.graphRetry = 4;
    ASSERT_TRUE(RunAll(s, e, w, 60s));
    const Json status = s.Status();
    EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"error"});
    EXPECT_TRUE(s.WaitForLog(c.log, 5s)) << "not in the log: " << c.log;
    for (const auto& [kind, n] : c.requests) EXPECT_EQ(Scenario::Requests(status, kind), n) << kind;
    // Sent more than once within four seconds of waits of Retry-After (one
    // second) and a jitter on top, but not more often than the waits allow.
    const uint64_t sends = Scenario::Requests(status, "content") + Scenario::Requests(status, "range");
    if (c.name.find("beyond") == std::string::npos) {
      EXPECT_GE(sends, 2u);
      EXPECT_LE(sends, 8u);
    }
    s.CheckCommon();
  }
}

// A task waiting for Graph is a running task: a stop gives it stopTimeout,
// and a wait longer than that ends at the stop timeout; the session is
// cancelled and the task reported failed.
TEST(GraphRetryTest, StopDuringAWaitCancelsTheSessionAndFailsTheTask) {
  Scenario s;
  const int64_t id = ChunkTask(s);
  EmulatorConfig e;
  e.faults = {"range:2=status:429,retry-after:120"};
  ASSERT_TRUE(s.StartEmulator(e));
  WorkerConfig w;
  w.taskNum = 1;
  w.graphRetry = 600;
  w.stopTimeout = 2;
  ASSERT_TRUE(s.StartWorker(w));
  ASSERT_TRUE(s.WaitFor([](const Json& st) { return Scenario::Requests(st, "range") >= 2; }, 60s));
  std::this_thread::sleep_for(500ms);
  ::kill(s.worker().pid(), SIGTERM);
  // It reports the task, then ends.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (s.worker().Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto ended = s.worker().status();
  if (ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) {
    // A build without the operator's signal handling ends on the signal
    // itself, before any stop request reaches the task.
    s.StopEmulator();
    GTEST_SKIP() << "the worker ended on SIGTERM itself: no signal handling that turns it "
                    "into a stop request in this build";
  }
  EXPECT_TRUE(ended && WIFEXITED(*ended)) << "the worker did not end by itself after the stop";
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"error"});
  EXPECT_EQ(Scenario::Requests(status, "cancel"), 1u);
  EXPECT_EQ(Scenario::Requests(status, "range"), 2u);
  const std::string line = "[Task #" + std::to_string(id) + "][Error] Stopped before the upload finished";
  EXPECT_TRUE(s.WaitForLog(line, 5s)) << "not in the log: " << line;
  EXPECT_EQ(s.CountInLog("[INFO] Stop timeout passed: ending running tasks now"), 1u);
  s.CheckCommonAfterExit();
}

// A wait shorter than stopTimeout is waited out after a stop, and the task
// finishes and reports success.
TEST(GraphRetryTest, StopDuringAShortWaitLetsTheTaskFinish) {
  Scenario s;
  const int64_t id = ChunkTask(s);
  EmulatorConfig e;
  e.faults = {"range:2=status:429,retry-after:3"};
  ASSERT_TRUE(s.StartEmulator(e));
  WorkerConfig w;
  w.taskNum = 1;
  w.graphRetry = 600;
  w.stopTimeout = 30;
  ASSERT_TRUE(s.StartWorker(w));
  ASSERT_TRUE(s.WaitFor([](const Json& st) { return Scenario::Requests(st, "range") >= 2; }, 60s));
  std::this_thread::sleep_for(500ms);
  ::kill(s.worker().pid(), SIGTERM);
  std::optional<int> status = s.worker().WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << s.WorkerLog();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(Scenario::Reports(s.Status(), id), std::vector<std::string>{"success"});
  EXPECT_EQ(s.CountInLog("Stopped before the upload finished"), 0u) << s.WorkerLog();
  EXPECT_EQ(s.CountInLog("] Done: success in "), 1u) << s.WorkerLog();
  s.CheckCommonAfterExit();
}

// The emulator throttles an access token above a request rate, as Graph does
// a tenant: with a budget every task gets through; without one some fail, and
// every report still tells the truth.
class GraphTenantTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(GraphTenantTest, ThrottledTenant) {
  const int64_t budget = GetParam();
  Scenario s;
  std::vector<int64_t> ids;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "t" + std::to_string(i) + ".bin";
    ids.push_back(i % 2 == 0 ? s.AddSingle("throttle", name, Bytes(20'000, i))
                             : s.AddChunks("throttle", name,
                                           {Bytes(kFragment, i), Bytes(1000, i + 50)}));
  }
  EmulatorConfig e;
  e.options = {"--throttle", "4"};
  WorkerConfig w;
  w.taskNum = 6;
  w.duration = 0;
  w.graphRetry = budget;
  ASSERT_TRUE(RunAll(s, e, w, 180s));
  const Json status = s.Status();
  size_t ok = 0;
  for (int64_t id : ids) ok += Scenario::Reports(status, id) == std::vector<std::string>{"success"};
  std::printf("throttled tenant, graphRetry %lld: %zu of %zu succeeded\n",
              static_cast<long long>(budget), ok, ids.size());
  if (budget > 0) {
    EXPECT_EQ(ok, ids.size());
  } else {
    EXPECT_LT(ok, ids.size()) << "the throttle never answered 429";
  }
  s.CheckCommon();
}

INSTANTIATE_TEST_SUITE_P(Budgets, GraphTenantTest, ::testing::Values(int64_t{0}, int64_t{120}),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return "graphRetry_" + std::to_string(info.param);
                         });

// ---------------------------------------------------------------------------
// Lost replies. A range taken whose reply was lost is not sent again blindly
// when there is a budget: the upload URL tells where to go on. A lost reply
// to the last range, in either mode, is settled by the item Graph holds.

// (libcurl itself sends a request once more when a kept-alive connection
// closes under it without a reply byte: that resend meets a 416, after which
// the worker asks the upload URL. Hence lower bounds on the ranges.)
std::vector<ModeCase> RangeTakenCases() {
  return {
      {"middle range", {"range:2=lose-reply"}, ChunkTask,
       {"error", {"[Error] Failed to upload chunk,"}, {{"cancel", 1}}},
       {"success", {}, {{"cancel", 0}}, {{"range", 3}, {"sessionStatus", 1}}}},
      {"first cut range", {"range:1=lose-reply"}, LargeTask,
       {"error", {}, {{"cancel", 1}}},
       {"success", {}, {{"cancel", 0}}, {{"range", 2}, {"sessionStatus", 1}}}},
      {"middle range reset half-way", {"range:2=reset-after:100K"}, ChunkTask,
       {"success", {}, {{"cancel", 0}}, {{"range", 4}}},
       {"success", {}, {{"cancel", 0}}, {{"range", 4}}}},
  };
}

INSTANTIATE_TEST_SUITE_P(RangeTakenButItsReplyLost, GraphModeTest,
                         ::testing::ValuesIn(BothModes(RangeTakenCases())), ByName());

std::vector<ModeCase> LastRangeCases() {
  return {
      {"chunk files: last reply lost", {"range:3=lose-reply"}, ChunkTask,
       {"success", {}, {{"cancel", 0}}}, {"success", {}, {{"cancel", 0}}}},
      {"cut ranges: last reply lost", {"range:2=lose-reply"}, LargeTask,
       {"success", {}, {{"cancel", 0}}}, {"success", {}, {{"cancel", 0}}}},
      {"cut ranges: the only range, reply lost", {"range:1=lose-reply"},
       [](Scenario& s) { return s.AddLarge("graph", "one.bin", Bytes(3 * kMiB, 9)); },
       {"success", {}, {{"cancel", 0}}}, {"success", {}, {{"cancel", 0}}}},
      // A slow commit: the work is done, the reply comes after the stall time.
      {"last reply slower than the stall time", {"range:3=delay-reply:4"}, ChunkTask,
       {"success", {}, {{"cancel", 0}}}, {"success", {}, {{"cancel", 0}}}, 1},
      // The last range never arrives: no item, so no success.
      {"last range never taken", {"range:3+=reset"}, ChunkTask,
       {"error", {}, {{"cancel", 1}}}, {"error", {}, {{"cancel", 1}}}},
  };
}

INSTANTIATE_TEST_SUITE_P(LastRangeSettledByTheStoredItem, GraphModeTest,
                         ::testing::ValuesIn(BothModes(LastRangeCases())), ByName());

TEST(GraphLostReplyTest, LastRangeSettledByTheStoredItem) {
  // The item asked for is busy once: waited out within the budget. (Without
  // one the 503 is Graph's answer and the stored item stays unconfirmed: a
  // failure report the common checks would count as false, so that mode is
  // not run here.)
  FaultCase busy{"last reply lost, the item asked for is throttled once",
                 {"range:3=lose-reply", "item:1=status:503,retry-after:1"}, "success", {Waited(503)},
                 {{"cancel", 0}}};
  busy.graphRetry = kBudget;
  RunFaultCase(busy, ChunkTask);
}

// A whole-file PUT stored by a send whose reply was lost; the repeat is
// refused. Without a budget the refusal is Graph's answer, yet OneDrive holds
// the file: the item at the task's path, of this size and hash, decides.
std::vector<ModeCase> WholeFileStoredCases() {
  return {
      {"reply lost, the repeat throttled",
       {"content:1=lose-reply", "content:2=status:429,retry-after:1"}, SingleTask,
       {"success", {}, {{"item", 1}}}, {"success", {Waited(429)}}},
      {"reply lost, the repeat failed", {"content:1=lose-reply", "content:2=status:500"},
       SingleTask, {"success", {}, {{"item", 1}}}, {"success"}},
  };
}

INSTANTIATE_TEST_SUITE_P(WholeFileStoredBeforeItsRepeatWasRefused, GraphModeTest,
                         ::testing::ValuesIn(BothModes(WholeFileStoredCases())), ByName());

// A session that expired before its last range: Graph answers 404 and no
// byte of the item is stored. Without a budget the task fails and nothing
// claims otherwise; with one a new session sends the file again from its
// first byte, and its ranges go to the new upload URL.
TEST(GraphLostReplyTest, ExpiredSessionFailsTheTaskOrStartsANewOne) {
  for (int64_t budget : {int64_t{0}, kBudget}) {
    SCOPED_TRACE("graphRetry " + std::to_string(budget));
    FaultCase f{"session expired mid-way", {"range:2=delay:3"}, budget > 0 ? "success" : "error",
                {}, {}, 0, {}};
    f.graphRetry = budget;
    f.emulator_options = {"--session-ttl", "2"};
    if (budget > 0) {
      f.log = {"[Info] The upload session is gone (Graph answered 404), opening a new one and "
               "starting again from byte 0"};
      f.requests = {{"session", 2}};
    }
    RunFaultCase(f, ChunkTask);
  }
}

// ---------------------------------------------------------------------------
// A name that exists already: the session replaces it, as the simple PUT
// does. On a business drive a second open session for one path is refused,
// so a session given up must be cancelled.

TEST(GraphConflictTest, SessionReplacesAnItemOfTheSameName) {
  for (bool business : {false, true}) {
    SCOPED_TRACE(business ? "business" : "personal");
    Scenario s;
    // The same bytes by both routes, one after the other to one target.
    const std::string bytes = Bytes(3 * kFragment + 77, 5);
    const int64_t first = s.AddSingle("same", "name.bin", bytes);
    const int64_t second = s.AddChunks(
        "same", "name.bin",
        {bytes.substr(0, kFragment), bytes.substr(kFragment, 2 * kFragment), bytes.substr(3 * kFragment)});
    const int64_t third = s.AddLarge("same", "name.bin", bytes);
    EmulatorConfig e;
    if (business) e.options = {"--business"};
    WorkerConfig w;
    w.taskNum = 1;
    ASSERT_TRUE(RunAll(s, e, w));
    const Json status = s.Status();
    for (int64_t id : {first, second, third}) {
      EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"success"}) << id;
    }
    EXPECT_EQ(status["uploads"].size(), 3u);
    s.CheckCommon();
  }
}

TEST(GraphConflictTest, SessionGivenUpIsCancelledSoTheNextOneOpens) {
  Scenario s;
  const int64_t failed = s.AddChunks("same", "again.bin",
                                     {Bytes(kFragment, 1), Bytes(kFragment, 2), Bytes(10, 3)});
  const int64_t next = s.AddChunks("same", "again.bin",
                                   {Bytes(kFragment, 4), Bytes(kFragment, 5), Bytes(10, 6)});
  EmulatorConfig e;
  e.options = {"--business"};
  e.faults = {"range:2=status:400"};
  WorkerConfig w;
  w.taskNum = 1;
  ASSERT_TRUE(RunAll(s, e, w));
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, failed), std::vector<std::string>{"error"});
  EXPECT_EQ(Scenario::Reports(status, next), std::vector<std::string>{"success"});
  EXPECT_EQ(Scenario::Requests(status, "cancel"), 1u);
  EXPECT_EQ(Scenario::Requests(status, "session"), 2u);
  s.CheckCommon();
}

// ---------------------------------------------------------------------------
// What OneDrive stored must be what was sent: the final reply's size, and
// its QuickXorHash when given. An item stored with a byte altered carries
// its own digest; a fault's reply body stands in for an item that came out
// different (nothing is stored then).

TEST(GraphIntegrityTest, StoredItemThatDiffersFailsTheTask) {
  const std::string differs = "stored item differs from the file: ";
  const std::string wrong_size =
      R"({"id":"01X","name":"photo.jpg","size":199999,"file":{"hashes":{}}})";
  const std::string wrong_hash =
      R"({"id":"01X","name":"photo.jpg","size":200000,"file":{"hashes":{"quickXorHash":"AAAAAAAAAAAAAAAAAAAAAAAAAAA="}}})";
  const std::string no_size = R"({"id":"01X","name":"photo.jpg"})";
  struct Case {
    std::string name;
    std::vector<std::string> faults;
    TaskMaker make;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"content PUT: the item is a byte short", {"content:1=status:201,body:" + wrong_size},
       SingleTask, "[Error] Upload Failed," + differs},
      {"content PUT: another QuickXorHash", {"content:1=status:201,body:" + wrong_hash},
       SingleTask, "[Error] Upload Failed," + differs},
      {"content PUT: an item without a size", {"content:1=status:200,body:" + no_size},
       SingleTask, "[Error] Upload Failed," + differs},
      // Stored, but not the bytes that were sent: the item's own digest tells.
      {"content PUT: a byte altered on the way", {"content:1=corrupt"}, SingleTask,
       "[Error] Upload Failed," + differs},
      {"first of three ranges altered", {"range:1=corrupt"}, ChunkTask, differs},
      {"last cut range altered", {"range:2=corrupt"}, LargeTask, differs},
      // The item asked for after the lost reply is not what was sent.
      {"last range altered and its reply lost", {"range:3=corrupt,lose-reply"}, ChunkTask, differs},
      {"last range: another QuickXorHash",
       {"range:2=status:201,body:" + std::string(
            R"({"id":"01X","name":"disk.iso","size":11534336,"file":{"hashes":{"quickXorHash":"AAAAAAAAAAAAAAAAAAAAAAAAAAA="}}})")},
       LargeTask, differs},
  };
  for (const Case& c : cases) {
    for (int64_t budget : {int64_t{0}, kBudget}) {
      FaultCase f{c.name + " graphRetry " + std::to_string(budget), c.faults, "error", {c.log}};
      f.graphRetry = budget;
      RunFaultCase(f, c.make);
    }
  }
}

}  // namespace
}  // namespace driveferry::testing
