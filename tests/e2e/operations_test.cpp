// The worker as a service runs it: exit statuses of start-up, the command
// line, --check, the service manager's notifications, the journal's
// priority prefix, and the graceful stop with a task in flight.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sysexits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/notify_socket.h"
#include "e2e/worker_process.h"
#include "peers/peer.h"
#include "support/dead_port.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace driveferry {
namespace {

using namespace std::chrono_literals;
using testing::DeadPort;
using testing::Lines;
using testing::Message;
using testing::NotifySocket;
using testing::Peer;
using testing::Scenario;
using testing::TempDir;
using testing::WaitUntil;
using testing::WorkerProcess;

// The token the peer accepts. Conf() writes it into conf.yaml unless a case passes another one,
// and two tests search the worker's output for it to prove that it is not printed.
const std::string kToken = Peer::Token();

// The file carries the token, so it is made readable by its owner alone. The mode is set after the
// write and before any worker is started on the folder.
void WriteConf(const TempDir& dir, const std::string& content) {
  std::string path = dir.Write("conf.yaml", content);
  ::chmod(path.c_str(), 0600);
}

// Each line goes through Message() before the comparison. rfind with position 0 can match only at
// the very beginning, so this is a prefix test, and a line that holds the text further on does not
// count.
bool HasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (Message(line).rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// gtest builds a new fixture for each test, so the peer's request counts start afresh there.
// Within one test they add up over all its cases, which is why a count checked after a loop speaks
// for every worker the loop ran.
class OperationsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a peer that did
  // not come up.
  void SetUp() override { ASSERT_EQ(peer_.error(), ""); }

  std::string Conf(int64_t taskNum, int64_t duration, const std::string& extra = "",
                   const std::string& token = kToken) const {
    return "token: " + token + "\napi: " + peer_.ApiUrl() + "\ntaskNum: " +
           std::to_string(taskNum) + "\nDuration: " + std::to_string(duration) + "\n" + extra;
  }
  // The next site information request (of any run) gets `fault`.
  void NextBasicInfo(testing::Fault fault) {
    // Faults are scripted by request number, counted over the peer's whole life. With two requests
    // seen so far, the fault is set for the third. Call it before the worker starts, or its
    // request may already have been counted.
    peer_.Script("basicInfo", peer_.Count("basicInfo") + 1, std::move(fault));
  }

  Peer peer_;
  DeadPort dead_;
};

TEST_F(OperationsTest, EachStartUpFailureHasItsExitStatusAndLine) {
  struct Case {
    std::string name;
    std::optional<std::string> conf;  // none: no conf.yaml at all
    std::optional<testing::Fault> basic_info;
    int want_status;
    std::string want_line;  // the message of the last log line begins so
  };
  const std::vector<Case> cases = {
      {"no conf.yaml", std::nullopt, {}, EX_CONFIG, "[ERROR] yamlFile.Get err   #"},
      {"a text where an integer belongs", Conf(1, 1) + "stopTimeout: soon\n", {}, EX_CONFIG,
       "[ERROR] Cant not prase config.yaml: key \"stopTimeout\" at line 5 must be an integer"},
      {"not YAML", "token: [\n", {}, EX_CONFIG,
       "[ERROR] Cant not prase config.yaml: yaml: syntax error at line"},
      {"token refused", Conf(1, 1, "", "wrong-token"), {}, EX_NOPERM,
       "[ERROR] Auth failed, please verify your token, HTTP ERROR 403 "},
      {"task server answers an error", Conf(1, 1), testing::Reply(503), EX_UNAVAILABLE,
       "[ERROR] Failed to get respond, HTTP ERROR 503 "},
      {"task server unreachable", "token: t\napi: " + dead_.url() + "\ntaskNum: 1\nDuration: 1\n",
       {}, EX_UNAVAILABLE, "[ERROR] Failed to send GET requetst, #"},
      {"no worker thread", Conf(0, 1), {}, EX_OK, "[INFO] Basic Info:  "},
      // The placeholder is no secret: the line names the value to replace.
      {"the packaged example untouched",
       "token: \"change-me\"\napi: \"https://files.example.org/api/v1/worker\"\ntaskNum: 2\n",
       {}, EX_CONFIG,
       "[ERROR] conf.yaml is the packaged example: token is still the example's \"change-me\", "
       "api still names the example's host files.example.org; put in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.conf) WriteConf(dir, *c.conf);
    if (c.basic_info) NextBasicInfo(*c.basic_info);
    WorkerProcess w(dir.path(), {});
    ASSERT_TRUE(w.started());
    std::optional<int> status = w.WaitExit();
    ASSERT_TRUE(status.has_value()) << w.Stderr();
    EXPECT_EQ(*status, c.want_status);
    std::vector<std::string> lines = w.StderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Message(lines.back()).rfind(c.want_line, 0), 0u) << w.Stderr();
    EXPECT_EQ(w.Stderr().find(kToken), std::string::npos);
  }
  EXPECT_EQ(peer_.Count("getList"), 0u);
}

TEST_F(OperationsTest, ArgumentsNeverStartAWorker) {
  const std::string kUsageLine =
      "usage: driveferry [--help | --version | --check [--policy ID [--large]] | --status]\n";
  struct Case {
    std::vector<std::string> args;
    int want_status;
    std::string want_stdout;  // begins so; empty: nothing at all
    std::string want_stderr;  // begins so; empty: nothing at all
  };
  const std::vector<Case> cases = {
      {{"--help"}, EX_OK, kUsageLine, ""},
      {{"--version"}, EX_OK, "driveferry 1.0 (", ""},
      {{"--run"}, EX_USAGE, "", kUsageLine},
      {{"--check", "--policy"}, EX_USAGE, "", kUsageLine},
      {{"-h"}, EX_USAGE, "", "usage: "},
      {{"--version", "--check"}, EX_USAGE, "", "usage: "},
  };
  TempDir dir;
  WriteConf(dir, Conf(1, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    WorkerProcess w(dir.path(), c.args);
    ASSERT_TRUE(w.started());
    std::optional<int> status = w.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << "still running: " << w.Stderr();
    EXPECT_EQ(*status, c.want_status);
    if (c.want_stdout.empty()) {
      EXPECT_EQ(w.Stdout(), "");
    }
    EXPECT_EQ(w.Stdout().rfind(c.want_stdout, 0), 0u) << w.Stdout();
    if (c.want_stderr.empty()) {
      EXPECT_EQ(w.Stderr(), "");
    }
    EXPECT_EQ(w.Stderr().rfind(c.want_stderr, 0), 0u) << w.Stderr();
  }
  std::vector<std::string> version = Lines([&] {
    WorkerProcess w(dir.path(), {"--version"});
    w.WaitExit(10s);
    return w.Stdout();
  }());
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].back(), ')');
  EXPECT_TRUE(peer_.Requests().empty()) << "no argument may reach the task server";
}

