#include "platform/http.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/scripted_server.h"
#include "platform/http_transfer.h"
#include "platform/stop.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace driveferry::platform::http {
namespace {

using driveferry::testing::Action;
using driveferry::testing::RecordedRequest;
using driveferry::testing::RequestHead;
using driveferry::testing::ScriptedServer;
namespace scripted = driveferry::testing::scripted;

// The first ten characters equal their own offsets, so a received body shows where reading began:
// a file positioned at 4 sends "456789ab...".
constexpr char kFileContent[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Client and server live as long as one test, so connections kept alive by one send are there for
// the next, and the server's counts run on through a table of cases. Tests that loop therefore
// compare with a count taken before the send.
class HttpTest : public ::testing::Test {
 protected:
  // Generous limits: only the stall test relies on a short one.
  Client client_{Settings{10, 60}};
  // With no handler set it answers 200, which the tests of the request's shape rely on.
  ScriptedServer server_;
  driveferry::testing::TempDir dir_;

  // An open file positioned at `start`.
  File OpenAt(int64_t start, std::string_view content = kFileContent) {
    // This helper returns a value, so it cannot use ASSERT, which returns from a void function; a
    // failure is recorded and the test goes on.
    File f;
    EXPECT_EQ(File::Open(dir_.Write("body.bin", content), f), "");
    EXPECT_TRUE(f.Seek(start));
    return f;
  }

  // Sends through the fixture's client to the fixture's server; the target is appended to the
  // server's address as it stands, so a test decides which escapes it holds.
  Reply Send(std::string method, std::string target, std::vector<Header> headers = {},
             Body body = Body::None()) {
    return client_.Send(
        Request{std::move(method), server_.Url(target), std::move(headers), body});
  }

  // Returns the one request the server saw. With none, the empty record makes the caller's
  // comparisons fail instead of reading the front of an empty vector.
  RecordedRequest Only() {
    std::vector<RecordedRequest> all = server_.Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.front();
  }
};

// Checks how method and body source together decide the framing. A known length gives
// Content-Length, a file of undeclared length goes out chunked, and a POST or PUT with nothing to
// send still says "0", while GET and DELETE carry no length at all.
TEST_F(HttpTest, EachMethodHasItsRequestShape) {
  enum class Src { kNone, kMemory, kFile, kFileNoLength };
  struct Case {
    const char* name;
    std::string method;
    Src src;
    std::string memory;
    std::optional<int64_t> file_length;
    // nullopt demands that the header is absent, which is not the same as a length of "0".
    std::optional<std::string> want_length;  // Content-Length on the wire
    bool want_chunked;
    std::string want_body;
  };
  const Case cases[] = {
      {"GET", "GET", Src::kNone, "", {}, std::nullopt, false, ""},
      {"DELETE", "DELETE", Src::kNone, "", {}, std::nullopt, false, ""},
      {"POST memory", "POST", Src::kMemory, R"({"item":{}})", {}, "11", false, R"({"item":{}})"},
      {"POST empty", "POST", Src::kMemory, "", {}, "0", false, ""},
      {"POST file chunked", "POST", Src::kFileNoLength, "", {}, std::nullopt, true,
       "456789abcdefghijklmnopqrstuvwxyz"},
      {"PUT memory", "PUT", Src::kMemory, "chunk bytes", {}, "11", false, "chunk bytes"},
      {"PUT nothing", "PUT", Src::kNone, "", {}, "0", false, ""},
      // A file body starts at the file's position and stops at the declared length.
      {"PUT file with length", "PUT", Src::kFile, "", 6, "6", false, "456789"},
      {"PUT file chunked", "PUT", Src::kFileNoLength, "", {}, std::nullopt, true,
       "456789abcdefghijklmnopqrstuvwxyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server_.RequestCount();
    // Opened again for each case, since sending moves the file's position. At offset 4 a declared
    // length of 6 must yield "456789", and no length the remaining 32 bytes.
    File file = OpenAt(4);
    Body body = Body::None();
    if (c.src == Src::kMemory) body = Body::Memory(c.memory);
    if (c.src == Src::kFile) body = Body::FromFile(file, c.file_length);
    if (c.src == Src::kFileNoLength) body = Body::FromFile(file, std::nullopt);

    Reply reply = Send(c.method, "/v1.0/me/drive?x=1", {}, body);
    ASSERT_EQ(reply.outcome, Outcome::kReply) << reply.error;
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(server_.RequestCount(), before + 1);
    RecordedRequest got = server_.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/v1.0/me/drive?x=1");
    EXPECT_EQ(got.Header("Content-Length"), c.want_length);
    EXPECT_EQ(got.chunked, c.want_chunked);
    EXPECT_EQ(got.body, c.want_body);
    // libcurl adds "Expect: 100-continue" to some uploads by itself and then waits for the
    // server's consent before it sends the body; the client has to suppress it.
    EXPECT_EQ(got.HeaderCount("Expect"), 0u);
    EXPECT_EQ(got.Header("User-Agent"), "driveferry/1.0");
  }
}

// Pins what is rewritten in a URL and what is not. Raw non-ASCII bytes and blanks in the path are
// escaped (ü becomes %C3%BC), existing escapes are not escaped twice, and dot segments and double
// slashes stay. A query goes out as given, a fragment is left off, and an empty path becomes "/".
TEST_F(HttpTest, TargetOnTheWireIsTheEncodedUrl) {
  struct Case {
    std::string target;  // as given to Send, after the authority
    std::string wire;
  };
  const Case cases[] = {
      {"/root:/Fotos/Grüße 1.jpg:/content", "/root:/Fotos/Gr%C3%BC%C3%9Fe%201.jpg:/content"},
      {"/root:/a%20b%23c.txt:/content", "/root:/a%20b%23c.txt:/content"},
      {"//getList?num=1", "//getList?num=1"},
      {"/a/../b/./c", "/a/../b/./c"},
      {"/up?sig=a%2Fb&x=ü", "/up?sig=a%2Fb&x=ü"},
      {"/p?q=1#fragment", "/p?q=1"},
      {"", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    size_t before = server_.RequestCount();
    Reply reply = Send("GET", c.target);
    ASSERT_EQ(reply.outcome, Outcome::kReply) << reply.error;
    ASSERT_EQ(server_.RequestCount(), before + 1);
    EXPECT_EQ(server_.Requests().back().target, c.wire);
  }
}

// The inputs are the awkward ones: a value ending in a blank, an empty value, which libcurl drops
// when given as a plain "Name:", and one name twice in different case. The later of the two wins,
// and a User-Agent from the caller replaces the built-in one instead of joining it.
TEST_F(HttpTest, HeadersReachTheWireAsSet) {
  Reply reply = Send("GET", "/h",
                     {{"Authorization", "Bearer "},
                      {"X-Empty", ""},
                      {"content-type", "text/plain"},
                      {"Content-Type", "application/json"},
                      {"User-Agent", "custom/2"}});
  ASSERT_EQ(reply.outcome, Outcome::kReply) << reply.error;
  RecordedRequest got = Only();
  EXPECT_EQ(got.Header("Authorization"), "Bearer ");
  EXPECT_EQ(got.Header("X-Empty"), "");
  EXPECT_EQ(got.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.HeaderCount("User-Agent"), 1u);
  EXPECT_EQ(got.Header("User-Agent"), "custom/2");
  EXPECT_EQ(got.HeaderCount("Expect"), 0u);
}

// A malformed URL or header ends the request before a connection is opened. The word "secret" is
// planted in the URLs and header values, so the search for it shows that the error text names the
// kind of fault, or the header field, without quoting what the caller passed.
TEST_F(HttpTest, RequestsThatCannotBeBuiltSendNothing) {
  struct Case {
    std::string url;
    std::vector<Header> headers;
    std::string error_part;
  };
  const Case cases[] = {
      {server_.Url("/secret%zz"), {}, "invalid URL escape"},
      {server_.Url("/secret\n"), {}, "control character"},
      {server_.Url("/h"), {{"X-Injected", "secret\r\nX-Evil: 1"}}, "X-Injected"},
      {server_.Url("/h"), {{"Bad Name", "secret"}}, "invalid header field name"},
      // Parses here, but libcurl will not put a blank in a query on the wire.
      {server_.Url("/h?secret=a b"), {}, "URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_part);
    Reply reply = client_.Send(Request{"GET", c.url, c.headers, Body::None()});
    EXPECT_EQ(reply.outcome, Outcome::kNotBuilt);
    EXPECT_NE(reply.error.find(c.error_part), std::string::npos) << reply.error;
    EXPECT_EQ(reply.error.find("secret"), std::string::npos) << reply.error;
  }
  // Counted over the whole table: not even an idle connection was opened for these requests.
  EXPECT_EQ(server_.ConnectionCount(), 0);
}

// An address that no HTTP server could answer ends as kNoReply, not as kNotBuilt, so a caller that
// tells the two apart sees it beside the connection failures.
TEST_F(HttpTest, AddressesWithoutHttpSchemeGetNoReply) {
  for (std::string url : {"basicInfo", "/getList?num=1", "ftp://127.0.0.1/x", "http:///x"}) {
    SCOPED_TRACE(url);
    Reply reply = client_.Send(Request{"GET", url, {}, Body::None()});
    EXPECT_EQ(reply.outcome, Outcome::kNoReply);
    EXPECT_FALSE(reply.error.empty());
  }
  // Sent once more because the loop only asks for some error text; for a bare word the text must
  // say that the scheme is the trouble.
  Reply reply = client_.Send(Request{"GET", "basicInfo", {}, Body::None()});
  EXPECT_NE(reply.error.find("unsupported protocol scheme"), std::string::npos) << reply.error;
}

// The client does not judge the status: 404 or 503 gives kReply with an empty error, as 200 does,
// and callers must look at the status themselves. 204 and 304 are in the table because HTTP gives
// them no body, so the client must not wait for one.
TEST_F(HttpTest, AnyStatusIsAReply) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{200, "none"}, {201, R"({"id":"1"})"}, {204, ""}, {304, ""},
                        {403, "forbidden"}, {404, ""}, {500, "<html>oops</html>"}, {503, "busy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    scripted::Reply canned{c.status, {}, c.body};
    // The reply is copied into the handler, so it does not depend on the locals of this loop.
    server_.SetHandler([canned](const RequestHead&) -> Action { return canned; });
    Reply reply = Send("GET", "/s");
    EXPECT_EQ(reply.outcome, Outcome::kReply) << reply.error;
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.error, "");
  }
}

// Whether the server read none, some or all of the upload, the caller sees the same thing: no
// status, no body and an error that repeats neither path nor token. DropBeforeReply takes the
// number of body bytes to read first; without one it reads the whole body.
TEST_F(HttpTest, TransportFailuresGetNoReply) {
  struct Case {
    const char* name;
    Action action;
  };
  const Case cases[] = {
      {"dropped after the head", scripted::DropBeforeReply{0}},
      {"dropped after part of the body", scripted::DropBeforeReply{1000}},
      {"dropped after the whole body", scripted::DropBeforeReply{}},
  };
  // At 256 KiB, a drop after the head or after 1000 bytes leaves most of the body unread.
  std::string big(256 * 1024, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([action = c.action](const RequestHead&) { return action; });
    size_t before = server_.RequestCount();
    Reply reply = Send("PUT", "/secret-path", {{"Authorization", "Bearer secret-token"}},
                       Body::Memory(big));
    EXPECT_EQ(reply.outcome, Outcome::kNoReply);
    EXPECT_FALSE(reply.error.empty());
    EXPECT_EQ(reply.error.find("secret"), std::string::npos) << reply.error;
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.body, "");
    // The drop in the case before ended its connection, so each upload opens a new one, where
    // libcurl does not repeat a failed request by itself.
    EXPECT_EQ(server_.RequestCount(), before + 1) << "sent once, on a fresh connection";
  }
}

TEST_F(HttpTest, ConnectionRefusedGetsNoReply) {
  std::string url;
  {
    // A server is started to obtain a port and destroyed at the end of the block, so the address
    // is well formed but nothing listens there any more.
    ScriptedServer gone;
    url = gone.Url("/x");
  }
  Reply reply = client_.Send(Request{"GET", url, {}, Body::None()});
  EXPECT_EQ(reply.outcome, Outcome::kNoReply);
  EXPECT_FALSE(reply.error.empty());
}

// The server answers in plain HTTP, so the TLS handshake fails before a request can be sent.
TEST_F(HttpTest, TlsToAPlainServerGetsNoReply) {
  std::string url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/x";
  Reply reply = client_.Send(Request{"GET", url, {}, Body::None()});
  EXPECT_EQ(reply.outcome, Outcome::kNoReply);
  EXPECT_FALSE(reply.error.empty());
}

TEST_F(HttpTest, StalledServerIsGivenUpAsNoReply) {
  server_.SetHandler([](const RequestHead&) -> Action { return scripted::Stall{}; });
  // A client with a stall time of 1 s; the fixture's own would wait 60 s here.
  Client quick(Settings{10, 1});
  Reply reply = quick.Send(Request{"GET", server_.Url("/stall"), {}, Body::None()});
  // Must follow the Send: released earlier, the stalled request would end by the server's doing
  // and not by the client's limit.
  server_.ReleaseStalled();
  EXPECT_EQ(reply.outcome, Outcome::kNoReply);
  EXPECT_FALSE(reply.error.empty());
}

// The head promises 100 bytes and 10 arrive. The outcome is still kReply, since a status came, so
// the filled error is what tells a truncated body from a complete one.
TEST_F(HttpTest, ReplyCutShortKeepsStatusAndPartialBody) {
  server_.SetHandler([](const RequestHead&) -> Action {
    return scripted::CutReply{200, {}, 100, "first part"};
  });
  Reply reply = Send("GET", "/cut");
  EXPECT_EQ(reply.outcome, Outcome::kReply);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "first part");
  EXPECT_FALSE(reply.error.empty());
}

// Shows that a body is sent in full to both addresses. For a file this means going back to where
// the upload began, offset 3, and not to the start of the file, with a declared length as well as
// chunked.
TEST_F(HttpTest, RedirectsAreFollowedWithTheirBodies) {
  enum class Src { kNone, kMemory, kFile, kFileNoLength };
  struct Case {
    const char* name;
    std::string method;
    int redirect;
    Src src;
    std::string want_method;  // of the request after the redirect
    std::string want_body;
  };
  // The content from offset 3 on, 33 bytes: what a file body must deliver before and after the
  // redirect.
  const std::string whole = std::string(kFileContent).substr(3);
  const Case cases[] = {
      {"GET 302", "GET", 302, Src::kNone, "GET", ""},
      {"GET 301", "GET", 301, Src::kNone, "GET", ""},
      {"DELETE 307", "DELETE", 307, Src::kNone, "DELETE", ""},
      {"POST 307", "POST", 307, Src::kMemory, "POST", "payload"},
      {"PUT memory 307", "PUT", 307, Src::kMemory, "PUT", "payload"},
      {"PUT file 307", "PUT", 307, Src::kFile, "PUT", whole},
      {"PUT file chunked 308", "PUT", 308, Src::kFileNoLength, "PUT", whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server_.RequestCount();
    server_.SetHandler([redirect = c.redirect](const RequestHead& head) -> Action {
      // The final address answers with 201, unlike the usual 200, so the status proves that the
      // reply is from the second request.
      if (head.target == "/final") return scripted::Reply{201, {}, "done"};
      return scripted::Reply{redirect, {{"Location", "/final"}}, "moved"};
    });
    File file = OpenAt(3);
    Body body = Body::None();
    if (c.src == Src::kMemory) body = Body::Memory("payload");
    if (c.src == Src::kFile) body = Body::FromFile(file, static_cast<int64_t>(whole.size()));
    if (c.src == Src::kFileNoLength) body = Body::FromFile(file, std::nullopt);

    Reply reply = Send(c.method, "/start", {}, body);
    EXPECT_EQ(reply.outcome, Outcome::kReply) << reply.error;
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "done");
    std::vector<RecordedRequest> all = server_.Requests();
    // One more request than sent by the caller: the redirect is followed inside Send and both show
    // up in the server's log.
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].target, "/start");
    EXPECT_EQ(all[before].body, c.want_body);
    EXPECT_EQ(all[before + 1].target, "/final");
    EXPECT_EQ(all[before + 1].method, c.want_method);
    EXPECT_EQ(all[before + 1].body, c.want_body);
  }
}

