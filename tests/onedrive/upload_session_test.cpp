// Upload sessions and the byte ranges sent into them.
#include <gtest/gtest.h>

#include <cstdio>

#include "onedrive/graph_client_fixture.h"
#include "support/bytes.h"

namespace driveferry::onedrive {
namespace {

using UploadSessionTest = GraphClientTest;
using testing::Bytes;

constexpr int64_t kPiece = 10485760;  // 10 MiB
constexpr char kNoUploadUrl[] = "upload session reply holds no upload URL";

TEST_F(UploadSessionTest, SessionRequestAsksToReplaceAFileOfItsSize) {
  auto [url, error] =
      client.CreateUploadSession("/me/drive/root:/docs/big file.bin:/createUploadSession", 123456789012);
  EXPECT_EQ(error, "");
  EXPECT_EQ(url.rfind(graph.UploadUrlPrefix(), 0), 0u) << url;

  auto requests = graph.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1.0/me/drive/root:/docs/big%20file.bin:/createUploadSession");
  EXPECT_EQ(HeaderOf(r, "Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
  const std::string body =
      R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(HeaderOf(r, "Content-Length"), std::to_string(body.size()));
}

TEST_F(UploadSessionTest, SessionRepliesGiveAnUploadUrlOrAnError) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string url;
    std::string error;  // exact, or a prefix when prefix is set
    bool prefix = false;
  };
  const Case cases[] = {
      {"200 with uploadUrl", 200, R"({"uploadUrl":"https://up.example/s/1","nextExpectedRanges":["0-"]})",
       "https://up.example/s/1", ""},
      {"202 with uploadUrl", 202, R"({"uploadUrl":"https://up.example/s/2"})",
       "https://up.example/s/2", ""},
      {"200 without uploadUrl", 200, R"({"expirationDateTime":"2030-01-01T00:00:00Z"})", "",
       kNoUploadUrl},
      {"200 null", 200, "null", "", kNoUploadUrl},
      {"200 not JSON", 200, "<html>gateway</html>", "", "json: syntax error", true},
      {"200 uploadUrl not a text", 200, R"({"uploadUrl":42})", "", "json: cannot decode", true},
      {"201 without a session", 201, "{}", "", kNoUploadUrl},
      {"401 with a Graph error", 401,
       R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token is empty."}})", "",
       "Access token is empty."},
      {"500 empty", 500, "", "", "HTTP ERROR 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph.ScriptFrom("session", 1, testing::Reply(c.status, c.body));
    auto [url, error] = client.CreateUploadSession("/me/drive/root:/x.bin:/createUploadSession");
    EXPECT_EQ(url, c.url);
    if (c.prefix) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(error.find("gateway"), std::string::npos);  // decode errors never echo input
  }
}

TEST_F(UploadSessionTest, LargeFileGoesUpInTenMiBRangesStreamedFromTheFile) {
  const std::string content = Bytes(kPiece + 1000);
  const int64_t total = static_cast<int64_t>(content.size());
  std::string url = OpenSession("large.bin");
  SpanSource f = SourceOf(content);

  auto [reply1, error1] = client.UploadChunk(url, 0, kPiece - 1, total, f);
  EXPECT_EQ(error1, "");
  EXPECT_NE(reply1.find("\"10485760-\""), std::string::npos) << reply1;
  auto [reply2, error2] = client.UploadChunk(url, kPiece, total - 1, total, f);
  EXPECT_EQ(error2, "");
  EXPECT_EQ(reply2, "");  // 201 with the item: no Success, no error

  auto ranges = graph.Requests("range");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(HeaderOf(ranges[0], "Content-Length"), "10485760");
  EXPECT_EQ(HeaderOf(ranges[0], "Content-Range"), "bytes 0-10485759/10486760");
  EXPECT_EQ(HeaderOf(ranges[1], "Content-Length"), "1000");
  EXPECT_EQ(HeaderOf(ranges[1], "Content-Range"), "bytes 10485760-10486759/10486760");
  for (const auto& r : ranges) {
    EXPECT_EQ(r.HeaderCount("Authorization"), 0u);
    EXPECT_FALSE(r.chunked);
  }
  EXPECT_TRUE(ranges[0].body == content.substr(0, kPiece));
  EXPECT_TRUE(graph.File("docs/large.bin") == content);
}

// Ranges run over the concatenation of several files: one range may end
// inside a file and the next start there, or take in several files. (Every
// range but the last is a multiple of 320 KiB, as Graph wants.)
TEST_F(UploadSessionTest, RangesRunAcrossTheFilesOfOneSource) {
  constexpr int64_t k = 327680;
  const std::string pad_head(k, 'a');
  const std::string pad_tail(k, 'z');
  std::string url = OpenSession("chunks.bin");
  SpanSource f({{dir.Write("c1", pad_head + "first-chunk|"), k + 12},
                {dir.Write("c2", ""), 0},
                {dir.Write("c3", "second"), 6},
                {dir.Write("c4", "+third" + pad_tail), k + 6}});
  const int64_t total = 2 * k + 24;
  EXPECT_EQ(client.UploadChunk(url, 0, k - 1, total, f).second, "");
  EXPECT_EQ(client.UploadChunk(url, k, 2 * k - 1, total, f).second, "");
  EXPECT_EQ(client.UploadChunk(url, 2 * k, total - 1, total, f).second, "");
  EXPECT_TRUE(graph.File("docs/chunks.bin") == pad_head + "first-chunk|second+third" + pad_tail);
  auto ranges = graph.Requests("range");
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_TRUE(ranges[1].body ==
              "first-chunk|second+third" + pad_tail.substr(0, static_cast<size_t>(k - 24)));
  EXPECT_EQ(HeaderOf(ranges[1], "Content-Range"), "bytes 327680-655359/655384");
  EXPECT_EQ(HeaderOf(ranges[1], "Content-Length"), "327680");
  EXPECT_TRUE(ranges[2].body == pad_tail.substr(static_cast<size_t>(k - 24)));
}

// A file that ends before its range does aborts the request short of its
// declared length (no server can take it for a whole range), is not sent
// again, and costs no attempt.
TEST_F(UploadSessionTest, FileThatEndsMidRangeAbortsTheRange) {
  std::string url = OpenSession();
  SpanSource f({{dir.Write("short", "short"), 10}});
  client.Tried = 2;
  auto [reply, error] = client.UploadChunk(url, 0, 9, 10, f);
  EXPECT_EQ(reply, "");
  EXPECT_NE(error.find("unexpected end of file"), std::string::npos) << error;
  EXPECT_LE(graph.Count("range"), 1u);
  EXPECT_FALSE(graph.File("docs/big.bin").has_value());
  EXPECT_EQ(client.Tried, 2);
}

// A range whose file is gone by the time it is sent fails before its head
// goes out: Graph sees no request for it, the attempt is not counted.
TEST_F(UploadSessionTest, RangeWhoseFileIsGoneSendsNothing) {
  std::string url = OpenSession();
  const std::string path = dir.Write("gone", "0123456789");
  SpanSource f({{path, 10}});
  ASSERT_EQ(std::remove(path.c_str()), 0);
  auto [reply, error] = client.UploadChunk(url, 0, 9, 10, f);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(error.rfind("open " + path + ": ", 0), 0u) << error;
  EXPECT_EQ(graph.Count("range"), 0u);
  EXPECT_EQ(client.Tried, 0);
}

TEST_F(UploadSessionTest, RangeRepliesGiveAReplyTextOrAnError) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string reply;
    std::string error;
  };
  const std::string more = R"({"expirationDateTime":"2030-01-01T00:00:00Z","nextExpectedRanges":["4-"]})";
  const Case cases[] = {
      {"202 with the next ranges", 202, more, more, ""},
      {"200", 200, R"({"id":"01X"})", R"({"id":"01X"})", ""},
      {"201 with the item", 201, R"({"id":"01X","name":"big.bin"})", "", ""},
      {"416 with a Graph error", 416,
       R"({"error":{"code":"invalidRange","message":"Optimistic concurrency failure"}})", "",
       "Optimistic concurrency failure"},
      {"500 empty", 500, "", "", "HTTP ERROR 500"},
      {"404 HTML", 404, "<html>not found</html>", "", "HTTP ERROR 404"},
  };
  std::string url = OpenSession();
  const std::string data = "abcd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph.ScriptFrom("range", 1, testing::Reply(c.status, c.body));
    SpanSource f = SourceOf(data);
    auto [reply, error] = client.UploadChunk(url, 0, 3, 8, f);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(client.Tried, 0);
}

// The emulator refuses what Graph refuses, so a client that skips or
// repeats a range is caught by the tests that use it.
TEST_F(UploadSessionTest, GraphRefusesARangeThatSkipsBytes) {
  std::string url = OpenSession();
  SpanSource f = SourceOf("0123456789");
  auto [reply, error] = client.UploadChunk(url, 5, 9, 10, f);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(error, "The fragment does not start at the next expected byte 0.");
  EXPECT_FALSE(graph.File("docs/big.bin").has_value());
}

}  // namespace
}  // namespace driveferry::onedrive
