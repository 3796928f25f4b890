// What the operator relies on in start-up and the worker loop: the pause
// after each poll (floor and back-off), the command line, the conf.yaml
// warnings and error lines, the storage root check, the summary lines and
// the journal priority of log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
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
#include "platform/stop.h"
#include "platform/systemd.h"
#include "startup.h"
#include "support/dead_port.h"
#include "support/test_support.h"
#include "task/TaskAdapter.h"
#include "task/TaskPool.h"
#include "task/stats.h"

namespace driveferry {
namespace {

using namespace std::chrono_literals;
using testing::DeadPort;
using testing::LogCapture;
using testing::Peer;
using testing::TempDir;
using testing::WaitUntil;

// Planted in the yaml of the conf error cases and then searched for in the resulting line. Any
// text would do as long as it cannot turn up in a message by chance.
constexpr const char* kToken = "tok-77c1-never-printed";

// The table pins three rules. A busy queue waits max(interval, 0), an idle one max(interval, 1),
// and a failing one the longer of the interval and min(2^(failures-1), 60). With interval 3 and 4
// failures, 2^3 = 8 beats 3 and the wait is 8; with interval 90 and 3 failures, 4 loses to 90. The
// row with 1000 failures also demands that the doubling does not overflow before the cap applies.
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

// The class picks the pause, so a reply that is not understood must count as a failure and back
// off, not pass for an idle queue. "none" has to match byte for byte, while the list is parsed as
// JSON, so blanks inside and around "[]" are fine and a truncated "[1," is not.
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

// An option counts when it is the sole argument and matches with its letter case. Two valid
// options together are a usage error as well, so neither silently wins.
TEST(ArgumentsTest, OnlyTheThreeOptionsOrNothing) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(ParseArguments(c.args), c.want);
  }
  // rfind with position 0 can match nowhere but at the start, which makes it a prefix test. The
  // text between the parentheses is left open.
  EXPECT_EQ(VersionText().rfind("driveferry 1.0 (", 0), 0u) << VersionText();
  EXPECT_EQ(VersionText().back(), ')');
}

// ConfWarnings takes the raw yaml as well as the decoded conf, because an ignored key leaves no
// trace in the conf. Warnings about keys come first, in file order and with lines counted from 1;
// the interval warning comes last. A misspelt "duration: 5" therefore yields two warnings: the key
// is ignored, and Duration is still 0.
TEST(ConfWarningsTest, NearMissKeysAndAnIntervalOfZeroOrLess) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> want;
  };
  const std::string no_interval =
      "Duration is 0: a busy queue is polled back to back, an empty or failing one every second "
      "or slower; set Duration (seconds) in conf.yaml";
  const std::vector<Case> cases = {
      {"all well", "token: t\ntaskNum: 1\nDuration: 5\n", {}},
      {"interval absent", "taskNum: 1\n", {no_interval}},
      {"interval negative", "Duration: -2\n",
       {"Duration is -2: a busy queue is polled back to back, an empty or failing one every "
        "second or slower; set Duration (seconds) in conf.yaml"}},
      {"interval in lower case", "taskNum: 1\nduration: 5\n",
       {"conf.yaml line 2: key \"duration\" is ignored; keys match with their letter case, did "
        "you mean \"Duration\"?",
        no_interval}},
      {"several near misses, in file order", "Duration: 5\nTaskNum: 2\nSTOPTIMEOUT: 3\n",
       {"conf.yaml line 2: key \"TaskNum\" is ignored; keys match with their letter case, did "
        "you mean \"taskNum\"?",
        "conf.yaml line 3: key \"STOPTIMEOUT\" is ignored; keys match with their letter case, "
        "did you mean \"stopTimeout\"?"}},
      {"an unknown key is no near miss", "Duration: 5\ninterval: 5\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taskConfig conf;
    // Decode returns its error text, and an empty string means success. Near-miss and unknown keys
    // do not make it fail.
    ASSERT_EQ(conf.Decode(c.yaml), "");
    EXPECT_EQ(ConfWarnings(c.yaml, conf), c.want);
  }

  // Unlike the near misses above, this list holds keys that resemble no known one: "duration" is
  // left out because ConfWarnings already covers it, and "graphRetry" because it is a known key. A
  // value spanning a list, as for "extra", does not matter; the key's own line is reported.
  std::vector<ConfKey> unknown =
      UnknownConfKeys("token: t\ninterval: 5\nduration: 5\ngraphRetry: 3\nextra: [1]\n");
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].name, "interval");
  EXPECT_EQ(unknown[0].line, 2);
  EXPECT_EQ(unknown[1].name, "extra");
  EXPECT_EQ(unknown[1].line, 5);
}

