#include "emulator/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace driveferry::emulator {
namespace {

constexpr size_t kReadBufferSize = 256 * 1024;
constexpr std::chrono::seconds kReadTimeout{30};
constexpr std::chrono::seconds kWriteTimeout{30};
// Longer than a worker's pause between polls, so its kept-alive connections
// are not closed just as it reuses them.
constexpr std::chrono::seconds kKeepAlive{60};
// How long a lingering close waits for the peer to stop sending.
constexpr std::chrono::seconds kLinger{2};
// Waits are cut into slices so that a stop is noticed quickly.
constexpr std::chrono::milliseconds kSlice{100};

thread_local Connection* current_connection = nullptr;

std::string AddressText(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return text;
}

// httplib's default queue is a fixed pool; a connection then waits for a
// thread while kept-alive idle ones or stalled handlers hold them all. One
// thread per connection never makes a client wait for another.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }

  void shutdown() override {
    std::vector<Worker> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::vector<Worker> workers_;
};

}  // namespace

void StopSignal::Raise() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raised_;
}

void StopSignal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return raised_; });
}

Connection::Connection(int fd, const StopSignal& stop, std::atomic<uint64_t>& bytes_read,
                       uint64_t number, bool record)
    : number_(number),
      record_(record),
      fd_(fd),
      stop_(stop),
      bytes_read_(bytes_read),
      buffer_(kReadBufferSize, '\0') {}

Connection::~Connection() { Close(); }