TEST_F(OperationsTest, CheckPrintsOneLinePerCheckAndExitsWithTheFirstFailure) {
  std::filesystem::create_directories(peer_.SiteDir() + "/public/uploads");
  const std::string graph_ok = "graph: " + peer_.GraphBase() + "\n";
  struct Case {
    std::string name;
    std::string conf;
    std::string base_path;  // empty: the task server's own site, readable
    int want_status;
    std::vector<std::string> want;  // each line of stdout begins so, in order
  };
  const std::string no_roots = "warn readRoots: none set; a task's files are read wherever";
  const std::string uploads = peer_.SiteDir() + "/public/uploads";
  const std::vector<Case> cases = {
      {"all well", Conf(2, 5, graph_ok), "", EX_OK,
       {"ok   conf.yaml: {" + peer_.ApiUrl() + " 2 5}", no_roots, "ok   basicInfo:",
        "ok   storage: ", "ok   graph: "}},
      {"near miss and unknown key are warnings",
       Conf(2, 5, graph_ok + "stoptimeout: 3\nretries: 2\n"), "", EX_OK,
       {"ok   conf.yaml:", "warn conf.yaml line 6: key \"stoptimeout\" is ignored",
        "warn conf.yaml line 7: unknown key \"retries\" is ignored", no_roots, "ok   basicInfo:",
        "ok   storage: ", "ok   graph: "}},
      // The reason, logged, comes on the verdict's stream, right before it.
      {"conf.yaml invalid", "taskNum: many\n", "", EX_CONFIG,
       {"log  [ERROR] Cant not prase config.yaml: key \"taskNum\"", "FAIL conf.yaml:"}},
      {"token refused", Conf(2, 5, graph_ok, "wrong-token"), "", EX_NOPERM,
       {"ok   conf.yaml:", no_roots,
        "log  [ERROR] Auth failed, please verify your token, HTTP ERROR 403 ",
        "FAIL basicInfo: GET " + peer_.ApiUrl() + "/basicInfo: the task server refused the token",
        "ok   graph: GET " + peer_.GraphBase() +
            "/me/drive/root:/ without a token: HTTP 401 InvalidAuthenticationToken"}},
      {"graph with a trailing slash", Conf(2, 5, "graph: " + peer_.GraphBase() + "/\n"), "",
       EX_UNAVAILABLE,
       {"ok   conf.yaml:", no_roots, "ok   basicInfo:", "ok   storage: ",
        "FAIL graph: GET " + peer_.GraphBase() + "//me/drive/root:/ without a token: HTTP "}},
      {"graph that is the task server", Conf(2, 5, "graph: " + peer_.ApiUrl() + "\n"), "",
       EX_UNAVAILABLE,
       {"ok   conf.yaml:", no_roots, "ok   basicInfo:", "ok   storage: ", "FAIL graph: GET "}},
      {"the packaged example untouched",
       "token: \"change-me\"\napi: \"https://files.example.org/api/v1/worker\"\ntaskNum: 2\n", "",
       EX_CONFIG,
       {"FAIL conf.yaml: conf.yaml is the packaged example: token is still the example's "
        "\"change-me\", api still names the example's host files.example.org"}},
      {"storage missing", Conf(2, 5, graph_ok), "/nonexistent/site/", EX_NOPERM,
       {"ok   conf.yaml:", no_roots, "ok   basicInfo:",
        "FAIL storage: Storage root /nonexistent/site/", "ok   graph: "}},
      {"graph unreachable", Conf(2, 5, "graph: " + dead_.url() + "\n"), "", EX_UNAVAILABLE,
       {"ok   conf.yaml:", no_roots, "ok   basicInfo:", "ok   storage: ", "FAIL graph: "}},
      {"read roots listed", Conf(2, 5, graph_ok + "readRoots: [" + uploads + "/, /tmp]\n"), "",
       EX_OK,
       {"ok   conf.yaml:", "ok   readRoots: task files are read beneath " + uploads + ", /tmp",
        "ok   basicInfo:", "ok   storage: ", "ok   graph: "}},
      // The two causes --check names itself: where conf.yaml was looked
      // for, and the "/" that doubles in every request.
      {"no conf.yaml", "", "", EX_CONFIG,
       {"log  [ERROR] yamlFile.Get err   #",
        "FAIL conf.yaml: Cant not read config.yaml (the log line above): there is no conf.yaml "
        "in /"}},
      {"api with a trailing slash",
       "token: " + kToken + "\napi: " + peer_.ApiUrl() + "/\ntaskNum: 2\nDuration: 5\n" + graph_ok,
       "", EX_UNAVAILABLE,
       {"ok   conf.yaml:", no_roots, "log  [ERROR] ",
        "FAIL basicInfo: GET " + peer_.ApiUrl() + "//basicInfo: the task server is unreachable",
        "ok   graph: "}},
      {"read root that is no folder", Conf(2, 5, graph_ok + "readRoots: [/nonexistent/site]\n"),
       "", EX_CONFIG,
       {"ok   conf.yaml:",
        "FAIL readRoots: readRoots entry /nonexistent/site: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.base_path.empty()) {
      NextBasicInfo(testing::Reply(200, R"({"basePath":")" + c.base_path + R"("})"));
    }
    TempDir dir;
    if (!c.conf.empty()) WriteConf(dir, c.conf);
    WorkerProcess w(dir.path(), {"--check"});
    ASSERT_TRUE(w.started());
    std::optional<int> status = w.WaitExit();
    ASSERT_TRUE(status.has_value()) << w.Stderr();
    EXPECT_EQ(*status, c.want_status) << w.Stdout();
    // The listing of the keys, indented under the conf.yaml line, aside;
    // and the unit's stop timeout, asked of systemd, which may or may not
    // be there: one line either way, checked on its own.
    std::vector<std::string> lines;
    size_t listed = 0;
    size_t stop_lines = 0;
    for (std::string& line : Lines(w.Stdout())) {
      if (line.rfind("     ", 0) == 0) {
        ++listed;
      } else if (line.size() > 5 && line.compare(5, 5, "stop:") == 0) {
        ++stop_lines;
      } else {
        lines.push_back(std::move(line));
      }
    }
    // Every key of the table is listed, the last one included, unless
    // conf.yaml itself failed.
    const bool conf_failed = std::none_of(c.want.begin(), c.want.end(), [](const std::string& w) {
      return w.rfind("ok   conf.yaml", 0) == 0;
    });
    EXPECT_EQ(listed == 0, conf_failed) << w.Stdout();
    if (!conf_failed) {
      EXPECT_NE(w.Stdout().find("\n     token: (set)\n"), std::string::npos) << w.Stdout();
      EXPECT_NE(w.Stdout().find("\n     stateDir: "), std::string::npos) << w.Stdout();
      EXPECT_EQ(stop_lines, 1u) << w.Stdout();
    }
    ASSERT_EQ(lines.size(), c.want.size()) << w.Stdout();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.want[i], 0), 0u) << lines[i];
    }
    EXPECT_EQ(w.Stdout().find(kToken), std::string::npos);
    if (c.conf.empty()) {
      EXPECT_NE(w.Stdout().find("there is no conf.yaml in " + dir.path() + "/; "),
                std::string::npos)
          << w.Stdout();
    }
    if (c.name == "api with a trailing slash") {
      EXPECT_NE(w.Stdout().find("api ends in \"/\", so the request went to " + peer_.ApiUrl() +
                                "//basicInfo with two slashes: remove the trailing / from api"),
                std::string::npos)
          << w.Stdout();
    }
  }
  EXPECT_EQ(peer_.Count("getList"), 0u) << "--check takes no task";
}

