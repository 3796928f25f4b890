// Start-up and the worker loop: the configuration record, the worker loop
// against the fake task server, and the real binary's start-up exits run in
// a scratch directory.
#include "startup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_task_server.h"
#include "platform/http.h"
#include "support/test_support.h"

extern char** environ;

namespace driveferry {
namespace {

using testing::FakeReply;
using testing::FakeTaskServer;
using testing::LogCapture;
using testing::TempDir;
using testing::WaitUntil;

constexpr const char* kToken = "tok-5e2a-never-printed";

// ---------------------------------------------------------------------------
// conf.yaml decoding

TEST(TaskConfigTest, DecodesTheStartUpTable) {
  struct Case {
    std::string name;
    std::string yaml;
    bool ok;
    taskConfig want;
  };
  const std::vector<Case> cases = {
      {"all keys",
       "token: abc\napi: https://site.example/api\ntaskNum: 2\nDuration: 10\n"
       "connectTimeout: 5\nstallTimeout: 7\ngraph: https://graph.microsoft.us/v1.0\n",
       true,
       {"abc", "https://site.example/api", 2, 10, 5, 7, "https://graph.microsoft.us/v1.0"}},
      {"empty file", "", true, {}},
      {"only a comment", "# nothing here\n", true, {}},
      {"interval under a lower-case key is ignored", "duration: 5\ntaskNum: 1\n", true,
       {"", "", 1, 0, 0, 0, ""}},
      {"other keys are ignored", "Token: x\nAPI: y\nextra: [1, 2]\ntaskNum: 3\n", true,
       {"", "", 3, 0, 0, 0, ""}},
      {"a number is a text for a text key", "token: 12345\n", true, {"12345", "", 0, 0, 0, 0, ""}},
      {"quoted text", "token: \"a b: c\"\n", true, {"a b: c", "", 0, 0, 0, 0, ""}},
      {"negative numbers", "taskNum: -1\nDuration: -3\n", true, {"", "", -1, -3, 0, 0, ""}},
      {"null leaves zero", "taskNum:\nDuration: ~\n", true, {}},
      {"text for an integer", "taskNum: ten\n", false, {}},
      {"quoted integer", "taskNum: '3'\n", false, {}},
      {"float for an integer", "Duration: 1.5\n", false, {}},
      {"integer out of range", "Duration: 9223372036854775808\n", false, {}},
      {"integer timeout as text", "stallTimeout: soon\n", false, {}},
      {"list for a text", "token: [a, b]\n", false, {}},
      {"mapping for a text", "api: {a: 1}\n", false, {}},
      {"top level is a list", "- token\n- api\n", false, {}},
      {"top level is a scalar", "just text\n", false, {}},
      {"not YAML", "token: [unclosed\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taskConfig got;
    std::string error = got.decode(c.yaml);
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (!c.ok) continue;
    EXPECT_EQ(got.TOKEN, c.want.TOKEN);
    EXPECT_EQ(got.APIURL, c.want.APIURL);
    EXPECT_EQ(got.TASKNUM, c.want.TASKNUM);
    EXPECT_EQ(got.DURATION, c.want.DURATION);
    EXPECT_EQ(got.ConnectTimeout, c.want.ConnectTimeout);
    EXPECT_EQ(got.StallTimeout, c.want.StallTimeout);
    EXPECT_EQ(got.Graph, c.want.Graph);
  }
}

// The annotated example that the package installs as /etc/driveferry/conf.yaml:
// its keys as shipped, and its commented-out optional keys once uncommented,
// must land in the fields they document.
TEST(TaskConfigTest, ShippedExampleSetsTheKeysItDocuments) {
  std::ifstream in(std::string(DRIVEFERRY_SOURCE_DIR) + "/packaging/conf.yaml");
  ASSERT_TRUE(in) << "packaging/conf.yaml";
  std::string shipped;
  std::string uncommented;
  static const std::regex optional_key(R"(^# ([A-Za-z]+): (.*)$)");
  for (std::string line; std::getline(in, line);) {
    shipped += line + "\n";
    std::smatch m;
    if (std::regex_match(line, m, optional_key)) line = m[1].str() + ": " + m[2].str();
    uncommented += line + "\n";
  }

  taskConfig conf;
  ASSERT_EQ(conf.decode(shipped), "");
  EXPECT_EQ(conf.TOKEN, "change-me");
  EXPECT_EQ(conf.APIURL, "https://files.example.org/api/v1/worker");
  EXPECT_EQ(conf.TASKNUM, 2);
  EXPECT_EQ(conf.DURATION, 10);
  EXPECT_EQ(conf.ConnectTimeout, 0);
  EXPECT_EQ(conf.StallTimeout, 0);
  EXPECT_EQ(conf.Graph, "");

  taskConfig all;
  ASSERT_EQ(all.decode(uncommented), "") << uncommented;
  EXPECT_EQ(all.ConnectTimeout, 30);
  EXPECT_EQ(all.StallTimeout, 120);
  EXPECT_EQ(all.Graph, "https://graph.microsoft.com/v1.0");
}

TEST(TaskConfigTest, DecodeErrorsDoNotQuoteTheFile) {
  taskConfig conf;
  std::string error = conf.decode(std::string("token: ") + kToken + "\ntaskNum: [\n");
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find(kToken), std::string::npos) << error;
}

TEST(TaskConfigTest, DescribeShowsAddressThreadsAndIntervalButNeverTheToken) {
  struct Case {
    taskConfig conf;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{kToken, "http://x", 2, 10, 0, 0, ""}, "{http://x 2 10}"},
      {{}, "{ 0 0}"},
      {{kToken, "https://a.example/api/", -1, -5, 30, 120, "https://g"},
       "{https://a.example/api/ -1 -5}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.conf.Describe(), c.want);
  }
}

// ---------------------------------------------------------------------------
// The worker loop, in process, against the fake task server

class WorkerLoopTest : public ::testing::Test {
 protected:
  struct Call {
    std::string reply;
    int64_t thread = 0;
    std::mutex* lock = nullptr;
    const task::SiteInfo* site = nullptr;
  };

