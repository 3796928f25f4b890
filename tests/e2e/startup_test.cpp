// The real binary's start-up, run in a scratch directory against the
// emulator's task server (in-process): the lines it prints and how it ends
// for each configuration.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sysexits.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/worker_process.h"
#include "peers/peer.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace driveferry {
namespace {

using testing::Peer;
using testing::TempDir;
using testing::WaitUntil;
using testing::WorkerProcess;

const std::string kToken = Peer::Token();

// The site information the tests have the task server send, so that the
// line the worker logs of it is known in advance. (Scripted per request:
// a script answers before the token check, and a refused token must stay
// refused.)
constexpr const char* kSiteInfo = R"({"basePath":"/srv/site/"})";
constexpr const char* kSiteInfoLine = R"([INFO] Basic Info:  {"basePath":"/srv/site/"} )";

// What --version prints, its line break included: the build's version and
// git description, which the banner's first line repeats.
std::string VersionLine() {
  static const std::string line = [] {
    TempDir dir;
    WorkerProcess p(dir.path(), {"--version"});
    EXPECT_EQ(p.WaitExit(), 0);
    return p.Stdout();
  }();
  return line;
}

std::string Banner() { return VersionLine() + "by the driveferry developers\n\n"; }

TEST(VersionTest, BannerAndVersionNameTheBuild) {
  // The project's version from CMake, then the tree's description.
  static const std::regex version(R"(^driveferry 1\.0 \((.+)\)\n$)");
  std::smatch m;
  const std::string line = VersionLine();
  ASSERT_TRUE(std::regex_match(line, m, version)) << line;
  EXPECT_FALSE(m[1].str().empty());
  TempDir dir;
  WorkerProcess p(dir.path(), {});  // no conf.yaml: the banner, then exit 78
  EXPECT_EQ(p.WaitExit(), 78);
  EXPECT_EQ(p.Stdout(), Banner());
}

// The description is the tree's at the last build, not at the last
// configure: commits since then show (the build before a test run writes
// it again).
TEST(VersionTest, DescriptionIsTheTreesAsBuilt) {
  std::string want = "not a git checkout";
  const std::string command = std::string("git -C '") + DRIVEFERRY_SOURCE_DIR +
                              "' describe --always --dirty --tags 2>/dev/null";
  if (FILE* git = ::popen(command.c_str(), "r")) {
    char buf[512];
    std::string out;
    while (std::fgets(buf, sizeof buf, git) != nullptr) out += buf;
    if (::pclose(git) == 0 && !out.empty()) want = out.substr(0, out.find('\n'));
  }
  EXPECT_EQ(VersionLine(), "driveferry 1.0 (" + want + ")\n");
}

// conf.yaml as an operator should keep it: no access for others, whatever
// the umask, so that only the test about that mode sees the warning.
void WriteConf(const TempDir& dir, const std::string& content, mode_t mode = 0640) {
  std::string path = dir.Write("conf.yaml", content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(peer_.error(), ""); }

  std::string Conf(int64_t taskNum, int64_t duration, const std::string& extra = "") const {
    return "token: " + kToken + "\napi: " + peer_.ApiUrl() +
           "\ntaskNum: " + std::to_string(taskNum) + "\nDuration: " + std::to_string(duration) +
           "\n" + extra;
  }
  std::string ConfigLine(int64_t taskNum, int64_t duration) const {
    return "[INFO] Config information:  {" + peer_.ApiUrl() + " " + std::to_string(taskNum) +
           " " + std::to_string(duration) + "} ";
  }
  // Runs the binary to its own end; expects the exit status within the time limit.
  void RunToExit(WorkerProcess& p, int want = 0) {
    ASSERT_TRUE(p.started());
    std::optional<int> status = p.WaitExit();
    ASSERT_TRUE(status.has_value()) << "did not end by itself; stderr:\n" << p.Stderr();
    EXPECT_EQ(*status, want);
  }
  void ExpectNoToken(const WorkerProcess& p) {
    EXPECT_EQ(p.Stdout().find(kToken), std::string::npos);
    EXPECT_EQ(p.Stderr().find(kToken), std::string::npos);
  }
  // The next site information request (of any run) gets `fault`.
  void NextBasicInfo(testing::Fault fault) {
    peer_.Script("basicInfo", peer_.Count("basicInfo") + 1, std::move(fault));
  }
  // ... is answered with `body`.
  void NextSiteInfo(const std::string& body = kSiteInfo) {
    NextBasicInfo(testing::Reply(200, body));
  }

  TempDir dir_;
  Peer peer_;
};

TEST_F(BinaryTest, UnreadableConfIsOneLineAndExit) {
  struct Case {
    std::string name;
    bool make_dir;
  };
  for (const Case& c : {Case{"missing", false}, Case{"a directory", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.make_dir) std::filesystem::create_directory(dir.path() + "/conf.yaml");
    dir.Write("config.yaml", Conf(1, 1));  // the name in the error text is not the file read
    WorkerProcess p(dir.path());
    RunToExit(p, EX_CONFIG);
    EXPECT_EQ(p.Stdout(), Banner());
    std::vector<std::string> lines = p.Messages();
    ASSERT_EQ(lines.size(), 1u) << p.Stderr();
    const std::string prefix = "[ERROR] yamlFile.Get err   #";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size() + 1) << "the read error is missing";
    EXPECT_EQ(lines[0].back(), ' ');
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(BinaryTest, ConfThatDoesNotDecodeIsOneErrorLineAndExit78) {
  const std::vector<std::string> confs = {
      "token: [unclosed\n",
      "- a\n- b\n",
      "api: " + peer_.ApiUrl() + "\ntaskNum: ten\n",
      "api: " + peer_.ApiUrl() + "\ntaskNum: 1\nDuration: 1.5\n",
      "api: " + peer_.ApiUrl() + "\ntaskNum: '2'\n",
  };
  for (const std::string& conf : confs) {
    SCOPED_TRACE(conf);
    TempDir dir;
    WriteConf(dir, conf);
    WorkerProcess p(dir.path());
    RunToExit(p, EX_CONFIG);
    EXPECT_EQ(p.Stdout(), Banner());
    std::vector<std::string> lines = p.Messages();
    ASSERT_EQ(lines.size(), 1u) << p.Stderr();
    EXPECT_EQ(lines[0].rfind("[ERROR] Cant not prase config.yaml: ", 0), 0u) << lines[0];
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(BinaryTest, EmptyConfCannotSendTheBasicInfoRequest) {
  WriteConf(dir_, "");
  WorkerProcess p(dir_.path());
  RunToExit(p, EX_UNAVAILABLE);
  EXPECT_EQ(p.Stdout(), Banner());
  std::vector<std::string> lines = p.Messages();
  ASSERT_EQ(lines.size(), 3u) << p.Stderr();
  EXPECT_EQ(lines[0], "[INFO] Config information:  { 0 0} ");
  EXPECT_EQ(lines[1].rfind("[WARN] Duration is 0: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("[ERROR] Failed to send GET requetst, #", 0), 0u) << lines[2];
}

TEST_F(BinaryTest, NoThreadsConfiguredEndsAfterTheBasicInfo) {
  for (int64_t taskNum : {0, -2}) {
    SCOPED_TRACE(taskNum);
    TempDir dir;
    WriteConf(dir, Conf(taskNum, 3));
    size_t before = peer_.Count("basicInfo");
    NextSiteInfo();
    WorkerProcess p(dir.path());
    RunToExit(p);
    EXPECT_EQ(p.Messages(), (std::vector<std::string>{ConfigLine(taskNum, 3), kSiteInfoLine}));
    EXPECT_EQ(peer_.Count("basicInfo"), before + 1);
    ExpectNoToken(p);
  }
  EXPECT_EQ(peer_.Count("getList"), 0u);
  std::vector<testing::PeerRequest> requests = peer_.Requests("basicInfo");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/api/basicInfo");
}

TEST_F(BinaryTest, BasicInfoFailureEndsStartUp) {
  struct Case {
    std::string name;
    std::optional<testing::Fault> reply;  // a refused token gets no scripted reply
    std::string token;
    std::vector<std::string> after_config;
    int status;
  };
  const std::vector<Case> cases = {
      {"wrong token", {}, "some-other-token",
       {"[ERROR] Auth failed, please verify your token, HTTP ERROR 403 "}, EX_NOPERM},
      {"server error", testing::Reply(500), kToken,
       {"[ERROR] Failed to get respond, HTTP ERROR 500 "}, EX_UNAVAILABLE},
      {"empty body", testing::Reply(200), kToken,
       {"[ERROR] The task server answered basicInfo with an empty body"}, EX_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.reply) NextBasicInfo(*c.reply);
    WriteConf(dir, "token: " + c.token + "\napi: " + peer_.ApiUrl() +
                               "\ntaskNum: 2\nDuration: 1\n");
    WorkerProcess p(dir.path());
    RunToExit(p, c.status);
    std::vector<std::string> want = {ConfigLine(2, 1)};
    want.insert(want.end(), c.after_config.begin(), c.after_config.end());
    EXPECT_EQ(p.Messages(), want);
    ExpectNoToken(p);
  }
  // The stall limit from conf.yaml applies: a task server that never answers
  // ends start-up after a second, not after the default two minutes.
  NextBasicInfo(testing::Stall());
  WriteConf(dir_, Conf(2, 1, "stallTimeout: 1\nconnectTimeout: 3\n"));
  WorkerProcess p(dir_.path());
  ASSERT_TRUE(p.started());
  std::optional<int> status = p.WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << p.Stderr();
  EXPECT_EQ(*status, EX_UNAVAILABLE);
  std::vector<std::string> lines = p.Messages();
  ASSERT_EQ(lines.size(), 2u) << p.Stderr();
  EXPECT_EQ(lines[1].rfind("[ERROR] Failed to send GET requetst, #", 0), 0u) << lines[1];
  EXPECT_EQ(peer_.Count("getList"), 0u);
}

TEST_F(BinaryTest, ConfReadableByOthersIsWarnedAboutWithoutTheToken) {
  const std::string warning =
      "[WARN] conf.yaml is readable by other users; it holds the task server token: "
      "chmod o-r conf.yaml";
  struct Case {
    mode_t mode;
    bool warned;
  };
  for (const Case& c : {Case{0644, true}, Case{0604, true}, Case{0640, false},
                        Case{0600, false}, Case{0660, false}}) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    WriteConf(dir, Conf(0, 1), c.mode);
    NextSiteInfo();
    WorkerProcess p(dir.path());
    RunToExit(p);
    std::vector<std::string> want = {ConfigLine(0, 1)};
    if (c.warned) want.push_back(warning);
    want.push_back(kSiteInfoLine);
    EXPECT_EQ(p.Messages(), want);
    ExpectNoToken(p);
  }
  // A conf.yaml that does not decode ends start-up with its error line,
  // before this warning.
  TempDir dir;
  WriteConf(dir, "token: [unclosed\n", 0644);
  WorkerProcess p(dir.path());
  RunToExit(p, EX_CONFIG);
  std::vector<std::string> lines = p.Messages();
  ASSERT_EQ(lines.size(), 1u) << p.Stderr();
  EXPECT_EQ(lines[0].rfind("[ERROR] Cant not prase config.yaml: ", 0), 0u) << lines[0];
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST_F(BinaryTest, BasicInfoThatIsNoObjectIsLoggedAndThreadsStart) {
  NextSiteInfo(R"(["not","an","object"])");
  // A kind the worker does not know; each poll takes one task.
  nlohmann::json tasks = nlohmann::json::array();
  for (const char* name : {"first", "second"}) {
    tasks.push_back(
        {{"id", tasks.size() + 1}, {"kind", "probe"}, {"attr", "{}"}, {"task_name", name}});
  }
  ASSERT_EQ(peer_.QueueTasks(tasks), "");
  // A long interval: the first thread polls once, so the second poll is the
  // second thread's.
  WriteConf(dir_, Conf(2, 300));
  WorkerProcess p(dir_.path());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(WaitUntil([&] { return p.Stderr().find("New task: second") != std::string::npos; },
                        std::chrono::seconds(30)))
      << p.Stderr();
  EXPECT_TRUE(p.Running()) << "a process with worker threads runs on";
  p.Kill();

  std::vector<std::string> lines = p.Messages();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], ConfigLine(2, 300));
  EXPECT_EQ(lines[1], R"([INFO] Basic Info:  ["not","an","object"] )");
  EXPECT_EQ(lines[2].rfind("[ERROR] Failed to decode basic infomation,  ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "[WARN] Storage root: the site information names no basePath");
  EXPECT_EQ(lines[4], "[Info] Thread 1 start");
  // Start lines count from 1, the threads' own numbers from 0.
  size_t first = IndexOf(lines, "[Info][Thread 0] New task: first");
  size_t start2 = IndexOf(lines, "[Info] Thread 2 start");
  size_t second = IndexOf(lines, "[Info][Thread 1] New task: second");
  ASSERT_LT(first, lines.size()) << p.Stderr();
  ASSERT_LT(start2, lines.size()) << p.Stderr();
  ASSERT_LT(second, lines.size()) << p.Stderr();
  EXPECT_LT(start2, second);
  EXPECT_NE(IndexOf(lines, "[Task #1][Error] Unknown task type \"probe\", skipped"), lines.size());
  EXPECT_EQ(peer_.Count("getList"), 2u);
  EXPECT_EQ(peer_.Count("setSuccess") + peer_.Count("setError"), 0u)
      << "an unknown kind is not reported";
  ExpectNoToken(p);
}

// Access tokens go to the Graph base: an address that would carry them in
// clear text off this machine ends start-up before any request.
TEST_F(BinaryTest, GraphOverPlainHttpOffThisMachineEndsStartUp) {
  struct Case {
    std::string graph;
    bool refused;
  };
  const Case cases[] = {
      {"http://graph.example/v1.0", true},
      {"ftp://127.0.0.1/v1.0", true},
      {"http://127.0.0.1:9/v1.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    TempDir dir;
    WriteConf(dir, Conf(0, 1, "graph: " + c.graph + "\n"));
    size_t before = peer_.Count("basicInfo");
    if (!c.refused) NextSiteInfo();
    WorkerProcess p(dir.path());
    RunToExit(p, c.refused ? EX_CONFIG : EX_OK);
    std::vector<std::string> lines = p.Messages();
    ASSERT_GE(lines.size(), 2u) << p.Stderr();
    EXPECT_EQ(lines[0], ConfigLine(0, 1));
    if (c.refused) {
      EXPECT_EQ(lines.size(), 2u) << p.Stderr();
      EXPECT_EQ(lines[1].rfind("[ERROR] graph in conf.yaml refused, #", 0), 0u) << lines[1];
      EXPECT_EQ(peer_.Count("basicInfo"), before);
    } else {
      EXPECT_EQ(lines[1], kSiteInfoLine);
    }
  }
}

// The site information comes from outside: it cannot forge a line, and a
// secret it quotes does not reach the log.
TEST_F(BinaryTest, SiteInformationLineIsPrintableAndRedacted) {
  NextSiteInfo(std::string(R"({"basePath":"/srv/site/","x":"a)") + "\n" +
               "2020/01/01 00:00:00 [INFO] forged\x1b[2J " + kToken + R"("})");
  WriteConf(dir_, Conf(0, 1));
  WorkerProcess p(dir_.path());
  RunToExit(p);
  std::vector<std::string> lines = p.Messages();
  // A raw line break is no JSON: a decode failure line follows.
  ASSERT_EQ(lines.size(), 3u) << p.Stderr();
  EXPECT_EQ(lines[1], std::string(R"([INFO] Basic Info:  {"basePath":"/srv/site/","x":"a)") +
                          "?2020/01/01 00:00:00 [INFO] forged?[2J [redacted]\"} ");
  ExpectNoToken(p);
}

TEST_F(BinaryTest, TimeoutsBeyondADayAreCutWithAWarning) {
  WriteConf(dir_, Conf(0, 1, "stallTimeout: 10000000000\nconnectTimeout: -4\n"));
  NextSiteInfo();
  WorkerProcess p(dir_.path());
  RunToExit(p);
  EXPECT_EQ(p.Messages(),
            (std::vector<std::string>{
                ConfigLine(0, 1),
                "[WARN] connectTimeout -4 is below 1 second; using the default 30",
                "[WARN] stallTimeout 10000000000 is beyond 86400 seconds; using 86400",
                kSiteInfoLine}));
}

// A conf.yaml far beyond 1 MiB is refused by its size, unread.
TEST_F(BinaryTest, ConfBeyondOneMiBIsRefusedUnread) {
  const std::string path = dir_.Write("conf.yaml", Conf(1, 1));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::truncate(path.c_str(), 300 * 1000 * 1000), 0);  // sparse
  WorkerProcess p(dir_.path());
  RunToExit(p, EX_CONFIG);
  EXPECT_EQ(p.Messages(),
            std::vector<std::string>{"[ERROR] conf.yaml is 300000000 bytes, more than the "
                                     "1048576 bytes a configuration may hold"});
  EXPECT_TRUE(peer_.Requests().empty());
}

// SIGHUP stops a running worker as SIGTERM does; a stop signal during
// start-up ends it at once.
TEST_F(BinaryTest, HangUpStopsLikeTerminate) {
  WriteConf(dir_, Conf(1, 300));
  // A storage root that is there: no task is polled for without one.
  NextSiteInfo(R"({"basePath":")" + peer_.SiteDir() + R"(/"})");
  WorkerProcess p(dir_.path());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(WaitUntil([&] { return peer_.Count("getList") == 1; }, std::chrono::seconds(30)))
      << p.Stderr();
  p.Signal(SIGHUP);
  RunToExit(p, EX_OK);
  std::vector<std::string> lines = p.Messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("[INFO] Stopping: no new task is taken", 0), 0u)
      << p.Stderr();
  EXPECT_EQ(lines.back(), "[INFO] Stopped");

  TempDir dir;
  WriteConf(dir, Conf(2, 1));
  NextBasicInfo(testing::Stall());
  const size_t before = peer_.Count("basicInfo");
  WorkerProcess stalled(dir.path());
  ASSERT_TRUE(stalled.started());
  ASSERT_TRUE(WaitUntil([&] { return peer_.Count("basicInfo") == before + 1; },
                        std::chrono::seconds(30)));
  const auto signalled = std::chrono::steady_clock::now();
  stalled.Signal(SIGTERM);
  std::optional<int> status = stalled.WaitExit(std::chrono::seconds(10));
  peer_.ReleaseStalled();
  ASSERT_TRUE(status.has_value()) << "still waiting on basicInfo: " << stalled.Stderr();
  std::printf("stop during a stalled basicInfo: exit %d after %.2f s\n", *status,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
  EXPECT_EQ(*status, EX_OK);
  EXPECT_EQ(stalled.Messages(),
            (std::vector<std::string>{ConfigLine(2, 1), "[INFO] Stopping during start-up",
                                      "[INFO] Stopped"}));
  EXPECT_EQ(peer_.Count("getList"), 1u) << "only the first run's";
}

}  // namespace
}  // namespace driveferry

namespace driveferry {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(BinaryTest, SoftDescriptorLimitIsRaisedAndOneTooLowForTaskNumIsNamed) {
  struct Case {
    std::string name;
    int soft;
    int hard;
    int task_num;
    bool want_warning;
  };
  const std::vector<Case> cases = {
      // 24 threads need 24 + 6 * 24 = 168: even the hard limit is short.
      {"hard limit too low", 32, 64, 24, true},
      // The soft limit alone is short; the hard one serves once raised.
      {"soft limit raised to serve", 32, 1024, 24, false},
      {"plenty", 1024, 1024, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteConf(dir, Conf(c.task_num, 1));
    NextSiteInfo();
    // The limits as a shell's ulimit (or the unit's LimitNOFILE=) leaves them.
    const std::string script = "ulimit -Sn " + std::to_string(c.soft) + " && ulimit -Hn " +
                               std::to_string(c.hard) + " && exec \"$0\"";
    const std::string err = dir.path() + "/stderr.txt";
    testing::ChildProcess p;
    ASSERT_EQ(p.Start({"/bin/sh", "-c", script, DRIVEFERRY_BIN}, dir.path(),
                      dir.path() + "/stdout.txt", err),
              "");
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadText(err).find("[Info] Thread 1 start") != std::string::npos; }))
        << ReadText(err);
    p.Stop();
    const std::string log = ReadText(err);
    const std::string want = "[WARN] File descriptor limit " + std::to_string(c.hard) +
                             " is too low for taskNum " + std::to_string(c.task_num) +
                             ": " + std::to_string(c.task_num) + " threads need up to 168 ";
    EXPECT_EQ(log.find(want) != std::string::npos, c.want_warning) << log;
    EXPECT_EQ(log.find("[WARN] File descriptor limit") != std::string::npos, c.want_warning)
        << log;
  }
}

}  // namespace
}  // namespace driveferry