// Three ways for the next address to fail: nothing listens there, the scheme is not HTTP, the URL
// is malformed. The reply to the redirect itself is not handed back in its place, so the text
// "moved" must not appear as the body.
TEST_F(HttpTest, RedirectThatCannotBeFollowedIsNoReply) {
  std::string refused;
  {
    ScriptedServer gone;
    refused = gone.Url("/x");
  }
  for (std::string location : {refused, std::string("ftp://127.0.0.1/x"),
                               std::string("http://bad host/x")}) {
    SCOPED_TRACE(location);
    server_.SetHandler([location](const RequestHead&) -> Action {
      return scripted::Reply{302, {{"Location", location}}, "moved"};
    });
    Reply reply = Send("GET", "/start");
    EXPECT_EQ(reply.outcome, Outcome::kNoReply);
    EXPECT_FALSE(reply.error.empty());
    EXPECT_EQ(reply.body, "");
  }
}

// A request follows only the redirects its rule allows; a refused one ends
// the request before anything goes to the new address, with a reason naming
// the target's scheme, host and port.
TEST_F(HttpTest, RedirectsFollowTheRequestsRule) {
  ScriptedServer other;
  other.SetHandler([](const RequestHead&) -> Action { return scripted::Reply{200, {}, "elsewhere"}; });
  // "http://127.0.0.1:PORT", and the port alone.
  const std::string other_origin = other.Url("");
  // Cut out of the server's URL to build an address with the same port under the name localhost.
  // It reaches the same machine, yet counts as another origin, because host names are compared and
  // not what they resolve to.
  const std::string port = server_.Url("").substr(std::string("http://127.0.0.1:").size());
  struct Case {
    const char* name;
    Redirects rule;
    std::string location;
    std::string want_body;   // of the final reply; empty when refused
    std::string want_error;  // empty when followed (or not followed at all)
  };
  const Case cases[] = {
      {"same origin, relative", Redirects::kSameOrigin, "/final", "done", ""},
      {"same origin, absolute", Redirects::kSameOrigin, server_.Url("/final"), "done", ""},
      {"same origin, another port", Redirects::kSameOrigin, other.Url("/x"), "",
       "redirect to " + other_origin + " refused: not the same scheme, host and port"},
      {"same origin, another host name", Redirects::kSameOrigin,
       "http://localhost:" + port + "/final", "",
       "redirect to http://localhost:" + port + " refused: not the same scheme, host and port"},
      {"same origin, scheme-relative to another port", Redirects::kSameOrigin,
       "//" + other.Url("/x").substr(7), "", "not the same scheme, host and port"},
      {"same origin, another scheme", Redirects::kSameOrigin, "ftp://127.0.0.1/x", "",
       "refused: not http or https"},
      {"any, another port", Redirects::kAny, other.Url("/x"), "elsewhere", ""},
      {"none: the redirect is the reply", Redirects::kNone, "/final", "moved", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = other.RequestCount();
    server_.SetHandler([location = c.location](const RequestHead& head) -> Action {
      // Keeps a followed redirect apart from the rest: "done" comes from this server's final
      // address, "elsewhere" from the other server, "moved" from the redirect itself.
      if (head.target == "/final") return scripted::Reply{200, {}, "done"};
      return scripted::Reply{302, {{"Location", location}}, "moved"};
    });
    Request request{"GET", server_.Url("/start"), {}, Body::None()};
    request.redirects = c.rule;
    Reply reply = client_.Send(request);
    EXPECT_EQ(reply.body, c.want_body);
    if (c.want_error.empty()) {
      EXPECT_EQ(reply.outcome, Outcome::kReply) << reply.error;
      // Under kNone the 302 is a complete answer, passed to the caller with its own status and
      // body.
      EXPECT_EQ(reply.status, c.rule == Redirects::kNone ? 302 : 200);
    } else {
      EXPECT_EQ(reply.outcome, Outcome::kNoReply);
      EXPECT_NE(reply.error.find(c.want_error), std::string::npos) << reply.error;
      // An error alone would not prove the rule, as the request could have gone out first; the
      // other server's count shows that it did not.
      EXPECT_EQ(other.RequestCount(), before) << "nothing went to the refused address";
    }
  }
}

TEST_F(HttpTest, EndlessRedirectsStopAfterTen) {
  server_.SetHandler([](const RequestHead&) -> Action {
    return driveferry::testing::Redirect(302, "/again");
  });
  Reply reply = Send("GET", "/start");
  EXPECT_EQ(reply.outcome, Outcome::kNoReply);
  EXPECT_FALSE(reply.error.empty());
  // The first request and ten followed redirects; the eleventh redirect is the one that ends it.
  EXPECT_EQ(server_.RequestCount(), 11u);
}

// The first request sets as much as it can, an own header, another User-Agent and a body, and the
// second sets nothing. Whatever of the first appears in the second was left behind in the client.
TEST_F(HttpTest, ConnectionIsReusedAndNothingElseCarriesOver) {
  Reply first = Send("PUT", "/one", {{"X-Only-First", "1"}, {"User-Agent", "first/1"}},
                     Body::Memory("body of one"));
  Reply second = Send("GET", "/two");
  ASSERT_EQ(first.outcome, Outcome::kReply) << first.error;
  ASSERT_EQ(second.outcome, Outcome::kReply) << second.error;

  std::vector<RecordedRequest> all = server_.Requests();
  ASSERT_EQ(all.size(), 2u);
  // Proves that both went over the same connection; on two connections the checks below would say
  // less about reuse.
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].HeaderCount("X-Only-First"), 0u);
  EXPECT_EQ(all[1].Header("User-Agent"), "driveferry/1.0");
  EXPECT_EQ(all[1].Header("Content-Length"), std::nullopt);
  EXPECT_EQ(all[1].body, "");
}

