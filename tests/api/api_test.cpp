// The task server client against the emulator in-process: what goes on the
// wire, and what each kind of reply turns into (result and log line). Bytes
// no service would send are in api_bytes_test.cpp.
#include "api/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "peers/peer.h"
#include "platform/http.h"
#include "support/dead_port.h"
#include "support/test_support.h"

namespace driveferry {
namespace {

using testing::LogCapture;
using testing::Peer;

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() : api_{Peer::Token(), peer_.ApiUrl(), "", &lock_} {}

  void SetUp() override { ASSERT_EQ(peer_.error(), ""); }
  // Whatever happened, the token never reached the log.
  void TearDown() override { EXPECT_FALSE(log_.Contains(Peer::Token())); }

  // The log messages written since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> all = log_.Messages();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(taken_), all.end());
    taken_ = all.size();
    return fresh;
  }

  Peer peer_;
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
    size_t before = peer_.Requests().size();
    c.call(api_);
    std::vector<testing::PeerRequest> requests = peer_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testing::PeerRequest& r = requests.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + Peer::Token());
  }
  // The three reports name no queued task: the task server keeps them apart.
  EXPECT_EQ(peer_.Status()["other_reports"].size(), 3u);
}

TEST_F(ApiTest, BaseEndingInSlashGivesTwoSlashes) {
  api::ApiInfo slash = api_;
  slash.APIURL = peer_.ApiUrl() + "/";
  EXPECT_EQ(slash.GetBasicInfo(), "");
  ASSERT_EQ(peer_.Requests().size(), 1u);
  EXPECT_EQ(peer_.Requests()[0].target, "/api//basicInfo");
  // The task server knows no "/basicInfo" endpoint; the joined text was sent as is.
  EXPECT_EQ(Take(),
            std::vector<std::string>{"[ERROR] Failed to get respond, HTTP ERROR 404 "});
}

TEST_F(ApiTest, EmptyTokenStillSendsTheBearerHeader) {
  // The recorder keeps a header value's trailing blank.
  peer_.Script("basicInfo", 1, testing::Reply(200, "site"));
  api::ApiInfo api{"", peer_.ApiUrl(), "", &lock_};
  EXPECT_EQ(api.GetBasicInfo(), "site");
  std::vector<testing::PeerRequest> requests = peer_.Requests();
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
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.status);
    peer_.Script("getList", i + 1, testing::Reply(c.status, c.body));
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
  EXPECT_EQ(peer_.Requests("basicInfo").at(0).outcome, "403");
}

TEST_F(ApiTest, RedirectIsFollowedAndTheFinalStatusCounts) {
  const testing::Headers moved = {{"Location", peer_.ApiUrl() + "/basicInfo"}};
  peer_.Script("getList", 1, testing::Reply(302, "", moved));
  peer_.Script("basicInfo", 1, testing::Reply(200, "none"));
  EXPECT_EQ(api_.GetTaskList(1), "none");
  EXPECT_TRUE(Take().empty());
  ASSERT_EQ(peer_.Count("basicInfo"), 1u);
  EXPECT_EQ(peer_.Requests("basicInfo")[0].Header("Authorization"), "Bearer " + Peer::Token());

  peer_.Script("getList", 2, testing::Reply(302, "", moved));
  peer_.Script("basicInfo", 2, testing::Reply(500));
  EXPECT_EQ(api_.GetTaskList(1), "");
  EXPECT_EQ(Take(),
            std::vector<std::string>{"[ERROR] Failed to get respond, HTTP ERROR 500 "});
}

TEST_F(ApiTest, RequestsThatCannotBeBuiltOrSent) {
  struct Case {
    std::string base;
    std::string line_prefix;
  };
  testing::DeadPort dead;
  const std::vector<Case> cases = {
      // Nothing listens on the port.
      {dead.url() + "/api", "[ERROR] Failed to send GET requetst, #"},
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
  EXPECT_EQ(peer_.Requests().size(), 0u);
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
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body);
    peer_.Script("setSuccess", i + 1, testing::Reply(200, c.body));
    EXPECT_EQ(api_.SetSuccess(9), c.want);
    EXPECT_TRUE(Take().empty());
  }
  // The task server's own reply carries no message.
  EXPECT_EQ(api_.SetSuccess(9), "");
  EXPECT_EQ(peer_.Requests("setSuccess").back().outcome, "200");
}

TEST_F(ApiTest, SetSuccessFailureIsOnlyTheStatusLine) {
  peer_.Script("setSuccess", 1, testing::Reply(500, R"({"error":true,"msg":"not returned"})"));
  EXPECT_EQ(api_.SetSuccess(9), "");
  EXPECT_EQ(Take(),
            std::vector<std::string>{"[ERROR] Failed to get respond, HTTP ERROR 500 "});
}

// An upload URL of the emulator's Graph: the DELETE that cancels a session.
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
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.status);
    testing::Fault reply = testing::Reply(c.status, c.body);
    if (c.status == 204) reply.body = "";  // no content, as Graph's own 204
    peer_.Script("cancel", i + 1, reply);
    size_t before = peer_.Requests().size();
    EXPECT_EQ(api_.apiDelete(peer_.UploadUrlPrefix() + "session-1?sig=a%2Fb"), c.want);
    EXPECT_EQ(Take(), c.lines);
    std::vector<testing::PeerRequest> requests = peer_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().kind, "cancel");
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().target, "/_upload/session-1?sig=a%2Fb");
    EXPECT_EQ(requests.back().HeaderCount("Authorization"), 0u);
  }
  // Unscripted, Graph knows no such session.
  EXPECT_EQ(api_.apiDelete(peer_.UploadUrlPrefix() + "session-1"), "");
  EXPECT_EQ(Take(),
            std::vector<std::string>{"[ERROR] Failed to get respond, HTTP ERROR 404 "});
}

