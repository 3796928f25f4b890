// Reports on the thread's kept connection: the task server records a report
// each time it arrives, so whichever way its connection ends, a report is
// processed once and the log says what became of it. The scripted server
// closes connections where a real server would race the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "fakes/scripted_server.h"
#include "platform/http.h"
#include "support/test_support.h"

namespace driveferry {
namespace {

using testing::Action;
using testing::LogCapture;
using testing::RequestHead;
using testing::ScriptedServer;
namespace scripted = testing::scripted;

constexpr const char* kToken = "tok-report-do-not-log";
constexpr char kPolicy[] = R"({"id":1})";

// A whole reply to the policy request, after which the server closes the
// connection without saying so in the reply: to the worker the connection
// looks kept until it sees the close.
Action PolicyThenClose() {
  return scripted::Raw{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sizeof kPolicy - 1) +
                       "\r\n\r\n" + kPolicy};
}

TEST(ApiReportTest, ReportIsProcessedOnceWhicheverWayItsConnectionEnds) {
  struct Case {
    std::string name;
    Action policy;                   // the reply to the getPolicy before the report
    std::chrono::milliseconds idle;  // between that reply and the report
    Action report;
    int want_connection;             // the connection the report arrived on
    std::vector<std::string> want_log;
  };
  const std::string went_out =
      "[ERROR] Report setSuccess?id=5 went out but no reply came: not sent again, the task server "
      "may have recorded it";
  const std::vector<Case> cases = {
      {"kept connection: no new connection for the report",
       scripted::Reply{200, {}, kPolicy}, std::chrono::milliseconds(0),
       scripted::Reply{200, {}, R"({"error":false})"}, 1, {}},
      // The report reached the server, which acted on it and then closed:
      // libcurl would send it again on a new connection; it must not.
      {"server closes right after reading the report",
       scripted::Reply{200, {}, kPolicy}, std::chrono::milliseconds(0),
       scripted::DropBeforeReply{}, 1,
       {"[ERROR] Failed to send GET requetst, #connection closed before any reply ", went_out}},
      // The server closed the kept connection before the report came: the
      // close is seen when the connection is taken up, and the report goes
      // on a new one.
      {"server closes right before the report", PolicyThenClose(), std::chrono::milliseconds(100),
       scripted::Reply{200, {}, R"({"error":false})"}, 2, {}},
      // Idle for longer than a kept connection is trusted: a new one.
      {"kept connection idle too long", scripted::Reply{200, {}, kPolicy},
       std::chrono::milliseconds(static_cast<int>(platform::http::kKeptAliveSeconds * 1000) + 200),
       scripted::Reply{200, {}, R"({"error":false})"}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.SetHandler([policy = c.policy, report = c.report](const RequestHead& head) -> Action {
      return head.target.rfind("/api/getPolicy", 0) == 0 ? policy : report;
    });
    std::mutex lock;
    api::ApiInfo api{kToken, server.Url("/api"), "", &lock};
    // Each case on a thread of its own: the kept connections are the thread's.
    std::string result = "unset";
    std::vector<std::string> lines;
    std::thread([&] {
      LogCapture log;
      ASSERT_EQ(api.GetPolicy(1), kPolicy);
      std::this_thread::sleep_for(c.idle);
      result = api.SetSuccess(5);
      lines = log.Messages();
      EXPECT_FALSE(log.Contains(kToken));
    }).join();
    EXPECT_EQ(result, "");
    EXPECT_EQ(lines, c.want_log);
    std::vector<testing::RecordedRequest> reports;
    for (const testing::RecordedRequest& r : server.Requests()) {
      if (r.target.rfind("/api/setSuccess", 0) == 0) reports.push_back(r);
    }
    ASSERT_EQ(reports.size(), 1u) << "the report is processed once";
    EXPECT_EQ(reports[0].connection, c.want_connection);
  }
}

// A report that went out on a new connection and met the same close is not
// sent again either, and says so.
TEST(ApiReportTest, ReportOnANewConnectionWhoseReplyIsLostIsNotSentAgain) {
  ScriptedServer server;
  server.SetHandler([](const RequestHead&) -> Action { return scripted::DropBeforeReply{}; });
  std::mutex lock;
  api::ApiInfo api{kToken, server.Url("/api"), "", &lock};
  LogCapture log;
  std::thread([&] { (void)api.SetError(8); }).join();
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_TRUE(log.Contains("[ERROR] Report setError?id=8 went out but no reply came: not sent "
                           "again, the task server may have recorded it"))
      << log.All();
}

}  // namespace
}  // namespace driveferry
