// The program in process: the command line, a run of the worker's start-up
// against the emulator's task server (what each run reads, a stop during
// start-up), the storage root check, the summary line, the journal
// priority, and a task's end as the operator sees it. (The binary's own
// start-up runs in tests/e2e.)
#include "startup/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/peer.h"
#include "platform/http.h"
#include "platform/rate_limit.h"
#include "platform/stop.h"
#include "platform/systemd.h"
#include "startup/metrics_file.h"
#include "startup/site.h"
#include "startup/supervisor.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "task/TaskAdapter.h"
#include "task/TaskPool.h"
#include "task/stats.h"
#include "working_dir.h"

namespace driveferry {
namespace {

using namespace std::chrono_literals;
using testing::InWorkingDir;
using testing::LogCapture;
using testing::Peer;
using testing::TempDir;
using testing::WaitUntil;

TEST(ArgumentsTest, OnlyTheOptionsOrNothing) {
  struct Case {
    std::vector<std::string> args;
    Mode want;
  };
  const std::vector<Case> cases = {
      {{}, Mode::kRun},
      {{"--help"}, Mode::kHelp},
      {{"--version"}, Mode::kVersion},
      {{"--check"}, Mode::kCheck},
      {{"--Version"}, Mode::kUsage},
      {{"-v"}, Mode::kUsage},
      {{"version"}, Mode::kUsage},
      {{""}, Mode::kUsage},
      {{"--check", "--version"}, Mode::kUsage},
      {{"--version", "extra"}, Mode::kUsage},
      {{"--status"}, Mode::kStatus},
      {{"--status", "--check"}, Mode::kUsage},
      {{"--check", "--policy", "7"}, Mode::kCheck},
      {{"--check", "--policy", "-3", "--large"}, Mode::kCheck},
      {{"--check", "--policy"}, Mode::kUsage},
      {{"--check", "--policy", "7x"}, Mode::kUsage},
      {{"--check", "--policy", ""}, Mode::kUsage},
      {{"--check", "--large"}, Mode::kUsage},
      {{"--check", "--policy", "7", "--large", "again"}, Mode::kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(ParseArguments(c.args), c.want);
  }
  ProbeOptions probe;
  ASSERT_EQ(ParseArguments({"--check", "--policy", "-3", "--large"}, &probe), Mode::kCheck);
  EXPECT_TRUE(probe.wanted);
  EXPECT_EQ(probe.policy, -3);
  EXPECT_TRUE(probe.large);
  ASSERT_EQ(ParseArguments({"--check"}, &probe), Mode::kCheck);
  EXPECT_FALSE(probe.wanted) << "a plain --check probes nothing";
  EXPECT_EQ(VersionText().rfind("driveferry 1.0 (", 0), 0u) << VersionText();
  EXPECT_EQ(VersionText().back(), ')');
}

// A run of the worker's start-up in process, in a scratch directory that
// holds `conf`.
int RunIn(const TempDir& dir, const std::string& conf) {
  // Kept from other users, as it should be: no warning about that.
  if (::chmod(dir.Write("conf.yaml", conf).c_str(), 0600) != 0) return -1;
  InWorkingDir in(dir.path());
  if (!in.ok()) return -1;
  return Main();
}

std::string ConfFor(const Peer& peer, int64_t taskNum) {
  return "token: " + Peer::Token() + "\napi: " + peer.ApiUrl() +
         "\ntaskNum: " + std::to_string(taskNum) + "\nDuration: 1\n";
}

// Nothing a run sets up outlives it: a second run in the same process talks
// to the task server its own conf.yaml names.
TEST(MainTest, EachRunUsesItsOwnConfiguration) {
  LogCapture log;
  Peer first;
  Peer second;
  ASSERT_EQ(first.error(), "");
  ASSERT_EQ(second.error(), "");
  TempDir a;
  TempDir b;
  EXPECT_EQ(RunIn(a, ConfFor(first, 0)), kExitOk);
  EXPECT_EQ(RunIn(b, ConfFor(second, 0)), kExitOk);
  EXPECT_EQ(first.Count("basicInfo"), 1u);
  EXPECT_EQ(second.Count("basicInfo"), 1u) << log.All();
  EXPECT_EQ(log.Count("[INFO] Config information:  {" + second.ApiUrl() + " 0 1} "), 1u);
}

// A stop signal before the worker threads start ends start-up where it
// stands, a stalled basicInfo request included, with status 0.
TEST(MainTest, StopDuringStartUpEndsItAtOnce) {
  // Blocked in every thread before any starts, as the program has it: the
  // supervisor thread is the one that takes them.
  sigset_t set = StopSignals();
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
  Peer peer;
  ASSERT_EQ(peer.error(), "");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    LogCapture log;
    platform::ResetStopForTesting();
    const size_t before = peer.Count("basicInfo");
    peer.Script("basicInfo", before + 1, testing::Stall());
    TempDir dir;
    std::atomic<int> status{-1};
    std::thread run([&] { status = RunIn(dir, ConfFor(peer, 2)); });
    ASSERT_TRUE(WaitUntil([&] { return peer.Count("basicInfo") == before + 1; }, 10s));
    std::this_thread::sleep_for(200ms);  // the request is under way
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    const bool ended = WaitUntil([&] { return status.load() != -1; }, 10s);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    if (!ended) {
      platform::RequestAbort();
      peer.ReleaseStalled();
    }
    run.join();
    ASSERT_TRUE(ended) << log.All();
    std::printf("signal %d during basicInfo: ended after %.2f s\n", sig, took);
    EXPECT_EQ(status.load(), kExitOk);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"[INFO] Config information:  {" + peer.ApiUrl() + " 2 1} ",
                                        "[INFO] Stopping during start-up", "[INFO] Stopped"}));
    EXPECT_EQ(peer.Count("getList"), 0u);
  }
  platform::ResetStopForTesting();
}

