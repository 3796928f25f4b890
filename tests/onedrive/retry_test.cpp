// Sends that get no reply: the attempt count, the shared budget of the PUTs,
// the waits of the whole-file PUT, and that every resend carries the whole
// body.
#include <gtest/gtest.h>

#include <functional>

#include "fakes/scripted_server.h"
#include "onedrive/graph_client_fixture.h"

namespace driveferry::onedrive {
namespace {


const std::vector<int64_t> kFullSchedule = {5, 20, 45, 80, 125, 180};

// Every request on a fresh connection, so that each scripted drop is one
// send without reply (libcurl itself resends once when a kept-alive
// connection turns out closed).
class RetryTest : public GraphClientTest {
 public:
  void SetUp() override {
    GraphClientTest::SetUp();
    graph.CloseConnections(true);
  }
};

TEST_F(RetryTest, WholeFilePutTriesSixTimesWithGrowingWaitsThenRefuses) {
  graph.ScriptFrom("content", 1, testing::Drop());
  testing::LogCapture log;
  platform::File f = OpenFile("0123456789", 3);  // the task started mid-way

  Response res = client.apiPut("/me/drive/root:/a.bin:/content", f);
  EXPECT_FALSE(res.Success);
  EXPECT_EQ(res.Error.Error.Message, kPutRefusal);
  EXPECT_EQ(client.Tried, 6);
  EXPECT_EQ(waits, kFullSchedule);
  EXPECT_EQ(log.Messages(), std::vector<std::string>(6, "PUT failed, retrying..."));

  auto requests = graph.Requests("content");
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& r : requests) {
    EXPECT_EQ(HeaderOf(r, "Content-Length"), "7");
    EXPECT_EQ(r.body, "3456789");  // from where the file stood, every time
  }

  // At Tried 6 nothing goes out at all, and nothing is waited for.
  const uint64_t connections = graph.ConnectionCount();
  platform::File again = OpenFile("0123456789");
  EXPECT_EQ(client.PutFile("/me/drive/root:/a.bin:/content", again), kPutRefusal);
  EXPECT_EQ(graph.Count("content"), 6u);
  EXPECT_EQ(graph.ConnectionCount(), connections);
  EXPECT_EQ(waits.size(), 6u);
  EXPECT_EQ(log.Messages().size(), 6u);
}

TEST_F(RetryTest, WholeFilePutResendsTheWholeBodyAfterADropMidBody) {
  // The first send is dropped after two bytes of the body, the second after
  // all of it; the third is stored.
  graph.Script("content", 1, testing::DropAfter(2));
  graph.Script("content", 2, testing::Drop());
  platform::File f = OpenFile("skip:payload-bytes", 5);

  EXPECT_EQ(client.PutFile("/me/drive/root:/p.bin:/content", f), "");
  EXPECT_EQ(graph.File("p.bin"), "payload-bytes");
  EXPECT_EQ(client.Tried, 2);  // a PUT's reply does not reset the count
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 20}));
  auto requests = graph.Requests("content");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, "payload-bytes");
  EXPECT_EQ(requests[2].body, "payload-bytes");
}

TEST_F(RetryTest, SessionPostRetriesAtOnceAndItsReplyResetsTheCount) {
  client.Tried = 3;
  graph.Script("session", 1, testing::Drop());
  graph.Script("session", 2, testing::Drop());
  testing::LogCapture log;

  auto [url, error] = client.CreateUploadSession("/me/drive/root:/s.bin:/createUploadSession");
  EXPECT_EQ(error, "");
  EXPECT_EQ(url.rfind(graph.UploadUrlPrefix(), 0), 0u) << url;
  EXPECT_EQ(client.Tried, 0);
  EXPECT_EQ(graph.Count("session"), 3u);
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(RetryTest, PostWithAJsonBodyResendsAllOfIt) {
  graph.Script("session", 1, testing::DropAfter(3));
  const std::string json = R"({"item":{"name":"s.bin"}})";
  Response res = client.apiPost("/me/drive/root:/s.bin:/createUploadSession", json);
  EXPECT_TRUE(res.Success);
  auto requests = graph.Requests("session");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, json);
}

