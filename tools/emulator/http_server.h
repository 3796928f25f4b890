// The emulator's HTTP/1.1 server: its own accept loop, connections, request
// parser and routing table, so that a handler can do what a misbehaving
// service does to a connection: drop it without a reply, reset it in the
// middle of a body, or send half a reply. Each handler thread reaches the
// connection it serves through CurrentConnection().
//
// cpp-httplib's Request, Response and ContentReader are the handlers' plain
// data (their fields and public helpers only); nothing of httplib's Server is
// used, so its internals may change from one version to the next.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace driveferry::emulator {

// Raised once when the emulator shuts down; stalled handlers wait on it.
// Stalls also end, without a stop, on ReleaseStalled().
class StopSignal {
 public:
  void Raise();
  bool raised() const;
  void Wait() const;
  // True when the signal was raised before `timeout` passed.
  bool WaitFor(std::chrono::milliseconds timeout) const;

  // Ends every stall under way: each waits for a change of this count.
  void ReleaseStalled() { releases_.fetch_add(1); }
  uint64_t releases() const { return releases_.load(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  std::atomic<uint64_t> releases_{0};
};

// One request as it came over a connection, kept when recording is on
// (Options::record_requests). Head and status are taken from the bytes on
// the socket; kind, body and outcome from the handler that served it.
struct RecordedRequest {
  std::string kind = "other";  // a request kind (state.h), or "other"
  std::string method;
  std::string target;  // as sent, undecoded: "/v1.0/me/drive/root:/a%20b:/content"
  // Header lines as sent: names in their letter case, in order, duplicates
  // kept; values without the blanks after the colon, with any at the end.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded when chunked; as far as the handler read it
  bool chunked = false;
  uint64_t connection = 0;  // 1 for the first connection accepted, 2 for the next...
  std::chrono::steady_clock::time_point arrived;   // its first byte
  std::chrono::steady_clock::time_point answered;  // its reply written (or dropped)
  // "202", "202 cut" (the reply broke off), "202 lost" (the work was done,
  // the reply dropped), "reset" (no reply at all).
  std::string outcome;

  // The value of the first header named `name` (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

// The limits of a request head. A request line longer than kMaxRequestLine
// gets 414, a header line longer than kMaxHeaderLine 400 (both counted with
// their CRLF), a head that does not end within kMaxHead bytes 431.
inline constexpr size_t kMaxRequestLine = 8192 + 2;
inline constexpr size_t kMaxHeaderLine = 8192 + 2;
inline constexpr size_t kMaxHead = 64 * 1024;

// Parses a request head: the request line and the header lines up to and
// including the empty line that ends them (or as much of it as arrived).
// Fills `req` as far as the head goes (method, target, version, the decoded
// path, query parameters, headers) and returns 0, or the status of the reply
// a bad head gets (400, 414). Header lines that do not end in CRLF, have no
// colon or an empty value are skipped; values keep their letter case and
// lose the blanks around them; nothing in them is decoded.
int ParseRequestHead(std::string_view head, httplib::Request& req);

// One accepted connection: the bytes read through a 256 KiB buffer kept for
// its life, so a large body costs few system calls.
class Connection {
 public:
  Connection(int fd, const StopSignal& stop, std::atomic<uint64_t>& bytes_read,
             uint64_t number = 0, bool record = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The reply is dropped and the connection reset (RST) once the handler returns.
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  // Reply, then close: for replies sent before the request body was read,
  // whose unread rest would otherwise be taken for the next request.
  void CloseAfterReply(httplib::Response& res);
  // The same without the "Connection: close" header in the reply.
  void EndAfterReply() { close_after_reply_ = true; }
  bool close_after_reply() const { return close_after_reply_; }
  // Writes bytes straight to the socket, outside any reply the server makes.
  bool SendRaw(std::string_view bytes);
  // Writes all of `bytes`; false once the connection was aborted or broke.
  bool Write(std::string_view bytes);

  // Holds a stalled request: returns once the emulator stops, the peer has
  // given up and closed (or reset) the connection, or the stop signal's
  // release count has moved on from `releases` (its value as the request
  // arrived). What the peer still sends meanwhile is read and dropped: a
  // close queued behind unsent body bytes would never arrive otherwise.
  void WaitUntilGone(uint64_t releases);
  // Waits until a byte can be read (or the peer closed); false on timeout or stop.
  bool WaitReadable(std::chrono::milliseconds timeout) const;
  bool HasBuffered() const { return start_ < end_; }
  // The bytes read and not yet taken; Fill() reads more when there are none
  // (false at the end of the stream, on an error, a read timeout or a stop).
  std::string_view Buffered() const { return {buffer_.data() + start_, end_ - start_}; }
  void Consume(size_t n) { start_ += std::min(n, end_ - start_); }
  bool Fill();

  // When the first byte of the request being served arrived (or was
  // already buffered): the start of the request in the request log.
  std::chrono::steady_clock::time_point request_started() const { return request_started_; }
  void MarkRequestStart() { request_started_ = std::chrono::steady_clock::now(); }
  // Ends the connection as the handlers asked: reset, lingering close, or plain close.
  void Close();

  void LocalAddress(std::string& ip, int& port) const;
  void RemoteAddress(std::string& ip, int& port) const;

  // The request being served, when recording is on. Handlers fill in what
  // only they know; the head comes from the bytes read.
  bool recording() const { return record_; }
  void NoteHead(std::string_view head);
  void NoteKind(std::string_view kind);
  void NoteBody(const char* data, size_t n);
  void NoteOutcome(std::string outcome);
  // Ends the record of the request just served, with the status of its
  // reply when one is about to be written; false when nothing arrived.
  bool TakeRecord(RecordedRequest& out, std::optional<int> status = std::nullopt);

 private:
  bool WaitFor(short events, std::chrono::milliseconds timeout) const;

  uint64_t number_ = 0;
  bool record_ = false;
  std::string head_;        // the request's head as read, while recording
  std::string reply_line_;  // the start of the reply as written
  RecordedRequest current_;
  bool outcome_noted_ = false;

  int fd_;
  const StopSignal& stop_;
  std::atomic<uint64_t>& bytes_read_;
  std::string buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool aborted_ = false;
  bool close_after_reply_ = false;
  std::chrono::steady_clock::time_point request_started_ = std::chrono::steady_clock::now();
};

// The connection the calling handler serves; null outside a handler.
Connection* CurrentConnection();

class BodyReader;

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using HandlerWithContentReader = std::function<void(
      const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;
  // Called once a reply was written (or dropped).
  using Logger = std::function<void(const httplib::Request&, const httplib::Response&)>;

  explicit HttpServer(const StopSignal& stop);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes, tried in the order given against the decoded path (the whole of
  // it must match). A handler with a content reader reads the body itself,
  // or not at all; the others get it in Request::body. All are set before
  // listen_after_bind().
  HttpServer& Get(const std::string& pattern, Handler handler);
  HttpServer& Post(const std::string& pattern, Handler handler);
  HttpServer& Post(const std::string& pattern, HandlerWithContentReader handler);
  HttpServer& Put(const std::string& pattern, Handler handler);
  HttpServer& Put(const std::string& pattern, HandlerWithContentReader handler);
  HttpServer& Delete(const std::string& pattern, Handler handler);
  HttpServer& Delete(const std::string& pattern, HandlerWithContentReader handler);
  HttpServer& set_logger(Logger logger);

  // How many connections the kernel may queue before they are accepted. A
  // backlog of 5 (httplib's) overflows on a burst of fresh connections (a
  // worker with many threads reporting at once), and each dropped SYN costs
  // the client a one-second retransmit.
  static constexpr int kListenBacklog = 1024;

  // Binds to `port` (0: any free port) and listens with kListenBacklog.
  // Returns the port, or -1 when binding failed.
  int BindAndListen(const std::string& address, int port);
  // Accepts connections, each served on a thread of its own, until stop();
  // returns once every connection has ended. A connection beyond
  // max_connections() at once gets "503 Service Unavailable" with
  // "Retry-After: 1" and is closed, as is one no thread could be made for.
  // An exception that escapes the serving of a connection (handlers' own
  // end in a 500) ends that connection alone, its descriptor closed.
  bool listen_after_bind();
  bool is_running() const { return running_.load(); }
  // Ends the accept loop; connections end on the stop signal.
  void stop();

  uint64_t connections_accepted() const { return connections_.load(); }
  // Connections being served now, each on its thread.
  size_t connections_open() const { return open_.load(); }

  // The most connections served at once, each holding a thread; set before
  // listen_after_bind(). Far above what a worker opens (a connection or two
  // per thread, taskNum at most 1024).
  static constexpr size_t kMaxConnections = 4096;
  void set_max_connections(size_t n) { max_connections_.store(n); }
  size_t max_connections() const { return max_connections_.load(); }
  uint64_t socket_bytes_read() const { return bytes_read_.load(); }

  // Ends each connection after one request and its reply; off by default.
  void CloseEachConnection(bool on) { close_each_.store(on); }
  // Keeps the record of the request `conn` just served, if recording.
  void Keep(Connection& conn, std::optional<int> status);
  // Keeps a RecordedRequest per request from now on; off by default.
  void EnableRecording() { recording_.store(true); }
  // The requests recorded so far, in the order they were answered.
  std::vector<RecordedRequest> Requests() const;

 private:
  struct Route {
    std::regex pattern;
    Handler handler;
    HandlerWithContentReader with_reader;
  };
  enum Method { kGet, kPost, kPut, kDelete, kMethods };
  HttpServer& Add(Method method, const std::string& pattern, Handler handler,
                  HandlerWithContentReader with_reader);

  // Serves a connection until the peer or a handler ends it; catches what
  // escapes ServeConnection.
  void Serve(int fd);
  void ServeConnection(int fd, uint64_t number);
  // One request and its reply; false when the connection must end.
  bool ServeRequest(Connection& conn, bool close_connection, bool& connection_closed);
  // Finds the route and runs it; false when none matched (`res.status` may
  // then say why).
  bool Dispatch(httplib::Request& req, httplib::Response& res, BodyReader& body);
  // Completes the reply's headers, keeps the record, writes and logs it.
  bool WriteReply(Connection& conn, bool close_connection, const httplib::Request& req,
                  httplib::Response& res, bool routed);

  const StopSignal& stop_;
  std::vector<Route> routes_[kMethods];
  Logger logger_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> max_connections_{kMaxConnections};
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<bool> recording_{false};
  std::atomic<bool> close_each_{false};
  mutable std::mutex records_mu_;
  std::vector<RecordedRequest> records_;
};

// The reason phrase of a status code, for replies written by hand.
const char* ReasonPhrase(int status);

}  // namespace driveferry::emulator