// With standard error a pipe whose reader is gone, a log line must fail
// rather than end the process.
TEST(MainTest, BrokenPipeIsIgnored) {
  char name[] = "driveferry";
  char version[] = "--version";
  char* argv[] = {name, version, nullptr};
  ASSERT_EQ(Main(2, argv), kExitOk);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(StorageWarningsTest, MissingRootOrUploadsFolderIsNamedWithUserAndGroups) {
  TempDir site;
  const std::string root = site.path() + "/";
  struct Case {
    std::string name;
    task::SiteInfo info;
    bool make_uploads;
    std::string path_in_warning;  // empty: no warning
  };
  const std::vector<Case> cases = {
      {"root and uploads there", {{"basePath", root}}, true, ""},
      {"uploads missing", {{"basePath", root}}, false, root + "public/uploads does not exist"},
      {"root missing", {{"basePath", root + "gone/"}}, false, root + "gone/ does not exist"},
      {"no basePath at all", {}, false, "names no basePath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root + "public");
    if (c.make_uploads) std::filesystem::create_directories(root + "public/uploads");
    std::vector<std::string> warnings = StorageWarnings(c.info);
    if (c.path_in_warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.path_in_warning), std::string::npos) << warnings[0];
    if (c.info.count("basePath") != 0) {
      EXPECT_NE(warnings[0].find(" (user "), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find(", groups "), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("SupplementaryGroups="), std::string::npos) << warnings[0];
    }
  }
  // A file where the folder belongs.
  site.Write("public/uploads", "not a folder");
  std::vector<std::string> warnings = StorageWarnings({{"basePath", root}});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("public/uploads is not a folder"), std::string::npos) << warnings[0];
}

