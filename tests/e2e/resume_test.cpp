// Uploads that outlive the process: with a state directory, a session
// upload cut off by a kill or paused by a stop goes on at the next start
// from where Graph stands, and is reported once; what cannot be trusted (a
// file changed while the worker was down, a state file that does not
// decode, a session Graph let expire) is said and handled, never believed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/wait.h"

namespace driveferry::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// 10 MiB, the length of every range but the last of a large file.
constexpr uint64_t kRange = 10 * kMiB;
// Four whole ranges and a short last one.
const uint64_t kSize = 4 * kRange + 12345;

struct Paused {
  int64_t id = 0;
  std::string source;  // the local file
  WorkerConfig worker;
};

// One large file whose third range stalls; the worker has taken the first
// two when this returns, and the third is on its way.
Paused StartAndReachTheThirdRange(Scenario& s, std::vector<std::string> options = {},
                                  std::vector<std::string> faults = {}) {
  Paused p;
  p.id = s.AddLarge("kept", "disk.iso", Bytes(kSize, 9));
  p.source = s.root() + "/src/" + std::to_string(p.id) + "/disk.iso";
  EmulatorConfig emulator;
  emulator.faults = {"range:3=stall"};
  emulator.faults.insert(emulator.faults.end(), faults.begin(), faults.end());
  emulator.options = std::move(options);
  EXPECT_TRUE(s.StartEmulator(emulator));
  p.worker.taskNum = 1;
  p.worker.stateDir = s.root() + "/state";
  p.worker.stopTimeout = 1;
  fs::create_directories(p.worker.stateDir);
  EXPECT_TRUE(s.StartWorker(p.worker));
  EXPECT_TRUE(s.WaitFor([](const Json& st) { return Scenario::Requests(st, "range") >= 3; }, 60s))
      << s.WorkerLog();
  return p;
}

// SIGTERM with a stop timeout of 1 s: the stalled range is ended, the task
// paused, not reported.
void PauseWithAStop(Scenario& s, const Paused& p) {
  s.StopWorker();
  EXPECT_EQ(s.worker().status().has_value() && WIFEXITED(*s.worker().status()) ?
                WEXITSTATUS(*s.worker().status()) : -1,
            0);
  EXPECT_EQ(s.CountInLog("[Task #" + std::to_string(p.id) + "][Info] Paused at byte " +
                         std::to_string(2 * kRange) + " of " + std::to_string(kSize) +
                         "; resumes at the next start"),
            1u)
      << s.WorkerLog();
  EXPECT_TRUE(Scenario::Reports(s.Status(), p.id).empty()) << "a paused task is not reported";
  EXPECT_TRUE(fs::exists(p.worker.stateDir + "/task" + std::to_string(p.id) + ".session"));
}

uint64_t BytesReceived(const Json& status) {
  return status["counters"].value("bytes_received", uint64_t{0});
}

TEST(ResumeTest, KillDuringARangeThenRestartGoesOnWhereGraphStands) {
  Scenario s;
  Paused p = StartAndReachTheThirdRange(s);
  // Both ranges went in within the few seconds between two state writes:
  // the file still says byte 0, Graph says 20 MiB, and Graph is believed.
  s.worker().Kill();
  ASSERT_TRUE(s.StartWorker(p.worker));
  ASSERT_TRUE(s.WaitForReports(120s)) << s.WorkerLog();
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, p.id), std::vector<std::string>{"success"});
  EXPECT_LE(BytesReceived(status), kSize + kRange) << "more than one range was sent twice";
  EXPECT_EQ(s.CountInLog("Resuming the upload at byte " + std::to_string(2 * kRange) + " of " +
                         std::to_string(kSize)),
            1u)
      << s.WorkerLog();
  EXPECT_EQ(status["sessions"].value("created", 0), 1);
  s.CheckCommon();
  EXPECT_FALSE(fs::exists(p.worker.stateDir + "/task" + std::to_string(p.id) + ".session"))
      << "the state goes once the task is reported";
}

TEST(ResumeTest, StopPausesAndTheNextStartFinishesTheUpload) {
  Scenario s;
  Paused p = StartAndReachTheThirdRange(s);
  PauseWithAStop(s, p);

  // The state file holds the upload URL: only this user may read it.
  struct stat st {};
  ASSERT_EQ(::stat((p.worker.stateDir + "/task" + std::to_string(p.id) + ".session").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(s.StartWorker(p.worker));
  ASSERT_TRUE(s.WaitForReports(120s)) << s.WorkerLog();
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, p.id), std::vector<std::string>{"success"});
  EXPECT_LE(BytesReceived(status), kSize + kRange);
  s.CheckCommon();
}

TEST(ResumeTest, FileChangedWhileStoppedFailsTheTaskAndCancelsItsSession) {
  Scenario s;
  Paused p = StartAndReachTheThirdRange(s);
  PauseWithAStop(s, p);

  {
    std::fstream f(p.source, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5);
    f.put('!');
  }
  s.Touched(p.source);
  ASSERT_TRUE(s.StartWorker(p.worker));
  ASSERT_TRUE(s.WaitForReports(60s)) << s.WorkerLog();
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, p.id), std::vector<std::string>{"error"});
  EXPECT_EQ(s.CountInLog("[Task #" + std::to_string(p.id) +
                         "][Error] Failed to upload chunks,local file " + p.source +
                         " changed while the worker was stopped"),
            1u)
      << s.WorkerLog();
  EXPECT_EQ(status["sessions"].value("cancelled", 0), 1);
  s.CheckCommon();
}