TEST_F(OperationsTest, StorageRootThatIsMissingIsWarnedAboutAtStartUp) {
  // The task server's site has no public/uploads below it.
  TempDir dir;
  WriteConf(dir, Conf(1, 300));
  WorkerProcess w(dir.path(), {});
  // The warning has to be in the log before the first thread starts, so the log is read as soon as
  // that line shows up. The worker keeps running: a missing storage root does not end it.
  ASSERT_TRUE(WaitUntil([&] { return w.Stderr().find("Thread 1 start") != std::string::npos; }));
  std::vector<std::string> lines = w.StderrLines();
  const std::string want = "[WARN] Storage root " + peer_.emulator().site_dir() +
                           "/public/uploads does not exist (user ";
  ASSERT_TRUE(HasLineStarting(lines, want)) << w.Stderr();
  // Looked for in the whole output, as the hint need not be on the line that names the folder.
  EXPECT_NE(w.Stderr().find("SupplementaryGroups="), std::string::npos);
}

// Looks only at the beginning of each datagram. "READY=1\nSTATUS=..." counts for READY=1 and not
// for STATUS=.
size_t CountStartingWith(const std::vector<std::string>& messages, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& m : messages) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST_F(OperationsTest, NotifiesReadyStatusWatchdogAndStopping) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool watchdog;
  };
  for (const Case& c : {Case{"watchdog on", {{"WATCHDOG_USEC", "1000000"}}, true},
                        Case{"watchdog off", {}, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Bound before the worker starts, so that its first message finds a receiver. It lives in the
    // case's own folder and is declared after it, so it is closed before the folder goes.
    NotifySocket sock(dir.path() + "/notify");
    ASSERT_TRUE(sock.ok());
    std::map<std::string, std::string> env = c.env;
    env["NOTIFY_SOCKET"] = dir.path() + "/notify";
    WriteConf(dir, Conf(2, 1));
    WorkerProcess w(dir.path(), {}, env);
    ASSERT_TRUE(w.started());
    // Two threads start a second apart; then a few watchdog periods.
    std::vector<std::string> got = sock.Receive(5s);
    const std::string log = w.Stderr();
    ASSERT_FALSE(got.empty()) << log;
    // Ready once the first thread runs, with how far the start got.
    EXPECT_EQ(got[0], "READY=1\nSTATUS=started 1 of 2 threads; running 0, done 0, failed 0, 0 bytes");
    EXPECT_NE(std::find(got.begin(), got.end(), "STATUS=running 0, done 0, failed 0, 0 bytes"),
              got.end())
        << "the status once every thread runs";
    size_t pings = CountStartingWith(got, "WATCHDOG=1");
    // With WATCHDOG_USEC at 1000000 the period is one second and a ping is due every 0.5 s. Three
    // seconds would bring about six; asking for four leaves room for a slow machine.
    if (c.watchdog) {
      // Every half period for the three seconds or more after READY.
      EXPECT_GE(pings, 4u);
    } else {
      EXPECT_EQ(pings, 0u);
    }
    w.Signal(SIGTERM);
    std::optional<int> status = w.WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // Datagrams stay queued in the socket until they are read, so what the worker sent while
    // stopping can still be fetched after its exit.
    std::vector<std::string> after = sock.Receive(200ms);
    EXPECT_EQ(CountStartingWith(after, "STOPPING=1"), 1u);
  }
}

// Fills the queue of the datagram socket at `path` the way a service
// manager that stopped reading would leave it: senders of their own until
// one more datagram does not fit. Returns the sockets (their queued
// datagrams stay charged to them), empty when the queue never filled.
std::vector<int> FillQueue(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::vector<int> senders;
  for (int i = 0; i < 256; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    senders.push_back(fd);
    size_t sent = 0;
    while (::sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1) {
      ++sent;
    }
    // A fresh sender that cannot queue one byte: the receiver's queue is
    // full, not this sender's buffer.
    if (sent == 0) return senders;
  }
  for (int fd : senders) ::close(fd);
  return {};
}

TEST_F(OperationsTest, FullNotifySocketNeverKeepsTheStopWaiting) {
  TempDir dir;
  NotifySocket sock(dir.path() + "/notify");
  ASSERT_TRUE(sock.ok());
  std::vector<int> senders = FillQueue(sock.path());
  ASSERT_FALSE(senders.empty()) << "the socket's queue did not fill";
  WriteConf(dir, Conf(1, 1));
  WorkerProcess w(dir.path(), {}, {{"NOTIFY_SOCKET", sock.path()}, {"WATCHDOG_USEC", "400000"}});
  ASSERT_TRUE(w.started());
  ASSERT_TRUE(WaitUntil([&] { return w.Stderr().find("[Info] Thread 1 start") != std::string::npos; }));
  // The watchdog pings and status updates of a few seconds, all dropped.
  std::this_thread::sleep_for(2s);
  w.Signal(SIGTERM);
  std::optional<int> status = w.WaitExit(15s);
  for (int fd : senders) ::close(fd);
  ASSERT_TRUE(status.has_value()) << "the stop waited on the notify socket:\n" << w.Stderr();
  EXPECT_EQ(*status, 0);
  std::vector<std::string> messages = w.Messages();
  // Dropped and counted, one warning for the first drop (then at most one a
  // minute), and the stop ran its course.
  EXPECT_EQ(CountStartingWith(messages,
                              "[WARN] Service manager notification dropped: the queue of "
                              "NOTIFY_SOCKET is full (1 dropped so far)"),
            1u)
      << w.Stderr();
  EXPECT_EQ(CountStartingWith(messages, "[WARN] Service manager notification dropped"), 1u);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "[INFO] Stopped");
}