TEST(ConfWarningsTest, NewKeysDefaultAndDecode) {
  taskConfig defaults;
  ASSERT_EQ(defaults.Decode("taskNum: 1\n"), "");
  EXPECT_EQ(defaults.stats_interval, 300);
  EXPECT_EQ(defaults.stop_timeout, 60);
  taskConfig set;
  // An explicit 0 must survive decoding and not be taken for "absent", which would bring back the
  // default of 300.
  ASSERT_EQ(set.Decode("statsInterval: 0\nstopTimeout: 5\n"), "");
  EXPECT_EQ(set.stats_interval, 0);
  EXPECT_EQ(set.stop_timeout, 5);
  taskConfig bad;
  EXPECT_NE(bad.Decode("stopTimeout: soon\n"), "");
}

// The secret stands both in a line before the faulty one and in the faulty value itself, so
// neither quoting the value nor quoting the surrounding yaml would pass.
TEST(DescribeConfErrorTest, NamesKeyLineAndTypeButNeverTheValue) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> must_hold;
  };
  const std::string secret = std::string(kToken);
  const std::vector<Case> cases = {
      {"text for an integer", "token: " + secret + "\napi: x\ntaskNum: " + secret + "\n",
       {"key \"taskNum\" at line 3 must be an integer"}},
      {"quoted integer", "Duration: '5'\n", {"key \"Duration\" at line 1 must be an integer"}},
      {"out of range", "\n\nstopTimeout: 99999999999999999999\n",
       {"key \"stopTimeout\" at line 3 must be an integer", "out of range"}},
      {"list for a text", "token: [" + secret + "]\n", {"key \"token\" at line 1 must be a text"}},
      {"syntax error", "token: " + secret + "\napi: [\n", {"syntax error at line"}},
      {"top level not a mapping", "- " + secret + "\n", {"into a mapping at the top level"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taskConfig conf;
    std::string error = conf.Decode(c.yaml);
    ASSERT_NE(error, "");
    std::string line = DescribeConfError(c.yaml, error);
    // The prefix is compared letter for letter, spelling included, so changing it in the program
    // means changing it here.
    EXPECT_EQ(line.rfind("Cant not prase config.yaml: ", 0), 0u) << line;
    for (const std::string& part : c.must_hold) {
      EXPECT_NE(line.find(part), std::string::npos) << line;
    }
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(StorageWarningsTest, MissingRootOrUploadsFolderIsNamedWithUserAndGroups) {
  TempDir site;
  // The closing slash is needed because paths are formed by plain concatenation: root +
  // "public/uploads" would otherwise run the two names together.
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
    // The cases share one scratch directory, so each starts by clearing what the one before it
    // created. Removing a folder that does not exist is no error.
    std::filesystem::remove_all(root + "public");
    if (c.make_uploads) std::filesystem::create_directories(root + "public/uploads");
    std::vector<std::string> warnings = StorageWarnings(c.info);
    if (c.path_in_warning.empty()) {
      // The streamed warnings[0] is evaluated when the check fails, and then the list has an
      // element, so the index is valid.
      EXPECT_TRUE(warnings.empty()) << warnings[0];
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.path_in_warning), std::string::npos) << warnings[0];
    // Without a basePath there is no folder whose access could depend on the user or groups, so
    // that warning is not expected to name them.
    if (c.info.count("basePath") != 0) {
      EXPECT_NE(warnings[0].find(" (user "), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find(", groups "), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("SupplementaryGroups="), std::string::npos) << warnings[0];
    }
  }
  // A file where the folder belongs.
  site.Write("public/uploads", "not a folder");
  // The path exists here but is a file, so a bare existence test would miss it; the warning has
  // its own wording for this case.
  std::vector<std::string> warnings = StorageWarnings({{"basePath", root}});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("public/uploads is not a folder"), std::string::npos) << warnings[0];
}

