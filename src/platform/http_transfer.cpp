// libcurl's callbacks for one transfer: reading and rewinding the request
// body, counting sends, the time limits, the reply's head and body, the
// redirect rule and the GOAWAY in libcurl's informational text. What they
// share is the Transfer (platform/http_transfer.h).
#include "platform/http_transfer.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <strings.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/rate_limit.h"
#include "platform/stop.h"

namespace driveferry::platform::http::detail {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme, host and port of an address, the port filled in from the scheme.
struct Origin {
  std::string scheme, host, port;
};
bool OriginOf(CURLU* u, Origin& out) {
  auto part = [&](CURLUPart which, std::string& into, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, flags) != CURLUE_OK) return false;
    into = text;
    curl_free(text);
    for (char& c : into) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return true;
  };
  return part(CURLUPART_SCHEME, out.scheme, 0) && part(CURLUPART_HOST, out.host, 0) &&
         part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
}

// Whether the redirect to `location` (absolute or relative to the address
// the current send went to) may be followed; records why not in the
// transfer. The reason names the target's scheme, host and port, never its
// path or query.
bool FollowRedirect(Transfer& t, std::string_view location) {
  std::unique_ptr<CURLU, UrlDeleter> from(curl_url()), to(curl_url()), origin(curl_url());
  if (!from || !to || !origin) {
    t.redirect_refused = "redirect refused: out of memory";
    return false;
  }
  const std::string target(location);
  Origin was, now, first;
  if (curl_url_set(from.get(), CURLUPART_URL, t.current.c_str(), 0) != CURLUE_OK ||
      curl_url_set(origin.get(), CURLUPART_URL, t.origin.c_str(), 0) != CURLUE_OK ||
      !OriginOf(from.get(), was) || !OriginOf(origin.get(), first)) {
    t.redirect_refused = "redirect refused: the request's address does not parse";
    return false;
  }
  char* resolved = nullptr;
  curl_url_set(to.get(), CURLUPART_URL, t.current.c_str(), 0);
  if (curl_url_set(to.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      !OriginOf(to.get(), now) || curl_url_get(to.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) {
    t.redirect_refused = "redirect refused: its Location does not parse";
    return false;
  }
  std::string next = resolved;
  curl_free(resolved);
  const std::string where = now.scheme + "://" + now.host + ":" + now.port;
  if (was.scheme == "https" && now.scheme != "https") {
    t.redirect_refused = "redirect to " + where + " refused: it leaves https";
    return false;
  }
  if (now.scheme != "http" && now.scheme != "https") {
    t.redirect_refused = "redirect to " + where + " refused: not http or https";
    return false;
  }
  if (t.redirects == Redirects::kSameOrigin &&
      (now.scheme != first.scheme || now.host != first.host || now.port != first.port)) {
    t.redirect_refused = "redirect to " + where + " refused: not the same scheme, host and port";
    return false;
  }
  t.current = std::move(next);
  return true;
}

// What libcurl's callbacks do; the C functions libcurl calls (below) run
// each of these under Caught.
size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const Body& body = *t->body;
  if (body.kind == Body::Kind::kNone) return 0;
  size_t want = size * count;
  if (body.length) {
    int64_t left = *body.length - t->sent;
    if (left <= 0) return 0;
    want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
  }
  // File bodies are the uploads: they share the bandwidth cap.
  const bool upload = body.kind == Body::Kind::kFile || body.kind == Body::Kind::kSource;
  if (upload && t->bandwidth != nullptr) {
    want = t->bandwidth->Take(want);
  }
  int64_t got = 0;
  if (body.kind == Body::Kind::kMemory) {
    size_t offset = static_cast<size_t>(std::min<int64_t>(t->sent, body.data.size()));
    got = static_cast<int64_t>(std::min(want, body.data.size() - offset));
    std::memcpy(buffer, body.data.data() + offset, static_cast<size_t>(got));
  } else if (body.kind == Body::Kind::kSource) {
    got = body.source->Read(buffer, want, &t->body_error);
    if (got < 0) return CURL_READFUNC_ABORT;
  } else {
    got = body.file->Read(buffer, want, &t->body_error);
    if (got < 0) return CURL_READFUNC_ABORT;
  }
  if (got == 0 && body.length && t->sent < *body.length) {
    t->body_error = body.kind == Body::Kind::kFile
                        ? "read " + body.file->path() + ": unexpected end of file"
                        : "request body shorter than its declared length";
    return CURL_READFUNC_ABORT;
  }
  t->sent += got;
  if (t->bandwidth != nullptr) t->bandwidth->Sent(static_cast<size_t>(got));
  return static_cast<size_t>(got);
}

// libcurl rewinds the body when it has to send the request again: after a
// redirect that keeps the body, or when a kept-alive connection turned out
// to be closed. The body then starts over where it started for this Send.
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_FAIL;
  if (t->body->kind == Body::Kind::kFile && offset != t->sent) {
    if (t->file_start < 0 || !t->body->file->Seek(t->file_start + offset)) {
      return CURL_SEEKFUNC_FAIL;
    }
  }
  if (t->body->kind == Body::Kind::kSource && offset != t->sent &&
      !t->body->source->Rewind(offset)) {
    return CURL_SEEKFUNC_FAIL;
  }
  t->sent = offset;
  return CURL_SEEKFUNC_OK;
}