// Two runs with the same conf.yaml differ only in JOURNAL_STREAM, which systemd sets to the device
// and inode of the journal's stream. The first names some other file and gives the plain lines;
// the second names the worker's real standard error and must give the same lines, each with a
// priority in front.
TEST_F(OperationsTest, JournalPrefixOnlyWhenStderrIsTheJournal) {
  // Chosen to give one line of each priority and then end: the configuration as information, the
  // Duration of 0 as a warning, and the unreachable task server as an error.
  const std::string conf = "token: t\napi: " + dead_.url() + "\ntaskNum: 1\nDuration: 0\n";
  TempDir plain_dir;
  WriteConf(plain_dir, conf);
  WorkerProcess plain(plain_dir.path(), {}, {{"JOURNAL_STREAM", "1:1"}});  // not this stderr
  // WaitExit returns an optional, and an empty one equals no number, so a worker that is still
  // running fails here too.
  ASSERT_EQ(plain.WaitExit(), EX_UNAVAILABLE);
  std::vector<std::string> want = plain.StderrLines();
  // The number three also guards the loop below, which indexes a list of three prefixes.
  ASSERT_EQ(want.size(), 3u) << plain.Stderr();

  TempDir dir;
  WriteConf(dir, conf);
  // The inode of the file that will be standard error, known before the
  // start: WorkerProcess creates it, and the spawn truncates the same file.
  std::ofstream(dir.path() + "/stderr.txt").close();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/stderr.txt").c_str(), &st), 0);
  const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  WorkerProcess journal(dir.path(), {}, {{"JOURNAL_STREAM", id}});
  // Had the spawn made a new file instead, the inode would differ and the missing prefix would
  // look like a fault of the worker.
  ASSERT_EQ(journal.StderrId(), id);
  ASSERT_EQ(journal.WaitExit(), EX_UNAVAILABLE);
  std::vector<std::string> got = journal.StderrLines();
  ASSERT_EQ(got.size(), want.size()) << journal.Stderr();
  const std::vector<std::string> prefixes = {"<6>", "<4>", "<3>"};  // config, Duration, failure
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i]);
    // Has to hold before the line is cut: substr(3) drops exactly these three characters and would
    // throw on a shorter line.
    ASSERT_EQ(got[i].rfind(prefixes[i], 0), 0u);
    // What journald keeps once it took the prefix: the line as without it
    // (the time aside, which differs between the two runs, and so may
    // libcurl's "after N ms" of a refused connection).
    const std::regex elapsed("after [0-9]+ ms");
    EXPECT_EQ(std::regex_replace(Message(got[i].substr(3)), elapsed, "after N ms"),
              std::regex_replace(Message(want[i]), elapsed, "after N ms"));
  }
}

