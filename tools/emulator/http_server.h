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
#include <string>
#include <string_view>

namespace driveferry::emulator {

// Raised once when the emulator shuts down; stalled handlers wait on it.
class StopSignal {
 public:
  void Raise();
  bool raised() const;
  void Wait() const;
  // True when the signal was raised before `timeout` passed.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// One accepted connection, as the byte stream httplib parses requests from.
// Reads go through a 256 KiB buffer kept for the life of the connection, so a
// large body costs few system calls even though httplib asks for 4 KiB at a time.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, const StopSignal& stop, std::atomic<uint64_t>& bytes_read);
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

  // Holds a stalled request: returns once the emulator stops or the peer has
  // given up and closed (or reset) the connection. What the peer still sends
  // meanwhile is read and dropped: a close queued behind unsent body bytes
  // would never arrive otherwise.
  void WaitUntilGone();
  // Waits until a byte can be read (or the peer closed); false on timeout or stop.
  bool WaitReadable(std::chrono::milliseconds timeout) const;
  bool HasBuffered() const { return start_ < end_; }
  // When the first byte of the request being served arrived (or was
  // already buffered): the start of the request in the request log.
  std::chrono::steady_clock::time_point request_started() const { return request_started_; }
  void MarkRequestStart() { request_started_ = std::chrono::steady_clock::now(); }
  // Ends the connection as the handlers asked: reset, lingering close, or plain close.
  void Close();

 private:
  bool WaitFor(short events, std::chrono::milliseconds timeout) const;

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

 private:
  // Overrides httplib's own loop; called on a thread of its own per connection.
  bool process_and_close_socket(socket_t sock) override;

  const StopSignal& stop_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> bytes_read_{0};
};

// The reason phrase of a status code, for replies written by hand.
const char* ReasonPhrase(int status);

}  // namespace driveferry::emulator