  WorkerLoopTest() : server_(kToken), api_(server_.Api(&lock_)) {
    platform::http::GlobalInit();
  }
  ~WorkerLoopTest() override { Stop(); }

  // Runs the worker loop on threads numbered 0 to n-1 until Stop().
  void Start(int n, BatchHandler handler) {
    handler_ = std::move(handler);
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back(
          [this, i] { WorkerLoop(i, api_, site_, conf_, handler_, &stop_); });
    }
  }
  void Stop() {
    stop_ = true;
    server_.Release();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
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

  LogCapture log_;
  FakeTaskServer server_;
  std::mutex lock_;
  api::ApiInfo api_;
  task::SiteInfo site_{{"basePath", "/srv/site/"}};
  taskConfig conf_;
  std::atomic<bool> stop_{false};
  BatchHandler handler_;
  std::vector<std::thread> threads_;
  std::mutex calls_mu_;
  std::vector<Call> calls_;
};

TEST_F(WorkerLoopTest, OnlyTheExactNoneStaysAwayFromTheHandler) {
  // Each reply that is no task list is followed by a "none", which ends the
  // back-off, so the polls come a second apart.
  for (const char* reply :
       {"[]", "none", "none\n", "none", "", "none", "None", "none", " none", "none"}) {
    server_.QueueTaskList(reply);
  }
  FakeReply failed;
  failed.status = 500;
  server_.Push("getList", failed);  // queued last: a failed request gives the empty text
  Start(1, Recording());
  bool done = WaitUntil([&] { return Calls().size() >= 6 && server_.Count("getList") >= 12; },
                        std::chrono::seconds(40));
  Stop();
  ASSERT_TRUE(done);

  std::vector<Call> calls = Calls();
  std::vector<std::string> replies;
  for (const Call& c : calls) replies.push_back(c.reply);
  EXPECT_EQ(replies, (std::vector<std::string>{"[]", "none\n", "", "None", " none", ""}));
  for (const Call& c : calls) {
    EXPECT_EQ(c.thread, 0);
    EXPECT_EQ(c.lock, &lock_) << "the handler's copy refers to the shared lock";
    EXPECT_EQ(c.site, &site_);
  }
  for (const testing::TaskServerRequest& r : server_.Requests()) {
    EXPECT_EQ(r.target, "/api/getList?num=1");
  }
  EXPECT_FALSE(log_.Contains(kToken));
}

TEST_F(WorkerLoopTest, TaskListRequestsNeverOverlapWhileTasksDo) {
  // A slow task list: without the lock both threads would be waiting on it at once.
  FakeReply slow;
  slow.body = "[]";
  slow.delay = std::chrono::milliseconds(200);
  server_.Set("getList", slow);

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
    return overlapped && server_.Count("getList") >= 6;
  });
  {
    std::lock_guard<std::mutex> l(mu);
    released = true;
  }
  cv.notify_all();
  Stop();
  ASSERT_TRUE(done);