// ---------------------------------------------------------------------------
// The stop, with the emulator and a task in flight

// The scenario worker's conf.yaml, written here for the keys the harness
// does not write. Returns the worker's directory.
std::string WriteWorkerConf(Scenario& s, const std::string& extra) {
  // The folder must exist already, as ofstream creates a file but no folder. Both tests start the
  // emulator first, since its address is written into conf.yaml here.
  const std::string dir = s.root() + "/worker";
  const std::string conf = "token: \"" + s.token() + "\"\napi: \"" + s.base_url() +
                           "/api\"\ngraph: \"" + s.base_url() + "/v1.0\"\ntaskNum: 2\n" +
                           "Duration: 1\n" + extra;
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // the mode is changed.
  std::ofstream(dir + "/conf.yaml") << conf;
  ::chmod((dir + "/conf.yaml").c_str(), 0600);
  return dir;
}

// Starts the scenario's own worker object, so that its pid and exit can be reached through
// s.worker(). A failure is recorded here with its text and also returned, so that the caller can
// stop the test.
bool StartWorkerWith(Scenario& s, const std::string& extra) {
  const std::string dir = WriteWorkerConf(s, extra);
  std::string error =
      s.worker().Start({DRIVEFERRY_BIN}, dir, dir + "/stdout.txt", dir + "/stderr.txt");
  EXPECT_EQ(error, "");
  return error.empty();
}

