/*
 * Runs a scripted HTTP server on the loopback interface, with one acceptor thread and one thread
 * per connection. A connection thread loops over requests: it gathers bytes in a buffer until the
 * head is complete, parses it, asks the handler for an action, reads the body, records the request
 * and then acts. The handler, the records, the counters and the stop flag are shared under one
 * mutex, and one condition variable announces new records, releases and stopping. Waits for a
 * socket to become ready also watch a pipe, which Stop() writes to before it joins the threads.
 */
#include "fakes/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/text.h"

namespace driveferry::testing {
namespace {

// The zero length and the close header let a client take this as a whole reply and not reuse the
// connection, which Serve() ends right after sending it.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Only the leading blanks: trailing ones are kept, so that tests see a value
// such as "Bearer " exactly as the client sent it.
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Used for request and reply headers alike. Returns a copy of the first match, so a later
// duplicate is not seen; nullopt means absent, as opposed to present with an empty value.
std::optional<std::string> Find(const RawHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Stops after the last header line: the caller appends the blank line and the body.
std::string StatusAndHeaders(int status, const RawHeaders& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

// Parses the request line and header lines (without the blank line).
bool ParseHead(std::string_view text, RequestHead& head, bool& http10) {
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  // The target is what lies between the first and the last blank, so "GET /a b HTTP/1.1" gives "/a
  // b". A line with one blank or none is refused.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  http10 = line.substr(sp2 + 1) == "HTTP/1.0";
  // The text was cut before the blank line, so its last line has no line end: find() then gives
  // npos, substr() takes the rest and the loop ends.
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 2);
    eol = text.find("\r\n");
    line = text.substr(0, eol);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    head.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(TrimLeft(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::optional<std::string> RequestHead::Header(std::string_view name) const {
  return Find(headers, name);
}

size_t RequestHead::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return EqualsIgnoreCase(h.first, name);
  }));
}

scripted::Reply Redirect(int status, std::string location) {
  return scripted::Reply{status, {{"Location", std::move(location)}}, ""};
}

ScriptedServer::ScriptedServer() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("scripted server: pipe failed");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  // The destructor does not run when a constructor throws, so whatever was opened is closed here.
  // On success getsockname() has replaced port 0 with the port the kernel picked.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) close(listen_fd_);
    close(wake_read_);
    close(wake_write_);
    throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the descriptors set above.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() { Stop(); }

std::string ScriptedServer::Url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void ScriptedServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void ScriptedServer::ReleaseStalled() {
  std::lock_guard<std::mutex> lock(mu_);
  // A counter needs no reset, as a flag would: a request that noted generation 1 waits until the
  // number differs from 1, untouched by the earlier step from 0 to 1.
  ++release_generation_;
  cv_.notify_all();
}

void ScriptedServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The destructor calls Stop() again after an explicit call; without this return the second run
    // would join and close twice.
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  // The pipe is never read, so it stays readable and wakes every poll.
  char byte = 1;
  while (write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  acceptor_.join();
  // The acceptor has ended, so no worker is added any more.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  // Closed only after the joins, because the threads poll these descriptors until they end, and a
  // closed number can be handed out again by the system.
  close(listen_fd_);
  close(wake_read_);
  close(wake_write_);
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t ScriptedServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

int ScriptedServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

bool ScriptedServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Releases and stopping notify the same condition variable, so the count is tested again at each
  // wake-up.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool ScriptedServer::WaitReady(int fd, short events) const {
  pollfd fds[2] = {{fd, events, 0}, {wake_read_, POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The pipe is looked at first, so stopping wins even when `fd` is ready as well.
    if (n < 0 || fds[1].revents != 0) return false;
    // This includes hang-up and error flags; the socket call that follows then reports them.
    if (fds[0].revents != 0) return true;
  }
}

void ScriptedServer::AcceptLoop() {
  while (WaitReady(listen_fd_, POLLIN)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Stop() may have begun since the poll. No worker owns this descriptor yet, so it is closed
    // here.
    if (stopping_) {
      close(fd);
      return;
    }
    int connection = ++connections_;
    // The worker owns the descriptor: whichever way Serve() returns, the close follows.
    workers_.emplace_back([this, fd, connection] {
      Serve(fd, connection);
      close(fd);
    });
  }
}

// Makes a single recv(), so true means at least one more byte, not a whole message, and callers
// loop until they have enough. False covers end of stream, an error and stopping.
bool ScriptedServer::Fill(int fd, std::string& buffer) {
  if (!WaitReady(fd, POLLIN)) return false;
  char chunk[16384];
  ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

bool ScriptedServer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!WaitReady(fd, POLLOUT)) return false;
    // One send() may take only part of the data; the rest goes round again. MSG_NOSIGNAL makes a
    // write to a closed connection return an error instead of raising SIGPIPE, which would end the
    // test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the body that follows the head in `buffer` (and on the socket) into
// `request.body`, stopping after `limit` bytes when given. Leaves whatever
// follows the body (a pipelined request) in `buffer`.
bool ScriptedServer::ReadBody(int fd, std::string& buffer, RecordedRequest& request,
                              std::optional<size_t> limit) {
  size_t cap = limit.value_or(SIZE_MAX);
  auto need = [&](size_t n) {
    // On failure the bytes that did arrive stay in `buffer`, which is why callers then take the
    // smaller of the wanted size and the buffer's size.
    while (buffer.size() < n) {
      if (!Fill(fd, buffer)) return false;
    }
    return true;
  };
  auto take = [&](size_t n) {
    request.body.append(buffer, 0, n);
    buffer.erase(0, n);
  };

  std::optional<std::string> te = request.Header("Transfer-Encoding");
  if (te && ContainsIgnoreCase(*te, "chunked")) {
    request.chunked = true;
    while (true) {
      size_t eol;
      while ((eol = buffer.find("\r\n")) == std::string::npos) {
        if (!Fill(fd, buffer)) return false;
      }
      // Parsing stops at the first character that is no hex digit, so a chunk extension is
      // ignored: "1a;x=1" gives 26.
      size_t size = std::strtoul(buffer.substr(0, eol).c_str(), nullptr, 16);
      buffer.erase(0, eol + 2);
      if (size == 0) break;
      // With a limit of 5 and chunks of 4 bytes, the first chunk leaves room for 1, so the second
      // is cut after 1 byte and reading ends there.
      size_t room = cap - request.body.size();
      if (size >= room) {
        bool ok = need(room);
        take(std::min(room, buffer.size()));
        return ok;
      }
      // The extra 2 bytes are the line end after the chunk's data; it is dropped, not recorded.
      if (!need(size + 2)) {
        take(std::min(size, buffer.size()));
        return false;
      }
      take(size);
      buffer.erase(0, 2);
    }
    // Trailer lines up to the blank line.
    while (true) {
      size_t eol;
      while ((eol = buffer.find("\r\n")) == std::string::npos) {
        if (!Fill(fd, buffer)) return false;
      }
      // Erased before the test, so that the blank line goes too and `buffer` starts at the next
      // request.
      buffer.erase(0, eol + 2);
      if (eol == 0) return true;
    }
  }

  std::optional<std::string> cl = request.Header("Content-Length");
  size_t length = cl ? std::strtoull(cl->c_str(), nullptr, 10) : 0;
  // A missing Content-Length counts as 0. A length of 10 with a limit of 3 reads 3 bytes.
  size_t wanted = std::min(length, cap);
  bool ok = need(wanted);
  take(std::min(wanted, buffer.size()));
  return ok;
}

void ScriptedServer::Record(RecordedRequest request) {
  std::lock_guard<std::mutex> lock(mu_);
  // Appended once the body is done, while `index` is given out at the head, so with several
  // connections the order here can differ from the index order.
  requests_.push_back(std::move(request));
  cv_.notify_all();
}

void ScriptedServer::Serve(int fd, int connection) {
  std::string buffer;
  while (true) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(fd, buffer)) return;
      if (buffer[0] < 'A' || buffer[0] > 'Z') {
        // Not a request line (a TLS hello, say): answer at once, as a plain
        // HTTP server would, instead of waiting for a head that never comes.
        SendAll(fd, kBadRequest);
        return;
      }
    }
    RecordedRequest request;
    bool http10 = false;
    if (!ParseHead(std::string_view(buffer).substr(0, end), request, http10)) {
      SendAll(fd, kBadRequest);
      return;
    }
    // The parsed head holds copies, so its text can go, together with the 4 bytes that end it.
    // What remains is the start of the body.
    buffer.erase(0, end + 4);
    request.connection = connection;