// StatsLine keeps the totals of its previous line and prints the difference in brackets. The rate
// is that difference over the seconds passed in, and running is started minus done minus failed.
TEST(StatsLineTest, CountsSinceStartAndSinceTheLastLine) {
  task::stats::ResetForTesting();
  StatsLine line;
  for (int i = 0; i < 3; ++i) task::stats::TaskStarted();
  task::stats::TaskSucceeded(3 * 1024 * 1024);
  task::stats::TaskFailed();
  task::stats::AddGraphWait(5);
  // Three started, one done and one failed leave 1 running; 3 MiB over 2 s gives 1.50 MiB/s. On
  // the first line the differences equal the totals.
  EXPECT_EQ(line.Next(2.0),
            "[Info] Stats: done 1 (+1), failed 1 (+1), 3145728 bytes (+3145728, 1.50 MiB/s), "
            "running 1, waiting on Graph 5.00 s");
  EXPECT_EQ(StatusText(), "running 1, done 1, failed 1, 3145728 bytes");
  task::stats::TaskSucceeded(1024 * 1024);
  // The rate covers the new megabyte alone: 1 MiB over 4 s is 0.25. The StatusText call in between
  // must not move the baseline, or the (+1) here would become (+0).
  EXPECT_EQ(line.Next(4.0),
            "[Info] Stats: done 2 (+1), failed 1 (+0), 4194304 bytes (+1048576, 0.25 MiB/s), "
            "running 0, waiting on Graph 5.00 s");
  // Zero seconds must give a rate of 0.00 and not a division by zero.
  EXPECT_EQ(line.Next(0.0),
            "[Info] Stats: done 2 (+0), failed 1 (+0), 4194304 bytes (+0, 0.00 MiB/s), "
            "running 0, waiting on Graph 5.00 s");
  task::stats::ResetForTesting();
}

// Expect sets a deadline counted from the moment of the call, while Unbounded and Done remove it.
// Times are passed into Overdue, so hours can be checked without sleeping.
TEST(HeartbeatTest, OverdueOnlyPastABoundAndNeverWhileUnbounded) {
  Heartbeat beat;
  const auto now = Heartbeat::Clock::now();
  EXPECT_FALSE(beat.Overdue(now + 1h)) << "a thread not yet started has no bound";
  beat.Expect(10s);
  EXPECT_FALSE(beat.Overdue(Heartbeat::Clock::now()));
  // The clock is read again after Expect, so this moment lies at least 11 s past the call and
  // beyond the 10 s bound however slowly the test runs.
  EXPECT_TRUE(beat.Overdue(Heartbeat::Clock::now() + 11s));
  beat.Unbounded();
  EXPECT_FALSE(beat.Overdue(Heartbeat::Clock::now() + 24h));
  // A negative bound puts the deadline in the past, which makes the heartbeat overdue at once.
  // Done must then clear even a deadline already missed.
  beat.Expect(-1s);
  EXPECT_TRUE(beat.Overdue(Heartbeat::Clock::now()));
  beat.Done();
  EXPECT_FALSE(beat.Overdue(Heartbeat::Clock::now() + 1h));
}