  EXPECT_TRUE(overlapped);
  EXPECT_EQ(server_.MaxInFlight("getList"), 1);
  std::vector<testing::TaskServerRequest> polls = server_.Requests("getList");
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i].arrived, polls[i - 1].answered) << "poll " << i;
  }
  EXPECT_NE(std::find(threads_seen.begin(), threads_seen.end(), 0), threads_seen.end());
  EXPECT_NE(std::find(threads_seen.begin(), threads_seen.end(), 1), threads_seen.end());
}

TEST_F(WorkerLoopTest, StalledTaskServerIsAbandonedAndPollingGoesOn) {
  const platform::http::Settings before = platform::http::CurrentSettings();
  platform::http::Settings quick;
  quick.connect_timeout_seconds = 5;
  quick.stall_timeout_seconds = 1;
  platform::http::Configure(quick);

  FakeReply stall;
  stall.stall = true;
  server_.Push("getList", stall);
  server_.QueueTaskList("[]");
  // Far below the default stall limit of two minutes.
  Start(1, Recording());
  bool polled_on = WaitUntil([&] { return Calls().size() >= 2; }, std::chrono::seconds(30));
  Stop();
  platform::http::Configure(before);

  ASSERT_TRUE(polled_on);
  std::vector<Call> calls = Calls();
  EXPECT_EQ(calls[0].reply, "") << "the abandoned request gives the empty text";
  EXPECT_EQ(calls[1].reply, "[]");
  std::vector<std::string> lines = log_.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("[ERROR] Failed to send GET requetst, #", 0), 0u) << lines[0];
  std::vector<testing::TaskServerRequest> polls = server_.Requests("getList");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_GE(polls[1].arrived - polls[0].arrived, std::chrono::milliseconds(900));
}

TEST_F(WorkerLoopTest, PausesTheIntervalAfterEachPoll) {
  conf_.DURATION = 1;
  Start(1, Recording());
  bool done = WaitUntil([&] { return server_.Count("getList") >= 3; });
  Stop();
  ASSERT_TRUE(done);
  std::vector<testing::TaskServerRequest> polls = server_.Requests("getList");
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i].arrived - polls[i - 1].answered, std::chrono::milliseconds(950))
        << "poll " << i;
  }
  EXPECT_TRUE(Calls().empty());
}

// ---------------------------------------------------------------------------
// The binary