// The stop arrives while the upload waits for a reply that takes three seconds. The worker must
// let it finish, report success, take no new task and exit with 0, well before its 30 seconds are
// up.
TEST(StopTest, RunningTaskFinishesAndReportsWithinTheStopTimeout) {
  Scenario s;
  const int64_t id = s.AddSingle("docs", "slow.bin", testing::Bytes(1 << 20, 7));
  ASSERT_TRUE(s.StartEmulator({{"content:1=delay:3"}}));
  // Started here rather than by the harness, to be given a notify socket;
  // its output lands where the harness reads it.
  const std::string dir = WriteWorkerConf(s, "stopTimeout: 30\nstatsInterval: 1\n");
  NotifySocket sock(s.root() + "/notify");
  ASSERT_TRUE(sock.ok());
  WorkerProcess w(dir, {}, {{"NOTIFY_SOCKET", s.root() + "/notify"}});
  ASSERT_TRUE(w.started());
  ASSERT_TRUE(s.WaitForLog("] New task: ", 30s)) << s.WorkerLog();
  std::this_thread::sleep_for(500ms);  // the PUT is under way

  // Counted right before the signal, to be compared with the count after the exit.
  const uint64_t polls = Scenario::Requests(s.Status(), "getList");
  const auto signalled = std::chrono::steady_clock::now();
  w.Signal(SIGTERM);
  std::optional<int> status = w.WaitExit(30s);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  // Printed before the assertion, so that the time is shown even when the worker did not exit; -1
  // stands for that.
  std::printf("stop with a task finishing: exit %d after %.2f s\n", status.value_or(-1), took);
  ASSERT_TRUE(status.has_value()) << s.WorkerLog();
  EXPECT_EQ(*status, 0);
  // About 2.5 of the 3 seconds are left when the signal is sent, so an exit before 1.5 s would
  // mean that the upload was cut off. An end under 20 s shows that the task finished and the stop
  // timeout of 30 s did not.
  EXPECT_GE(took, 1.5) << "the task's PUT was still delayed";
  EXPECT_LT(took, 20.0);

  nlohmann::json st = s.Status();
  EXPECT_EQ(Scenario::Reports(st, id), std::vector<std::string>{"success"});
  EXPECT_EQ(Scenario::Requests(st, "getList"), polls) << "no poll after the stop";
  std::vector<std::string> messages = s.WorkerMessages();
  auto has = [&](const std::string& prefix) {
    for (const std::string& m : messages) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("[INFO] Stopping: no new task is taken; running tasks get up to 30 s"));
  EXPECT_TRUE(has("[Task #" + std::to_string(id) + "][Info] Uploaded 1048576 bytes in "));
  EXPECT_TRUE(has("[Info] Stats: done "));
  EXPECT_TRUE(has("[INFO] Stopped"));

  // The service status follows the task, and the last one shows its end.
  std::vector<std::string> notes = sock.Receive(200ms);
  std::vector<std::string> statuses;
  for (const std::string& n : notes) {
    // STATUS= is searched for anywhere in the datagram because the first one carries it on its
    // second line, after READY=1. The 7 is the length of "STATUS=", and the rest of the datagram
    // is taken as the status.
    size_t at = n.find("STATUS=");
    if (at != std::string::npos) statuses.push_back(n.substr(at + 7));
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "running 1, done 0, failed 0, 0 bytes"),
            statuses.end());
  EXPECT_EQ(statuses.back(), "running 0, done 1, failed 0, 1048576 bytes");
  EXPECT_EQ(CountStartingWith(notes, "READY=1"), 1u);
  EXPECT_EQ(CountStartingWith(notes, "STOPPING=1"), 1u);
  s.CheckCommonAfterExit();
}

