// The task server client against the in-process fake task server: what goes
// on the wire, and what each kind of reply turns into (result and log line).
#include "api/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_task_server.h"
#include "fakes/scripted_server.h"
#include "platform/http.h"
#include "support/test_support.h"

namespace driveferry {
namespace {

using testing::FakeReply;
using testing::FakeTaskServer;
using testing::LogCapture;

constexpr const char* kToken = "tok-7c1e-do-not-log";

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() : server_(kToken), api_(server_.Api(&lock_)) {}

  // Whatever happened, the token never reached the log.
  void TearDown() override { EXPECT_FALSE(log_.Contains(kToken)); }

  // The log messages written since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> all = log_.Messages();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(taken_), all.end());
    taken_ = all.size();
    return fresh;
  }

  FakeTaskServer server_;
  std::mutex lock_;
  api::ApiInfo api_;
  LogCapture log_;
  size_t taken_ = 0;
};

TEST_F(ApiTest, EveryRequestIsAnAuthorizedGetOfBaseSlashEndpoint) {
  struct Case {
    std::string name;
    std::function<void(const api::ApiInfo&)> call;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"basicInfo", [](const api::ApiInfo& a) { a.GetBasicInfo(); }, "/api/basicInfo"},
      {"getList", [](const api::ApiInfo& a) { a.GetTaskList(1); }, "/api/getList?num=1"},
      {"getPolicy", [](const api::ApiInfo& a) { a.GetPolicy(7); }, "/api/getPolicy?id=7"},
      {"negative id", [](const api::ApiInfo& a) { a.GetPolicy(-3); }, "/api/getPolicy?id=-3"},
      {"setSuccess", [](const api::ApiInfo& a) { a.SetSuccess(42); }, "/api/setSuccess?id=42"},
      {"setError", [](const api::ApiInfo& a) { a.SetError(-42); }, "/api/setError?id=-42"},
      {"smallest id",
       [](const api::ApiInfo& a) { a.SetError(std::numeric_limits<int64_t>::min()); },
       "/api/setError?id=-9223372036854775808"},
      {"raw controller", [](const api::ApiInfo& a) { a.apiGet("x/y?a=1&b=2"); },
       "/api/x/y?a=1&b=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server_.Requests().size();
    c.call(api_);
    std::vector<testing::TaskServerRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testing::TaskServerRequest& r = requests.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
  }
  EXPECT_EQ(server_.Reports().size(), 3u);
}

TEST_F(ApiTest, BaseEndingInSlashGivesTwoSlashes) {
  api::ApiInfo slash = api_;
  slash.APIURL = server_.base() + "/";
  EXPECT_EQ(slash.GetBasicInfo(), "");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].target, "/api//basicInfo");
  // The fake knows no "/basicInfo" endpoint; the joined text was sent as is.
  EXPECT_EQ(Take(),
            std::vector<std::string>{"[ERROR] Failed to get respond, HTTP ERROR 404 "});
}