// A kept-alive connection that the server has closed is only found out when
// the next request goes over it; that request is sent again on a new
// connection, and a file body must then start over from where it started.
TEST_F(HttpTest, FileBodyIsResentWholeWhenAKeptConnectionDies) {
  std::atomic<int> seen{0};
  server_.SetHandler([&](const RequestHead&) -> Action {
    // The old value of the counter is compared, so 1 means the second request: the warm-up gets
    // 200, the upload is dropped, and its repetition, the third, gets 200 again.
    if (seen++ == 1) return scripted::DropBeforeReply{};
    return scripted::Reply{200, {}, "ok"};
  });
  // Without this the upload would open a new connection, on which libcurl does not resend, and it
  // would fail instead of being repeated.
  ASSERT_EQ(Send("GET", "/warm").outcome, Outcome::kReply);

  const std::string content(300 * 1024, 'f');
  File file = OpenAt(5, content);
  Reply reply = Send("PUT", "/upload", {}, Body::FromFile(file, std::nullopt));
  ASSERT_EQ(reply.outcome, Outcome::kReply) << reply.error;
  std::vector<RecordedRequest> all = server_.Requests();
  ASSERT_EQ(all.size(), 3u);
  // Connections are numbered from 1: the warm-up and the dropped upload used the first, the
  // repetition opened the second.
  EXPECT_EQ(all[2].connection, 2);
  // The repeated body begins at offset 5, the position the file had when it was handed over, and
  // not at 0 or where the first try had stopped.
  EXPECT_EQ(all[2].body, content.substr(5));
}

