// Start-up in process: the configuration record and the worker loop against
// the emulator's task server. (The binary's own start-up runs in tests/e2e.)
#include "startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "peers/peer.h"
#include "platform/http.h"
#include "support/test_support.h"

namespace driveferry {
namespace {

using testing::LogCapture;
using testing::Peer;
using testing::WaitUntil;

constexpr const char* kToken = "tok-5e2a-never-printed";

// The getList requests `peer` answered, in the order they arrived.
std::vector<testing::PeerRequest> Polls(const Peer& peer) {
  std::vector<testing::PeerRequest> polls = peer.Requests("getList");
  std::sort(polls.begin(), polls.end(),
            [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
  return polls;
}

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
    std::string error = got.Decode(c.yaml);
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (!c.ok) continue;
    EXPECT_EQ(got.TOKEN, c.want.TOKEN);
    EXPECT_EQ(got.APIURL, c.want.APIURL);
    EXPECT_EQ(got.TASKNUM, c.want.TASKNUM);
    EXPECT_EQ(got.DURATION, c.want.DURATION);
    EXPECT_EQ(got.connect_timeout, c.want.connect_timeout);
    EXPECT_EQ(got.stall_timeout, c.want.stall_timeout);
    EXPECT_EQ(got.graph, c.want.graph);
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
  ASSERT_EQ(conf.Decode(shipped), "");
  EXPECT_EQ(conf.TOKEN, "change-me");
  EXPECT_EQ(conf.APIURL, "https://files.example.org/api/v1/worker");
  EXPECT_EQ(conf.TASKNUM, 2);
  EXPECT_EQ(conf.DURATION, 10);
  EXPECT_EQ(conf.connect_timeout, 0);
  EXPECT_EQ(conf.stall_timeout, 0);
  EXPECT_EQ(conf.graph, "");

  taskConfig all;
  ASSERT_EQ(all.Decode(uncommented), "") << uncommented;
  EXPECT_EQ(all.connect_timeout, 30);
  EXPECT_EQ(all.stall_timeout, 120);
  EXPECT_EQ(all.graph, "https://graph.microsoft.com/v1.0");
}

TEST(TaskConfigTest, ReadRootsIsAListOfTexts) {
  struct Case {
    std::string yaml;
    bool ok;
    std::vector<std::string> want;
  } cases[] = {
      {"readRoots: [/srv/site, /data]\n", true, {"/srv/site", "/data"}},
      {"readRoots:\n  - /srv/site\n", true, {"/srv/site"}},
      {"readRoots: []\n", true, {}},
      {"readRoots:\n", true, {}},
      {"readRoots: /srv/site\n", false, {}},
      {"readRoots: [[/srv]]\n", false, {}},
      {"readRoots: {a: 1}\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    taskConfig conf;
    EXPECT_EQ(conf.Decode(c.yaml).empty(), c.ok);
    if (c.ok) {
      EXPECT_EQ(conf.read_roots, c.want);
    }
  }
}

TEST(TaskConfigTest, DecodeErrorsDoNotQuoteTheFile) {
  taskConfig conf;
  std::string error = conf.Decode(std::string("token: ") + kToken + "\ntaskNum: [\n");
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
// The worker loop, in process, against the emulator's task server

class WorkerLoopTest : public ::testing::Test {
 protected:
  struct Call {
    std::string reply;
    int64_t thread = 0;
    std::mutex* lock = nullptr;
    const task::SiteInfo* site = nullptr;
  };

  WorkerLoopTest() : api_{Peer::Token(), peer_.ApiUrl(), "", &lock_} {
    platform::http::GlobalInit();
  }
  void SetUp() override { ASSERT_EQ(peer_.error(), ""); }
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
    peer_.ReleaseStalled();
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
  Peer peer_;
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
  // back-off, so the polls come a second apart. The last is a failed request,
  // which gives the empty text; after it the empty queue answers "none".
  const std::vector<std::string> replies = {"[]",    "none", "none\n", "none",  "",
                                            "none",  "None", "none",   " none", "none"};
  for (size_t i = 0; i < replies.size(); ++i) {
    peer_.Script("getList", i + 1, testing::Reply(200, replies[i]));
  }
  peer_.Script("getList", replies.size() + 1, testing::Reply(500));
  Start(1, Recording());
  bool done = WaitUntil([&] { return Calls().size() >= 6 && peer_.Count("getList") >= 12; },
                        std::chrono::seconds(40));
  Stop();
  ASSERT_TRUE(done);

  std::vector<Call> calls = Calls();
  std::vector<std::string> handled;
  for (const Call& c : calls) handled.push_back(c.reply);
  EXPECT_EQ(handled, (std::vector<std::string>{"[]", "none\n", "", "None", " none", ""}));
  for (const Call& c : calls) {
    EXPECT_EQ(c.thread, 0);
    EXPECT_EQ(c.lock, &lock_) << "the handler's copy refers to the shared lock";
    EXPECT_EQ(c.site, &site_);
  }
  for (const testing::PeerRequest& r : peer_.Requests()) {
    EXPECT_EQ(r.target, "/api/getList?num=1");
  }
  EXPECT_FALSE(log_.Contains(Peer::Token()));
}

TEST_F(WorkerLoopTest, TaskListRequestsNeverOverlapWhileTasksDo) {
  // A slow task list: without the lock both threads would be waiting on it at once.
  testing::Fault slow = testing::Reply(200, "[]");
  slow.delay_seconds = 0.2;
  peer_.ScriptFrom("getList", 1, slow);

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
    return overlapped && peer_.Count("getList") >= 6;
  });
  {
    std::lock_guard<std::mutex> l(mu);
    released = true;
  }
  cv.notify_all();
  Stop();
  ASSERT_TRUE(done);

  EXPECT_TRUE(overlapped);
  EXPECT_EQ(peer_.MaxInFlight("getList"), 1u);
  std::vector<testing::PeerRequest> polls = Polls(peer_);
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i].arrived, polls[i - 1].answered) << "poll " << i;
  }
  EXPECT_NE(std::find(threads_seen.begin(), threads_seen.end(), 0), threads_seen.end());
  EXPECT_NE(std::find(threads_seen.begin(), threads_seen.end(), 1), threads_seen.end());
}