TEST_F(ApiTest, DeleteFailures) {
  struct Case {
    std::string url;
    std::string line_prefix;
  };
  testing::DeadPort dead;
  const std::vector<Case> cases = {
      {dead.url() + "/upload", "[ERROR] Failed to send DELETE requetst, #"},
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
}

TEST_F(ApiTest, CancelUploadSessionSendsTheDelete) {
  testing::Fault done = testing::Reply(204);
  done.body = "";  // no content, as Graph's own 204
  peer_.Script("cancel", 1, done);
  api_.CancelUploadSession(peer_.UploadUrlPrefix() + "abc");
  ASSERT_EQ(peer_.Requests().size(), 1u);
  EXPECT_EQ(peer_.Requests()[0].method, "DELETE");
  EXPECT_EQ(peer_.Requests()[0].outcome, "204");
  EXPECT_TRUE(Take().empty());
}

// A report the task server took but whose reply never came must not go out a
// second time, or the task would stand with two reports. libcurl sends a
// request again by itself when a kept-alive connection breaks under it before
// any byte of reply: a report on a kept connection must not let it.
TEST(ApiReportTest, ReportWhoseReplyIsLostIsSentOnce) {
  struct Case {
    std::string name;
    std::string kind;
    std::function<void(const api::ApiInfo&)> report;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"success", "setSuccess", [](const api::ApiInfo& a) { (void)a.SetSuccess(5); }, "success"},
      {"error", "setError", [](const api::ApiInfo& a) { (void)a.SetError(5); }, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Peer peer;
    ASSERT_EQ(peer.error(), "");
    ASSERT_EQ(peer.QueueTasks(nlohmann::json::array({{{"kind", "probe"}, {"objname", "p.bin"}, {"id", 5}}})), "");
    peer.Script(c.kind, 1, testing::LoseReply());
    std::mutex lock;
    api::ApiInfo api{Peer::Token(), peer.ApiUrl(), "", &lock};
    ASSERT_NE(api.GetPolicy(1), "");  // leaves a kept-alive connection
    c.report(api);
    EXPECT_EQ(peer.Count(c.kind), 1u);
    EXPECT_EQ(peer.Reports(5), std::vector<std::string>{c.recorded}) << "the work was done";
    EXPECT_TRUE(log.Contains("[ERROR] Failed to send GET requetst, #"));
  }
}

// The task-list request is made under the lock every thread polls under:
// the process must not hold a reply of any size. (A reply that drips in is
// bounded in time: api_bytes_test.cpp.)
TEST_F(ApiTest, TaskListReplyIsBoundedInSize) {
  peer_.Script("getList", 1, testing::Reply(200, "[" + std::string(17 * 1024 * 1024, ' ') + "]"));
  std::string got = api_.GetTaskList(1);
  EXPECT_LT(got.size(), 200000u);
  EXPECT_TRUE(
      log_.Contains("[ERROR] Failed to get GET requetst body, #reply body larger than 16777216 bytes "))
      << log_.All();
}

// The token goes with every send of a task server request: a redirect is
// followed only to the same scheme, host and port, so another host never
// gets the token nor hands out tasks (or a policy with its access token).
TEST_F(ApiTest, RedirectsAreFollowedOnlyWithinTheTaskServer) {
  Peer other;
  ASSERT_EQ(other.error(), "");
  const std::string other_origin = other.BaseUrl();
  peer_.Script("getList", 1, testing::Reply(302, "", {{"Location", other.ApiUrl() + "/getList?num=1"}}));
  EXPECT_EQ(api_.GetTaskList(1), "");
  EXPECT_EQ(Take(), std::vector<std::string>{"[ERROR] Failed to send GET requetst, #redirect to " +
                                             other_origin +
                                             " refused: not the same scheme, host and port "});
  EXPECT_EQ(other.Count("getList"), 0u);

  // Within the task server a redirect is followed.
  peer_.Script("getPolicy", 1, testing::Reply(307, "", {{"Location", "/api/getPolicy?id=1"}}));
  EXPECT_NE(api_.GetPolicy(9), "");
  EXPECT_EQ(peer_.Count("getPolicy"), 2u);
}

// A report is the task's only trace on the task server: one that could not
// be sent at all is tried three times more, with a growing wait, before it
// is given up with a line. Other requests are not repeated here.
TEST(ApiReportTest, ReportWithoutAConnectionIsTriedAgainThenGivenUp) {
  testing::DeadPort dead;
  std::mutex lock;
  api::ApiInfo api{Peer::Token(), dead.url() + "/api", "", &lock};
  api.settings.report_retry_seconds = 0.01;
  struct Case {
    const char* name;
    std::function<void()> call;
    size_t attempts;
    std::string last;
  } cases[] = {
      {"setError", [&] { api.SetError(5); }, 4,
       "[ERROR] Report setError?id=5 given up after 4 attempts without a connection"},
      {"setSuccess", [&] { api.SetSuccess(6); }, 4,
       "[ERROR] Report setSuccess?id=6 given up after 4 attempts without a connection"},
      {"getPolicy is no report", [&] { api.GetPolicy(7); }, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    c.call();
    std::vector<std::string> lines = log.Messages();
    size_t sends = 0;
    for (const std::string& line : lines) {
      sends += line.rfind("[ERROR] Failed to send GET requetst, #", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(sends, c.attempts) << log.All();
    if (!c.last.empty()) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.last);
    }
  }
}

}  // namespace
}  // namespace driveferry