// A request the server may have acted on is not sent twice: on a new
// connection libcurl never repeats it by itself, as it does when a kept-alive
// connection breaks under a request.
TEST_F(HttpTest, FreshConnectionRequestIsNeverSentAgain) {
  server_.SetHandler([](const RequestHead& head) -> Action {
    if (head.target == "/once") return scripted::DropBeforeReply{};
    return scripted::Reply{200, {}, "ok"};
  });
  ASSERT_EQ(Send("GET", "/warm").outcome, Outcome::kReply);
  Request once{"GET", server_.Url("/once"), {}, Body::None()};
  // Keeps the request off the warm connection, the only place where libcurl would repeat it
  // unasked.
  once.fresh_connection = true;
  EXPECT_EQ(client_.Send(once).outcome, Outcome::kNoReply);
  std::vector<RecordedRequest> all = server_.Requests();
  // The warm-up and a single "/once": the drop was reported to the caller and not made up for by
  // another send.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].connection, 2);
  // A fresh connection is not kept: the next request goes on the old one.
  Request fresh{"GET", server_.Url("/fresh"), {}, Body::None()};
  fresh.fresh_connection = true;
  EXPECT_EQ(client_.Send(fresh).outcome, Outcome::kReply);
  ASSERT_EQ(Send("GET", "/warm").outcome, Outcome::kReply);
  all = server_.Requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].connection, 3);
  // The warm connection was left alone by the two fresh requests and is still the one in use.
  EXPECT_EQ(all[3].connection, 1);
  // Without the flag the same drop is followed by a second send.
  EXPECT_EQ(Send("GET", "/once").outcome, Outcome::kNoReply);
  // Four requests so far and two more here. "/once" goes over the kept connection and is dropped,
  // libcurl repeats it on a new one, and that is dropped as well, so the caller sees one failure
  // for two sends.
  EXPECT_EQ(server_.RequestCount(), 6u);
}