TEST_F(ApiTest, EmptyTokenStillSendsTheBearerHeader) {
  // The scripted server keeps header values byte for byte, trailing blank included.
  testing::ScriptedServer raw;
  raw.SetHandler([](const testing::RequestHead&) -> testing::Action {
    return testing::scripted::Reply{200, {}, "site"};
  });
  api::ApiInfo api{"", raw.Url("/api"), "", &lock_};
  EXPECT_EQ(api.GetBasicInfo(), "site");
  std::vector<testing::RecordedRequest> requests = raw.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/basicInfo");
  EXPECT_EQ(requests[0].HeaderCount("Authorization"), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer ");
}

TEST_F(ApiTest, ReplyStatusDecidesResultAndLogLine) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {200, "[{\"id\":1}]", "[{\"id\":1}]", {}},
      {200, "", "", {}},
      {201, "created", "", {"[ERROR] Failed to get respond, HTTP ERROR 201 "}},
      {204, "", "", {"[ERROR] Failed to get respond, HTTP ERROR 204 "}},
      {403, "denied", "", {"[ERROR] Auth failed, please verify your token, HTTP ERROR 403 "}},
      {404, "", "", {"[ERROR] Failed to get respond, HTTP ERROR 404 "}},
      {500, "oops", "", {"[ERROR] Failed to get respond, HTTP ERROR 500 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeReply reply;
    reply.status = c.status;
    reply.body = c.body;
    server_.Push("getList", reply);
    EXPECT_EQ(api_.GetTaskList(1), c.want);
    EXPECT_EQ(Take(), c.lines);
  }
}

TEST_F(ApiTest, WrongTokenGetsTheTokenLine) {
  api::ApiInfo wrong = api_;
  wrong.TOKEN = "not-the-token";
  EXPECT_EQ(wrong.GetBasicInfo(), "");
  EXPECT_EQ(Take(), std::vector<std::string>{
                                 "[ERROR] Auth failed, please verify your token, HTTP ERROR 403 "});
}

TEST_F(ApiTest, RedirectIsFollowedAndTheFinalStatusCounts) {
  FakeReply moved;
  moved.status = 302;
  moved.headers = {{"Location", server_.base() + "/elsewhere"}};
  FakeReply there;
  there.body = "none";
  server_.Push("getList", moved);
  server_.Push("elsewhere", there);
  EXPECT_EQ(api_.GetTaskList(1), "none");
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(server_.Count("elsewhere"), 1u);

  FakeReply denied;
  denied.status = 500;
  server_.Push("getList", moved);
  server_.Push("elsewhere", denied);
  EXPECT_EQ(api_.GetTaskList(1), "");
  EXPECT_EQ(Take(),
            std::vector<std::string>{"[ERROR] Failed to get respond, HTTP ERROR 500 "});
}

TEST_F(ApiTest, BodyCutShortReturnsWhatArrivedAndLogsTheBodyLine) {
  FakeReply cut;
  cut.body = R"([{"id":1,"task_name":"a long enough name"}])";
  cut.cut_after = 10;
  server_.Push("getList", cut);
  EXPECT_EQ(api_.GetTaskList(1), cut.body.substr(0, 10));
  std::vector<std::string> lines = Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[ERROR] Failed to get GET requetst body, #", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("[ERROR] Failed to get GET requetst body, # ").size());
  EXPECT_EQ(lines[0].back(), ' ');
}

TEST_F(ApiTest, CutShortReplyWithAnotherStatusIsAStatusFailure) {
  FakeReply cut;
  cut.status = 500;
  cut.body = "internal error, long text";
  cut.cut_after = 3;
  server_.Push("getList", cut);
  EXPECT_EQ(api_.GetTaskList(1), "");
  EXPECT_EQ(Take(),
            std::vector<std::string>{"[ERROR] Failed to get respond, HTTP ERROR 500 "});
}

TEST_F(ApiTest, RequestsThatCannotBeBuiltOrSent) {
  struct Case {
    std::string base;
    std::string line_prefix;
  };
  const std::vector<Case> cases = {
      // Nothing listens on port 1 of the loopback address.
      {"http://127.0.0.1:1/api", "[ERROR] Failed to send GET requetst, #"},
      // Neither scheme nor host.
      {"", "[ERROR] Failed to send GET requetst, #"},
      {"/api", "[ERROR] Failed to send GET requetst, #"},
      // A control character: the URL does not parse.
      {"http://127.0.0.1:1/a\x01pi", "[ERROR] Failed to create GET requetst, #"},
      {"http://127.0.0.1:1/%zz", "[ERROR] Failed to create GET requetst, #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    api::ApiInfo api = api_;
    api.APIURL = c.base;
    EXPECT_EQ(api.GetBasicInfo(), "");
    std::vector<std::string> lines = Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line_prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), c.line_prefix.size() + 1) << "the error text is missing";
    EXPECT_EQ(lines[0].back(), ' ');
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(ApiTest, SetSuccessReturnsTheMessageOnlyForAnErrorReply) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"error":true,"msg":"quota"})", "quota"},
      {R"({"error":true,"msg":""})", ""},
      {R"({"error":true})", ""},
      {R"({"error":false,"msg":"ignored"})", ""},
      {R"({"msg":"no error key"})", ""},
      {R"({"ERROR":true,"Msg":"any letter case"})", "any letter case"},
      {R"({"error":true,"msg":"m","extra":[1,2]})", "m"},
      // A wrong type leaves that field alone; the rest still counts.
      {R"({"error":"true","msg":"x"})", ""},
      {R"({"error":true,"msg":5})", ""},
      {R"({"msg":"decoded first","error":true,"bad":})", ""},
      {"ok", ""},
      {"[]", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.SetSuccessReply(c.body);
    EXPECT_EQ(api_.SetSuccess(9), c.want);
    EXPECT_TRUE(Take().empty());
  }
}

TEST_F(ApiTest, SetSuccessFailureIsOnlyTheStatusLine) {
  FakeReply fail;
  fail.status = 500;
  fail.body = R"({"error":true,"msg":"not returned"})";
  server_.Push("setSuccess", fail);
  EXPECT_EQ(api_.SetSuccess(9), "");
  EXPECT_EQ(Take(),
            std::vector<std::string>{"[ERROR] Failed to get respond, HTTP ERROR 500 "});
}

