// The request layer: what each operation puts on the wire and how a reply
// becomes a Response and an error text.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/scripted_server.h"
#include "onedrive/graph_client_fixture.h"
#include "platform/url.h"

namespace driveferry::onedrive {
namespace {

namespace scripted = testing::scripted;

// Init() without arguments may replace the HTTP client but nothing the caller has set. Each field
// is given a value that differs from a new client's, so a reset inside Init() would show.
TEST(GraphBaseTest, NewClientsTakeTheDefaultBaseAndInitKeepsTheFields) {
  Client c;
  EXPECT_EQ(c.GraphURL, "https://graph.microsoft.com/v1.0");
  EXPECT_EQ(c.Retry.budget, 0);
  // Not the default base, so the last check would fail if Init() put the default back.
  c.GraphURL = "http://127.0.0.1:1/v1.0";

  c.ClientID = "id";
  c.ClientSecret = "secret";
  c.AccessToken = "token";
  c.Tried = 3;
  EXPECT_TRUE(c.Init());
  // Kept to compare with after the second call: each Init() makes a new HTTP client rather than
  // keeping the one already there.
  auto first = c.HTTPClient;
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(c.Init());
  EXPECT_NE(c.HTTPClient, first);
  EXPECT_EQ(c.ClientID, "id");
  EXPECT_EQ(c.ClientSecret, "secret");
  EXPECT_EQ(c.AccessToken, "token");
  EXPECT_EQ(c.Tried, 3);
  EXPECT_EQ(c.GraphURL, "http://127.0.0.1:1/v1.0");
}

using RequestShapeTest = GraphClientTest;

TEST_F(RequestShapeTest, PutFileStreamsTheRestOfTheFileWithADeclaredLength) {
  // The second argument is the offset at which the file is left: 16 bytes opened at 4 leave 12,
  // which gives the expected length of 12 and a body that starts at "4". An upload that rewound
  // the file would send 16.
  platform::File f = OpenFile("0123456789abcdef", 4);
  EXPECT_EQ(client.PutFile("/me/drive/root:/docs/report.txt:/content", f), "");

  auto requests = graph.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/v1.0/me/drive/root:/docs/report.txt:/content");
  EXPECT_EQ(HeaderOf(r, "Authorization"), std::string("Bearer ") + kToken);
  // The count catches a second header of the same name, which comparing a single value would miss.
  EXPECT_EQ(r.HeaderCount("Authorization"), 1u);
  EXPECT_EQ(HeaderOf(r, "Content-Length"), "12");
  // A declared length and chunked encoding exclude each other, so both traces of chunking are
  // checked as well as the length.
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.HeaderCount("Transfer-Encoding"), 0u);
  EXPECT_EQ(r.body, "456789abcdef");
  EXPECT_EQ(graph.File("docs/report.txt"), "456789abcdef");
  // The file stays the caller's: open, read to its end.
  EXPECT_TRUE(f.is_open());
  EXPECT_EQ(f.RemainingSize(), 0);
}

TEST_F(RequestShapeTest, PostCarriesTheJsonBodyAndTheToken) {
  const std::string json = R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";
  // The result is left unread, because this test judges only what reached the wire.
  client.apiPost("/me/drive/root:/a.bin:/createUploadSession", json);

  auto requests = graph.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1.0/me/drive/root:/a.bin:/createUploadSession");
  EXPECT_EQ(HeaderOf(r, "Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(r, "Content-Length"), std::to_string(json.size()));
  EXPECT_EQ(r.body, json);
}

TEST_F(RequestShapeTest, EmptyBodyAndEmptyTokenStillGoOut) {
  // An empty token does not drop the header or stop the request. The check below needs a recorder
  // that keeps trailing blanks in header values, since "Bearer " ends in one.
  client.AccessToken = "";
  // An empty body must still be declared as "Content-Length: 0" with its content type.
  client.apiPost("/me/drive/root:/a.bin:/createUploadSession", "");

  auto requests = graph.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(HeaderOf(r, "Content-Length"), "0");
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(r, "Authorization"), "Bearer ");  // nothing after the blank
  EXPECT_EQ(r.body, "");
}

// With a buffer passed, the body comes from it and the file argument is left alone. Header names
// are rewritten word by word, first letter upper case and the rest lower, so "x-ms-CUSTOM-header"
// goes out as "X-Ms-Custom-Header".
TEST_F(RequestShapeTest, ChunkPutCanonicalisesHeadersAndSendsNoToken) {
  std::string url = OpenSession();
  const std::string data = "hello";
  platform::File unused = OpenFile("not to be read");
  // Of the two length entries "5" is the true size of the buffer. If "999" won, the server would
  // wait for 994 bytes that never come.
  Response res = client.apiChunkPut(url, unused,
                                    {{"Content-Length", "5"},
                                     {"content-range", "bytes 0-4/5"},
                                     {"x-ms-CUSTOM-header", "v1"},
                                     {"content-length", "999"}},
                                    &data);
  // The range 0-4 of 5 is the whole upload, so the session ends with 201. Success is not checked
  // here, because a 201 leaves it false with an empty message; the empty message is what tells
  // callers that it went well.
  EXPECT_EQ(res.Status, 201);
  EXPECT_EQ(res.Error.Error.Message, "");

  auto ranges = graph.Requests("range");
  ASSERT_EQ(ranges.size(), 1u);
  const auto& r = ranges[0];
  EXPECT_EQ(r.method, "PUT");
  // The session URL begins with the upload base, so cutting that prefix off leaves the path and
  // query that the request line carries.
  EXPECT_EQ(r.target, url.substr(graph.UploadBaseUrl().size()));
  // Lookups that take any letter case would accept "content-range" too, so the spelling as sent
  // needs a check of its own.
  EXPECT_TRUE(HasRawName(r, "Content-Range"));
  EXPECT_EQ(HeaderOf(r, "Content-Range"), "bytes 0-4/5");
  EXPECT_TRUE(HasRawName(r, "X-Ms-Custom-Header"));
  EXPECT_EQ(HeaderOf(r, "X-Ms-Custom-Header"), "v1");
  // Only the exact "Content-Length" entry declares; no other spelling of it
  // reaches the wire.
  EXPECT_EQ(r.HeaderCount("Content-Length"), 1u);
  EXPECT_EQ(HeaderOf(r, "Content-Length"), "5");
  EXPECT_EQ(r.HeaderCount("Authorization"), 0u);
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body, "hello");
  // Still at the start: not a byte of the file was read.
  EXPECT_EQ(unused.Position(), 0);
}

TEST_F(RequestShapeTest, ChunkPutWithoutBufferStreamsTheDeclaredBytesOfTheFile) {
  std::string url = OpenSession();
  // Opened at offset 2 with 3 bytes declared, the file gives "cde", and "fgh" stays unsent. The
  // numbers in Content-Range do not move the file: reading starts where the caller left it, even
  // though the range says byte 0.
  platform::File f = OpenFile("abcdefgh", 2);
  client.apiChunkPut(url, f, {{"Content-Length", "3"}, {"Content-Range", "bytes 0-2/3"}},
                     nullptr);

  auto ranges = graph.Requests("range");
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(HeaderOf(ranges[0], "Content-Length"), "3");
  EXPECT_FALSE(ranges[0].chunked);
  EXPECT_EQ(ranges[0].body, "cde");
  EXPECT_EQ(ranges[0].HeaderCount("Authorization"), 0u);
}

TEST_F(RequestShapeTest, PathsArePercentEncodedAsOnTheWire) {
  struct Case {
    const char* name;
    std::string path;
    std::string target;  // as Graph received it
    std::string stored;  // the decoded item path
  };
  // Encoding fills in only what is missing. In "C%23 notes.txt" the blank becomes "%20" while
  // "%23" stays; encoding the percent sign again would give "%2523" and store the file under
  // another name. Non-ASCII letters go out as their UTF-8 bytes, so "ß" becomes "%C3%9F".
  const Case cases[] = {
      {"blank and non-ASCII letters", "/me/drive/root:/Fotos/Straße 1/é à.jpg:/content",
       "/v1.0/me/drive/root:/Fotos/Stra%C3%9Fe%201/%C3%A9%20%C3%A0.jpg:/content",
       "Fotos/Straße 1/é à.jpg"},
      {"already encoded, kept as written", "/me/drive/root:/a%20b%23c.txt:/content",
       "/v1.0/me/drive/root:/a%20b%23c.txt:/content", "a b#c.txt"},
      {"encoded hash in a name that also has a blank", "/me/drive/root:/C%23 notes.txt:/content",
       "/v1.0/me/drive/root:/C%23%20notes.txt:/content", "C# notes.txt"},
      {"fragment dropped", "/me/drive/root:/a.txt:/content#part",
       "/v1.0/me/drive/root:/a.txt:/content", "a.txt"},
      {"query kept", "/me/drive/root:/q b.txt:/content?@microsoft.graph.conflictBehavior=replace",
       "/v1.0/me/drive/root:/q%20b.txt:/content?@microsoft.graph.conflictBehavior=replace",
       "q b.txt"},
      // (the empty segment names nothing: the item is d.jpg)
      {"double slash kept", "/me/drive/root://d.jpg:/content", "/v1.0/me/drive/root://d.jpg:/content",
       "d.jpg"},
  };
  // The recorded requests pile up over the cases, so the index finds the one that belongs to this
  // case.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The case's name doubles as the file's content, so the stored item can be traced to this case
    // and not to an earlier upload.
    platform::File f = OpenFile(c.name);
    EXPECT_EQ(client.PutFile(c.path, f), "");
    auto requests = graph.Requests();
    // One request for each case so far. The ASSERT also guards the indexing that follows.
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i].target, c.target);
    EXPECT_EQ(graph.File(c.stored), c.name);
  }
}

