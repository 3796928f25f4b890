// The task server misbehaving under a running worker: away at start-up, gone
// for a while and back, flapping, answering 500 and garbage, stalling a
// task-list request while other threads wait for the lock.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace driveferry::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Start-up ends the process, with status 0, when the site information cannot
// be had: that is the designed behaviour.
TEST(TaskServerTest, AwayAtStartUpEndsTheWorker) {
  struct Case {
    std::string name;
    std::vector<std::string> faults;
    bool dead_address;  // nothing listens at the task server's address
    std::string line;   // the last log line starts so
    int64_t stallTimeout;
  };
  const std::vector<Case> cases = {
      {"nothing listening", {}, true, "[ERROR] Failed to send GET requetst, #", 0},
      {"500", {"basicInfo:*=status:500"}, false, "[ERROR] Failed to get respond, HTTP ERROR 500", 0},
      {"connection reset", {"basicInfo:*=reset"}, false, "[ERROR] Failed to send GET requetst, #", 0},
      {"stalled", {"basicInfo:*=stall"}, false, "[ERROR] Failed to send GET requetst, #", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    const int64_t id = s.AddSingle("away", "a.jpg", Bytes(1000, 1));
    ASSERT_TRUE(s.StartEmulator({.faults = c.faults, .lenient = false, .port = 0}));
    WorkerConfig w;
    w.stallTimeout = c.stallTimeout;
    // Port 1 on loopback: privileged, and nothing listens there.
    if (c.dead_address) w.api = "http://127.0.0.1:1/api";
    ASSERT_TRUE(s.StartWorker(w));
    std::optional<int> exit = s.worker().WaitExit(60s);
    ASSERT_TRUE(exit.has_value()) << s.WorkerLog();
    EXPECT_EQ(*exit, 69) << "the task server unavailable";
    std::vector<std::string> lines = s.WorkerMessages();
    ASSERT_EQ(lines.size(), 2u) << s.WorkerLog();
    EXPECT_EQ(lines[1].rfind(c.line, 0), 0u) << lines[1];
    // The banner: the build's version line, then the author line.
    EXPECT_EQ(s.WorkerStdout().rfind("driveferry 1.0 (", 0), 0u) << s.WorkerStdout();
    EXPECT_NE(s.WorkerStdout().find(")\nby the driveferry developers\n\n"), std::string::npos);
    const Json status = s.Status();
    EXPECT_EQ(Scenario::Requests(status, "getList"), 0u);
    EXPECT_EQ((*Scenario::Task(status, id))["state"], "queued");
    s.CheckCommonAfterExit();
  }
}

// The task server goes away between tasks and comes back on the same
// address with new tasks: the worker polls on through the outage and takes
// them.
TEST(TaskServerTest, GoneForAWhileAndBack) {
  Scenario s;
  std::vector<int64_t> before;
  std::vector<int64_t> after;
  for (uint32_t i = 0; i < 3; ++i) before.push_back(s.AddSingle("outage", "before " + std::to_string(i), Bytes(5000, i)));
  for (uint32_t i = 0; i < 3; ++i) after.push_back(s.AddRemote("outage", "after " + std::to_string(i), Bytes(5000, 10 + i)));
  after.push_back(s.AddChunks("outage", "after chunks", {Bytes(327'680, 20), Bytes(100, 21)}));
  // The first tasks only, to begin with.
  ASSERT_TRUE(s.StartEmulator({}, before));
  WorkerConfig w;
  w.taskNum = 2;
  ASSERT_TRUE(s.StartWorker(w));
  ASSERT_TRUE(s.WaitForReports(60s, before));
  // A stopped emulator keeps its status document for the final checks.
  const Json first = s.Status();
  s.StopEmulator();
  // The worker finds nobody at the address for a few polls.
  const std::string refused = "[ERROR] Failed to send GET requetst, #";
  EXPECT_TRUE(s.WaitForLog(refused, 30s, s.CountInLog(refused) + 3));
  EXPECT_TRUE(s.worker().Running());
  ASSERT_TRUE(s.RestartEmulator(after));
  ASSERT_TRUE(s.WaitForReports(60s, after));
  const Json status = s.Status();
  for (int64_t id : after) EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"success"});
  for (int64_t id : before) EXPECT_EQ(Scenario::Reports(first, id), std::vector<std::string>{"success"});
  s.CheckCommon();
}

// Task-list requests, policies and the site's answers come and go; every
// task that was handed out is reported exactly once. (Reports themselves
// are not faulted here: a report the task server did not take is lost by
// design, see the fault tests.)
TEST(TaskServerTest, FlappingAnd500sAndGarbage) {
  Scenario s;
  std::vector<int64_t> ids;
  for (uint32_t i = 0; i < 12; ++i) {
    ids.push_back(i % 2 == 0 ? s.AddSingle("flap", "s" + std::to_string(i), Bytes(3000, i))
                             : s.AddLarge("flap", "l" + std::to_string(i), Bytes(3000, i)));
  }
  EmulatorConfig e;
  e.faults = {"getList:2-3=reset",          "getList:5=status:503",
              "getList:7=body:<html>maintenance</html>", "getList:9-11=status:500",
              "getList:13=delay:0.2",       "getList:15=body:[{\"id\":",
              "getList:17-18=stall",        "getPolicy:2=status:502",
              "getPolicy:5=reset",          "getPolicy:9=body:not json"};
  ASSERT_TRUE(s.StartEmulator(e));
  WorkerConfig w;
  w.taskNum = 3;
  w.duration = 0;
  w.stallTimeout = 1;
  ASSERT_TRUE(s.StartWorker(w));
  EXPECT_TRUE(s.WaitForReports(120s));
  const Json status = s.Status();
  size_t failed = 0;
  for (int64_t id : ids) {
    std::vector<std::string> reports = Scenario::Reports(status, id);
    ASSERT_EQ(reports.size(), 1u) << "task " << id;
    failed += reports[0] == "error" ? 1 : 0;
  }
  // Only the policy that was not JSON fails its task; a policy request
  // without a good reply is made once more.
  EXPECT_EQ(failed, 1u);
  EXPECT_GT(s.CountInLog("[ERROR] Failed to decode basic infomation,"), 0u);
  s.CheckCommon();
}

// One thread's task-list request stalls while it holds the lock; after the
// stall time it is abandoned, the lock is free, and every thread polls and
// takes tasks.
TEST(TaskServerTest, StalledTaskListFreesTheLockForEveryThread) {
  Scenario s;
  std::vector<int64_t> ids;
  for (uint32_t i = 0; i < 6; ++i) ids.push_back(s.AddSingle("stall", "t" + std::to_string(i), Bytes(2000, i)));
  // Each upload takes a while (less than the stall time), so that the
  // threads are busy side by side.
  ASSERT_TRUE(s.StartEmulator(
      {.faults = {"getList:1=stall", "content:*=delay:1.5"}, .lenient = false, .port = 0}));
  WorkerConfig w;
  w.taskNum = 3;
  w.duration = 0;
  w.stallTimeout = 3;
  ASSERT_TRUE(s.StartWorker(w));
  EXPECT_TRUE(s.WaitForReports(60s));
  const Json status = s.Status();
  for (int64_t id : ids) EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"success"});
  EXPECT_GE(Scenario::Requests(status, "getList"), ids.size() + 1);
  std::set<std::string> threads;
  const std::regex task_line(R"(^\[Info\]\[Thread (\d+)\] New task: )");
  for (const std::string& line : s.WorkerMessages()) {
    std::smatch m;
    if (std::regex_search(line, m, task_line)) threads.insert(m[1]);
  }
  EXPECT_EQ(threads, (std::set<std::string>{"0", "1", "2"}));
  // The one abandoned request, and no other.
  EXPECT_EQ(s.CountInLog("[ERROR] Failed to send GET requetst, #"), 1u);
  s.CheckCommon();
}

}  // namespace
}  // namespace driveferry::testing