TEST_F(ApiTest, DeleteGoesToTheUrlAsGivenWithoutAuthorization) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {200, "gone", "gone", {}},
      {204, "", "", {}},
      {403, "no", "", {"[ERROR] Failed to get respond, HTTP ERROR 403 "}},
      {404, "", "", {"[ERROR] Failed to get respond, HTTP ERROR 404 "}},
      {500, "", "", {"[ERROR] Failed to get respond, HTTP ERROR 500 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeReply reply;
    reply.status = c.status;
    reply.body = c.body;
    server_.Push("/upload/session-1", reply);
    size_t before = server_.Requests().size();
    EXPECT_EQ(api_.apiDelete(server_.root() + "/upload/session-1?sig=a%2Fb"), c.want);
    EXPECT_EQ(Take(), c.lines);
    std::vector<testing::TaskServerRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().target, "/upload/session-1?sig=a%2Fb");
    EXPECT_FALSE(requests.back().HasHeader("Authorization"));
  }
}

TEST_F(ApiTest, DeleteFailures) {
  struct Case {
    std::string url;
    std::string line_prefix;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/upload", "[ERROR] Failed to send DELETE requetst, #"},
      {"http://127.0.0.1:1/\x7f", "[ERROR] Failed to create DELETE requetst, #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(api_.apiDelete(c.url), "");
    std::vector<std::string> lines = Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line_prefix, 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].back(), ' ');
  }

  FakeReply cut;
  cut.body = "partial reply body";
  cut.cut_after = 4;
  server_.Push("/upload/s", cut);
  EXPECT_EQ(api_.apiDelete(server_.root() + "/upload/s"), "part");
  std::vector<std::string> lines = Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[ERROR] Failed to get DELETE requetst body, #", 0), 0u) << lines[0];
}

TEST_F(ApiTest, CancelUploadSessionSendsTheDelete) {
  FakeReply reply;
  reply.status = 204;
  server_.Push("/upload/abc", reply);
  api_.CancelUploadSession(server_.root() + "/upload/abc");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].method, "DELETE");
  EXPECT_TRUE(Take().empty());
}

// A report the task server took but whose reply never came must not go out a
// second time, or the task would stand with two reports. libcurl sends a
// request again by itself when a kept-alive connection breaks under it before
// any byte of reply: reports must not ride on a kept-alive connection.
TEST(ApiReportTest, ReportWhoseReplyIsLostIsSentOnce) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::function<void(const api::ApiInfo&)> report;
  };
  const std::vector<Case> cases = {
      {"success", "/api/setSuccess?id=5", [](const api::ApiInfo& a) { (void)a.SetSuccess(5); }},
      {"error", "/api/setError?id=5", [](const api::ApiInfo& a) { (void)a.SetError(5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    testing::ScriptedServer server;
    const std::string endpoint = c.endpoint;
    server.SetHandler([endpoint](const testing::RequestHead& head) -> testing::Action {
      if (head.target == endpoint) return testing::scripted::DropBeforeReply{};
      return testing::scripted::Reply{200, {}, "{}"};
    });
    std::mutex lock;
    api::ApiInfo api{kToken, server.Url("/api"), "", &lock};
    ASSERT_EQ(api.GetPolicy(1), "{}");  // leaves a kept-alive connection
    c.report(api);
    size_t sent = 0;
    for (const auto& r : server.Requests()) sent += r.target == endpoint ? 1 : 0;
    EXPECT_EQ(sent, 1u);
    EXPECT_TRUE(log.Contains("[ERROR] Failed to send GET requetst, #"));
  }
}

// The task-list request is made under the lock every thread polls under; a
// task server that drips its reply must not hold it beyond the stall time,
// nor make the process hold a reply of any size.
TEST(ApiBoundsTest, TaskServerRepliesAreBoundedInTimeAndSize) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n[";
  struct Case {
    std::string name;
    testing::Action action;
    std::string want_line;
  };
  const std::vector<Case> cases = {
      {"dripping", testing::scripted::Raw{head + std::string(199999, ' '), 400,
                                          std::chrono::milliseconds(100)},
       "[ERROR] Failed to get GET requetst body, #request took longer than 2 seconds "},
      {"too large",
       testing::scripted::Reply{200, {}, "[" + std::string(17 * 1024 * 1024, ' ') + "]"},
       "[ERROR] Failed to get GET requetst body, #reply body larger than 16777216 bytes "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    testing::ScriptedServer server;
    server.SetHandler([action = c.action](const testing::RequestHead&) { return action; });
    std::mutex lock;
    api::ApiInfo api{kToken, server.Url("/api"), "", &lock};
    api.settings.http = platform::http::Settings{10, 2};
    const auto start = std::chrono::steady_clock::now();
    std::string got = api.GetTaskList(1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(got.size(), 200000u);
    EXPECT_TRUE(log.Contains(c.want_line)) << log.All();
    EXPECT_LT(took, std::chrono::seconds(10)) << "not the 50 s the drip takes";
  }
}

}  // namespace
}  // namespace driveferry
