// What the library offers tests that run the emulator in-process: the
// request recorder, and faults, tasks and policies changed while it runs.
#include <atomic>
#include <thread>

#include "emulator_fixture.h"
#include "support/wait.h"

namespace driveferry::emulator::testing {
namespace {

std::string ContentPut(const std::string& item, const std::string& headers, const std::string& body) {
  return "PUT /v1.0/me/drive/root:/" + item + ":/content HTTP/1.1\r\nHost: h\r\n" +
         "Authorization: Bearer " + kAccessToken + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class RecorderTest : public EmulatorTest {
 public:
  void StartWith(const std::function<void(Options&)>& tweak) { Start(nlohmann::json::array(), tweak); }
};

void StartRecording(RecorderTest& t, const std::vector<std::string>& faults = {}) {
  t.StartWith([&](Options& o) {
    o.record_requests = true;
    for (const auto& text : faults) {
      Fault f;
      ASSERT_EQ(ParseFault(text, f), "") << text;
      o.faults.push_back(f);
    }
  });
}

// The head as it came over the socket: the target undecoded, header names
// in their letter case and order, a repeated header twice.
TEST_F(RecorderTest, KeepsTheHeadAsSentAndTheBody) {
  StartRecording(*this);
  const auto before = std::chrono::steady_clock::now();
  std::string reply = RawExchange(emulator_->port(),
                                  ContentPut("a%20b.txt", "x-Trace: 1\r\nX-TRACE: 2\r\n", "hello"));
  ASSERT_EQ(reply.rfind("HTTP/1.1 201", 0), 0u) << reply;
  auto requests = emulator_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.kind, "content");
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/v1.0/me/drive/root:/a%20b.txt:/content");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "x-Trace", "X-TRACE",
                                             "Content-Length", "Connection"}));
  EXPECT_EQ(r.HeaderCount("x-trace"), 2u);
  EXPECT_EQ(r.Header("X-Trace"), "1");
  EXPECT_EQ(r.Header("content-length"), "5");
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.connection, 1u);
  EXPECT_EQ(r.outcome, "201");
  EXPECT_LE(before, r.arrived);
  EXPECT_LE(r.arrived, r.answered);
}

// Graph takes no chunked upload, but a session's request body may come so.
TEST_F(RecorderTest, DecodesAChunkedBody) {
  StartRecording(*this);
  const std::string request = std::string("POST /v1.0/me/drive/root:/c.txt:/createUploadSession HTTP/1.1\r\n") +
                              "Host: h\r\nAuthorization: Bearer " + kAccessToken +
                              "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                              "3\r\n{\"i\r\n5\r\ntem\":\r\n3\r\n{}}\r\n0\r\n\r\n";
  std::string reply = RawExchange(emulator_->port(), request);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  auto requests = emulator_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].chunked);
  EXPECT_EQ(requests[0].kind, "session");
  EXPECT_EQ(requests[0].body, "{\"item\":{}}");
}

// What the client got, fault by fault; a request the emulator does not
// count is "other", with the status it got.
TEST_F(RecorderTest, RecordsEachOutcome) {
  StartRecording(*this, {"content:1=reset", "content:2=cut", "content:3=lose-reply",
                         "content:4=reset-after:2", "content:5=status:503"});
  struct Case {
    const char* name;
    const char* outcome;
    const char* body;  // as far as it was read
  };
  const Case cases[] = {
      {"reset", "reset", ""},
      {"cut", "201 cut", "hello"},
      {"lost", "201 lost", "hello"},
      {"reset after two bytes", "reset", "he"},
      {"refused", "503", ""},
      {"served", "201", "hello"},
  };
  int item = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = emulator_->Requests().size();
    RawExchange(emulator_->port(), ContentPut("o" + std::to_string(item++) + ".txt", "", "hello"));
    auto requests = emulator_->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().kind, "content");
    EXPECT_EQ(requests.back().outcome, c.outcome);
    EXPECT_EQ(requests.back().body, c.body);
  }
  RawExchange(emulator_->port(), "GET /nowhere HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto requests = emulator_->Requests();
  EXPECT_EQ(requests.back().kind, "other");
  EXPECT_EQ(requests.back().outcome, "404");
  // One connection each.
  EXPECT_EQ(requests.back().connection, requests.size());
}

TEST_F(RecorderTest, KeptAliveRequestsShareTheirConnectionNumber) {
  StartRecording(*this);
  auto client = Client();
  client->set_keep_alive(true);
  ASSERT_EQ(client->Get("/api/basicInfo", TaskAuth())->status, 200);
  ASSERT_EQ(client->Get("/api/getList?num=1", TaskAuth())->status, 200);
  auto requests = emulator_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, "basicInfo");
  EXPECT_EQ(requests[1].kind, "getList");
  EXPECT_EQ(requests[1].target, "/api/getList?num=1");
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST_F(RecorderTest, ClosedConnectionsCarryOneRequestEach) {
  StartRecording(*this);
  emulator_->CloseConnections(true);
  auto client = Client();
  client->set_keep_alive(true);
  auto first = client->Get("/api/basicInfo", TaskAuth());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get_header_value("Connection"), "close");
  ASSERT_EQ(client->Get("/api/getList?num=1", TaskAuth())->status, 200);
  auto requests = emulator_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(EmulatorTest, RecordsNothingUnlessAsked) {
  Start();
  ASSERT_EQ(PutContent("n.txt", "x")->status, 201);
  EXPECT_TRUE(emulator_->Requests().empty());
}

