// The task server client against bytes no service would send, from the
// scripted server: a reply cut at a chosen length, a reply that drips in.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "fakes/scripted_server.h"
#include "platform/http.h"
#include "support/test_support.h"

namespace driveferry {
namespace {

using testing::LogCapture;
using testing::ScriptedServer;

constexpr const char* kToken = "tok-7c1e-do-not-log";

// The whole body's length declared, `kept` bytes of it sent, the connection closed.
TEST(ApiBytesTest, ReplyCutShort) {
  struct Case {
    std::string name;
    bool del;  // apiDelete, else the task list
    int status;
    std::string body;
    size_t kept;
    std::string want;
    std::string line;  // the one log line, or how it starts
    bool whole = false;  // `line` is all of it
  };
  const std::string list = R"([{"id":1,"task_name":"a long enough name"}])";
  const std::vector<Case> cases = {
      {"body cut: what arrived, and the body line", false, 200, list, 10, list.substr(0, 10),
       "[ERROR] Failed to get GET requetst body, #"},
      {"another status: a status failure", false, 500, "internal error, long text", 3, "",
       "[ERROR] Failed to get respond, HTTP ERROR 500 ", true},
      {"a DELETE's body cut", true, 200, "partial reply body", 4, "part",
       "[ERROR] Failed to get DELETE requetst body, #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedServer raw;
    raw.SetHandler([c](const testing::RequestHead&) -> testing::Action {
      return testing::scripted::CutReply{c.status, {}, c.body.size(), c.body.substr(0, c.kept)};
    });
    std::mutex lock;
    api::ApiInfo api{kToken, raw.Url("/api"), "", &lock};
    EXPECT_EQ(c.del ? api.apiDelete(raw.Url("/upload/s")) : api.GetTaskList(1), c.want);
    std::vector<std::string> lines = log.Messages();
    ASSERT_EQ(lines.size(), 1u);
    if (c.whole) {
      EXPECT_EQ(lines[0], c.line);
    } else {
      EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
      EXPECT_GT(lines[0].size(), c.line.size() + 1) << "the error text is missing";
      EXPECT_EQ(lines[0].back(), ' ');
    }
    EXPECT_FALSE(log.Contains(kToken));
  }
}

// The task-list request is made under the lock every thread polls under; a
// task server that drips its reply must not hold it beyond the stall time.
TEST(ApiBytesTest, DrippingReplyIsBoundedInTime) {
  // 200000 bytes declared, 400 bytes every 100 ms: 50 s in all.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n[";
  ScriptedServer drip;
  drip.SetHandler([head](const testing::RequestHead&) -> testing::Action {
    return testing::scripted::Raw{head + std::string(199999, ' '), 400,
                                  std::chrono::milliseconds(100)};
  });
  LogCapture log;
  std::mutex lock;
  api::ApiInfo api{kToken, drip.Url("/api"), "", &lock};
  api.settings.http = platform::http::Settings{10, 2};
  const auto start = std::chrono::steady_clock::now();
  std::string got = api.GetTaskList(1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, "") << "a reply that drips is no reply";
  EXPECT_TRUE(
      log.Contains("[ERROR] Failed to send GET requetst, #request took longer than 2 seconds "))
      << log.All();
  EXPECT_LT(took, std::chrono::seconds(10)) << "not the 50 s the drip takes";
}

}  // namespace
}  // namespace driveferry
