#include "emulator/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

namespace driveferry::emulator {
namespace {

constexpr size_t kReadBufferSize = 256 * 1024;
constexpr std::chrono::seconds kReadTimeout{30};
constexpr std::chrono::seconds kWriteTimeout{30};
// Longer than a worker's pause between polls, so its kept-alive connections
// are not closed just as it reuses them.
constexpr std::chrono::seconds kKeepAlive{60};
// What every kept-alive reply says of it; clients may read it.
constexpr const char* kKeepAliveHeader = "timeout=60, max=1000";
// How long a lingering close waits for the peer to stop sending.
constexpr std::chrono::seconds kLinger{2};
// Waits are cut into slices so that a stop is noticed quickly.
constexpr std::chrono::milliseconds kSlice{100};
// A body handed whole to a handler without a content reader.
constexpr uint64_t kMaxBufferedBody = 64ull << 20;
// A chunk-size line, extensions included.
constexpr size_t kMaxChunkLine = 4096;

thread_local Connection* current_connection = nullptr;

// The reply to a connection beyond the server's bound, written by the
// accept loop before any of the request is read.
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// A connection turned away: answered at once, then closed once the peer has
// stopped sending (or after kLinger), so that the close does not reset the
// connection before the peer has read the reply. The accept loop keeps them
// and reads and drops what they send; no thread serves them.
struct Refused {
  int fd;
  std::chrono::steady_clock::time_point until;
};

// Reads and drops what a refused connection sent; true once it is done
// (the peer closed, an error, or its time is up).
bool DrainRefused(const Refused& r, std::chrono::steady_clock::time_point now) {
  char scratch[4096];
  for (;;) {
    ssize_t n = ::recv(r.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return now >= r.until;
    return true;
  }
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The non-empty pieces of `s` between `delimiter`s, blanks trimmed.
std::vector<std::string_view> Pieces(std::string_view s, char delimiter) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(delimiter, pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = Trim(s.substr(pos, end - pos));
    if (!piece.empty()) out.push_back(piece);
    pos = end + 1;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded (a "%" not followed by two hex digits stays), and "+"
// as a blank in a query.
std::string Decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plus_is_blank && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

void ParseQuery(std::string_view query, httplib::Params& params) {
  for (std::string_view pair : Pieces(query, '&')) {
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!key.empty()) params.emplace(Decode(key, true), Decode(value, true));
  }
}

bool KnownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// The reason phrase of every reply the server writes itself; an unknown
// code reads "Internal Server Error", as it always has to the emulator's clients.
const char* StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocol";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choice";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "unused";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Internal Server Error";
  }
}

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

// How a request head ended.
enum class HeadEnd {
  kComplete,     // the empty line arrived, or a request line that cannot be one
  kNothing,      // the connection ended (or timed out) before a byte
  kBroken,       // the connection ended (or timed out) within the head
  kLineTooLong,  // the request line went past kMaxRequestLine
  kTooLarge,     // the head went past kMaxHead
};

// Reads a head line by line out of the connection's buffer, however the
// bytes were split over reads, and leaves what follows it (a body, the next
// request) in the buffer.
HeadEnd ReadHead(Connection& conn, std::string& head) {
  size_t line_start = 0;
  bool first = true;
  for (;;) {
    if (!conn.HasBuffered() && !conn.Fill()) return head.empty() ? HeadEnd::kNothing : HeadEnd::kBroken;
    std::string_view view = conn.Buffered();
    const size_t newline = view.find('\n');
    const size_t take = newline == std::string_view::npos ? view.size() : newline + 1;
    head.append(view.data(), take);
    conn.Consume(take);
    if (first && head.size() > kMaxRequestLine) return HeadEnd::kLineTooLong;
    if (head.size() > kMaxHead) return HeadEnd::kTooLarge;
    if (newline == std::string_view::npos) continue;
    std::string_view line(head.data() + line_start, head.size() - line_start);
    if (first) {
      first = false;
      // A request line without its CR is refused as it stands.
      if (line.size() < 2 || line[line.size() - 2] != '\r') return HeadEnd::kComplete;
    } else if (line == "\r\n") {
      return HeadEnd::kComplete;
    }
    line_start = head.size();
  }
}

}  // namespace

int ParseRequestHead(std::string_view head, httplib::Request& req) {
  size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol == std::string_view::npos ? head.size() : eol + 1);
  if (line.size() > kMaxRequestLine) return 414;
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return 400;
  // No control character belongs in a request line, nor a NUL anywhere in a head.
  if (std::any_of(line.begin(), line.end() - 2, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      }) ||
      head.find('\0') != std::string_view::npos) {
    return 400;
  }
  std::vector<std::string_view> parts = Pieces(line.substr(0, line.size() - 2), ' ');
  if (parts.size() != 3 || !KnownMethod(parts[0]) ||
      (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
    return 400;
  }
  std::vector<std::string_view> target = Pieces(parts[1], '?');
  if (target.empty() || target.size() > 2) return 400;
  req.method = std::string(parts[0]);
  req.target = std::string(parts[1]);
  req.version = std::string(parts[2]);
  req.path = Decode(target[0], false);
  if (target.size() == 2) ParseQuery(target[1], req.params);

  size_t pos = line.size();
  while (pos < head.size()) {
    eol = head.find('\n', pos);
    if (eol == std::string_view::npos) break;  // a line still open when the head broke off
    line = head.substr(pos, eol + 1 - pos);
    pos = eol + 1;
    if (line == "\r\n") break;
    if (line.size() < 2 || line[line.size() - 2] != '\r') continue;  // a bare LF: not a header line
    if (line.size() > kMaxHeaderLine) return 400;
    line.remove_suffix(2);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    if (value.empty()) continue;
    req.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  return 0;
}

// The body of one request, read off the connection as the handler asks for
// it: by Content-Length, or chunk by chunk; whatever is not read ends the
// connection after the reply, so that it cannot be taken for the next request.
class BodyReader {
 public:
  BodyReader(Connection& conn, const httplib::Request& req) : conn_(conn) {
    const auto te = req.headers.find("Transfer-Encoding");
    if (te != req.headers.end()) {
      // Only a body whose last coding is chunked has an end the server can find.
      std::vector<std::string_view> codings = Pieces(te->second, ',');
      mode_ = !codings.empty() && EqualsNoCase(codings.back(), "chunked") ? Mode::kChunked
                                                                           : Mode::kBroken;
      return;
    }
    auto [from, to] = req.headers.equal_range("Content-Length");
    if (from == to) return;
    uint64_t length = 0;
    for (auto it = from; it != to; ++it) {
      uint64_t n = 0;
      const std::string& text = it->second;
      bool digits = !text.empty() && text.size() <= 18 &&
                    std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) n = std::stoull(text);
      if (!digits || (it != from && n != length)) {
        mode_ = Mode::kBroken;
        return;
      }
      length = n;
    }
    mode_ = length > 0 ? Mode::kLength : Mode::kNone;
    remaining_ = length;
  }

  // True once the whole body was read (at once for a request without one).
  bool complete() const { return mode_ == Mode::kNone; }

  // Hands the rest of the body to `receiver` as it arrives. False when it
  // broke off, is malformed, or the receiver said no.
  bool Read(const httplib::ContentReceiver& receiver) {
    switch (mode_) {
      case Mode::kNone:
        return true;
      case Mode::kBroken:
        return false;
      case Mode::kLength:
        if (!Pass(remaining_, receiver)) return false;
        mode_ = Mode::kNone;
        return true;
      case Mode::kChunked:
        for (;;) {
          std::string size_line;
          if (!ReadLine(size_line, kMaxChunkLine)) return Break();
          uint64_t size = 0;
          size_t digits = 0;
          for (; digits < size_line.size() && HexValue(size_line[digits]) >= 0; ++digits) {
            if (size >> 56 != 0) return Break();
            size = size * 16 + static_cast<uint64_t>(HexValue(size_line[digits]));
          }
          std::string_view rest = Trim(std::string_view(size_line).substr(digits));
          if (digits == 0 || (!rest.empty() && rest.front() != ';')) return Break();
          if (size == 0) break;
          std::string end;
          if (!Pass(size, receiver)) return false;
          if (!ReadLine(end, 2) || !end.empty()) return Break();
        }
        // Trailer lines, up to the empty one.
        for (size_t trailer = 0;;) {
          std::string line;
          if (!ReadLine(line, kMaxHeaderLine)) return Break();
          if (line.empty()) break;
          trailer += line.size();
          if (trailer > kMaxHead) return Break();
        }
        mode_ = Mode::kNone;
        return true;
    }
    return false;
  }

 private:
  enum class Mode { kNone, kLength, kChunked, kBroken };

  bool Break() {
    mode_ = Mode::kBroken;
    return false;
  }

  // The next `n` bytes to `receiver`, straight out of the read buffer.
  bool Pass(uint64_t n, const httplib::ContentReceiver& receiver) {
    while (n > 0) {
      if (!conn_.HasBuffered() && !conn_.Fill()) return Break();
      std::string_view view = conn_.Buffered();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, view.size()));
      conn_.Consume(take);
      n -= take;
      if (mode_ == Mode::kLength) remaining_ = n;
      if (!receiver(view.data(), take)) return Break();
    }
    return true;
  }

  // A line ending in LF (its CR, if any, dropped), at most `limit` bytes before it.
  bool ReadLine(std::string& line, size_t limit) {
    for (;;) {
      if (!conn_.HasBuffered() && !conn_.Fill()) return false;
      std::string_view view = conn_.Buffered();
      const size_t newline = view.find('\n');
      const size_t take = newline == std::string_view::npos ? view.size() : newline + 1;
      line.append(view.data(), take);
      conn_.Consume(take);
      if (newline != std::string_view::npos) {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line.size() <= limit;
      }
      if (line.size() > limit + 1) return false;
    }
  }

  Connection& conn_;
  Mode mode_ = Mode::kNone;
  uint64_t remaining_ = 0;
};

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