// libcurl calls back into our code from C frames; an exception thrown
// there (a body source's read or rewind running out of memory, say) must
// end the request as a failure of its own, not unwind through libcurl.
TEST_F(HttpTest, BodySourceThatThrowsFailsItsRequestInsideSend) {
  // A body source that throws in exactly one of its two methods: in Read from the first call on,
  // or in Rewind after Read has delivered normally.
  class Throwing : public BodySource {
   public:
    explicit Throwing(bool in_rewind) : in_rewind_(in_rewind) {}
    int64_t Read(char* buffer, size_t n, std::string*) override {
      if (!in_rewind_) throw std::bad_alloc();
      // Bounded by what is left, so at the end of the body the copy is empty and the result is 0,
      // the sign for the end.
      const size_t got = std::min(n, body_.size() - at_);
      std::memcpy(buffer, body_.data() + at_, got);
      at_ += got;
      return static_cast<int64_t>(got);
    }
    bool Rewind(int64_t) override { throw std::runtime_error("rewind"); }

   private:
    bool in_rewind_;
    // As long as the length given to FromSource below, so the throw is the one thing wrong with
    // this source.
    std::string body_ = std::string(300 * 1024, 'r');
    size_t at_ = 0;
  };
  struct Case {
    const char* name;
    bool in_rewind;  // else in the first read
  } cases[] = {{"read", false}, {"rewind", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> uploads{0};
    // The upload's kept-alive connection dies under it: libcurl rewinds the
    // body to send it again. Only the upload is dropped: a read that throws
    // may end it before its head reaches the server at all.
    server_.SetHandler([&](const RequestHead& head) -> Action {
      // The path is tested first, so the warm-up does not count: the first upload that arrives is
      // dropped, and later ones would be answered.
      if (head.target == "/upload" && uploads++ == 0) return scripted::DropBeforeReply{};
      return scripted::Reply{200, {}, "ok"};
    });
    // Opens the connection the upload will reuse. In the rewind case this is essential: without a
    // kept-alive connection there is no resend, and Rewind would not be called.
    ASSERT_EQ(Send("GET", "/warm").outcome, Outcome::kReply);
    Throwing source(c.in_rewind);
    Reply reply;
    EXPECT_NO_THROW(reply = Send("PUT", "/upload", {}, Body::FromSource(source, 300 * 1024)));
    // For a throw in Rewind the test asks only that the request is not taken as answered; a throw
    // in Read has a fixed outcome and text, checked below.
    EXPECT_NE(reply.outcome, Outcome::kReply);
    if (!c.in_rewind) {
      EXPECT_EQ(reply.outcome, Outcome::kNotBuilt);
      EXPECT_EQ(reply.error, "request body could not be read: internal error");
    }
    // The client is fine for the next request.
    EXPECT_EQ(Send("GET", "/after").outcome, Outcome::kReply);
  }
}

// Not the peer's fault: sending it again would read the same file.
TEST_F(HttpTest, FileShorterThanDeclaredLengthCannotBeSent) {
  // The file holds 5 bytes and the request declares 100, so the body ends 95 bytes early. The
  // outcome is kNotBuilt, which keeps a fault on the caller's side apart from a lost reply.
  File file = OpenAt(0, "short");
  Reply reply = Send("PUT", "/upload", {}, Body::FromFile(file, 100));
  EXPECT_EQ(reply.outcome, Outcome::kNotBuilt);
  EXPECT_NE(reply.error.find("unexpected end of file"), std::string::npos) << reply.error;
}

TEST_F(HttpTest, ThreadsSendAtTheSameTimeEachOnItsOwnConnection) {
  server_.SetHandler([](const RequestHead& head) -> Action {
    // The target is sent back as the body, so a reply that reached the wrong thread would not
    // match its request.
    return scripted::Reply{200, {}, head.target};
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the threads run; the other captures
    // outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      // One client per thread, used for its five requests in turn.
      Client client;
      for (int j = 0; j < kEach; ++j) {
        std::string target = "/t" + std::to_string(i) + "/" + std::to_string(j);
        Reply reply = client.Send(Request{"GET", server_.Url(target), {}, Body::None()});
        if (reply.outcome == Outcome::kReply && reply.body == target) ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
  // 20 requests on 4 connections: each client kept its own connection and shared it with none of
  // the others.
  EXPECT_EQ(server_.ConnectionCount(), kThreads);
}

// A client is made with its limits or with the built-in ones; nothing set
// elsewhere in the process changes them.
TEST(HttpSettingsTest, AClientHasTheLimitsItIsMadeWith) {
  // The limits of a client made without arguments: 30 s to connect and 120 s without enough
  // progress.
  EXPECT_EQ(Client().settings().connect_timeout_seconds, 30);
  EXPECT_EQ(Client().settings().stall_timeout_seconds, 120);
  EXPECT_EQ(Client(Settings{7, 9}).settings().connect_timeout_seconds, 7);
  EXPECT_EQ(Client(Settings{7, 9}).settings().stall_timeout_seconds, 9);
}

// A peer that drips bytes keeps the stall check quiet if any byte counts;
// fewer than kStallBytes in the stall time is a stall, and a request with a
// deadline ends at it however the bytes come, with no reply: a head and part
// of a body that drip in are no reply to act on. The reply deadline of an
// upload counts from the body's last byte.
TEST_F(HttpTest, DrippingPeerIsCutOffByTheStallRuleOrTheDeadline) {
  // At 400 bytes per 100 ms, the 100000 bytes of the body take 25 s, far beyond each limit in the
  // table, so the transfer cannot end by itself in time.
  const std::string drip =
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'd');
  struct Case {
    const char* name;
    Settings settings;
    long deadline;
    long reply_deadline;
    // One byte per step makes about 20 bytes in 2 s, far below the 1024 of the stall rule. 400 per
    // step make about 8000 in the same time, so the stall rule is content and only a deadline can
    // end the transfer.
    size_t step;  // bytes per 100 ms
    std::string want_error;
  };
  // A deadline of 0 means none, so each row leaves one limit to strike; the exact error text tells
  // which one did.
  const Case cases[] = {
      {"a byte at a time is a stall", Settings{10, 2}, 0, 0, 1,
       "transfer stalled: less than 1024 bytes moved in 2 seconds"},
      {"fast enough for the stall rule, not for the deadline", Settings{10, 2}, 2, 0, 400,
       "request took longer than 2 seconds"},
      {"fast enough for the stall rule, not for the reply deadline", Settings{10, 5}, 0, 2, 400,
       "no whole reply within 2 seconds of the request's last byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&, step = c.step](const RequestHead&) -> Action {
      // Sends these bytes as they are, in pieces of the given size with a pause between them, so
      // the head of the reply drips as well.
      return scripted::Raw{drip, step, std::chrono::milliseconds(100)};
    });
    const std::string body(5000, 'b');
    Request request{"PUT", server_.Url("/up"), {}, Body::Memory(body)};
    request.deadline_seconds = c.deadline;
    request.reply_deadline_seconds = c.reply_deadline;
    const auto start = std::chrono::steady_clock::now();
    Reply reply = Client(c.settings).Send(request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.error, c.want_error);
    EXPECT_EQ(reply.outcome, Outcome::kNoReply);
    EXPECT_EQ(reply.body, "");
    EXPECT_LT(took, std::chrono::seconds(8)) << "not the 25 s the whole drip takes";
  }
}

// The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 fail. Beyond it the outcome
// stays kReply and the status is kept, but the body is emptied and not cut to size, so a caller
// cannot mistake a part for the whole.
TEST_F(HttpTest, ReplyBodyBeyondTheLimitFailsAndIsDropped) {
  struct Case {
    size_t body_size;
    size_t limit;
    bool fails;
  };
  const Case cases[] = {
      {1000, 1000, false},
      {1001, 1000, true},
      {3 * 1024 * 1024, 1024 * 1024, true},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.body_size) + " bytes, limit " + std::to_string(c.limit));
    scripted::Reply canned{200, {}, std::string(c.body_size, 'r')};
    server_.SetHandler([canned](const RequestHead&) -> Action { return canned; });
    Request request{"GET", server_.Url("/big"), {}, Body::None()};
    // The limit belongs to the request, so one client can use a different one for each send.
    request.reply_limit = c.limit;
    Reply reply = client_.Send(request);
    EXPECT_EQ(reply.outcome, Outcome::kReply);
    EXPECT_EQ(reply.status, 200);
    if (c.fails) {
      EXPECT_EQ(reply.error, "reply body larger than " + std::to_string(c.limit) + " bytes");
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(reply.error, "");
      EXPECT_EQ(reply.body.size(), c.body_size);
    }
  }
  // The default holds 16 MiB and no more.
  EXPECT_EQ(Request{}.reply_limit, 16u * 1024 * 1024);
}