TEST(StatsLineTest, CountsSinceStartAndSinceTheLastLine) {
  task::stats::ResetForTesting();
  platform::RateLimit bandwidth;
  bandwidth.Sent(700);
  StatsLine line;
  line.bandwidth = &bandwidth;
  // Bytes already sent before the line begins to count.
  line.last_sent = bandwidth.BytesSent();
  for (int i = 0; i < 3; ++i) task::stats::TaskStarted();
  task::stats::TaskSucceeded(3 * 1024 * 1024);
  task::stats::TaskFailed();
  task::stats::AddGraphWait(5);
  bandwidth.Sent(5000);
  EXPECT_EQ(line.Next(2.0, 2 * 1024 * 1024),
            "[Info] Stats: done 1 (+1), failed 1 (+1), 3145728 bytes (+3145728, 1.50 MiB/s), "
            "running 1, waiting on Graph 5.00 s, sent +5000 bytes, 2.00 MiB/s now");
  EXPECT_EQ(StatusText(), "running 1, done 1, failed 1, 3145728 bytes");
  task::stats::TaskSucceeded(1024 * 1024);
  EXPECT_EQ(line.Next(4.0),
            "[Info] Stats: done 2 (+1), failed 1 (+0), 4194304 bytes (+1048576, 0.25 MiB/s), "
            "running 0, waiting on Graph 5.00 s, sent +0 bytes, 0.00 MiB/s now");
  EXPECT_EQ(line.Next(0.0),
            "[Info] Stats: done 2 (+0), failed 1 (+0), 4194304 bytes (+0, 0.00 MiB/s), "
            "running 0, waiting on Graph 5.00 s, sent +0 bytes, 0.00 MiB/s now");
  task::stats::ResetForTesting();
}

TEST(StatsLineTest, SendRateOverTheLastSeconds) {
  using Clock = SendMeter::Clock;
  SendMeter meter;
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(meter.Rate(), 0);
  meter.Sample(t0, 0);
  EXPECT_EQ(meter.Rate(), 0);
  // 1 MiB/s for 20 s, then nothing for 5 s: the window holds the last 10 s.
  for (int s = 1; s <= 20; ++s) meter.Sample(t0 + std::chrono::seconds(s), s * 1048576);
  EXPECT_DOUBLE_EQ(meter.Rate(), 1048576);
  for (int s = 21; s <= 25; ++s) meter.Sample(t0 + std::chrono::seconds(s), 20 * 1048576);
  EXPECT_DOUBLE_EQ(meter.Rate(), 5.0 * 1048576 / 10);
}