bool Connection::Fill() {
  if (HasBuffered()) return true;
  if (fd_ < 0 || !WaitFor(POLLIN, kReadTimeout)) return false;
  ssize_t n;
  do {
    n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  bytes_read_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  start_ = 0;
  end_ = static_cast<size_t>(n);
  return true;
}

bool Connection::Write(std::string_view bytes) {
  if (aborted_ || fd_ < 0) return false;
  if (record_ && reply_line_.find('\n') == std::string::npos) {
    reply_line_.append(bytes.data(), std::min<size_t>(bytes.size(), 64));
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (!WaitFor(POLLOUT, kWriteTimeout)) return false;
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Connection::SendRaw(std::string_view bytes) {
  bool was_aborted = aborted_;
  aborted_ = false;
  bool ok = Write(bytes);
  aborted_ = was_aborted;
  return ok;
}

void Connection::RemoteAddress(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
}

void Connection::LocalAddress(std::string& ip, int& port) const {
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

void Connection::NoteHead(std::string_view head) {
  if (!record_) return;
  head_ = std::string(head);
  // The empty line that ends a head is no header line.
  if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) head_.resize(head_.size() - 2);
}

void Connection::NoteKind(std::string_view kind) {
  if (record_) current_.kind = std::string(kind);
}

void Connection::NoteBody(const char* data, size_t n) {
  if (!record_) return;
  current_.body.append(data, n);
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
  outcome_noted_ = false;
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
    if (EqualsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return EqualsNoCase(h.first, name);
  }));
}

Connection* CurrentConnection() { return current_connection; }

HttpServer::HttpServer(const StopSignal& stop) : stop_(stop) {}

HttpServer::~HttpServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

HttpServer& HttpServer::Add(Method method, const std::string& pattern, Handler handler,
                            HandlerWithContentReader with_reader) {
  routes_[method].push_back({std::regex(pattern), std::move(handler), std::move(with_reader)});
  return *this;
}

HttpServer& HttpServer::Get(const std::string& pattern, Handler handler) {
  return Add(kGet, pattern, std::move(handler), nullptr);
}
HttpServer& HttpServer::Post(const std::string& pattern, Handler handler) {
  return Add(kPost, pattern, std::move(handler), nullptr);
}
HttpServer& HttpServer::Post(const std::string& pattern, HandlerWithContentReader handler) {
  return Add(kPost, pattern, nullptr, std::move(handler));
}
HttpServer& HttpServer::Put(const std::string& pattern, Handler handler) {
  return Add(kPut, pattern, std::move(handler), nullptr);
}
HttpServer& HttpServer::Put(const std::string& pattern, HandlerWithContentReader handler) {
  return Add(kPut, pattern, nullptr, std::move(handler));
}
HttpServer& HttpServer::Delete(const std::string& pattern, Handler handler) {
  return Add(kDelete, pattern, std::move(handler), nullptr);
}
HttpServer& HttpServer::Delete(const std::string& pattern, HandlerWithContentReader handler) {
  return Add(kDelete, pattern, nullptr, std::move(handler));
}

HttpServer& HttpServer::set_logger(Logger logger) {
  logger_ = std::move(logger);
  return *this;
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

int HttpServer::BindAndListen(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    // The kernel caps the backlog at net.core.somaxconn.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return -1;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  int bound_port = -1;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    ::close(fd);
    return -1;
  }
  AddressText(bound, bound_port);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  return bound_port;
}

bool HttpServer::listen_after_bind() {
  if (listen_fd_ < 0) return false;
  // One thread per connection, up to max_connections(): a connection never
  // waits for a thread while kept-alive idle ones or stalled handlers hold
  // them all. One beyond the bound is told to come back (503, Retry-After).
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  auto reap = [&workers] {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };
  std::vector<Refused> refused;
  auto refuse = [&refused](int fd) {
    ::send(fd, kBusyReply.data(), kBusyReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    refused.push_back({fd, std::chrono::steady_clock::now() + kLinger});
  };
  running_.store(true);
  std::vector<pollfd> polls;
  while (!stopping_.load()) {
    polls.assign(1, pollfd{listen_fd_, POLLIN, 0});
    for (const Refused& r : refused) polls.push_back({r.fd, POLLIN, 0});
    int r = ::poll(polls.data(), polls.size(), static_cast<int>(kSlice.count()));
    const auto now = std::chrono::steady_clock::now();
    refused.erase(std::remove_if(refused.begin(), refused.end(),
                                 [now](const Refused& c) {
                                   if (!DrainRefused(c, now)) return false;
                                   ::close(c.fd);
                                   return true;
                                 }),
                  refused.end());
    if (r <= 0 || (polls[0].revents & POLLIN) == 0 || stopping_.load()) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: let connections end, then try again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    reap();
    if (workers.size() >= max_connections_.load()) {
      refuse(fd);
      continue;
    }
    // The thread is made into a place already in the list: a list that
    // could not grow leaves no running thread behind.
    try {
      workers.push_back({std::thread(), std::make_shared<std::atomic<bool>>(false)});
    } catch (const std::exception&) {
      refuse(fd);
      continue;
    }
    Worker& w = workers.back();
    try {
      w.thread = std::thread([this, fd, done = w.done] {
        Serve(fd);
        done->store(true);
      });
    } catch (const std::exception&) {
      // No thread to be had (std::system_error): turned away like one
      // beyond the bound.
      workers.pop_back();
      refuse(fd);
    }
  }
  for (auto& w : workers) w.thread.join();
  for (const Refused& c : refused) ::close(c.fd);
  running_.store(false);
  return true;
}

void HttpServer::stop() {
  stopping_.store(true);
  // Wakes the accept loop's poll at once; the descriptor is closed with the server.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
}

void HttpServer::Serve(int fd) {
  open_.fetch_add(1);
  const uint64_t number = connections_.fetch_add(1) + 1;
  // Whatever throws past the handlers (a logger, an allocation) ends this
  // connection alone: its descriptor is closed and the emulator serves on.
  try {
    ServeConnection(fd, number);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "driveferry-emulator: connection %llu ended by an exception: %s\n",
                 static_cast<unsigned long long>(number), e.what());
  } catch (...) {
    std::fprintf(stderr, "driveferry-emulator: connection %llu ended by an exception\n",
                 static_cast<unsigned long long>(number));
  }
  current_connection = nullptr;
  open_.fetch_sub(1);
}

void HttpServer::ServeConnection(int fd, uint64_t number) {
  // A reply goes out as head and body in two writes; with Nagle's algorithm
  // the body waits for the client's delayed acknowledgement of the head,
  // 40 ms on every reply.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The connection owns the descriptor once made, and closes it however
  // this ends; until then it is closed here.
  std::unique_ptr<Connection> owner;
  try {
    owner = std::make_unique<Connection>(fd, stop_, bytes_read_, number, recording_.load());
  } catch (...) {
    ::close(fd);
    throw;
  }
  Connection& conn = *owner;
  current_connection = &conn;
  while (!stop_.raised() && conn.WaitReadable(kKeepAlive)) {
    conn.MarkRequestStart();
    bool closed = false;
    const bool close_each = close_each_.load();
    // With close_each, the reply says "Connection: close".
    const bool ok = ServeRequest(conn, close_each, closed);
    Keep(conn, std::nullopt);  // a request that got no reply
    if (!ok || closed || close_each || conn.aborted() || conn.close_after_reply()) break;
  }
  current_connection = nullptr;
  conn.Close();
}

bool HttpServer::ServeRequest(Connection& conn, bool close_connection, bool& connection_closed) {
  std::string head;
  const HeadEnd end = ReadHead(conn, head);
  if (end == HeadEnd::kNothing) return false;
  conn.NoteHead(head);
  httplib::Request req;
  httplib::Response res;
  res.version = "HTTP/1.1";
  int status = ParseRequestHead(head, req);
  if (end == HeadEnd::kLineTooLong) status = 414;
  if (status == 0 && end != HeadEnd::kComplete) status = end == HeadEnd::kTooLarge ? 431 : 400;
  if (status != 0) {
    // A bad head ends its connection: the rest of one that was not read,
    // or a body it may announce in a line past the bad one, cannot be told
    // from the next request. The reply says "Connection: close", as to a
    // head whose request line did not parse; a head that broke off (the
    // peer went quiet or away) is answered as its lines go.
    conn.EndAfterReply();
    if (end != HeadEnd::kBroken) req.headers.clear();
    res.status = status;
    WriteReply(conn, close_connection, req, res, false);
    return end == HeadEnd::kComplete;
  }

  // The request says how the connection goes on: "close", or HTTP/1.0
  // without "Keep-Alive" (values compared as they are written).
  const std::string connection = req.get_header_value("Connection");
  if (connection == "close") connection_closed = true;
  if (req.version == "HTTP/1.0" && connection != "Keep-Alive") connection_closed = true;
  conn.RemoteAddress(req.remote_addr, req.remote_port);
  req.set_header("REMOTE_ADDR", req.remote_addr);
  req.set_header("REMOTE_PORT", std::to_string(req.remote_port));
  conn.LocalAddress(req.local_addr, req.local_port);
  req.set_header("LOCAL_ADDR", req.local_addr);
  req.set_header("LOCAL_PORT", std::to_string(req.local_port));

  // Told at once, before any handler looks at the request, so that the
  // client sends the body it holds back.
  if (req.get_header_value("Expect") == "100-continue") conn.SendRaw("HTTP/1.1 100 Continue\r\n\r\n");

  BodyReader body(conn, req);
  bool routed = false;
  try {
    routed = Dispatch(req, res, body);
  } catch (const std::exception& e) {
    res.status = 500;
    std::string what;
    for (const char* s = e.what(); *s != '\0'; ++s) {
      if (*s == '\r') {
        what += "\\r";
      } else if (*s == '\n') {
        what += "\\n";
      } else {
        what += *s;
      }
    }
    res.set_header("EXCEPTION_WHAT", what);
  } catch (...) {
    res.status = 500;
    res.set_header("EXCEPTION_WHAT", "UNKNOWN");
  }
  if (res.status == -1) res.status = routed ? 200 : 404;
  WriteReply(conn, close_connection, req, res, routed);
  if (!body.complete()) conn.EndAfterReply();
  return true;
}

bool HttpServer::Dispatch(httplib::Request& req, httplib::Response& res, BodyReader& body) {
  const std::string& m = req.method;
  const bool get = m == "GET" || m == "HEAD";
  const Method method = get ? kGet : m == "POST" ? kPost : m == "PUT" ? kPut : m == "DELETE" ? kDelete : kMethods;
  if (method != kMethods && method != kGet) {
    for (const Route& route : routes_[method]) {
      if (route.with_reader && std::regex_match(req.path, req.matches, route.pattern)) {
        httplib::ContentReader reader(
            [&body](httplib::ContentReceiver receiver) { return body.Read(receiver); },
            [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
        route.with_reader(req, res, reader);
        return true;
      }
    }
  }
  // Every other handler gets the body whole.
  if (!body.complete()) {
    const bool whole = body.Read([&req](const char* data, size_t n) {
      if (req.body.size() + n > kMaxBufferedBody) return false;
      req.body.append(data, n);
      return true;
    });
    if (!whole) {
      res.status = req.body.size() >= kMaxBufferedBody ? 413 : 400;
      return false;
    }
  }
  if (method == kMethods) {
    // OPTIONS and PATCH have no routes; anything else cannot have one.
    if (m != "OPTIONS" && m != "PATCH") res.status = 400;
    return false;
  }
  for (const Route& route : routes_[method]) {
    if (route.handler && std::regex_match(req.path, req.matches, route.pattern)) {
      route.handler(req, res);
      return true;
    }
  }
  return false;
}

bool HttpServer::WriteReply(Connection& conn, bool close_connection, const httplib::Request& req,
                            httplib::Response& res, bool routed) {
  if (res.status >= 400) {
    // An error reply to a head that did not parse, or to a request whose
    // body may be unread, ends the connection.
    const bool body = req.has_header("Transfer-Encoding") ||
                      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (req.headers.empty() || body) conn.CloseAfterReply(res);
  }
  if (routed && !res.body.empty()) res.set_header("Content-Length", std::to_string(res.body.size()));
  if (close_connection || req.get_header_value("Connection") == "close") {
    res.set_header("Connection", "close");
  } else {
    res.set_header("Keep-Alive", kKeepAliveHeader);
  }
  if (!res.has_header("Content-Type") && !res.body.empty()) res.set_header("Content-Type", "text/plain");
  if (!res.has_header("Content-Length") && res.body.empty()) res.set_header("Content-Length", "0");
  if (!res.has_header("Accept-Ranges") && req.method == "HEAD") res.set_header("Accept-Ranges", "bytes");
  // A request is recorded before its reply goes out: a client that has its
  // answer finds the request among the recorded ones.
  Keep(conn, res.status);

  // Header names in the order of their letter-case-blind sort, as
  // httplib::Headers keeps them.
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + StatusText(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  bool ok = conn.Write(head);
  if (req.method != "HEAD" && !res.body.empty()) ok = conn.Write(res.body) && ok;
  if (logger_) logger_(req, res);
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