TEST_F(WorkerLoopTest, StalledTaskServerIsAbandonedAndPollingGoesOn) {
  platform::http::Settings quick;
  quick.connect_timeout_seconds = 5;
  quick.stall_timeout_seconds = 1;
  api_.settings.http = quick;

  peer_.Script("getList", 1, testing::Stall());
  peer_.Script("getList", 2, testing::Reply(200, "[]"));
  // Far below the default stall limit of two minutes.
  Start(1, Recording());
  bool polled_on = WaitUntil([&] { return Calls().size() >= 2; }, std::chrono::seconds(30));
  Stop();

  ASSERT_TRUE(polled_on);
  std::vector<Call> calls = Calls();
  EXPECT_EQ(calls[0].reply, "") << "the abandoned request gives the empty text";
  EXPECT_EQ(calls[1].reply, "[]");
  std::vector<std::string> lines = log_.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("[ERROR] Failed to send GET requetst, #", 0), 0u) << lines[0];
  std::vector<testing::PeerRequest> polls = Polls(peer_);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].outcome, "reset") << "never answered";
  EXPECT_GE(polls[1].arrived - polls[0].arrived, std::chrono::milliseconds(900));
}

TEST_F(WorkerLoopTest, PausesTheIntervalAfterEachPoll) {
  conf_.DURATION = 1;
  Start(1, Recording());
  bool done = WaitUntil([&] { return peer_.Count("getList") >= 3; });
  Stop();
  ASSERT_TRUE(done);
  std::vector<testing::PeerRequest> polls = Polls(peer_);
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i].arrived - polls[i - 1].answered, std::chrono::milliseconds(950))
        << "poll " << i;
  }
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace driveferry