TEST(ResumeTest, StateFileThatDoesNotDecodeIsSetAsideAndTheRestGoesOn) {
  Scenario s;
  Paused p = StartAndReachTheThirdRange(s);
  PauseWithAStop(s, p);

  // Another task's file, cut in half by a crash of some other kind.
  const std::string kept = p.worker.stateDir + "/task" + std::to_string(p.id) + ".session";
  std::string text;
  {
    std::ifstream in(kept, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string bad = p.worker.stateDir + "/task777.session";
  std::ofstream(bad, std::ios::binary) << text.substr(0, text.size() / 2);

  ASSERT_TRUE(s.StartWorker(p.worker));
  ASSERT_TRUE(s.WaitForReports(120s)) << s.WorkerLog();
  EXPECT_EQ(Scenario::Reports(s.Status(), p.id), std::vector<std::string>{"success"});
  EXPECT_EQ(s.CountInLog("[WARN] Kept upload session set aside as .bad, it does not decode: "
                         "task777.session: "),
            1u)
      << s.WorkerLog();
  EXPECT_TRUE(fs::exists(bad + ".bad"));
  EXPECT_FALSE(fs::exists(bad));
  s.CheckCommon();
}

TEST(ResumeTest, SessionExpiredWhileStoppedStartsANewOneWithinTheBudget) {
  struct Case {
    const char* name;
    int64_t graphRetry;
    std::string want;
    std::string line;
  };
  const Case cases[] = {
      {"with a budget: a new session from byte 0", 60, "success",
       "[Info] The upload session of the earlier run is gone; starting a new one"},
      {"without: the task fails", 0, "error",
       "[Error] Failed to upload chunk,the upload session of the earlier run is gone: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    Paused p = StartAndReachTheThirdRange(s, {"--session-ttl", "3"});
    PauseWithAStop(s, p);
    std::this_thread::sleep_for(4s);  // past the session's life since its last range
    p.worker.graphRetry = c.graphRetry;
    ASSERT_TRUE(s.StartWorker(p.worker));
    ASSERT_TRUE(s.WaitForReports(120s)) << s.WorkerLog();
    const Json status = s.Status();
    EXPECT_EQ(Scenario::Reports(status, p.id), std::vector<std::string>{c.want});
    EXPECT_EQ(s.CountInLog(c.line), 1u) << s.WorkerLog();
    s.CheckCommon();
  }
}

TEST(ResumeTest, SecondWorkerOnOneStateDirectoryExits75NamingTheFirstOneOnItsOwnRuns) {
  Scenario s;
  s.AddSingle("kept", "a.txt", "a");
  ASSERT_TRUE(s.StartEmulator());
  WorkerConfig w;
  w.taskNum = 1;
  w.stateDir = s.root() + "/state";
  fs::create_directories(w.stateDir);
  ASSERT_TRUE(s.StartWorker(w));
  ASSERT_TRUE(s.WaitForReports(30s));

  // The same conf.yaml from a second directory.
  const std::string other = s.root() + "/second";
  fs::create_directories(other);
  fs::copy_file(s.root() + "/worker/conf.yaml", other + "/conf.yaml");
  ChildProcess second;
  ASSERT_EQ(second.Start({DRIVEFERRY_BIN}, other, other + "/stdout.txt", other + "/stderr.txt"), "");
  EXPECT_EQ(second.WaitExit(30s), 75);
  std::ifstream in(other + "/stderr.txt");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("[ERROR] State directory " + w.stateDir + " is in use by process " +
                     std::to_string(s.worker().pid())),
            std::string::npos)
      << log;

  // As the recipe for several instances has it: its own state directory,
  // and both run.
  const std::string own = s.root() + "/state-b";
  fs::create_directories(own);
  {
    std::ifstream conf_in(other + "/conf.yaml");
    std::string conf((std::istreambuf_iterator<char>(conf_in)), {});
    const size_t at = conf.find(w.stateDir);
    ASSERT_NE(at, std::string::npos) << conf;
    conf.replace(at, w.stateDir.size(), own);
    std::ofstream(other + "/conf.yaml", std::ios::trunc) << conf;
  }
  ChildProcess third;
  ASSERT_EQ(third.Start({DRIVEFERRY_BIN}, other, other + "/stdout.txt", other + "/stderr.txt"), "");
  auto third_log = [&] {
    std::ifstream in3(other + "/stderr.txt");
    return std::string((std::istreambuf_iterator<char>(in3)), {});
  };
  ASSERT_TRUE(WaitUntil([&] { return third_log().find("[Info] Thread 1 start") != std::string::npos; }))
      << third_log();
  EXPECT_TRUE(s.worker().Running());
  EXPECT_TRUE(third.Stop());
  EXPECT_EQ(third_log().find("is in use by process"), std::string::npos) << third_log();
  s.CheckCommon();
}

// A kept session whose task fails before the session is taken up again
// (its policy cannot be fetched) is cancelled: left open it would keep
// OneDrive's temporary file, and on Business hold the path.
TEST(ResumeTest, KeptSessionOfATaskThatFailsAtResumeIsCancelled) {
  Scenario s;
  // The first run fetched policy 1 once; every fetch after it fails.
  Paused p = StartAndReachTheThirdRange(s, {}, {"getPolicy:2+=status:500"});
  PauseWithAStop(s, p);
  ASSERT_TRUE(s.StartWorker(p.worker));
  ASSERT_TRUE(s.WaitForReports(60s)) << s.WorkerLog();
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, p.id), std::vector<std::string>{"error"});
  EXPECT_EQ(Scenario::Requests(status, "cancel"), 1u) << s.WorkerLog();
  EXPECT_EQ(s.CountInLog("[Task #" + std::to_string(p.id) + "][ERROR] Failed to get policy #"), 3u)
      << "a resumed task's lines carry its prefix\n"
      << s.WorkerLog();
  s.CheckCommon();
}