TEST_F(HttpTest, OverlongHeaderLineIsReportedAsSuch) {
  // The line is 200 KiB long, twice the 102400 bytes libcurl accepts in one header line, while the
  // rest of the reply is well formed.
  const std::string raw = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'h') +
                          "\r\nContent-Length: 2\r\n\r\nok";
  server_.SetHandler([raw](const RequestHead&) -> Action { return scripted::Raw{raw}; });
  Reply reply = Send("GET", "/long-header");
  // The status line with 200 had arrived before, yet a reply whose head is not complete is treated
  // as none.
  EXPECT_EQ(reply.outcome, Outcome::kNoReply);
  EXPECT_EQ(reply.error, "reply header line longer than 102400 bytes");
}

// A stop that has become an abort ends a transfer that would otherwise wait
// for the stall time.
TEST_F(HttpTest, AbortEndsARunningTransfer) {
  server_.SetHandler([](const RequestHead&) -> Action { return scripted::Stall{}; });
  // The abort must come while Send is waiting, so another thread requests it; the 300 ms give the
  // transfer time to begin.
  std::thread aborter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RequestAbort();
  });
  const auto start = std::chrono::steady_clock::now();
  Reply reply = client_.Send(Request{"GET", server_.Url("/stall"), {}, Body::None()});
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the reset below: an abort that came after the reset would stay in force for
  // later requests.
  aborter.join();
  server_.ReleaseStalled();
  // The stop is a state of the process and not of this client, so it has to be cleared before the
  // next send here and before other tests run.
  ResetStopForTesting();
  EXPECT_EQ(reply.outcome, Outcome::kNoReply);
  // The flag lets a caller tell a deliberate end from a failed peer, as both have the outcome
  // kNoReply.
  EXPECT_TRUE(reply.stopped);
  EXPECT_EQ(reply.error, "transfer ended: the worker is stopping");
  EXPECT_LT(took, std::chrono::seconds(30)) << "not the 60 s stall time";
  // The next request goes as usual.
  server_.SetHandler([](const RequestHead&) -> Action { return scripted::Reply{200, {}, "ok"}; });
  Reply after = Send("GET", "/after");
  EXPECT_EQ(after.outcome, Outcome::kReply) << after.error;
  // The flag describes this one reply; it must not linger from the aborted send.
  EXPECT_FALSE(after.stopped);
}