TEST_F(RetryTest, SessionPostRefusesAfterSixSendsWithoutReply) {
  graph.ScriptFrom("session", 1, testing::Drop());
  auto [url, error] = client.CreateUploadSession("/me/drive/root:/s.bin:/createUploadSession");
  EXPECT_EQ(url, "");
  EXPECT_EQ(error, kPostRefusal);
  EXPECT_EQ(client.Tried, 6);
  EXPECT_EQ(graph.Count("session"), 6u);
  EXPECT_TRUE(waits.empty());
}

// The range PUTs of one Client draw on one budget that only the session
// POST refills: two drops on the first range leave four sends for the rest.
// (Ranges of 320 KiB: Graph takes no other size but for the last.)
TEST_F(RetryTest, RangePutsShareOneBudgetAcrossRanges) {
  constexpr int64_t k = 327680;
  const std::string a(k, 'A'), b(k, 'B');
  const int64_t total = 2 * k + 4;
  client.Tried = 4;
  std::string url = OpenSession("shared.bin");
  EXPECT_EQ(client.Tried, 0);
  SpanSource f = SourceOf(a + b + "CCCC");

  // Range 1: dropped twice, then accepted.
  graph.Script("range", 1, testing::Drop());
  graph.Script("range", 2, testing::DropAfter(1));
  auto [reply1, error1] = client.UploadChunk(url, 0, k - 1, total, f);
  EXPECT_EQ(error1, "");
  EXPECT_NE(reply1.find("\"327680-\""), std::string::npos) << reply1;
  EXPECT_EQ(client.Tried, 2);

  // Range 2: four sends, all dropped, then refused.
  graph.ScriptFrom("range", 4, testing::Drop());
  auto [reply2, error2] = client.UploadChunk(url, k, 2 * k - 1, total, f);
  EXPECT_EQ(reply2, "");
  EXPECT_EQ(error2, kPutRefusal);
  EXPECT_EQ(client.Tried, 6);

  // Range 3 is refused without a byte on the wire.
  const uint64_t connections = graph.ConnectionCount();
  auto [reply3, error3] = client.UploadChunk(url, 2 * k, total - 1, total, f);
  EXPECT_EQ(error3, kPutRefusal);
  EXPECT_EQ(graph.ConnectionCount(), connections);

  auto ranges = graph.Requests("range");
  ASSERT_EQ(ranges.size(), 7u);
  for (size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    const bool first = i < 3;
    EXPECT_EQ(HeaderOf(ranges[i], "Content-Range"),
              first ? "bytes 0-327679/655364" : "bytes 327680-655359/655364");
    if (i == 1) {
      EXPECT_EQ(ranges[i].body, "A");  // dropped after one byte
    } else {
      EXPECT_TRUE(ranges[i].body == (first ? a : b));
    }
  }
  EXPECT_TRUE(waits.empty());  // range PUTs retry at once
}

