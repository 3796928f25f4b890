// The emulator's HTTP server: cpp-httplib's request parsing and routing, with
// a connection loop of our own underneath so that a handler can do what a
// misbehaving service does to a connection: drop it without a reply, reset
// it in the middle of a body, or send half a reply. httplib hands a handler
// the request only, never the socket; here each handler thread can reach the
// connection it serves through CurrentConnection().
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// One accepted connection, as the byte stream httplib parses requests from.
// Reads go through a 256 KiB buffer kept for the life of the connection, so a
// large body costs few system calls even though httplib asks for 4 KiB at a time.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, const StopSignal& stop, std::atomic<uint64_t>& bytes_read,
             uint64_t number = 0, bool record = false);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // The reply is dropped and the connection reset (RST) once the handler returns.
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  // Reply, then close: for replies sent before the request body was read,
  // whose unread rest would otherwise be taken for the next request.
  void CloseAfterReply(httplib::Response& res);
  bool close_after_reply() const { return close_after_reply_; }
  // Writes bytes straight to the socket, outside any reply httplib makes.
  bool SendRaw(std::string_view bytes);

  // Holds a stalled request: returns once the emulator stops, the peer has
  // given up and closed (or reset) the connection, or the stop signal's
  // release count has moved on from `releases` (its value as the request
  // arrived). What the peer still sends meanwhile is read and dropped: a
  // close queued behind unsent body bytes would never arrive otherwise.
  void WaitUntilGone(uint64_t releases);
  // Waits until a byte can be read (or the peer closed); false on timeout or stop.
  bool WaitReadable(std::chrono::milliseconds timeout) const;
  bool HasBuffered() const { return start_ < end_; }
  // When the first byte of the request being served arrived (or was
  // already buffered): the start of the request in the request log.
  std::chrono::steady_clock::time_point request_started() const { return request_started_; }
  void MarkRequestStart() { request_started_ = std::chrono::steady_clock::now(); }
  // Ends the connection as the handlers asked: reset, lingering close, or plain close.
  void Close();

  // The request being served, when recording is on. Handlers fill in what
  // only they know; the head comes from the bytes read.
  bool recording() const { return record_; }
  void NoteKind(std::string_view kind);
  void NoteBody(const char* data, size_t n);
  void NoteOutcome(std::string outcome);
  // Ends the record of the request just served, with the status of its
  // reply when one is about to be written; false when nothing arrived.
  bool TakeRecord(RecordedRequest& out, std::optional<int> status = std::nullopt);

 private:
  bool WaitFor(short events, std::chrono::milliseconds timeout) const;
  void Capture(const char* data, size_t n);

  uint64_t number_ = 0;
  bool record_ = false;
  std::string head_;        // the request's head as read, while recording
  bool head_done_ = false;  // head_ holds the whole head
  std::string reply_line_;  // the start of the reply as written
  RecordedRequest current_;
  bool body_noted_ = false;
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

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(const StopSignal& stop);

  // How many connections the kernel may queue before they are accepted.
  // httplib listens with a backlog of 5: a burst of fresh connections (a
  // worker with many threads reporting at once) then overflows the queue
  // and each dropped SYN costs the client a one-second retransmit.
  static constexpr int kListenBacklog = 1024;

  // Binds to `port` (0: any free port) and listens with kListenBacklog.
  // Returns the port, or -1 when binding failed.
  int BindAndListen(const std::string& address, int port);
  uint64_t connections_accepted() const { return connections_.load(); }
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
  // Overrides httplib's own loop; called on a thread of its own per connection.
  bool process_and_close_socket(socket_t sock) override;

  const StopSignal& stop_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<bool> recording_{false};
  std::atomic<bool> close_each_{false};
  mutable std::mutex records_mu_;
  std::vector<RecordedRequest> records_;
};

// The reason phrase of a status code, for replies written by hand.
const char* ReasonPhrase(int status);

}  // namespace driveferry::emulator