// libcurl sends a request again by itself when a kept-alive connection is
// found dead; every such send counts, and with max_sends it is refused, so a
// caller's attempt limit is the limit on the wire.
TEST_F(HttpTest, SendsOnTheWireAreCountedAndBounded) {
  struct Case {
    const char* name;
    int max_sends;
    Outcome want_outcome;
    int want_sends;
  };
  // In each row the upload is dropped on a kept-alive connection. With 0 there is no bound, so
  // libcurl's repetition succeeds and two sends are reported. With 1 the repetition is refused and
  // the drop becomes the caller's failure. With 2 it is just allowed.
  const Case cases[] = {
      {"libcurl's resend counts", 0, Outcome::kReply, 2},
      {"one send allowed", 1, Outcome::kNoReply, 1},
      {"two allowed", 2, Outcome::kReply, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so its count starts at 0 and the first request has to open a
    // connection to it, whatever the client still holds from the case before.
    ScriptedServer server;
    std::atomic<int> seen{0};
    server.SetHandler([&seen](const RequestHead&) -> Action {
      // The second request to arrive is the first try of the upload; the warm-up was the first.
      if (seen++ == 1) return scripted::DropBeforeReply{};
      return scripted::Reply{200, {}, "ok"};
    });
    ASSERT_EQ(client_.Send(Request{"GET", server.Url("/warm"), {}, Body::None()}).outcome,
              Outcome::kReply);
    Request put{"PUT", server.Url("/range"), {}, Body::Memory("bytes 0-4")};
    put.max_sends = c.max_sends;
    Reply reply = client_.Send(put);
    EXPECT_EQ(reply.outcome, c.want_outcome) << reply.error;
    EXPECT_EQ(reply.sends, c.want_sends);
    // The warm-up plus the sends the client reported, so the client's own count is compared with
    // what really arrived.
    EXPECT_EQ(server.RequestCount(), 1u + c.want_sends) << "requests on the wire";
    if (c.want_outcome == Outcome::kNoReply) {
      EXPECT_EQ(reply.error, "connection closed before any reply");
    }
  }
  // A redirect is a new request, not a resend.
  server_.SetHandler([](const RequestHead& head) -> Action {
    if (head.target == "/final") return scripted::Reply{201, {}, "done"};
    return driveferry::testing::Redirect(307, "/final");
  });
  Request put{"PUT", server_.Url("/start"), {}, Body::Memory("x")};
  // A bound of one send does not stop the redirect: the second request goes to another address at
  // the server's order and is not a repetition. It still adds to the reported count, which is 2.
  put.max_sends = 1;
  Reply reply = client_.Send(put);
  EXPECT_EQ(reply.status, 201) << reply.error;
  EXPECT_EQ(reply.sends, 2);
}

// A stall time far beyond a day, given to a client directly, is no overflow
// and no instant stall.
TEST_F(HttpTest, HugeStallTimeIsNoInstantStall) {
  server_.SetHandler([](const RequestHead&) -> Action {
    // A second without a byte between the head and the body.
    return scripted::Raw{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow", 38,
                         std::chrono::milliseconds(1500)};
  });
  // 10^10 seconds do not fit into 32 bits, and less so as milliseconds. A value that wrapped round
  // could come out as tiny or negative and end the transfer during the pause.
  Client patient(Settings{10, 10000000000L});
  Reply reply = patient.Send(Request{"GET", server_.Url("/slow"), {}, Body::None()});
  EXPECT_EQ(reply.outcome, Outcome::kReply) << reply.error;
  EXPECT_EQ(reply.body, "slow");
}

// A TLS peer: `openssl s_server -www` with a certificate for 127.0.0.1 from a
// CA made for the test. Its page says, per connection, whether the TLS
// session was "New" or "Reused".
class TlsPeer {
 public:
  explicit TlsPeer(const driveferry::testing::TempDir& dir) : dir_(dir.path()) {
    // Write returns the path of the file, so testing it for a non-empty string lets it stand in
    // the same chain of conditions as the openssl runs. The second CA signs nothing; it serves as
    // the wrong one to verify against.
    ok_ = MakeCa("ca") && MakeCa("other") && Openssl({"req", "-newkey", "ec", "-pkeyopt",
                                                       "ec_paramgen_curve:P-256", "-nodes",
                                                       "-keyout", dir_ + "/server.key", "-out",
                                                       dir_ + "/server.csr", "-subj", "/CN=peer"}) &&
          !dir.Write("ext.cnf", "subjectAltName=IP:127.0.0.1\n").empty() &&
          Openssl({"x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.pem", "-CAkey",
                   dir_ + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                   dir_ + "/ext.cnf", "-out", dir_ + "/server.pem"});
    // The CA alone in a directory named by its subject hash.
    ok_ = ok_ && !dir.Write("cadir/ca.pem", driveferry::testing::ReadFile(dir_ + "/ca.pem")).empty() &&
          Openssl({"rehash", dir_ + "/cadir"});
    if (!ok_) return;
    // Port 0 lets the system choose a free one, so test runs side by side do not collide; the
    // number is known only from what the server prints.
    std::string error = server_.Start(
        {kOpenssl, "s_server", "-accept", "127.0.0.1:0", "-cert", dir_ + "/server.pem", "-key",
         dir_ + "/server.key", "-www"},
        dir_, dir_ + "/server.out", dir_ + "/server.err");
    // A successful start says just that the process runs. Its output is polled until the ACCEPT
    // line is there with a number, which also means that it is listening.
    ok_ = error.empty() && driveferry::testing::WaitUntil([&] {
            // "ACCEPT 127.0.0.1:PORT", after a line or two of its own.
            std::string out = driveferry::testing::ReadFile(dir_ + "/server.out");
            size_t line = out.find("ACCEPT 127.0.0.1:");
            if (line == std::string::npos) return false;
            port_ = std::atoi(out.c_str() + line + std::strlen("ACCEPT 127.0.0.1:"));
            return port_ > 0;
          });
  }

  bool ok() const { return ok_; }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  static constexpr char kOpenssl[] = "/usr/bin/openssl";

  // Runs one openssl command to its end, at most 30 s, and succeeds only on exit code 0; a run
  // that does not end in time counts as failed. Output goes to files in the scratch directory, so
  // the test can show openssl.err when the set-up fails.
  bool Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), kOpenssl);
    driveferry::testing::ChildProcess run;
    if (!run.Start(args, dir_, dir_ + "/openssl.out", dir_ + "/openssl.err").empty()) return false;
    std::optional<int> code = run.WaitExit(std::chrono::seconds(30));
    return code && *code == 0;
  }
  // Makes a self-signed certificate and its unencrypted key (-nodes), so no command stops to ask
  // for a passphrase. The name is part of the subject, which keeps the two CAs apart.
  bool MakeCa(const std::string& name) {
    return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", dir_ + "/" + name + ".key", "-out",
                    dir_ + "/" + name + ".pem", "-days", "2", "-subj", "/CN=test " + name});
  }

  std::string dir_;
  bool ok_ = false;
  int port_ = 0;
  driveferry::testing::ChildProcess server_;
};