TEST_F(RetryTest, AtTriedFiveARequestIsStillSent) {
  const std::string url = OpenSession();  // for the range
  struct Case {
    const char* name;
    const char* kind;
    std::function<std::string(RetryTest&)> call;  // returns the error text
    int64_t tried_after;
  };
  const Case cases[] = {
      {"whole-file PUT", "content",
       [](RetryTest& t) {
         platform::File f = t.OpenFile("x");
         return t.client.PutFile("/me/drive/root:/five.bin:/content", f);
       },
       5},
      {"session POST", "session",
       [](RetryTest& t) {
         return t.client.CreateUploadSession("/me/drive/root:/five.bin:/createUploadSession")
             .second;
       },
       0},
      {"range PUT", "range",
       [&url](RetryTest& t) {
         SpanSource f = t.SourceOf("x");
         return t.client.UploadChunk(url, 0, 0, 1, f).second;
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.Tried = 5;
    const size_t before = graph.Count(c.kind);
    EXPECT_EQ(c.call(*this), "");
    EXPECT_EQ(graph.Count(c.kind), before + 1);
    EXPECT_EQ(client.Tried, c.tried_after);
  }
}

TEST_F(RetryTest, ConnectionRefusedCountsAsNoReply) {
  std::string dead;
  {
    testing::ScriptedServer gone;
    dead = gone.Url("");
  }  // nothing listens on that port any more
  client.GraphURL = dead + "/v1.0";

  struct Case {
    const char* name;
    std::function<std::string(RetryTest&)> call;
    std::string refusal;
    std::vector<int64_t> waits;
  };
  const Case cases[] = {
      {"whole-file PUT",
       [](RetryTest& t) {
         platform::File f = t.OpenFile("body");
         return t.client.PutFile("/me/drive/root:/r.bin:/content", f);
       },
       kPutRefusal, kFullSchedule},
      {"session POST",
       [](RetryTest& t) {
         return t.client.CreateUploadSession("/me/drive/root:/r.bin:/createUploadSession").second;
       },
       kPostRefusal, {}},
      {"range PUT",
       [dead](RetryTest& t) {
         SpanSource f = t.SourceOf("body");
         return t.client.UploadChunk(dead + "/upload/1", 0, 3, 4, f).second;
       },
       kPutRefusal, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.Tried = 0;
    waits.clear();
    std::string error = c.call(*this);
    EXPECT_EQ(error, c.refusal);
    EXPECT_EQ(client.Tried, 6);
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(RetryTest, RequestThatCannotBeBuiltIsNotRetried) {
  struct Case {
    const char* name;
    std::function<Response(RetryTest&)> call;
  };
  const Case cases[] = {
      {"whole-file PUT",
       [](RetryTest& t) {
         platform::File f = t.OpenFile("body");
         return t.client.apiPut("/me/drive/root:/bad%zz.bin:/content", f);
       }},
      {"session POST",
       [](RetryTest& t) {
         return t.client.apiPost("/me/drive/root:/bad%zz.bin:/createUploadSession", "{}");
       }},
      {"range PUT",
       [](RetryTest& t) {
         platform::File f = t.OpenFile("body");
         return t.client.apiChunkPut(t.graph.UploadUrlPrefix() + "1%zz", f,
                                     {{"Content-Length", "4"}, {"Content-Range", "bytes 0-3/4"}},
                                     nullptr);
       }},
  };
  testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.Tried = 3;
    Response res = c.call(*this);
    EXPECT_FALSE(res.Success);
    EXPECT_EQ(res.Status, 0);
    EXPECT_NE(res.Error.Error.Message, "");
    EXPECT_EQ(res.Error.Error.Message.find(kToken), std::string::npos);
    EXPECT_EQ(client.Tried, 3);
  }
  EXPECT_EQ(graph.Requests().size(), 0u);
  EXPECT_EQ(graph.ConnectionCount(), 0u);
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(log.Lines().empty());
}

// A file that cannot give the bytes a range declares fails the range at
// once: a resend would read the same short file, and would draw on the
// attempt budget the network needs.
TEST_F(RetryTest, FileShorterThanTheDeclaredRangeIsNotSentAgain) {
  std::string url = OpenSession();
  platform::File f = OpenFile("short");
  client.Tried = 1;
  Response res = client.apiChunkPut(url, f,
                                    {{"Content-Length", "100"}, {"Content-Range", "bytes 0-99/100"}},
                                    nullptr);
  EXPECT_FALSE(res.Success);
  EXPECT_NE(res.Error.Error.Message.find("unexpected end of file"), std::string::npos)
      << res.Error.Error.Message;
  EXPECT_EQ(client.Tried, 1);
  // At most the one range that broke off (the session POST is not counted).
  EXPECT_LE(graph.Requests("range").size(), 1u);
  EXPECT_TRUE(waits.empty());
}

// On the wire: Graph's Retry-After header reaches the wait, a busy range
// is followed by a question to the session, and the range then goes again
// with its whole body.
TEST_F(RetryTest, BusyRangeWaitsRetryAfterAndGoesOnWhereTheSessionSays) {
  std::vector<double> graphWaits;
  client.Retry.budget = 60;
  client.Retry.random = [] { return 0.25; };
  client.Retry.sleep = [&](double seconds) {
    graphWaits.push_back(seconds);
    return true;
  };
  std::vector<std::string> lines;
  client.Note = [&](const std::string& line) { lines.push_back(line); };
  std::string url = OpenSession("busy.bin");
  graph.Script("range", 2,
               testing::Reply(503, R"({"error":{"code":"serviceNotAvailable","message":"Busy"}})",
                              {{"Content-Type", "application/json"}, {"Retry-After", "1.5"}}));
  constexpr int64_t k = 327680;  // Graph's range size
  const std::string a(k, 'A'), b(k, 'B');
  const std::string content = a + b + "CC";
  std::vector<FilePart> parts = {{dir.Write("p1", a), k}, {dir.Write("p2", b), k},
                                 {dir.Write("p3", "CC"), 2}};
  SpanSource source(parts);
  SessionResult result =
      client.SendSession(url, "/me/drive/root:/docs/busy.bin", source, RangePlan::PerPart(parts),
                         nullptr, [](int64_t, int64_t) {});
  EXPECT_EQ(result.end, SessionResult::End::kDone) << result.error;
  // Retry-After and a jitter of up to a second.
  EXPECT_EQ(graphWaits, std::vector<double>{1.75});
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[Info] Graph answered 503, waiting 1.8 s before attempt 2"});
  EXPECT_EQ(graph.Count("sessionStatus"), 1u);
  auto ranges = graph.Requests("range");
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_TRUE(ranges[2].body == b);
  EXPECT_EQ(HeaderOf(ranges[2], "Content-Range"), "bytes 327680-655359/655362");
  EXPECT_TRUE(graph.File("docs/busy.bin") == content);
  EXPECT_TRUE(waits.empty());  // no whole-file PUT waits
}

// On the wire: the last range gets no reply. It is not sent blindly again:
// the session is asked first, and since Graph dropped it before taking
// it, the session still expects it and it goes again, whole.
TEST_F(RetryTest, LastRangeWithoutReplyGoesAgainWhereTheSessionSays) {
  std::string url = OpenSession("lost.bin");
  graph.Script("range", 2, testing::Drop());
  std::vector<FilePart> parts = {{dir.Write("l1", std::string(327680, 'a')), 327680},
                                 {dir.Write("l2", "tail"), 4}};
  SpanSource source(parts);
  SessionResult result =
      client.SendSession(url, "/me/drive/root:/docs/lost.bin", source, RangePlan::PerPart(parts),
                         nullptr, [](int64_t, int64_t) {});
  EXPECT_EQ(result.end, SessionResult::End::kDone) << result.error;
  EXPECT_EQ(graph.Count("sessionStatus"), 1u);
  EXPECT_EQ(graph.Count("range"), 3u);
  EXPECT_EQ(graph.File("docs/lost.bin"), std::string(327680, 'a') + "tail");
}

using StallTest = GraphClientStallTest;

TEST_F(StallTest, ARangeWhoseReplyStallsIsSentAgain) {
  std::string url = OpenSession();
  graph.Script("range", 1, testing::Stall());
  const std::string data = "0123456789";
  SpanSource f = SourceOf(data);

  auto [reply, error] = client.UploadChunk(url, 0, 9, 10, f);
  EXPECT_EQ(error, "");
  EXPECT_EQ(client.Tried, 1);
  auto ranges = graph.Requests("range");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].body, data);
  EXPECT_EQ(ranges[1].body, data);
  EXPECT_EQ(graph.File("docs/big.bin"), data);
}

TEST_F(StallTest, AWholeFilePutWhoseReplyStallsIsSentAgainFromItsStart) {
  graph.Script("content", 1, testing::Stall());
  platform::File f = OpenFile("head|tail-of-file", 5);
  EXPECT_EQ(client.PutFile("/me/drive/root:/stalled.bin:/content", f), "");
  EXPECT_EQ(client.Tried, 1);
  EXPECT_EQ(waits, (std::vector<int64_t>{5}));
  EXPECT_EQ(graph.File("stalled.bin"), "tail-of-file");
}

}  // namespace
}  // namespace driveferry::onedrive
