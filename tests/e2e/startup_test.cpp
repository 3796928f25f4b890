// The real binary's start-up, run in a scratch directory against the fake
// task server: the lines it prints and how it ends for each configuration.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_task_server.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace driveferry {
namespace {

using testing::FakeReply;
using testing::FakeTaskServer;
using testing::TempDir;
using testing::WaitUntil;

constexpr const char* kToken = "tok-5e2a-never-printed";

// ---------------------------------------------------------------------------
// The binary

// The driveferry binary started in a directory of its own, its standard
// output and error going to files there.
class Process {
 public:
  explicit Process(const std::string& dir) : dir_(dir) {
    start_error_ = child_.Start({DRIVEFERRY_BIN}, dir, dir + "/stdout.txt", dir + "/stderr.txt");
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return start_error_.empty(); }
  bool running() { return child_.Running(); }
  // The exit status once the process has ended by itself, or nothing.
  std::optional<int> WaitExit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return child_.WaitExit(timeout);
  }
  void Kill() { child_.Kill(); }

  std::string Stdout() const { return Read("/stdout.txt"); }
  std::string Stderr() const { return Read("/stderr.txt"); }
  // The log lines without their time prefix, which is checked on the way.
  std::vector<std::string> Messages() const {
    static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> out;
    std::istringstream in(Stderr());
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, prefix)) << line;
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }

 private:
  std::string Read(const char* name) const {
    std::ifstream in(dir_ + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  testing::ChildProcess child_;
  std::string start_error_;
};

constexpr const char* kBanner = "driveferry 1.0\nby the driveferry developers\n\n";

// conf.yaml as an operator should keep it: no access for others, whatever
// the umask, so that only the test about that mode sees the warning.
void WriteConf(const TempDir& dir, const std::string& content, mode_t mode = 0640) {
  std::string path = dir.Write("conf.yaml", content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class BinaryTest : public ::testing::Test {
 protected:
  BinaryTest() : server_(kToken) {}

  std::string Conf(int64_t taskNum, int64_t duration, const std::string& extra = "") const {
    return "token: " + std::string(kToken) + "\napi: " + server_.base() +
           "\ntaskNum: " + std::to_string(taskNum) + "\nDuration: " + std::to_string(duration) +
           "\n" + extra;
  }
  std::string ConfigLine(int64_t taskNum, int64_t duration) const {
    return "[INFO] Config information:  {" + server_.base() + " " + std::to_string(taskNum) +
           " " + std::to_string(duration) + "} ";
  }
  // Runs the binary to its own end; expects status 0 within the time limit.
  void RunToExit(Process& p) {
    ASSERT_TRUE(p.started());
    std::optional<int> status = p.WaitExit();
    ASSERT_TRUE(status.has_value()) << "did not end by itself; stderr:\n" << p.Stderr();
    EXPECT_EQ(*status, 0);
  }
  void ExpectNoToken(const Process& p) {
    EXPECT_EQ(p.Stdout().find(kToken), std::string::npos);
    EXPECT_EQ(p.Stderr().find(kToken), std::string::npos);
  }

  TempDir dir_;
  FakeTaskServer server_;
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
    Process p(dir.path());
    RunToExit(p);
    EXPECT_EQ(p.Stdout(), kBanner);
    std::vector<std::string> lines = p.Messages();
    ASSERT_EQ(lines.size(), 1u) << p.Stderr();
    const std::string prefix = "[ERROR] yamlFile.Get err   #";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size() + 1) << "the read error is missing";
    EXPECT_EQ(lines[0].back(), ' ');
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(BinaryTest, ConfThatDoesNotDecodePrintsOnlyTheBanner) {
  const std::vector<std::string> confs = {
      "token: [unclosed\n",
      "- a\n- b\n",
      "api: " + server_.base() + "\ntaskNum: ten\n",
      "api: " + server_.base() + "\ntaskNum: 1\nDuration: 1.5\n",
      "api: " + server_.base() + "\ntaskNum: '2'\n",
  };
  for (const std::string& conf : confs) {
    SCOPED_TRACE(conf);
    TempDir dir;
    WriteConf(dir, conf);
    Process p(dir.path());
    RunToExit(p);
    EXPECT_EQ(p.Stdout(), kBanner);
    EXPECT_EQ(p.Stderr(), "");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(BinaryTest, EmptyConfCannotSendTheBasicInfoRequest) {
  WriteConf(dir_, "");
  Process p(dir_.path());
  RunToExit(p);
  EXPECT_EQ(p.Stdout(), kBanner);
  std::vector<std::string> lines = p.Messages();
  ASSERT_EQ(lines.size(), 2u) << p.Stderr();
  EXPECT_EQ(lines[0], "[INFO] Config information:  { 0 0} ");
  EXPECT_EQ(lines[1].rfind("[ERROR] Failed to send GET requetst, #", 0), 0u) << lines[1];
}

TEST_F(BinaryTest, NoThreadsConfiguredEndsAfterTheBasicInfo) {
  for (int64_t taskNum : {0, -2}) {
    SCOPED_TRACE(taskNum);
    TempDir dir;
    WriteConf(dir, Conf(taskNum, 3));
    size_t before = server_.Count("basicInfo");
    Process p(dir.path());
    RunToExit(p);
    EXPECT_EQ(p.Messages(),
              (std::vector<std::string>{ConfigLine(taskNum, 3),
                                        R"([INFO] Basic Info:  {"basePath":"/srv/site/"} )"}));
    EXPECT_EQ(server_.Count("basicInfo"), before + 1);
    ExpectNoToken(p);
  }
  EXPECT_EQ(server_.Count("getList"), 0u);
  std::vector<testing::TaskServerRequest> requests = server_.Requests("basicInfo");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/api/basicInfo");
}

TEST_F(BinaryTest, BasicInfoFailureEndsStartUp) {
  struct Case {
    std::string name;
    std::optional<FakeReply> reply;  // a refused token gets no scripted reply
    std::string token;
    std::vector<std::string> after_config;
  };
  FakeReply ok_empty;
  FakeReply server_error;
  server_error.status = 500;
  FakeReply stalled;
  stalled.stall = true;
  const std::vector<Case> cases = {
      {"wrong token", {}, "some-other-token",
       {"[ERROR] Auth failed, please verify your token, HTTP ERROR 403 "}},
      {"server error", server_error, kToken, {"[ERROR] Failed to get respond, HTTP ERROR 500 "}},
      {"empty body", ok_empty, kToken, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.reply) server_.Push("basicInfo", *c.reply);
    WriteConf(dir, "token: " + c.token + "\napi: " + server_.base() +
                               "\ntaskNum: 2\nDuration: 1\n");
    Process p(dir.path());
    RunToExit(p);
    std::vector<std::string> want = {ConfigLine(2, 1)};
    want.insert(want.end(), c.after_config.begin(), c.after_config.end());
    EXPECT_EQ(p.Messages(), want);
    ExpectNoToken(p);
  }
  // The stall limit from conf.yaml applies: a task server that never answers
  // ends start-up after a second, not after the default two minutes.
  server_.Push("basicInfo", stalled);
  WriteConf(dir_, Conf(2, 1, "stallTimeout: 1\nconnectTimeout: 3\n"));
  Process p(dir_.path());
  ASSERT_TRUE(p.started());
  std::optional<int> status = p.WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << p.Stderr();
  EXPECT_EQ(*status, 0);
  std::vector<std::string> lines = p.Messages();
  ASSERT_EQ(lines.size(), 2u) << p.Stderr();
  EXPECT_EQ(lines[1].rfind("[ERROR] Failed to send GET requetst, #", 0), 0u) << lines[1];
  EXPECT_EQ(server_.Count("getList"), 0u);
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
    Process p(dir.path());
    RunToExit(p);
    std::vector<std::string> want = {ConfigLine(0, 1)};
    if (c.warned) want.push_back(warning);
    want.push_back(R"([INFO] Basic Info:  {"basePath":"/srv/site/"} )");
    EXPECT_EQ(p.Messages(), want);
    ExpectNoToken(p);
  }
  // A conf.yaml that does not decode ends start-up before any line, this
  // one included.
  TempDir dir;
  WriteConf(dir, "token: [unclosed\n", 0644);
  Process p(dir.path());
  RunToExit(p);
  EXPECT_EQ(p.Stderr(), "");
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST_F(BinaryTest, BasicInfoThatIsNoObjectIsLoggedAndThreadsStart) {
  server_.SetBasicInfo(R"(["not","an","object"])");
  server_.QueueTasks({FakeTaskServer::TaskRecord(1, "probe", "{}", "first")});
  server_.QueueTasks({FakeTaskServer::TaskRecord(2, "probe", "{}", "second")});
  // A long interval: the first thread polls once, so the second poll is the
  // second thread's.
  WriteConf(dir_, Conf(2, 300));
  Process p(dir_.path());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(WaitUntil([&] { return p.Stderr().find("New task: second") != std::string::npos; },
                        std::chrono::seconds(30)))
      << p.Stderr();
  EXPECT_TRUE(p.running()) << "a process with worker threads runs on";
  p.Kill();

  std::vector<std::string> lines = p.Messages();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], ConfigLine(2, 300));
  EXPECT_EQ(lines[1], R"([INFO] Basic Info:  ["not","an","object"] )");
  EXPECT_EQ(lines[2].rfind("[ERROR] Failed to decode basic infomation,  ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "[Info] Thread 1 start");
  // Start lines count from 1, the threads' own numbers from 0.
  size_t first = IndexOf(lines, "[Info][Thread 0] New task: first");
  size_t start2 = IndexOf(lines, "[Info] Thread 2 start");
  size_t second = IndexOf(lines, "[Info][Thread 1] New task: second");
  ASSERT_LT(first, lines.size()) << p.Stderr();
  ASSERT_LT(start2, lines.size()) << p.Stderr();
  ASSERT_LT(second, lines.size()) << p.Stderr();
  EXPECT_LT(start2, second);
  EXPECT_NE(IndexOf(lines, "[Task #1][Error] Unknown task type \"probe\", skipped"), lines.size());
  EXPECT_EQ(server_.Count("getList"), 2u);
  EXPECT_TRUE(server_.Reports().empty()) << "an unknown kind is not reported";
  ExpectNoToken(p);
}

}  // namespace
}  // namespace driveferry