TEST(JournalPriorityTest, LeadingTagsPickThePrefix) {
  struct Case {
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[ERROR] Failed to get respond, HTTP ERROR 500 ", "<3>"},
      {"[Task #4][Error] Upload Failed,x", "<3>"},
      {"[WARN] conf.yaml is readable by other users", "<4>"},
      {"[INFO] Config information:  {x 1 1} ", "<6>"},
      {"[Info][Thread 0] New task: [Error] in a name", "<6>"},
      {"[Task #4][Info] Uploaded 5 bytes in 0.01 s (0.00 MiB/s)", "<6>"},
      {"PUT failed, retrying...", "<6>"},
      {"[unclosed tag", "<6>"},
      {"", "<6>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(platform::systemd::PriorityPrefix(c.message), c.want);
  }
}

// ---------------------------------------------------------------------------
// A task's end: the counters, the throughput line, and a stop's abort. The
// task comes from the emulator's queue and runs through the batch handler,
// with the Graph of the same emulator.

class TaskEndTest : public ::testing::Test {
 protected:
  static constexpr int64_t kTaskID = 42;

  TaskEndTest() { task::stats::ResetForTesting(); }
  ~TaskEndTest() override {
    task::stats::ResetForTesting();
    platform::ResetStopForTesting();
  }
  void SetUp() override { ASSERT_EQ(peer_.error(), ""); }
  void TearDown() override {
    for (const std::string& secret : {Peer::Token(), Peer::AccessToken()}) {
      EXPECT_FALSE(log_.Contains(secret)) << "a secret reached the log";
    }
  }

  // A file of `size` bytes in the scratch directory; its absolute path.
  std::string File(const std::string& name, size_t size) {
    return dir_.Write(name, testing::Bytes(size));
  }

  // Queues task kTaskID of `kind` for `file`.
  void Queue(std::string_view kind, const std::string& file) {
    ASSERT_EQ(peer_.QueueTasks(nlohmann::json::array(
                  {{{"kind", kind}, {"file", file}, {"id", kTaskID}, {"savePath", "docs"}}})),
              "");
  }

  // Takes the queued task from the task list and runs it as the worker's
  // batch handler does.
  // `abort`: a stop's abort comes between taking the task and running it.
  void RunQueued(bool abort = false) {
    std::mutex lock;
    api::ApiInfo api{Peer::Token(), peer_.ApiUrl(), "", &lock};
    const std::string list = api.GetTaskList(1);
    ASSERT_NE(list.find("\"id\":42"), std::string::npos) << list;
    if (abort) platform::RequestAbort();
    task::SiteInfo site{{"basePath", peer_.SiteDir() + "/"}};
    task::Init(list, api, site, 0, [this](task::taskInfo& info) {
      std::unique_ptr<task::Task> t = task::MakeOneDriveUpload(info);
      auto* upload = dynamic_cast<task::OneDriveUpload*>(t.get());
      upload->prepareClient = [this](onedrive::Client& c) {
        c.GraphURL = peer_.GraphBase();
        c.Sleep = [](int64_t) {};
      };
      return t;
    });
  }

  // The task's own lines.
  std::vector<std::string> TaskLines() const {
    std::vector<std::string> out;
    for (std::string& m : log_.Messages()) {
      if (m.rfind("[Task #", 0) == 0) out.push_back(std::move(m));
    }
    return out;
  }

  LogCapture log_;
  testing::TempDir dir_;
  Peer peer_;
};

TEST_F(TaskEndTest, SuccessLogsItsThroughput) {
  Queue(task::kUploadRegularRemote, File("remote/a.bin", 3000));
  RunQueued();
  std::vector<std::string> lines = TaskLines();
  ASSERT_EQ(lines.size(), 2u);
  static const std::regex line(
      R"(^\[Task #42\]\[Info\] Uploaded 3000 bytes in \d+\.\d\d s \(\d+\.\d\d MiB/s\)$)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  // After the report, the task's last line.
  static const std::regex done(R"(^\[Task #42\]\[Info\] Done: success in \d+\.\d\d s \(3000 bytes\)$)");
  EXPECT_TRUE(std::regex_match(lines[1], done)) << lines[1];
  EXPECT_EQ(peer_.File("docs/a.bin"), testing::Bytes(3000));
  EXPECT_EQ(peer_.Reports(kTaskID), std::vector<std::string>{"success"});
  task::stats::Snapshot got = task::stats::Get();
  EXPECT_EQ(got.done, 1);
  EXPECT_EQ(got.failed, 0);
  EXPECT_EQ(got.bytes, 3000);
}

TEST_F(TaskEndTest, FailureHasNoThroughputLineAndIsCounted) {
  // The file is gone by the time the task runs.
  const std::string file = File("remote/missing.bin", 10);
  Queue(task::kUploadRegularRemote, file);
  std::filesystem::remove(file);
  RunQueued();
  EXPECT_EQ(log_.Count("Uploaded"), 0u);
  EXPECT_EQ(peer_.Reports(kTaskID), std::vector<std::string>{"error"});
  task::stats::Snapshot got = task::stats::Get();
  EXPECT_EQ(got.done, 0);
  EXPECT_EQ(got.failed, 1);
  EXPECT_EQ(got.bytes, 0);
}

TEST_F(TaskEndTest, AfterTheAbortNoRangeStartsAndTheSessionIsCancelled) {
  Queue(task::kUploadLargeRemote, File("remote/big.bin", 3 << 20));
  RunQueued(/*abort=*/true);
  EXPECT_EQ(TaskLines(),
            (std::vector<std::string>{
                "[Task #42][Error] Stopped before the upload finished",
                "[Task #42][Error] Done: failed: Stopped before the upload finished"}));
  EXPECT_EQ(peer_.Reports(kTaskID), std::vector<std::string>{"error"});
  EXPECT_EQ(peer_.Count("session"), 1u);
  EXPECT_EQ(peer_.Count("range"), 0u);
  EXPECT_EQ(peer_.Count("cancel"), 1u);
  EXPECT_EQ(task::stats::Get().failed, 1);
}

}  // namespace
}  // namespace driveferry