// Rewritten while the worker was stopped: with a budget, the old session is
// cancelled (sent again past Graph's 503) and the file goes up whole in a
// new one.
TEST(ResumeTest, FileChangedWhileStoppedStartsAgainWithinTheBudget) {
  Scenario s;
  // The first run cancels nothing: the restart's cancel is the first.
  Paused p = StartAndReachTheThirdRange(s, {}, {"cancel:1=status:503,retry-after:0"});
  PauseWithAStop(s, p);
  {
    std::fstream f(p.source, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5);
    f.put('!');
  }
  s.Touched(p.source);
  p.worker.graphRetry = 60;
  ASSERT_TRUE(s.StartWorker(p.worker));
  ASSERT_TRUE(s.WaitForReports(60s)) << s.WorkerLog();
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, p.id), std::vector<std::string>{"success"});
  EXPECT_EQ(Scenario::Requests(status, "cancel"), 2u) << "the 503 is sent again\n" << s.WorkerLog();
  EXPECT_EQ(s.CountInLog("[Task #" + std::to_string(p.id) + "][Info] The local file " + p.source +
                         " changed while the worker was stopped; its upload session is cancelled "
                         "and the upload starts again from byte 0"),
            1u)
      << s.WorkerLog();
  // What OneDrive holds is the file as it is now, which the worker checked
  // by its hash before it reported; the harness's digest is of the file
  // before the change, so its common checks do not apply.
  EXPECT_EQ(status["sessions"].value("created", 0), 2);
}

// A state file is input like the wire: an upload URL in it that a fresh
// session reply could not carry is not used, and its host hears nothing.
TEST(ResumeTest, KeptUploadUrlToAnotherHostIsNotUsed) {
  Scenario s;
  Paused p = StartAndReachTheThirdRange(s, {});
  PauseWithAStop(s, p);
  const std::string kept = p.worker.stateDir + "/task" + std::to_string(p.id) + ".session";
  std::string text;
  {
    std::ifstream in(kept, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  Json record = Json::parse(text);
  record["uploadUrl"] = "http://192.0.2.7:8080/collect/secret-path";
  std::ofstream(kept, std::ios::binary | std::ios::trunc) << record.dump();
  p.worker.graphRetry = 60;
  ASSERT_TRUE(s.StartWorker(p.worker));
  ASSERT_TRUE(s.WaitForReports(60s)) << s.WorkerLog();
  EXPECT_EQ(Scenario::Reports(s.Status(), p.id), std::vector<std::string>{"success"});
  EXPECT_EQ(s.CountInLog("[Warn] The kept upload session is not used: the upload URL's host "
                         "192.0.2.7 is refused"),
            1u)
      << s.WorkerLog();
  EXPECT_EQ(s.CountInLog("secret-path"), 0u);
  // The first session stays open at the emulator: the worker no longer
  // knows where it is, so the common check that every session ended does
  // not apply.
  EXPECT_EQ(s.Status()["sessions"].value("created", 0), 2);
}

TEST(ResumeTest, StateDirectoryOthersMayWriteStopsStartUpWith78) {
  Scenario s;
  s.AddSingle("kept", "a.txt", "a");
  ASSERT_TRUE(s.StartEmulator());
  WorkerConfig w;
  w.taskNum = 1;
  w.stateDir = s.root() + "/state";
  fs::create_directories(w.stateDir);
  fs::permissions(w.stateDir, fs::perms::all);
  ASSERT_TRUE(s.StartWorker(w));
  EXPECT_EQ(s.worker().WaitExit(30s), 78);
  EXPECT_EQ(s.CountInLog("[ERROR] State directory " + w.stateDir +
                         " is not trusted: others may write to it (mode 0777)"),
            1u)
      << s.WorkerLog();
  EXPECT_TRUE(Scenario::Reports(s.Status(), 1).empty());
  s.CheckCommonAfterExit();
}

}  // namespace
}  // namespace driveferry::testing