// Called once per send, when the connection is there and before the request
// goes out. A send after one that got no whole reply head is libcurl's own
// resend on a dead kept-alive connection; a redirect follows a whole head.
int CountSend(void* user) {
  auto* t = static_cast<Transfer*>(user);
  const bool resend = t->sends > t->complete_heads;
  if (resend) t->resent = true;
  const bool unprocessed = t->h2_stream > 0 && t->goaway_last_stream >= 0 &&
                           t->goaway_last_stream < t->h2_stream;
  if (resend && unprocessed) {
    // The resend goes on a new connection, where it has a stream of its own.
    t->h2_stream = 0;
  } else if (resend && t->max_sends > 0 && t->sends - t->complete_heads >= t->max_sends) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t->sends;
  return CURL_PREREQFUNC_OK;
}

// Called by libcurl about once a second even when nothing moves. Ends the
// transfer when the worker is stopping, when the request's deadline has
// passed, or when fewer than kStallBytes moved in the stall time; a slow
// transfer that keeps moving goes on, however long it takes.
int CheckProgress(void* user, curl_off_t dlnow, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if ((t->abortable && AbortRequested()) ||
      (t->ends_at_stop && !t->head_started && StopRequested())) {
    t->stopped = true;
    return 1;  // CURLE_ABORTED_BY_CALLBACK
  }
  const auto now = std::chrono::steady_clock::now();
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  if (t->deadline_seconds > 0 &&
      duration_cast<seconds>(now - t->started).count() >= t->deadline_seconds) {
    t->past_deadline = true;
    return 1;
  }
  if (t->reply_deadline_seconds > 0) {
    const curl_off_t length = t->body->length ? *t->body->length : 0;
    if (ulnow < length) {
      t->body_out = false;  // a resend begins again
    } else if (!t->body_out) {
      t->body_out = true;
      t->body_out_at = now;
    } else if (duration_cast<seconds>(now - t->body_out_at).count() >= t->reply_deadline_seconds) {
      t->past_reply_deadline = true;
      return 1;
    }
  }
  if (t->stall_seconds <= 0) return 0;
  const curl_off_t moved = dlnow + ulnow;
  // A resend starts its counts again.
  if (moved < t->checkpoint_bytes || moved - t->checkpoint_bytes >= kStallBytes) {
    t->checkpoint_bytes = moved;
    t->checkpoint = now;
    return 0;
  }
  if (duration_cast<seconds>(now - t->checkpoint).count() >= t->stall_seconds) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

size_t WriteReply(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->reply_limit - std::min(t->reply_limit, t->reply_body->size())) {
    t->too_large = true;
    return 0;  // CURLE_WRITE_ERROR
  }
  t->reply_body->append(data, n);
  return n;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply: an interim one, a redirect, or the final one.
    t->in_head = true;
    t->head_started = true;
    t->head_status = 0;
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      t->head_status = std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    }
    t->reply_body->clear();
    t->retry_after->clear();
  } else if (t->in_head && line.size() > 12 && strncasecmp(line.data(), "retry-after:", 12) == 0) {
    std::string_view value = line.substr(12);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
      value.remove_suffix(1);
    }
    t->retry_after->assign(value.substr(0, 64));
  } else if (t->in_head && t->head_status >= 300 && t->head_status <= 399 &&
             t->redirects != Redirects::kNone && line.size() > 9 &&
             strncasecmp(line.data(), "location:", 9) == 0) {
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
      value.remove_suffix(1);
    }
    if (!FollowRedirect(*t, value)) return 0;  // CURLE_WRITE_ERROR: the request ends here
  } else if (t->in_head && (line == "\r\n" || line == "\n")) {
    t->in_head = false;
    if (t->head_status >= 200) ++t->complete_heads;
  }
  return size * count;
}

// libcurl's informational text, read only on an at_most_once request over a
// kept HTTP/2 connection: "...GOAWAY, error=E, last_stream=N" (spelt
// "recveived" in some versions) tells the last stream the server may have
// processed. Everything else, request and reply bytes among it, is passed
// over, never kept.
int ReadDebugText(curl_infotype type, const char* data, size_t size, void* user) {
  if (type != CURLINFO_TEXT) return 0;
  std::string_view text(data, size);
  if (text.find("GOAWAY") == std::string_view::npos) return 0;
  constexpr std::string_view kLast = "last_stream=";
  size_t at = text.find(kLast);
  if (at == std::string_view::npos) return 0;
  long last = 0;
  bool digits = false;
  for (size_t i = at + kLast.size();
       i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (last > (1L << 31)) return 0;
    last = last * 10 + (text[i] - '0');
    digits = true;
  }
  if (digits) static_cast<Transfer*>(user)->goaway_last_stream = last;
  return 0;
}