bool Connection::WaitFor(short events, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stop_.raised()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (r > 0) return true;  // ready, or an error/hang-up the next call reports
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

void Connection::WaitUntilGone(uint64_t releases) {
  start_ = end_ = 0;  // the request is not going to be read on
  while (!stop_.raised() && stop_.releases() == releases) {
    // POLLRDHUP: the peer closed its end.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, static_cast<int>(kSlice.count()));
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    if ((p.revents & POLLIN) != 0) {
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // closed or reset
      bytes_read_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      continue;
    }
    if ((p.revents & POLLRDHUP) != 0) return;
  }
}

bool Connection::WaitReadable(std::chrono::milliseconds timeout) const {
  return HasBuffered() || WaitFor(POLLIN, timeout);
}

bool Connection::is_readable() const { return WaitReadable(kReadTimeout); }

bool Connection::is_writable() const { return !aborted_ && WaitFor(POLLOUT, kWriteTimeout); }

ssize_t Connection::read(char* ptr, size_t size) {
  if (fd_ < 0) return -1;
  if (!HasBuffered()) {
    if (!WaitFor(POLLIN, kReadTimeout)) return -1;
    // A read as large as the buffer goes straight to the caller.
    char* target = size >= buffer_.size() ? ptr : buffer_.data();
    size_t room = size >= buffer_.size() ? size : buffer_.size();
    ssize_t n;
    do {
      n = ::recv(fd_, target, room, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    bytes_read_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    if (target == ptr) {
      Capture(ptr, static_cast<size_t>(n));
      return n;
    }
    start_ = 0;
    end_ = static_cast<size_t>(n);
  }
  size_t n = std::min(size, end_ - start_);
  std::memcpy(ptr, buffer_.data() + start_, n);
  start_ += n;
  Capture(ptr, n);
  return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  if (aborted_ || fd_ < 0) return -1;
  if (record_ && reply_line_.find('\n') == std::string::npos) {
    reply_line_.append(ptr, std::min<size_t>(size, 64));
  }
  size_t sent = 0;
  while (sent < size) {
    if (!WaitFor(POLLOUT, kWriteTimeout)) return -1;
    ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

bool Connection::SendRaw(std::string_view bytes) {
  bool was_aborted = aborted_;
  aborted_ = false;
  bool ok = write(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  aborted_ = was_aborted;
  return ok;
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
}

void Connection::CloseAfterReply(httplib::Response& res) {
  close_after_reply_ = true;
  res.set_header("Connection", "close");
}

void Connection::Close() {
  if (fd_ < 0) return;
  if (aborted_) {
    // A zero linger time makes close() send a reset instead of a FIN.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (close_after_reply_) {
    // Closing with unread bytes pending would reset the connection and could
    // destroy the reply before the peer reads it: stop writing, then swallow
    // what the peer still sends until it closes or gives up.
    ::shutdown(fd_, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + kLinger;
    while (std::chrono::steady_clock::now() < deadline) {
      start_ = end_ = 0;
      if (!WaitFor(POLLIN, kSlice)) continue;
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  } else {
    ::shutdown(fd_, SHUT_RDWR);
  }
  ::close(fd_);
  fd_ = -1;
}

void Connection::Capture(const char* data, size_t n) {
  if (!record_ || head_done_) return;
  head_.append(data, n);
  auto end = head_.find("\r\n\r\n");
  if (end != std::string::npos) {
    head_.resize(end + 2);  // the last header line keeps its line end
    head_done_ = true;
  }
}

void Connection::NoteKind(std::string_view kind) {
  if (record_) current_.kind = std::string(kind);
}

void Connection::NoteBody(const char* data, size_t n) {
  if (!record_) return;
  current_.body.append(data, n);
  body_noted_ = true;
}

void Connection::NoteOutcome(std::string outcome) {
  if (!record_) return;
  current_.outcome = std::move(outcome);
  outcome_noted_ = true;
}

bool Connection::TakeRecord(RecordedRequest& out, std::optional<int> status) {
  if (!record_) return false;
  RecordedRequest r = std::move(current_);
  std::string head = std::move(head_);
  std::string reply = std::move(reply_line_);
  const bool outcome_noted = outcome_noted_;
  current_ = RecordedRequest{};
  head_.clear();
  reply_line_.clear();
  head_done_ = body_noted_ = outcome_noted_ = false;
  if (head.empty()) return false;

  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      auto sp1 = line.find(' ');
      auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
      r.method = line.substr(0, sp1);
      if (sp1 != std::string::npos) r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      continue;
    }
    if (line.empty()) continue;
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    value.erase(0, std::min(value.size(), value.find_first_not_of(" \t")));
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  auto te = r.Header("Transfer-Encoding");
  r.chunked = te && te->find("chunked") != std::string::npos;
  r.connection = number_;
  r.arrived = request_started_;
  r.answered = std::chrono::steady_clock::now();
  if (!outcome_noted) {
    // The reply about to go out, or the one that went ("HTTP/1.1 404 Not
    // Found"), or none.
    auto sp = reply.find(' ');
    if (aborted_) {
      r.outcome = "reset";
    } else if (status) {
      r.outcome = std::to_string(*status);
    } else if (sp != std::string::npos && reply.size() >= sp + 4) {
      r.outcome = reply.substr(sp + 1, 3);
    } else {
      r.outcome = "reset";
    }
  }
  out = std::move(r);
  return true;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      ++count;
    }
  }
  return count;
}

void HttpServer::Keep(Connection& conn, std::optional<int> status) {
  if (!conn.recording()) return;
  RecordedRequest r;
  if (!conn.TakeRecord(r, status)) return;
  std::lock_guard<std::mutex> lock(records_mu_);
  records_.push_back(std::move(r));
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(records_mu_);
  return records_;
}

Connection* CurrentConnection() { return current_connection; }

HttpServer::HttpServer(const StopSignal& stop) : stop_(stop) {
  // A request is recorded before its reply goes out: a client that has its
  // answer finds the request among the recorded ones.
  set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    if (Connection* conn = CurrentConnection(); conn != nullptr) Keep(*conn, res.status);
  });
  new_task_queue = [] { return new ThreadPerConnection; };
  // Only for the Keep-Alive header httplib writes; the loop below keeps
  // connections by its own rules.
  set_keep_alive_timeout(kKeepAlive.count());
  set_keep_alive_max_count(1000);
  // httplib answers a request head it cannot parse (a second "?" in the
  // target, say) with 400 but keeps the connection, and then reads the rest
  // of the head and the body as further requests: every reply after that
  // goes to the wrong request. An error reply to a head that did not parse,
  // or to a request whose body may be unread, ends the connection.
  set_error_handler(HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    Connection* conn = CurrentConnection();
    bool body = req.has_header("Transfer-Encoding") ||
                (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (conn != nullptr && (req.headers.empty() || body)) conn->CloseAfterReply(res);
    return httplib::Server::HandlerResponse::Unhandled;
  }));
}

int HttpServer::BindAndListen(const std::string& address, int port) {
  if (port == 0) {
    port = bind_to_any_port(address);
    if (port <= 0) return -1;
  } else if (!bind_to_port(address, port)) {
    return -1;
  }
  // Listening again on a listening socket only sets its backlog (the
  // kernel caps it at net.core.somaxconn).
  if (::listen(svr_sock_, kListenBacklog) != 0) return -1;
  return port;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  const uint64_t number = connections_.fetch_add(1) + 1;
  // A reply goes out as head and body in two writes; with Nagle's algorithm
  // the body waits for the client's delayed acknowledgement of the head,
  // 40 ms on every reply.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection conn(sock, stop_, bytes_read_, number, recording_.load());
  current_connection = &conn;
  bool ok = true;
  while (!stop_.raised() && conn.WaitReadable(kKeepAlive)) {
    conn.MarkRequestStart();
    bool closed = false;
    const bool close_each = close_each_.load();
    // With close_connection set, httplib adds "Connection: close" to the reply.
    ok = process_request(conn, close_each, closed, nullptr);
    Keep(conn, std::nullopt);  // a request that got no reply from httplib
    if (!ok || closed || close_each || conn.aborted() || conn.close_after_reply()) break;
  }
  current_connection = nullptr;
  conn.Close();
  return ok;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace driveferry::emulator