// Opens of files at or below `path` since the watch began.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenCounter() {
    if (fd_ >= 0) close(fd_);
  }
  // Takes the events that have gathered since the last call and returns the total since the start,
  // so calling it twice does not lose or double a count.
  int Count() {
    // The buffer is read as inotify_event records, so it needs their alignment, which a plain char
    // array does not promise.
    alignas(inotify_event) char buffer[4096];
    // The descriptor does not block: with no events left, read returns -1 and the loop ends
    // instead of waiting.
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++opens_;
        // Records differ in length: event->len bytes of file name follow the fixed part, 0 for a
        // watch on a single file. Stepping by the structure's size alone would land inside a name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

// Every new connection, from any thread, verifies against one store read
// once, and resumes the TLS session the first connection made.
TEST(HttpTlsTest, CaIsReadOnceAndSessionsResumeAcrossThreads) {
  driveferry::testing::TempDir dir("driveferry-tls");
  struct Case {
    const char* name;
    std::string ca;  // as Client's ca_file
  };
  TlsPeer peer(dir);
  ASSERT_TRUE(peer.ok()) << driveferry::testing::ReadFile(peer.Path("openssl.err"))
                         << driveferry::testing::ReadFile(peer.Path("server.err"));
  for (const Case& c : {Case{"a file", peer.Path("ca.pem")}, Case{"a directory", peer.Path("cadir")}}) {
    SCOPED_TRACE(c.name);
    // Started after TlsPeer has worked with these files and before the client exists, so the count
    // covers what the client's requests cause and the client's own construction.
    OpenCounter opens(c.ca);
    const Client client(Settings{10, 60}, c.ca);
    std::vector<std::string> pages;
    for (int i = 0; i < 3; ++i) {
      // Each on a thread of its own, and on a new connection.
      std::thread([&] {
        // The thread is joined before the next one starts, so the pages need no lock and their
        // order is that of the connections.
        Request request{"GET", peer.Url(), {}, Body::None()};
        // Forces a new handshake per request; on a kept connection there would be no session to
        // resume and the test would show nothing.
        request.fresh_connection = true;
        Reply reply = client.Send(request);
        EXPECT_EQ(reply.outcome, Outcome::kReply) << reply.error;
        pages.push_back(reply.body);
      }).join();
    }
    ASSERT_EQ(pages.size(), 3u);
    // Sessions are kept apart by the certificates they were verified with:
    // each case begins with a full handshake.
    EXPECT_NE(pages[0].find("\nNew, TLS"), std::string::npos) << pages[0];
    for (size_t i = 1; i < pages.size(); ++i) {
      // Each of these requests came from a new thread over a new connection, so a resumed session
      // must have been shared through the client and not through the thread.
      EXPECT_NE(pages[i].find("\nReused, TLS"), std::string::npos) << i << ": " << pages[i];
    }
    // Three verified connections and a single open, counting the first: the certificates are
    // loaded once and then used from memory.
    EXPECT_EQ(opens.Count(), 1);
  }
}

// The server's certificate is valid for its address, so only the CA file decides. With the wrong
// CA verification fails, and with an unreadable file the request ends with an error naming that
// file; it does not go on without verification or with other certificates.
TEST(HttpTlsTest, PeerIsVerifiedAgainstTheGivenCertificates) {
  driveferry::testing::TempDir dir("driveferry-tls");
  TlsPeer peer(dir);
  ASSERT_TRUE(peer.ok()) << driveferry::testing::ReadFile(peer.Path("openssl.err"));
  struct Case {
    const char* name;
    std::string ca;
    std::string error;  // part of the error text
  };
  const Case cases[] = {
      {"a CA that did not sign it", peer.Path("other.pem"), "certificate"},
      {"no such file", peer.Path("missing.pem"),
       "cannot read CA certificates from " + peer.Path("missing.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing file is reported by the request and not by the constructor, so a client can be
    // made before its CA file is known to be readable.
    Reply reply = Client(Settings{10, 60}, c.ca).Send(Request{"GET", peer.Url(), {}, Body::None()});
    EXPECT_EQ(reply.outcome, Outcome::kNoReply);
    EXPECT_NE(reply.error.find(c.error), std::string::npos) << reply.error;
  }
}

// A connection's send buffer bounds what it keeps in flight, and so its rate
// on a distant path. The worker asks for one only where the host lets a
// socket have more than autotuning would give it; else, or when the limits
// cannot be read, autotuning stays.
TEST(HttpSendBufferTest, AskedForOnlyWhereItBeatsAutotuning) {
  struct Case {
    const char* name;
    long core_wmem_max;
    long tcp_wmem_max;
    int want;
  };
  const Case cases[] = {
      {"Debian's defaults: 208 KiB asked is far below 4 MiB autotuned", 212992, 4194304, 0},
      {"a host that allows 4 MiB: 8 MiB after the kernel's doubling", 4194304, 4194304, 4194304},
      {"exactly autotuning's: nothing gained", 2097152, 4194304, 0},
      {"an unreadable limit", -1, 4194304, 0},
      {"a limit beyond what setsockopt takes", 1L << 40, 4194304, INT_MAX / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::SendBufferFor(c.core_wmem_max, c.tcp_wmem_max), c.want);
  }
}

}  // namespace
}  // namespace driveferry::platform::http