// Instructions added while running count on from the requests served.
TEST_F(EmulatorTest, FaultsAddedWhileRunningCountOn) {
  Start();
  ASSERT_EQ(PutContent("f.txt", "1")->status, 201);
  Fault f;
  ASSERT_EQ(ParseFault("content:2=status:503,retry-after:4", f), "");
  emulator_->AddFault(f);
  ASSERT_EQ(ParseFault("content:2+=status:500", f), "");
  emulator_->AddFault(f);  // the first that matches applies
  auto second = PutContent("f.txt", "");  // no body left unread: no lingering close
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);
  EXPECT_EQ(second->get_header_value("Retry-After"), "4");
  EXPECT_EQ(PutContent("f.txt", "")->status, 500);
  // One placed before the others applies first.
  ASSERT_EQ(ParseFault("content:4=status:507", f), "");
  emulator_->AddFault(f, /*first=*/true);
  EXPECT_EQ(PutContent("f.txt", "")->status, 507);
  EXPECT_EQ(PutContent("f.txt", "")->status, 500);
}

TEST_F(EmulatorTest, AReplyCarriesTheHeadersItWasGiven) {
  StartWithFaults({"content:1=status:302,header:Location:http://127.0.0.1:1/x,header:X-A:b",
                   "content:2=status:503,header:Content-Type:text/plain,body:{}"});
  auto r = PutContent("h.txt", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "http://127.0.0.1:1/x");
  EXPECT_EQ(r->get_header_value("X-A"), "b");
  // A given header replaces the one the reply would carry.
  r = PutContent("h.txt", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");
  Fault f;
  EXPECT_NE(ParseFault("content:1=header:NoValue", f), "");
  EXPECT_NE(ParseFault("content:1=header::v", f), "");
}

// A release ends the stall of every request counted before it: the request
// is dropped unanswered, and the next one stalls again. That holds for a
// stall that has not begun to wait yet (here it waits out a delay first), so
// a test that sees the count and releases never leaves a request held.
TEST_F(EmulatorTest, StallsEndOnRelease) {
  struct Case {
    const char* name;
    const char* fault;
    int rounds;
    bool held_before_release;  // the stall is under way when released
  } cases[] = {
      {"stalls one after the other", "getList:*=stall", 2, true},
      {"a stall still in its delay", "getList:1=delay:0.5,stall", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWithFaults({c.fault});
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(round);
      std::atomic<bool> done{false};
      bool answered = true;
      std::thread client([&] {
        answered = static_cast<bool>(TaskGet("getList?num=1"));
        done = true;
      });
      ASSERT_TRUE(driveferry::testing::WaitUntil(
          [&] { return Status()["counters"]["requests"]["getList"] == round + 1; },
          std::chrono::seconds(10)));
      if (c.held_before_release) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done.load());
      }
      emulator_->ReleaseStalled();
      EXPECT_TRUE(
          driveferry::testing::WaitUntil([&] { return done.load(); }, std::chrono::seconds(10)));
      client.join();
      EXPECT_FALSE(answered);
    }
  }
}

TEST_F(EmulatorTest, TasksAddedWhileRunningAreHandedOut) {
  Start();
  std::string a = dir_.Write("site/a.bin", "aaaa");
  EXPECT_NE(emulator_->AddTasks(nlohmann::json(5)), "");
  ASSERT_EQ(emulator_->AddTasks(nlohmann::json::array(
                {{{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"id", 7}}})),
            "");
  auto r = TaskGet("getList?num=5");
  ASSERT_TRUE(r);
  auto list = nlohmann::json::parse(r->body);
  ASSERT_EQ(list.size(), 1u) << r->body;
  EXPECT_EQ(Status()["tasks"][0]["id"], 7);
}

TEST_F(EmulatorTest, PoliciesChangedWhileRunning) {
  Start();
  emulator_->SetPolicy(3, {{"policy_type", "s3"}, {"bucketname", nullptr}});
  auto changed = nlohmann::json::parse(TaskGet("getPolicy?id=3")->body);
  EXPECT_EQ(changed["policy_type"], "s3");
  EXPECT_FALSE(changed.contains("bucketname"));
  EXPECT_EQ(changed["id"], 3);
  EXPECT_EQ(changed["ak"], "emulator-client-secret");  // the rest as made
  auto other = nlohmann::json::parse(TaskGet("getPolicy?id=4")->body);
  EXPECT_EQ(other["policy_type"], "onedrive");
}

}  // namespace
}  // namespace driveferry::emulator::testing