// Every reply status and body shape, through the whole-file PUT: the
// Response, and the error text the caller judges by.
TEST_F(GraphClientTest, RepliesBecomeResponsesAndErrorTexts) {
  const std::string item = R"({"id":"01ABC","name":"a.txt","size":3})";
  struct Case {
    const char* name;
    testing::Fault reply;
    // Not the same as "no error": 201 and 204 give false here, yet their message is empty and
    // PutFile reports no error.
    bool success;
    std::string code;
    std::string message;
    // The body is kept only where success is true; a 201 with an item leaves this empty.
    std::string res_string;
    std::string caller_error;  // what PutFile returns
  };
  auto reply = [](int status, std::string body) { return testing::Reply(status, body); };
  // A message that is missing, or is not a string, is replaced by "HTTP ERROR N", so a failed
  // request never has an empty error text. The code is read apart from it: the 403 whose message
  // is 7 still yields "accessDenied".
  const Case cases[] = {
      {"200 with an item", reply(200, item), true, "", "", item, ""},
      {"202 with ranges", reply(202, R"({"nextExpectedRanges":["3-"]})"), true, "", "",
       R"({"nextExpectedRanges":["3-"]})", ""},
      {"200 not JSON", reply(200, "plain text"), true, "", "", "plain text", ""},
      {"201 with an item", reply(201, item), false, "", "", "", ""},
      {"201 not JSON", reply(201, "created"), false, "", "", "", ""},
      {"204", reply(204, ""), false, "", "", "", ""},
      {"400 with a Graph error",
       reply(400, R"({"error":{"code":"invalidRequest","message":"Invalid request"}})"), false,
       "invalidRequest", "Invalid request", "", "Invalid request"},
      {"401 with a Graph error",
       reply(401,
             R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token has expired."}})"),
       false, "InvalidAuthenticationToken", "Access token has expired.", "",
       "Access token has expired."},
      {"500 empty body", reply(500, ""), false, "", "HTTP ERROR 500", "", "HTTP ERROR 500"},
      {"500 HTML body", reply(500, "<html><body>Internal Server Error</body></html>"), false, "",
       "HTTP ERROR 500", "", "HTTP ERROR 500"},
      {"503 error without message", reply(503, R"({"error":{"code":"serviceNotAvailable"}})"),
       false, "serviceNotAvailable", "HTTP ERROR 503", "", "HTTP ERROR 503"},
      {"403 message of the wrong type",
       reply(403, R"({"error":{"code":"accessDenied","message":7}})"), false, "accessDenied",
       "HTTP ERROR 403", "", "HTTP ERROR 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply has to serve two requests in each case, the apiPut and the PutFile after
    // it.
    graph.ScriptFrom("content", 1, c.reply);
    const size_t before = graph.Requests().size();
    platform::File f = OpenFile("abc");
    Response res = client.apiPut("/me/drive/root:/a.txt:/content", f);
    EXPECT_EQ(res.Success, c.success);
    EXPECT_EQ(res.Error.Error.Code, c.code);
    EXPECT_EQ(res.Error.Error.Message, c.message);
    EXPECT_EQ(res.ResString, c.res_string);
    // Status 0 stands for a send that got no reply, so a real reply must never leave it there.
    EXPECT_NE(res.Status, 0);

    // The first send read its file to the end, so the second needs a newly opened one.
    platform::File again = OpenFile("abc");
    EXPECT_EQ(client.PutFile("/me/drive/root:/a.txt:/content", again), c.caller_error);
    // A reply, whatever its status, is never repeated.
    EXPECT_EQ(graph.Requests().size(), before + 2);
    // Tried counts sends that got no reply, and an error status is still a reply.
    EXPECT_EQ(client.Tried, 0);
  }
}

// A reply cut short of its declared length, which no service means to
// send: the bytes come from a ScriptedServer.
TEST_F(GraphClientTest, RepliesCutShortBecomeResponsesAndErrorTexts) {
  struct Case {
    const char* name;
    scripted::CutReply reply;
    bool success;
    std::string message;
    std::string res_string;
    std::string caller_error;
  };
  // The 409 body stops after 42 of its 80 declared bytes, so it is no longer valid JSON and both
  // code and message are lost; the text falls back to the status. The 200 body stops after 9 of 50
  // and still counts as a success, with the partial text handed on as it came.
  const Case cases[] = {
      {"409 error body cut short",
       scripted::CutReply{409, {}, 80, R"({"error":{"code":"nameAlreadyExists","mess)"}, false,
       "HTTP ERROR 409", "", "HTTP ERROR 409"},
      {"200 body cut short", scripted::CutReply{200, {}, 50, R"({"id":"01)"}, true, "",
       R"({"id":"01)", ""},
  };
  testing::ScriptedServer server;
  // Set after the fixture's setup and without another Init(), so the base is read when a request
  // is made. The "/v1.0" path is kept to match the shape of the real base.
  client.GraphURL = server.Url("/v1.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is captured by value because the handler runs on the server's connection threads,
    // not on the thread of this loop.
    server.SetHandler([reply = c.reply](const testing::RequestHead&) { return reply; });
    const size_t before = server.RequestCount();
    platform::File f = OpenFile("abc");
    Response res = client.apiPut("/me/drive/root:/a.txt:/content", f);
    EXPECT_EQ(res.Success, c.success);
    EXPECT_EQ(res.Error.Error.Code, "");
    EXPECT_EQ(res.Error.Error.Message, c.message);
    EXPECT_EQ(res.ResString, c.res_string);
    EXPECT_NE(res.Status, 0);

    platform::File again = OpenFile("abc");
    EXPECT_EQ(client.PutFile("/me/drive/root:/a.txt:/content", again), c.caller_error);
    EXPECT_EQ(server.RequestCount(), before + 2);
    EXPECT_EQ(client.Tried, 0);
  }
}

// A reply that drips (a few hundred bytes a second keeps the stall rule
// quiet) is a reply that never came: a request that is no transfer ends
// within the stall time in total, a transfer's reply within the stall time
// of its last byte. Each ends as a send without reply.
TEST(GraphDeadlineTest, DrippingRepliesEndWithinTheStallTime) {
  // The body sent is 14 + 199000 = 199014 bytes, short of the 200000 declared, so the reply is
  // never whole. At 400 bytes every 100 ms it would take about 50 seconds to send. It is declared
  // before the server, and so outlives the handler that refers to it.
  const std::string drip =
      "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n{\"uploadUrl\":\"" + std::string(199000, 'u');
  testing::ScriptedServer server;
  server.SetHandler([&](const testing::RequestHead&) -> testing::Action {
    return scripted::Raw{drip, 400, std::chrono::milliseconds(100)};
  });
  struct Case {
    const char* name;
    std::function<Response(Client&)> call;
    std::string error;
  };
  testing::TempDir dir;
  const std::string path = dir.Write("a.bin", std::string(4096, 'a'));
  const Case cases[] = {
      {"session request", [](Client& c) { return c.apiPost("/me/drive/root:/a:/createUploadSession", "{}"); },
       "request took longer than 2 seconds"},
      {"status request", [&](Client& c) { return c.apiGet(server.Url("/up/1"), false); },
       "request took longer than 2 seconds"},
      {"the reply of a range", [&](Client& c) {
         // One file of 4096 bytes. The range's ends are inclusive, so 0 to 4095 of 4096 is the
         // whole upload and therefore its last range.
         SpanSource source({{path, 4096}});
         return c.PutRange(server.Url("/up/1"), 0, 4095, 4096, source, Call::kLastRange);
       },
       "no whole reply within 2 seconds of the request's last byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so no count of tries or connection state is carried over from
    // the one before.
    Client client;
    // The 2 is the stall time in seconds. The 6-second limit below leaves room above it on a slow
    // machine while staying far under the drip's full length.
    client.Init(server.Url("/v1.0"), 0, platform::http::Settings{10, 2});
    client.Tried = maxTry;  // one send left: its end is what is measured
    const auto start = std::chrono::steady_clock::now();
    Response res = c.call(client);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(res.Success);
    // The status line with 200 did arrive, but a reply that is not whole in time counts as none,
    // so its status is not reported.
    EXPECT_EQ(res.Status, 0);
    EXPECT_LT(took, std::chrono::seconds(6)) << "not the 50 s the drip takes";
    EXPECT_EQ(client.Tried, maxTry + 1) << "counted as a send without reply";
  }
}

TEST_F(GraphClientTest, ErrorBodyKeepsItsInnerError) {
  graph.Script("content", 1,
               testing::Reply(404, R"({"error":{"code":"itemNotFound","message":"Item not found",)"
                                   R"("innerError":{"date":"2024-01-01T00:00:00"}}})"));
  platform::File f = OpenFile("abc");
  Response res = client.apiPut("/me/drive/root:/a.txt:/content", f);
  EXPECT_EQ(res.Status, 404);
  EXPECT_EQ(res.Error.Error.Message, "Item not found");
  // Ends the test before the lookup below if the inner error was dropped or is not an object.
  ASSERT_TRUE(res.Error.Error.InnerError.is_object());
  EXPECT_EQ(res.Error.Error.InnerError.value("date", ""), "2024-01-01T00:00:00");
}

// The upload host is a host of its own, and its connection is the slow one
// to make on a distant link (handshakes, then a cold congestion window): a
// thread's next session, with a client made for its own task, goes up on
// the connection the last one left, as do the Graph requests.
using WarmHostTest = GraphClientTest;

TEST_F(WarmHostTest, NextSessionOnTheThreadReusesTheUploadHostsConnection) {
  const std::string data(327680, 'w');  // one whole grid step
  uint64_t after_first = 0;
  // Both tasks run on one new thread, since connections are kept for the thread that made them.
  // The join comes before the counts are compared, so the write to after_first is finished by
  // then.
  std::thread([&] {
    for (int task = 0; task < 2; ++task) {
      SCOPED_TRACE(task);
      // Made anew for each task, so a reused connection cannot have come from the client object
      // itself.
      Client own;
      own.AccessToken = kToken;
      own.Init(graph.GraphBase(), 0, client.HTTPClient->settings());
      auto [url, error] = own.CreateUploadSession("/me/drive/root:/docs/warm" +
                                                  std::to_string(task) + ".bin:/createUploadSession");
      // An ASSERT in here leaves only the lambda, not the test. If the first task fails,
      // after_first stays 0 and the check for 2 after the join fails as well.
      ASSERT_EQ(error, "");
      // The two hosts must differ, or the upload could ride on Graph's connection and the test
      // would say nothing about the upload host.
      ASSERT_NE(platform::UrlHost(url), platform::UrlHost(graph.GraphBase()));
      SpanSource source = SourceOf(data);
      // The last byte's index is inclusive: 327679 for 327680 bytes. The total passed below is
      // last + 1, so this single chunk completes the session.
      const int64_t last = static_cast<int64_t>(data.size()) - 1;
      auto [reply, sent] = own.UploadChunk(url, 0, last, last + 1, source);
      ASSERT_EQ(sent, "");
      if (task == 0) after_first = graph.ConnectionCount();
    }
  }).join();
  EXPECT_EQ(after_first, 2u) << "Graph's host and the upload host";
  // A new connection to either host for the second task would raise the count to 3 or more.
  EXPECT_EQ(graph.ConnectionCount(), after_first) << "the next session made no connection";
}

}  // namespace
}  // namespace driveferry::onedrive