// The first number in a file of /proc/sys, or -1; `nth` from 0.
long ProcNumber(const char* path, int nth) {
  std::ifstream in(path);
  long value = -1;
  for (int i = 0; i <= nth; ++i) {
    if (!(in >> value)) return -1;
  }
  return value;
}

// The host's limits, read at the first connection, for the process.
int SendBuffer() {
  static const int bytes = SendBufferFor(ProcNumber("/proc/sys/net/core/wmem_max", 0),
                                         ProcNumber("/proc/sys/net/ipv4/tcp_wmem", 2));
  return bytes;
}

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// The socket of a new connection, as libcurl would make it, with the send
// buffer of SendBuffer() when the peer is not on this host: over loopback
// there is no path to fill, and a larger buffer only spreads each copy over
// more memory than the caches hold (1 GiB in 10 MiB ranges into nginx on
// loopback took 0.28 s with it, 0.17 s without, in runs one after the other).
curl_socket_t OpenSocket(curlsocktype purpose, const curl_sockaddr* address) {
  const curl_socket_t fd =
      socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD || purpose != CURLSOCKTYPE_IPCXN) return fd;
  if (int bytes = SendBuffer(); bytes > 0 && !IsLoopback(&address->addr)) {
    // A buffer refused leaves autotuning on: the connection still works.
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  return fd;
}

}  // namespace

// libcurl's callbacks: C functions, since a C library calls them.
extern "C" {

static size_t ReadCallback(char* buffer, size_t size, size_t count, void* user) {
  return Caught<size_t>(CURL_READFUNC_ABORT, [&] { return ReadBody(buffer, size, count, user); },
                        &static_cast<Transfer*>(user)->body_threw);
}

static int SeekCallback(void* user, curl_off_t offset, int origin) {
  return Caught(CURL_SEEKFUNC_FAIL, [&] { return SeekBody(user, offset, origin); });
}

static int PrereqCallback(void* user, char* /*primary_ip*/, char* /*local_ip*/,
                          int /*primary_port*/, int /*local_port*/) {
  return Caught(CURL_PREREQFUNC_ABORT, [&] { return CountSend(user); });
}

static int ProgressCallback(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow,
                            curl_off_t /*ultotal*/, curl_off_t ulnow) {
  return Caught(1, [&] { return CheckProgress(user, dlnow, ulnow); });
}

// 0 is CURLE_WRITE_ERROR.
static size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  return Caught<size_t>(0, [&] { return WriteReply(data, size, count, user); });
}

static size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  return Caught<size_t>(0, [&] { return ReadHeader(data, size, count, user); });
}

static int DebugCallback(CURL* /*handle*/, curl_infotype type, char* data, size_t size,
                         void* user) {
  return Caught(0, [&] { return ReadDebugText(type, data, size, user); });
}

static curl_socket_t OpenSocketCallback(void* /*user*/, curlsocktype purpose,
                                        curl_sockaddr* address) {
  return Caught<curl_socket_t>(CURL_SOCKET_BAD, [&] { return OpenSocket(purpose, address); });
}

}  // extern "C"

int SendBufferFor(long core_wmem_max, long tcp_wmem_max) {
  if (core_wmem_max <= 0 || tcp_wmem_max <= 0) return 0;
  const long asked = std::min<long>(core_wmem_max, INT_MAX / 2);
  return 2 * asked > tcp_wmem_max ? static_cast<int>(asked) : 0;
}

void SetTransferCallbacks(EasyHandle& h, Transfer& t) {
  h.Set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocketCallback);
  h.Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(nullptr));
  // The read callback is set even without a body: libcurl's default would
  // read standard input.
  h.Set(CURLOPT_READFUNCTION, &ReadCallback);
  h.Set(CURLOPT_READDATA, &t);
  h.Set(CURLOPT_SEEKFUNCTION, &SeekCallback);
  h.Set(CURLOPT_SEEKDATA, &t);
  h.Set(CURLOPT_NOPROGRESS, 0L);
  h.Set(CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
  h.Set(CURLOPT_XFERINFODATA, &t);
  h.Set(CURLOPT_PREREQFUNCTION, &PrereqCallback);
  h.Set(CURLOPT_PREREQDATA, &t);
  h.Set(CURLOPT_WRITEFUNCTION, &WriteCallback);
  h.Set(CURLOPT_WRITEDATA, &t);
  h.Set(CURLOPT_HEADERFUNCTION, &HeaderCallback);
  h.Set(CURLOPT_HEADERDATA, &t);
}

void SetDebugText(EasyHandle& h, Transfer& t) {
  h.Set(CURLOPT_VERBOSE, 1L);
  h.Set(CURLOPT_DEBUGFUNCTION, &DebugCallback);
  h.Set(CURLOPT_DEBUGDATA, &t);
}

}  // namespace driveferry::platform::http::detail