    Handler handler;
    unsigned generation;
    {
      // The generation is noted before the handler runs, so a ReleaseStalled() from then on also
      // ends the stall this request may be about to begin. The handler is copied and called
      // without the lock, which lets it use accessors that take the same mutex.
      std::lock_guard<std::mutex> lock(mu_);
      request.index = next_index_++;
      handler = handler_;
      generation = release_generation_;
    }
    Action action = handler ? handler(request) : Action(scripted::Reply{});

    if (auto* drop = std::get_if<scripted::DropBeforeReply>(&action)) {
      ReadBody(fd, buffer, request, drop->body_bytes);
      Record(std::move(request));
      return;
    }
    bool whole = ReadBody(fd, buffer, request, std::nullopt);
    // Worked out now, because the request is moved away below.
    bool client_closes =
        http10 || ContainsIgnoreCase(request.Header("Connection").value_or(""), "close");
    // Recorded before any reply is sent, so a test that has its reply finds the request in
    // Requests(). A body that ended early is recorded too, but gets no reply.
    Record(std::move(request));
    if (!whole) return;

    if (std::holds_alternative<scripted::Stall>(action)) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
      return;
    }
    if (auto* cut = std::get_if<scripted::CutReply>(&action)) {
      RawHeaders headers = cut->headers;
      headers.emplace_back("Content-Length", std::to_string(cut->declared_length));
      SendAll(fd, StatusAndHeaders(cut->status, headers) + "\r\n" + cut->body);
      return;
    }
    auto& reply = std::get<scripted::Reply>(action);
    RawHeaders headers = reply.headers;
    bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    // A length set by the handler goes out as it stands, even if it differs from the body's size.
    if (!bodiless && !Find(headers, "Content-Length")) {
      headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
    }
    if (!SendAll(fd, StatusAndHeaders(reply.status, headers) + "\r\n" + reply.body)) return;
    // Either side can ask for the close. Otherwise the loop goes on, starting with whatever is
    // already in `buffer`.
    if (client_closes || ContainsIgnoreCase(Find(headers, "Connection").value_or(""), "close")) {
      return;
    }
  }
}

}  // namespace driveferry::testing