// The driveferry binary started in a directory of its own, its standard
// output and error going to files there.
class Process {
 public:
  explicit Process(const std::string& dir) : dir_(dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(DRIVEFERRY_BIN), nullptr};
    int rc = posix_spawn(&pid_, DRIVEFERRY_BIN, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Process() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() {
    Reap();
    return pid_ > 0 && !status_;
  }

  // The exit status once the process has ended by itself, or nothing.
  std::optional<int> WaitExit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    WaitUntil(
        [&] {
          Reap();
          return status_.has_value();
        },
        timeout);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  void Kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }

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
  void Reap() {
    int status = 0;
    if (pid_ > 0 && !status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  }
  std::string Read(const char* name) const {
    std::ifstream in(dir_ + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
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
  // Runs the binary to its own end; expects the exit status within the time limit.
  void RunToExit(Process& p, int want = 0) {
    ASSERT_TRUE(p.started());
    std::optional<int> status = p.WaitExit();
    ASSERT_TRUE(status.has_value()) << "did not end by itself; stderr:\n" << p.Stderr();
    EXPECT_EQ(*status, want);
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
    RunToExit(p, kExitConfig);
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

TEST_F(BinaryTest, ConfThatDoesNotDecodeIsOneErrorLineAndExit78) {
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
    RunToExit(p, kExitConfig);
    EXPECT_EQ(p.Stdout(), kBanner);
    std::vector<std::string> lines = p.Messages();
    ASSERT_EQ(lines.size(), 1u) << p.Stderr();
    EXPECT_EQ(lines[0].rfind("[ERROR] Cant not prase config.yaml: ", 0), 0u) << lines[0];
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(BinaryTest, EmptyConfCannotSendTheBasicInfoRequest) {
  WriteConf(dir_, "");
  Process p(dir_.path());
  RunToExit(p, kExitUnavailable);
  EXPECT_EQ(p.Stdout(), kBanner);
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
    int status;
  };
  FakeReply ok_empty;
  FakeReply server_error;
  server_error.status = 500;
  FakeReply stalled;
  stalled.stall = true;
  const std::vector<Case> cases = {
      {"wrong token", {}, "some-other-token",
       {"[ERROR] Auth failed, please verify your token, HTTP ERROR 403 "}, kExitNoPerm},
      {"server error", server_error, kToken, {"[ERROR] Failed to get respond, HTTP ERROR 500 "},
       kExitUnavailable},
      {"empty body", ok_empty, kToken,
       {"[ERROR] The task server answered basicInfo with an empty body"}, kExitUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.reply) server_.Push("basicInfo", *c.reply);
    WriteConf(dir, "token: " + c.token + "\napi: " + server_.base() +
                               "\ntaskNum: 2\nDuration: 1\n");
    Process p(dir.path());
    RunToExit(p, c.status);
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
  EXPECT_EQ(*status, kExitUnavailable);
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
  // A conf.yaml that does not decode ends start-up with its error line,
  // before this warning.
  TempDir dir;
  WriteConf(dir, "token: [unclosed\n", 0644);
  Process p(dir.path());
  RunToExit(p, kExitConfig);
  std::vector<std::string> lines = p.Messages();
  ASSERT_EQ(lines.size(), 1u) << p.Stderr();
  EXPECT_EQ(lines[0].rfind("[ERROR] Cant not prase config.yaml: ", 0), 0u) << lines[0];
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
  EXPECT_EQ(server_.Count("getList"), 2u);
  EXPECT_TRUE(server_.Reports().empty()) << "an unknown kind is not reported";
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
    size_t before = server_.Count("basicInfo");
    Process p(dir.path());
    RunToExit(p);
    std::vector<std::string> lines = p.Messages();
    ASSERT_GE(lines.size(), 2u) << p.Stderr();
    EXPECT_EQ(lines[0], ConfigLine(0, 1));
    if (c.refused) {
      EXPECT_EQ(lines.size(), 2u) << p.Stderr();
      EXPECT_EQ(lines[1].rfind("[ERROR] graph in conf.yaml refused, #", 0), 0u) << lines[1];
      EXPECT_EQ(server_.Count("basicInfo"), before);
    } else {
      EXPECT_EQ(lines[1], R"([INFO] Basic Info:  {"basePath":"/srv/site/"} )");
    }
  }
}

// The site information comes from outside: it cannot forge a line, and a
// secret it quotes does not reach the log.
TEST_F(BinaryTest, SiteInformationLineIsPrintableAndRedacted) {
  server_.SetBasicInfo(std::string(R"({"basePath":"/srv/site/","x":"a)") + "\n" +
                       "2020/01/01 00:00:00 [INFO] forged\x1b[2J " + kToken + R"("})");
  WriteConf(dir_, Conf(0, 1));
  Process p(dir_.path());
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
  Process p(dir_.path());
  RunToExit(p);
  EXPECT_EQ(p.Messages(),
            (std::vector<std::string>{
                ConfigLine(0, 1),
                "[WARN] connectTimeout -4 is below 1 second; using the default 30",
                "[WARN] stallTimeout 10000000000 is beyond 86400 seconds; using 86400",
                R"([INFO] Basic Info:  {"basePath":"/srv/site/"} )"}));
}

}  // namespace
}  // namespace driveferry
