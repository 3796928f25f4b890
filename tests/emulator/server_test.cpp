// The connection level: the request parser and its limits, bodies by length
// and by chunks however the bytes are split, kept-alive and pipelined
// requests, how many connections wait to be accepted and how many are
// served at once, an exception past a handler, and the request log's timing
// fields.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "emulator_fixture.h"
#include "support/wait.h"

namespace driveferry::emulator::testing {
namespace {

TEST(RequestHead, ParsesTheRequestLineTheQueryAndEveryHeader) {
  httplib::Request req;
  ASSERT_EQ(ParseRequestHead("PUT /v1.0/a%20b:/content?x=1&y=a+b%21&x=2 HTTP/1.1\r\n"
                             "Host: h\r\n"
                             "X-Dup: one\r\n"
                             "x-dup:two  \t\r\n"
                             "X-Empty:\r\n"
                             "no colon here\r\n"
                             "X-Bare: lf\n"
                             "Authorization: Bearer a%20b\r\n"
                             "\r\n",
                             req),
            0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.target, "/v1.0/a%20b:/content?x=1&y=a+b%21&x=2");
  EXPECT_EQ(req.path, "/v1.0/a b:/content");
  EXPECT_EQ(req.get_param_value_count("x"), 2u);
  EXPECT_EQ(req.get_param_value("x"), "1");
  EXPECT_EQ(req.get_param_value("y"), "a b!");
  // Duplicates kept in order; blanks around a value dropped; a header value
  // is never decoded.
  EXPECT_EQ(req.get_header_value_count("X-DUP"), 2u);
  EXPECT_EQ(req.get_header_value("X-Dup", 0), "one");
  EXPECT_EQ(req.get_header_value("X-Dup", 1), "two");
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer a%20b");
  // An empty value, a line without a colon and one ending in a bare LF are
  // no headers.
  EXPECT_FALSE(req.has_header("X-Empty"));
  EXPECT_FALSE(req.has_header("X-Bare"));
  EXPECT_EQ(req.headers.size(), 4u);
}

TEST(RequestHead, RefusesMalformedHeads) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"not a request line", "hello\r\n\r\n", 400},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", 400},
      {"unknown method", "FOO / HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 400},
      {"blank in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
      {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", 400},
      {"bare LF after the request line", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"two queries", "GET /a?b=1?c=2 HTTP/1.1\r\n\r\n", 400},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 20), 400},
      {"control character in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"NUL in a header", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), 400},
      {"header line too long", "GET / HTTP/1.1\r\nX: " + std::string(8200, 'x') + "\r\n\r\n", 400},
      {"request line too long", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"good, runs of blanks", "GET  /a  HTTP/1.0\r\n\r\n", 0},
      {"good, longest request line", "GET /" + std::string(8192 - 14, 'a') + " HTTP/1.1\r\n\r\n", 0},
      {"good, longest header line", "GET / HTTP/1.1\r\nX: " + std::string(8192 - 3, 'x') + "\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    EXPECT_EQ(ParseRequestHead(c.head, req), c.status);
  }
}

// A raw client on one connection: sends bytes as told and reads replies
// one at a time (a head and its Content-Length body).
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // In pieces of `piece` bytes with a pause between them, each its own segment.
  bool SendInPieces(std::string_view bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      if (!Send(bytes.substr(at, piece))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next reply whole, or empty when none came within `timeout`.
  std::string Reply(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    size_t head_end;
    while ((head_end = got_.find("\r\n\r\n")) == std::string::npos) {
      if (!More(timeout)) return Take(got_.size());
    }
    size_t length = 0;
    static const std::regex kLength("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
    std::smatch m;
    std::string head = got_.substr(0, head_end + 2);
    if (std::regex_search(head, m, kLength)) length = std::stoul(m[1]);
    while (got_.size() < head_end + 4 + length) {
      if (!More(timeout)) break;
    }
    return Take(std::min(got_.size(), head_end + 4 + length));
  }
  // True when the server closed the connection (after anything unread) within `timeout`.
  bool Closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    while (More(timeout)) {
    }
    return eof_;
  }

 private:
  bool More(std::chrono::milliseconds timeout) {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  std::string Take(size_t n) {
    std::string out = got_.substr(0, n);
    got_.erase(0, n);
    return out;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string got_;
};

// A bare HttpServer with routes that show what the parser handed them.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.EnableRecording();
    server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // (httplib's get_header_value steps past the headers of that name
      // when asked for one more than there are.)
      const size_t dups = req.get_header_value_count("X-Dup");
      res.set_content(req.get_param_value("say") + "|" + (dups > 0 ? req.get_header_value("X-Dup", 0) : "") +
                          "|" + (dups > 1 ? req.get_header_value("X-Dup", 1) : "") + "|" +
                          std::to_string(dups),
                      "text/plain");
    });
    // Reads the body and answers with it; 400 when it did not arrive whole.
    server_.Put("/body", [this](const httplib::Request&, httplib::Response& res,
                                const httplib::ContentReader& reader) {
      std::string got;
      const bool whole = reader([&](const char* data, size_t n) {
        got.append(data, n);
        return true;
      });
      bodies_read_.fetch_add(1);
      if (!whole) broken_bodies_.fetch_add(1);
      res.status = whole ? 200 : 400;
      res.set_content(got, "text/plain");
    });
    // Answers without reading the body.
    server_.Put("/unread", [](const httplib::Request&, httplib::Response& res,
                              const httplib::ContentReader&) { res.status = 204; });
    // A handler without a reader gets the body whole.
    server_.Delete("/whole", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("got " + req.body, "text/plain");
    });
    port_ = server_.BindAndListen("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(driveferry::testing::WaitUntil([this] { return server_.is_running(); }));
  }
  void TearDown() override {
    stop_.Raise();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  StopSignal stop_;
  HttpServer server_{stop_};
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> bodies_read_{0};
  std::atomic<int> broken_bodies_{0};
};

std::string BodyOf(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

TEST_F(HttpServerTest, ServesKeptAliveAndPipelinedRequestsInOrder) {
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /echo?say=one HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::string first = c.Reply();
  EXPECT_EQ(first,
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain\r\n"
            "Keep-Alive: timeout=60, max=1000\r\n\r\none|||0");
  // Three requests in one segment, a body among them.
  ASSERT_TRUE(c.Send("GET /echo?say=two HTTP/1.1\r\nHost: h\r\n\r\n"
                     "PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                     "GET /echo?say=three HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(BodyOf(c.Reply()), "two|||0");
  EXPECT_EQ(BodyOf(c.Reply()), "hello");
  EXPECT_EQ(BodyOf(c.Reply()), "three|||0");
  EXPECT_EQ(server_.connections_accepted(), 1u);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r.connection, 1u);
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].outcome, "200");
}

TEST_F(HttpServerTest, KeepsDuplicateHeadersInOrder) {
  RawClient c(port_);
  ASSERT_TRUE(c.Send("GET /echo?say=d HTTP/1.1\r\nHost: h\r\nX-Dup: a\r\nx-dup: b \r\n\r\n"));
  EXPECT_EQ(BodyOf(c.Reply()), "d|a|b|2");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The recorder keeps the lines as sent, the trailing blank included.
  EXPECT_EQ(requests[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Host", "h"}, {"X-Dup", "a"}, {"x-dup", "b "}}));
}

// However the bytes are cut into segments, the same request comes out.
TEST_F(HttpServerTest, ReadsRequestsSplitAcrossSegments) {
  struct Case {
    const char* name;
    std::string request;
    size_t piece;
    std::string body;
  };
  const std::string by_length = "PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world";
  const std::string chunked =
      "PUT /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n";
  const Case cases[] = {
      {"by length, byte by byte", by_length, 1, "hello world"},
      {"by length, CRLF split", by_length, 3, "hello world"},
      {"chunked, byte by byte", chunked, 1, "hello world"},
      {"chunked, in sevens", chunked, 7, "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.SendInPieces(c.request, c.piece));
    const std::string reply = client.Reply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(BodyOf(reply), c.body);
    // The connection is still in step: a second request is served on it.
    ASSERT_TRUE(client.Send("GET /echo?say=next HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(BodyOf(client.Reply()), "next|||0");
  }
}

TEST_F(HttpServerTest, ABodyCutShortEndsTheConnection) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"by length", "PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhello"},
      {"within a chunk", "PUT /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel"},
      {"before the last chunk", "PUT /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n"},
      {"malformed chunk size", "PUT /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
  };
  int broken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    if (std::string(c.name) != "malformed chunk size") client.ShutdownWrite();
    const std::string reply = client.Reply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(broken_bodies_.load(), ++broken);
  }
}

// A handler that answers without reading the body ends its connection: the
// body must not be read as the next request.
TEST_F(HttpServerTest, AnUnreadBodyEndsTheConnectionAfterTheReply) {
  RawClient c(port_);
  ASSERT_TRUE(c.Send("PUT /unread HTTP/1.1\r\nHost: h\r\nContent-Length: 41\r\n\r\n"
                     "GET /echo?say=smuggled HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.Reply(),
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nKeep-Alive: timeout=60, max=1000\r\n\r\n");
  EXPECT_EQ(c.Reply(std::chrono::milliseconds(500)), "");
  EXPECT_TRUE(c.Closed());
}

TEST_F(HttpServerTest, AHandlerWithoutReaderGetsTheBodyWhole) {
  RawClient c(port_);
  ASSERT_TRUE(c.Send("DELETE /whole HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(BodyOf(c.Reply()), "got abc");
  ASSERT_TRUE(c.Send("GET /echo?say=after HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(BodyOf(c.Reply()), "after|||0");
}

// "100 Continue" goes out before the client sends its body.
TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
  RawClient c(port_);
  ASSERT_TRUE(c.Send("PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.Reply(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("ok"));
  EXPECT_EQ(BodyOf(c.Reply()), "ok");
}

// What a bad head gets over the wire, and whether the connection goes on.
TEST_F(HttpServerTest, BadHeadsGetTheirStatusAndEndTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    bool shutdown;  // the client stops sending after the bytes
    std::string reply;
    bool closed;
  };
  const std::string kClose =
      "Connection: close\r\nContent-Length: 0\r\nKeep-Alive: timeout=60, max=1000\r\n\r\n";
  const std::string kKeep = "Content-Length: 0\r\nKeep-Alive: timeout=60, max=1000\r\n\r\n";
  const Case cases[] = {
      {"garbage", "hello\r\n\r\n", false, "HTTP/1.1 400 Bad Request\r\n" + kClose, true},
      {"bare LF", "GET /echo HTTP/1.1\nHost: h\n\n", false, "HTTP/1.1 400 Bad Request\r\n" + kClose, true},
      {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", false,
       "HTTP/1.1 414 URI Too Long\r\n" + kClose, true},
      // A Content-Length after the bad line would go unseen: its body
      // cannot be told from the next request.
      {"header line too long",
       "PUT /body HTTP/1.1\r\nHost: h\r\nX: " + std::string(9000, 'b') + "\r\nContent-Length: 5\r\n\r\nhello",
       false, "HTTP/1.1 400 Bad Request\r\n" + kClose, true},
      {"head too large", "GET /echo HTTP/1.1\r\n" + std::string(2000, 'X') + ": 1\r\n" +
                             [] {
                               std::string many;
                               for (int i = 0; i < 80; ++i) many += "X-" + std::to_string(i) + ": " + std::string(900, 'v') + "\r\n";
                               return many;
                             }(),
       false, "HTTP/1.1 431 Request Header Fields Too Large\r\n" + kClose, true},
      {"head cut short", "GET /echo HTTP/1.1\r\nHost: h\r\n", true, "HTTP/1.1 400 Bad Request\r\n" + kKeep, true},
      {"request line cut short", "GET /echo HT", true, "HTTP/1.1 400 Bad Request\r\n" + kClose, true},
      {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n", false, "HTTP/1.1 404 Not Found\r\n" + kKeep, false},
      {"method without routes", "TRACE /echo HTTP/1.1\r\nHost: h\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request\r\n" + kKeep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(c.bytes));
    if (c.shutdown) client.ShutdownWrite();
    EXPECT_EQ(client.Reply(), c.reply);
    if (c.closed) {
      EXPECT_TRUE(client.Closed());
    } else {
      ASSERT_TRUE(client.Send("GET /echo?say=more HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_EQ(BodyOf(client.Reply()), "more|||0");
    }
  }
  EXPECT_EQ(bodies_read_.load(), 0);  // no bad head reached a handler
}

TEST_F(HttpServerTest, TheClientEndsTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    const char* header;  // the reply's connection header
  };
  const Case cases[] = {
      {"Connection: close", "GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "Connection: close"},
      {"HTTP/1.0", "GET /echo HTTP/1.0\r\nHost: h\r\n\r\n", "Keep-Alive: timeout=60, max=1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    const std::string reply = client.Reply();
    EXPECT_NE(reply.find(std::string("\r\n") + c.header + "\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(client.Closed());
  }
  // HTTP/1.0 with Keep-Alive stays.
  RawClient client(port_);
  ASSERT_TRUE(client.Send("GET /echo?say=a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
  EXPECT_EQ(BodyOf(client.Reply()), "a|||0");
  ASSERT_TRUE(client.Send("GET /echo?say=b HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(BodyOf(client.Reply()), "b|||0");
}

TEST_F(HttpServerTest, CloseEachConnectionEndsEveryConnectionAfterItsReply) {
  server_.CloseEachConnection(true);
  RawClient c(port_);
  ASSERT_TRUE(c.Send("GET /echo?say=x HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_NE(c.Reply().find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.Closed());
}

// A burst of connections that nobody accepts yet: every one of them must
// complete its handshake at once. With httplib's own backlog of 5 all but
// the first few would wait for a SYN retransmit, a second or more.
TEST(HttpServerBacklog, ABurstOfConnectionsIsQueuedWithoutAccepting) {
  StopSignal stop;
  HttpServer server(stop);
  const int port = server.BindAndListen("127.0.0.1", 0);
  ASSERT_GT(port, 0);

  constexpr int kBurst = 200;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  // Well under the first SYN retransmit (1 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int connected = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int error = -1;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
      ++connected;
    }
    ::close(fd);
  }
  EXPECT_EQ(connected, kBurst);
}

// Captures what the process writes to standard error while alive.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  std::string Text() {
    Restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

TEST_F(EmulatorTest, RequestLogGivesEachRequestItsStartAndEnd) {
  StderrCapture capture;
  Start(nlohmann::json::array(), [](Options& o) {
    o.quiet = false;
    Fault f;
    ASSERT_EQ(ParseFault("getList:1=delay:0.3", f), "");
    o.faults.push_back(f);
  });
  ASSERT_TRUE(TaskGet("getList?num=1"));
  std::string url = OpenSession("log.bin");
  ASSERT_TRUE(Client()->Get(url.c_str()));
  ASSERT_TRUE(Client()->Get("/_emulator/status"));
  emulator_->Stop();
  const std::string log = capture.Text();

  const std::regex line(
      R"(\[emulator\] (GET|POST|PUT|DELETE) (\S+) -> (\d{3}) start_us=(\d+) end_us=(\d+))");
  std::vector<std::smatch> lines;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    lines.push_back(*it);
  }
  ASSERT_EQ(lines.size(), 3u) << log;  // the status poll is not logged
  EXPECT_EQ(lines[0][2], "/api/getList");
  EXPECT_EQ(lines[1][2], "/v1.0/me/drive/root:/log.bin:/createUploadSession");
  EXPECT_EQ(lines[2][2], "/_upload/...");  // an upload URL is a credential
  // On one clock: each line's start comes after the previous line's start.
  int64_t previous_start = 0;
  for (const auto& m : lines) {
    SCOPED_TRACE(m[0].str());
    int64_t start = std::stoll(m[4]), end = std::stoll(m[5]);
    EXPECT_LE(start, end);
    EXPECT_GE(start, previous_start);
    previous_start = start;
  }
  // The delayed getList was in progress for its whole delay.
  EXPECT_GE(std::stoll(lines[0][5]) - std::stoll(lines[0][4]), 300'000);
  EXPECT_EQ(log.find(kAccessToken), std::string::npos);
}

// A bare server on a thread of its own, started once the test has set it up.
class ServerOnThread {
 public:
  ServerOnThread() {
    server.Get("/echo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hi", "text/plain");
    });
  }
  ~ServerOnThread() {
    stop.Raise();
    server.stop();
    if (thread.joinable()) thread.join();
  }
  int Listen() {
    const int port = server.BindAndListen("127.0.0.1", 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    if (!driveferry::testing::WaitUntil([this] { return server.is_running(); })) return -1;
    return port;
  }

  StopSignal stop;
  HttpServer server{stop};
  std::thread thread;
};

size_t OpenDescriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  }
  return n;
}

constexpr const char* kEcho = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";

// Up to the bound every connection has its thread; one more is told to come
// back later and closed, without a thread, whether it sends a head alone or a
// body the server never reads. Once a connection ends there is room again.
TEST(HttpServerBound, AConnectionBeyondTheBoundIsToldToComeBack) {
  ServerOnThread s;
  s.server.set_max_connections(2);
  const int port = s.Listen();
  ASSERT_GT(port, 0);
  auto first = std::make_unique<RawClient>(port);
  RawClient second(port);
  for (RawClient* c : {first.get(), &second}) {
    ASSERT_TRUE(c->Send(kEcho));
    EXPECT_EQ(BodyOf(c->Reply()), "hi");  // kept alive: each holds its thread
  }
  ASSERT_EQ(s.server.connections_open(), 2u);

  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a head", kEcho},
      {"a body it never reads", "PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" +
                                    std::string(1 << 20, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient turned_away(port);
    ASSERT_TRUE(turned_away.Send(c.request));
    EXPECT_EQ(turned_away.Reply(),
              "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_TRUE(turned_away.Closed());
    EXPECT_EQ(s.server.connections_open(), 2u);
  }

  first.reset();
  ASSERT_TRUE(driveferry::testing::WaitUntil([&] { return s.server.connections_open() == 1; }));
  RawClient later(port);
  ASSERT_TRUE(later.Send(kEcho));
  EXPECT_EQ(BodyOf(later.Reply()), "hi");
}

// What throws past a handler (here the request logger) ends that connection
// alone: its descriptor is closed, the line says so, the server goes on.
TEST(HttpServerFaults, AnExceptionPastTheHandlerEndsOnlyItsConnection) {
  ServerOnThread s;
  s.server.set_logger([](const httplib::Request& req, const httplib::Response&) {
    if (req.path == "/echo" && req.has_param("boom")) throw std::runtime_error("the logger broke");
  });
  const int port = s.Listen();
  ASSERT_GT(port, 0);
  StderrCapture capture;
  const size_t descriptors = OpenDescriptors();
  {
    RawClient c(port);
    ASSERT_TRUE(c.Send("GET /echo?boom=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(BodyOf(c.Reply()), "hi");  // written before the logger ran
    EXPECT_TRUE(c.Closed());
  }
  ASSERT_TRUE(driveferry::testing::WaitUntil([&] { return s.server.connections_open() == 0; }));
  EXPECT_EQ(OpenDescriptors(), descriptors) << "the connection's descriptor was left open";
  RawClient after(port);
  ASSERT_TRUE(after.Send(kEcho));
  EXPECT_EQ(BodyOf(after.Reply()), "hi");
  EXPECT_NE(capture.Text().find(
                "driveferry-emulator: connection 1 ended by an exception: the logger broke"),
            std::string::npos);
}

}  // namespace
}  // namespace driveferry::emulator::testing
