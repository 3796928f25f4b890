// A small HTTP/1.1 server on 127.0.0.1 for tests that need faults an
// ordinary server library cannot produce: a connection dropped before the
// reply, a reply that never comes, a body cut short. Every request is
// recorded as it arrived on the wire (raw header names, order, duplicates).
//
// Each request is answered by the handler's Action. The handler runs as soon
// as the request head has arrived, before the body is read, so that an action
// can decide how much of the body to take; the body appears in the recorded
// request (Requests()) once it has been read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace driveferry::testing {

using RawHeaders = std::vector<std::pair<std::string, std::string>>;

// What the handler sees: the request line and the headers.
struct RequestHead {
  std::string method;
  std::string target;     // as on the wire, e.g. "/a%20b?x=1"
  // Names as sent, in order, duplicates kept; values without the blanks
  // after the colon but with any trailing blanks.
  RawHeaders headers;
  int connection = 0;     // 1 for the first connection accepted, 2 for the next...
  size_t index = 0;       // 0 for the first request the server received

  // Value of the first header with this name (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

struct RecordedRequest : RequestHead {
  std::string body;       // decoded when chunked; as far as it was read
  bool chunked = false;   // the body came with chunked transfer encoding
};

namespace scripted {

// A complete reply. "Content-Length" is added unless `headers` has one
// (and never for 1xx, 204 and 304). "Connection: close" among the headers
// makes the server close the connection after the reply.
struct Reply {
  int status = 200;
  RawHeaders headers;
  std::string body;
};

// Closes the connection without a byte of reply, after reading the head and
// at most `body_bytes` bytes of the body (all of it when absent).
struct DropBeforeReply {
  std::optional<size_t> body_bytes;
};

// Reads the request, then keeps the connection open without replying until
// ReleaseStalled() or Stop(); the connection is then closed.
struct Stall {};

// Sends the status line, `headers` and "Content-Length: declared_length",
// then `body` (shorter than declared) and closes the connection.
struct CutReply {
  int status = 200;
  RawHeaders headers;
  size_t declared_length = 0;
  std::string body;
};

// Sends `bytes` as given (status line and headers included: anything at
// all), `step` bytes at a time with `pause` between, then closes the
// connection. Stop() ends it early.
struct Raw {
  std::string bytes;
  size_t step = 0;  // 0: all at once
  std::chrono::milliseconds pause{0};
};

}  // namespace scripted

using Action = std::variant<scripted::Reply, scripted::DropBeforeReply, scripted::Stall,
                            scripted::CutReply, scripted::Raw>;

// A redirect is a reply with a Location header.
scripted::Reply Redirect(int status, std::string location);

class ScriptedServer {
 public:
  // Runs on the connection's thread, and may run on several at once. The
  // thread sanitizer does not count a reply over the socket as ordering, so
  // a handler should capture by value what the test later changes or
  // destroys (or the test calls one of the accessors below first).
  using Handler = std::function<Action(const RequestHead&)>;

  // Listens on an ephemeral port and starts accepting; throws
  // std::runtime_error when the socket cannot be set up.
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string Url(std::string_view target = "/") const;

  // Replaces the handler; the default replies 200 with an empty body.
  void SetHandler(Handler handler);
  // Ends every current stall: those connections are closed.
  void ReleaseStalled();
  // Closes all connections, stalled ones included, and joins every thread.
  // Idempotent.
  void Stop();

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  int ConnectionCount() const;
  // Polls until at least `n` requests were recorded; false on timeout.
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  // Waits until `fd` is ready for `events` (poll flags); false once the
  // server stops or on error.
  bool WaitReady(int fd, short events) const;
  bool Fill(int fd, std::string& buffer);
  bool SendAll(int fd, std::string_view data);
  bool ReadBody(int fd, std::string& buffer, RecordedRequest& request,
                std::optional<size_t> limit);
  void Record(RecordedRequest request);

  int listen_fd_ = -1;
  int wake_read_ = -1;   // readable once Stop() has begun
  int wake_write_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  unsigned release_generation_ = 0;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  size_t next_index_ = 0;
  int connections_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace driveferry::testing