// The upload can never finish, so the worker has to give it up: once its stop timeout passes, or
// at once on a second signal. Either way it reports one error, cancels the upload session and
// still exits with 0.
TEST(StopTest, TaskStillRunningIsStoppedReportedAndItsSessionCancelled) {
  struct Case {
    std::string name;
    int64_t stop_timeout;
    bool second_signal;
    double min_seconds;
    double max_seconds;
  };
  // The times tell the two causes apart. With a timeout of 2 s the exit must not come before 1.8
  // s; with 60 s an exit within 5 s can only be due to the second signal.
  const std::vector<Case> cases = {
      {"stop timeout passes", 2, false, 1.8, 10},
      {"second signal", 60, true, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    const int64_t id = s.AddLarge("big", "cut.bin", testing::Bytes(12 << 20, 3));
    // The first range never gets its reply.
    ASSERT_TRUE(s.StartEmulator({{"range:1=stall"}}));
    ASSERT_TRUE(StartWorkerWith(s, "stopTimeout: " + std::to_string(c.stop_timeout) + "\n"));
    // Waits until the first range has arrived, so that a session exists to be cancelled when the
    // signal comes.
    ASSERT_TRUE(s.WaitFor([](const nlohmann::json& st) { return Scenario::Requests(st, "range") >= 1; },
                          30s))
        << s.WorkerLog();

    const auto signalled = std::chrono::steady_clock::now();
    ::kill(s.worker().pid(), SIGTERM);
    if (c.second_signal) {
      // Signals of the same kind do not queue: a second SIGTERM sent while the first is still
      // pending would merge with it. The pause lets the worker take the first one before the next
      // is sent.
      std::this_thread::sleep_for(300ms);
      ::kill(s.worker().pid(), SIGTERM);
    }
    // Shorter than the 60 s stop timeout of the second case, so a worker that ignores the second
    // signal is seen as not having exited.
    std::optional<int> status = s.worker().WaitExit(30s);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("%s: exit %d after %.2f s\n", c.name.c_str(), status.value_or(-1), took);
    ASSERT_TRUE(status.has_value()) << s.WorkerLog();
    EXPECT_EQ(*status, 0);
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LT(took, c.max_seconds);

    nlohmann::json st = s.Status();
    EXPECT_EQ(Scenario::Reports(st, id), std::vector<std::string>{"error"});
    EXPECT_EQ(Scenario::Requests(st, "cancel"), 1u) << "the session is cancelled";
    EXPECT_EQ(s.CountInLog("[Task #" + std::to_string(id) +
                           "][Error] Stopped before the upload finished"),
              1u)
        << s.WorkerLog();
    EXPECT_EQ(s.CountInLog("PUT failed, retrying..."), 0u) << "no retry after the stop";
    s.CheckCommonAfterExit();
  }
}

}  // namespace
}  // namespace driveferry