// The prefixes are the syslog levels journald reads: 3 error, 4 warning, 6 info. Tags are read
// from the start of the message, without regard to letter case, and one that names no level, such
// as [Task #4], is passed over. The scan ends at the first plain text, so "[Error]" inside a
// task's name does not raise the level. Untagged, unclosed and empty messages fall back to 6.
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
  // The number is also written out in RunQueued's search text and in the expected log lines, so
  // those must change with it.
  static constexpr int64_t kTaskID = 42;

  // The counters belong to the process, not to the fixture; without a reset, tasks from an earlier
  // test would show up in the exact counts below.
  TaskEndTest() { task::stats::ResetForTesting(); }
  // A stop or abort request also outlives the test that made it. Left in place, it would abort the
  // uploads of the tests that follow.
  ~TaskEndTest() override {
    task::stats::ResetForTesting();
    platform::ResetStopForTesting();
  }
  // A fatal failure here skips the test body, which a constructor could not do since ASSERT macros
  // need a function returning void.
  void SetUp() override { ASSERT_EQ(peer_.error(), ""); }
  // Runs after each test of this fixture, while the log capture still exists, so failure and abort
  // paths are searched for secrets too.
  void TearDown() override {
    for (const std::string& secret : {Peer::Token(), Peer::AccessToken()}) {
      EXPECT_FALSE(log_.Contains(secret)) << "a secret reached the log";
    }
  }

  // A file of `size` bytes in the scratch directory; its absolute path.
  std::string File(const std::string& name, size_t size) {
    // The content depends on the size alone, which lets a test compare the uploaded file with a
    // fresh Bytes(size).
    return dir_.Write(name, testing::Bytes(size));
  }

  // Queues task kTaskID of `kind` for `file`.
  void Queue(std::string_view kind, const std::string& file) {
    // savePath is the target folder: it is why remote/a.bin is later looked up as docs/a.bin.
    ASSERT_EQ(peer_.QueueTasks(nlohmann::json::array(
                  {{{"kind", kind}, {"file", file}, {"id", kTaskID}, {"savePath", "docs"}}})),
              "");
  }

  // Takes the queued task from the task list and runs it as the worker's
  // batch handler does; `abort`: a stop's abort comes between the two.
  void RunQueued(bool abort = false) {
    // The api struct holds a pointer to this lock, so the lock is declared first and outlives it.
    // The tests read reports and counters right after RunQueued, so they rely on Init returning
    // once the task has ended.
    std::mutex lock;
    api::ApiInfo api{Peer::Token(), peer_.ApiUrl(), "", &lock};
    const std::string list = api.GetTaskList(1);
    ASSERT_NE(list.find("\"id\":42"), std::string::npos) << list;
    // The abort comes after the list was fetched: the task is already handed out, so it still has
    // to end with a report to the server.
    if (abort) platform::RequestAbort();
    task::SiteInfo site{{"basePath", peer_.SiteDir() + "/"}};
    task::Init(list, api, site, 0, [this](task::taskInfo& info) {
      std::unique_ptr<task::Task> t = task::MakeOneDriveUpload(info);
      auto* upload = dynamic_cast<task::OneDriveUpload*>(t.get());
      // Points the Graph client at the emulator and turns its waits into no-ops, so retries cost
      // no time. The raw upload pointer borrows from t, which keeps ownership until it is
      // returned.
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

  // Declared first, so it is built before the scratch directory and the emulator and destroyed
  // after them; lines logged during their set-up and tear-down fall within its lifetime.
  LogCapture log_;
  testing::TempDir dir_;
  Peer peer_;
};

TEST_F(TaskEndTest, SuccessLogsItsThroughput) {
  Queue(task::kUploadRegularRemote, File("remote/a.bin", 3000));
  RunQueued();
  std::vector<std::string> lines = TaskLines();
  ASSERT_EQ(lines.size(), 2u);
  // Time and rate differ from run to run, so the pattern fixes the byte count and the two decimals
  // but not the values.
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
  // Searches the whole log, not just the task's own lines.
  EXPECT_EQ(log_.Count("Uploaded"), 0u);
  EXPECT_EQ(peer_.Reports(kTaskID), std::vector<std::string>{"error"});
  task::stats::Snapshot got = task::stats::Get();
  EXPECT_EQ(got.done, 0);
  EXPECT_EQ(got.failed, 1);
  EXPECT_EQ(got.bytes, 0);
}

// The abort is already set when the upload begins. One session, no range and one cancel mean it
// takes effect between opening the session and sending the first range, and that the opened
// session is not left behind on the server.
TEST_F(TaskEndTest, AfterTheAbortNoRangeStartsAndTheSessionIsCancelled) {
  Queue(task::kUploadLargeRemote, File("remote/big.bin", 3 << 20));
  RunQueued(/*abort=*/true);
  EXPECT_EQ(TaskLines(),
            (std::vector<std::string>{
                "[Task #42][Error] Stopped before the upload finished",
                "[Task #42][Error] Done: failed: Stopped before the upload finished"}));
  // The report must still get through after the abort; otherwise the server would never learn that
  // the task ended.
  EXPECT_EQ(peer_.Reports(kTaskID), std::vector<std::string>{"error"});
  EXPECT_EQ(peer_.Count("session"), 1u);
  EXPECT_EQ(peer_.Count("range"), 0u);
  EXPECT_EQ(peer_.Count("cancel"), 1u);
  EXPECT_EQ(task::stats::Get().failed, 1);
}

// ---------------------------------------------------------------------------
// The worker loop's pauses, against the emulator's task server: polls
// counted over ten seconds.

class PollPaceTest : public ::testing::Test {
 protected:
  PollPaceTest() { platform::http::GlobalInit(); }
  ~PollPaceTest() override { platform::ResetStopForTesting(); }

  // Drops each batch unseen, as these tests look at when polls arrive and not at what they bring.
  static BatchHandler Ignore() {
    return [](const std::string&, api::ApiInfo, const task::SiteInfo&, int64_t) {};
  }

  // Runs one worker loop for `d`, then stops it.
  static void RunFor(std::chrono::milliseconds d, const api::ApiInfo& api, const taskConfig& conf,
                     const BatchHandler& handler) {
    // A stop flag of its own lets several loops run side by side and end separately, whereas
    // platform::RequestStop acts on the whole process. The join keeps the flag and the site alive
    // until the loop has let go of them.
    std::atomic<bool> stop{false};
    task::SiteInfo site;
    std::thread t([&] { WorkerLoop(0, api, site, conf, handler, &stop); });
    std::this_thread::sleep_for(d);
    stop = true;
    t.join();
  }

  LogCapture log_;
};

TEST_F(PollPaceTest, EmptyQueueAndDeadServerOverTenSecondsWithoutInterval) {
  // The three loops run side by side, each with its own lock, Duration 0.
  Peer empty;
  Peer failing;
  ASSERT_EQ(empty.error(), "");
  ASSERT_EQ(failing.error(), "");
  // From the first request on, each getList is answered with status 500.
  failing.ScriptFrom("getList", 1, testing::Reply(500));
  DeadPort dead;
  std::mutex l1, l2, l3;
  api::ApiInfo empty_api{Peer::Token(), empty.ApiUrl(), "", &l1};
  api::ApiInfo failing_api{Peer::Token(), failing.ApiUrl(), "", &l2};
  api::ApiInfo dead_api{Peer::Token(), dead.url() + "/api", "", &l3};
  taskConfig conf;  // Duration 0

  std::thread a([&] { RunFor(10s, empty_api, conf, Ignore()); });
  std::thread b([&] { RunFor(10s, failing_api, conf, Ignore()); });
  std::thread c([&] { RunFor(10s, dead_api, conf, Ignore()); });
  a.join();
  b.join();
  c.join();

  const size_t idle_polls = empty.Count("getList");
  const size_t error_polls = failing.Count("getList");
  // No server sees these polls, so they are counted by the log line of a failed send, which must
  // match in its spelling. The log is shared by all three loops; the count holds because a 500
  // reply does not produce this line.
  const size_t dead_polls = log_.Count("Failed to send GET requetst");
  std::printf("polls in 10 s, Duration 0: empty queue %zu, error status %zu, dead server %zu\n",
              idle_polls, error_polls, dead_polls);
  // One a second against the empty queue: at 0, 1, ... 9 s (10 or 11 with
  // the loop's own overhead at the edges).
  EXPECT_GE(idle_polls, 9u);
  EXPECT_LE(idle_polls, 11u);
  // Failures back off 1, 2, 4 s: polls at 0, 1, 3 and 7 s.
  EXPECT_EQ(error_polls, 4u);
  // The fourth failure asks for 8 s, which would put a fifth poll at 15 s, well after the loop has
  // been stopped.
  EXPECT_EQ(dead_polls, 4u);
  std::vector<testing::PeerRequest> polls = empty.Requests("getList");
  for (size_t i = 1; i < polls.size(); ++i) {
    // Measured from the answer to the next arrival, so the time the server takes is not mistaken
    // for part of the pause. The 50 ms below one second allow for timer and clock jitter.
    EXPECT_GE(polls[i].arrived - polls[i - 1].answered, 950ms) << "poll " << i;
  }
  EXPECT_FALSE(log_.Contains(Peer::Token()));
}

TEST_F(PollPaceTest, BusyQueueRunsBackToBackAndAGoodReplyEndsTheBackOff) {
  Peer peer;
  ASSERT_EQ(peer.error(), "");
  // Three failures (waits 1, 2, 4 s), then a task list with a task, which
  // ends the back-off, then four more task lists back to back, then "none".
  for (uint64_t i = 1; i <= 3; ++i) peer.Script("getList", i, testing::Reply(503));
  nlohmann::json tasks = nlohmann::json::array();
  // Five tasks make five lists, one task each: with the three failures before them and the "none"
  // after them, that is the nine polls waited for below.
  for (int i = 0; i < 5; ++i) tasks.push_back({{"kind", "probe"}, {"objname", "p.bin"}});
  ASSERT_EQ(peer.QueueTasks(tasks), "");
  std::mutex lock;
  api::ApiInfo api{Peer::Token(), peer.ApiUrl(), "", &lock};
  taskConfig conf;
  std::atomic<int> batches{0};
  std::atomic<bool> stop{false};
  task::SiteInfo site;
  std::thread t([&] {
    WorkerLoop(0, api, site, conf,
               [&](const std::string& reply, api::ApiInfo, const task::SiteInfo&, int64_t) {
                 // A failed poll has an empty reply, so it would not be counted as a batch even if
                 // it were handed over.
                 if (!reply.empty()) ++batches;
               },
               &stop);
  });
  // The back-off alone takes 1 + 2 + 4 = 7 s, so the limit leaves ample room on a slow machine.
  bool done = WaitUntil([&] { return peer.Count("getList") >= 9; }, 30s);
  stop = true;
  t.join();
  // Checked after the join on purpose: a fatal failure returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  ASSERT_TRUE(done);
  EXPECT_EQ(batches.load(), 5);

  std::vector<testing::PeerRequest> polls = peer.Requests("getList");
  ASSERT_GE(polls.size(), 9u);
  // Indices start at 0, so gap(1) is the wait after the first failure and gap(4) the one after the
  // first list with a task. Index 0 has no predecessor and must not be passed.
  auto gap = [&](size_t i) { return polls[i].arrived - polls[i - 1].answered; };
  const std::vector<std::chrono::milliseconds> floors = {1000ms, 2000ms, 4000ms};
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_GE(gap(i), floors[i - 1] - 50ms) << "back-off before poll " << i;
    // The 900 ms margin keeps the steps apart: the first wait must stay under 1.9 s and so cannot
    // pass for the second one of 2 s.
    EXPECT_LT(gap(i), floors[i - 1] + 900ms) << "back-off before poll " << i;
  }
  // Polls 4 to 8 follow task lists with tasks: no pause at all. Far below
  // the one second an idle poll waits, even on a loaded machine.
  for (size_t i = 4; i <= 8; ++i) EXPECT_LT(gap(i), 900ms) << "poll " << i;
}

// The loop gets no stop flag here, so the process-wide stop is what has to end it, and from within
// a 300 s pause.
TEST_F(PollPaceTest, StopWakesASleepingLoopAtOnce) {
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
  // Gives the loop time to take in the reply and enter its pause. Without it the stop could arrive
  // before the sleep, and the wake-up would go untested.
  std::this_thread::sleep_for(200ms);
  const auto asked = std::chrono::steady_clock::now();
  platform::RequestStop();
  bool woke = WaitUntil([&] { return ended.load(); }, 5s);
  const auto took = std::chrono::steady_clock::now() - asked;
  // If the stop did not wake the loop, the abort is a last attempt to free it before the join,
  // which might otherwise sit out the 300 s. The verdict waits until the thread is joined.
  if (!woke) platform::RequestAbort();
  t.join();
  ASSERT_TRUE(woke);
  std::printf("loop ended %.3f s after the stop\n", std::chrono::duration<double>(took).count());
  EXPECT_EQ(peer.Count("getList"), 1u) << "no poll after the stop";
}

}  // namespace
}  // namespace driveferry
