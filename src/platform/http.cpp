#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <strings.h>
#include <sys/stat.h>

#include "platform/rate_limit.h"
#include "platform/stop.h"
#include "platform/url.h"

namespace driveferry::platform::http {
namespace {

constexpr char kUserAgent[] = "driveferry/1.0";
constexpr long kMaxRedirects = 10;
// libcurl's own bound on one reply header line (CURL_MAX_HTTP_HEADER).
constexpr long kMaxHeaderLine = 100 * 1024;
// libcurl's upload buffer for every request with a body, and so the most a
// read callback is asked for at once. At libcurl's default of 64 KiB a large
// upload costs a file read and a socket send per 64 KiB. 256 KiB keeps the
// process's peak RSS 0.7 MiB below what 1 MiB costs (13.7 against 14.4 MiB);
// on loopback 1 GiB went up as fast as at 1 MiB within the noise of
// alternating runs, for about a quarter more of the worker's CPU (544
// against 437 ms, the syscalls of four times as many reads and sends).
// libcurl allocates it when a transfer uploads and frees it when the
// transfer ends, so a thread between uploads holds none.
constexpr long kUploadBufferBytes = 256L << 10;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// An easy handle. Move-only; cleans itself up. Set records the first option
// libcurl refused: a request with an option missing is not the request that
// was asked for, so it is not sent.
class EasyHandle {
 public:
  EasyHandle() : handle_(curl_easy_init()) {}
  EasyHandle(EasyHandle&&) noexcept = default;
  EasyHandle& operator=(EasyHandle&&) noexcept = default;

  CURL* get() const { return handle_.get(); }

  // Clears every option but keeps the connection cache and TLS sessions,
  // which is the point of keeping a handle.
  void Reset() {
    curl_easy_reset(handle_.get());
    failed_ = CURLE_OK;
  }

  template <typename T>
  bool Set(CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(handle_.get(), option, value);
    if (code != CURLE_OK && failed_ == CURLE_OK) {
      failed_ = code;
      failed_option_ = option;
    }
    return code == CURLE_OK;
  }
  // Empty when every option was taken.
  std::string SetError() const {
    if (failed_ == CURLE_OK) return "";
    return "cannot set curl option " + std::to_string(static_cast<int>(failed_option_)) + ": " +
           curl_easy_strerror(failed_);
  }

  CURLcode Perform() { return curl_easy_perform(handle_.get()); }
  long Info(CURLINFO info) const {
    long value = 0;
    if (curl_easy_getinfo(handle_.get(), info, &value) != CURLE_OK) return 0;
    return value;
  }

 private:
  struct Deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  std::unique_ptr<CURL, Deleter> handle_;
  CURLcode failed_ = CURLE_OK;
  CURLoption failed_option_{};
};

// One handle per thread, for the life of the thread, and what the thread
// knows of the connections the handle keeps: for each origin (scheme, host
// and port), when the last whole reply from it ended on a connection that
// stayed open, that connection's HTTP version and how many requests it has
// carried. A thread sends one request at a time, so the handle keeps at most
// one connection per origin, and the entry is about that one.
class ThreadState {
 public:
  struct Kept {
    std::string origin;
    std::chrono::steady_clock::time_point replied_at;
    long version = 0;   // CURL_HTTP_VERSION_*
    long requests = 0;  // carried by the connection, one stream each over HTTP/2
  };

  EasyHandle* handle() { return handle_.get() == nullptr ? nullptr : &handle_; }

  // The kept connection to `origin` if it delivered a whole reply no more
  // than kKeptAliveSeconds before `now`, else nullptr.
  const Kept* RepliedRecently(const std::string& origin,
                              std::chrono::steady_clock::time_point now) const {
    for (const Kept& k : kept_) {
      if (k.origin == origin) {
        return now - k.replied_at <= std::chrono::duration<double>(kKeptAliveSeconds) ? &k
                                                                                       : nullptr;
      }
    }
    return nullptr;
  }
  // After a request to `origin` that went on its kept connection or made a
  // new one (`connected`): `open` when a whole reply came and the connection
  // stayed open; else what was known of it is dropped.
  void Note(const std::string& origin, bool open, bool connected, long version,
            std::chrono::steady_clock::time_point now) {
    auto it = std::find_if(kept_.begin(), kept_.end(),
                           [&](const Kept& k) { return k.origin == origin; });
    if (!open) {
      if (it != kept_.end()) kept_.erase(it);
      return;
    }
    if (it == kept_.end()) {
      // A handle keeps a handful of connections; so does this.
      if (kept_.size() >= kMaxKeptOrigins) kept_.erase(kept_.begin());
      it = kept_.insert(kept_.end(), Kept{origin, now, version, 0});
    }
    it->replied_at = now;
    it->version = version;
    it->requests = connected ? 1 : it->requests + 1;
  }

 private:
  static constexpr size_t kMaxKeptOrigins = 8;
  EasyHandle handle_;
  std::vector<Kept> kept_;
};

ThreadState& Thread() {
  thread_local ThreadState state;
  return state;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 9110 token characters, for methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

// A value may not break out of its header line.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// One set of CA certificates as the process holds it: their store, made at
// the first TLS connection that needs it, and the TLS sessions of the
// connections verified against it. A session is resumed only under the
// certificates it was first verified with.
struct TlsTrust {
  std::string path;
  CURLSH* share = nullptr;  // nullptr: each handle keeps its own sessions
  X509_STORE* store = nullptr;
};

// State shared with libcurl's callbacks for one Send. It lives on Send's
// stack and must stay put while curl_easy_perform runs.
struct Transfer {
  const Body* body = nullptr;
  int64_t file_start = -1;  // file position when Send started
  int64_t sent = 0;         // body bytes handed to libcurl since the start
  std::string body_error;   // why the body could not be read
  bool body_threw = false;  // reading the body threw

  // Stall detection: when the byte counts last moved by kStallBytes.
  long stall_seconds = 0;
  curl_off_t checkpoint_bytes = 0;
  std::chrono::steady_clock::time_point checkpoint;
  bool stalled = false;
  // Running when the stop's abort came: ended by it. A request started
  // after the abort (a task's failure report, a session's cancel) is not.
  bool abortable = false;
  bool ends_at_stop = false;  // Request::ends_at_stop

  long deadline_seconds = 0;
  std::chrono::steady_clock::time_point started;
  bool past_deadline = false;
  // The reply's own deadline, counted from the body's last byte.
  long reply_deadline_seconds = 0;
  bool body_out = false;
  std::chrono::steady_clock::time_point body_out_at;
  bool past_reply_deadline = false;

  // The redirect rule, the address the current send went to, and why a
  // redirect was refused.
  Redirects redirects = Redirects::kAny;
  std::string origin;
  std::string current;
  std::string redirect_refused;
  bool stopped = false;

  int max_sends = 0;
  int sends = 0;
  bool resend_refused = false;
  bool resent = false;  // libcurl sent again (or was refused): the first send was on a kept connection
  // An at_most_once request on a kept HTTP/2 connection: its stream's id,
  // and the last stream id of a GOAWAY that came during the transfer. The
  // server never processed a stream above that id, so libcurl's resend of
  // it (on a new connection) is let through.
  long h2_stream = 0;
  long goaway_last_stream = -1;

  std::string* reply_body = nullptr;
  size_t reply_limit = 0;
  bool too_large = false;
  std::string* retry_after = nullptr;
  bool in_head = false;
  bool head_started = false;  // some reply head began (a status line arrived)
  long head_status = 0;
  long complete_heads = 0;  // reply heads, 1xx aside, that arrived whole

  TlsTrust* trust = nullptr;  // the CA certificates the peer is verified against
  std::string tls_error;      // why no TLS connection could be set up
};

}  // namespace

extern "C" {
static void ShareLockCallback(CURL* handle, curl_lock_data data, curl_lock_access access,
                              void* user) noexcept;
static void ShareUnlockCallback(CURL* handle, curl_lock_data data, void* user) noexcept;
static CURLcode SslContextCallback(CURL* handle, void* ssl_ctx, void* user);
}  // extern "C"

namespace {

// --- TLS state shared by every thread -------------------------------------------
// Two things libcurl 7.88 does for every new TLS connection are done once for
// the process instead. It reads and parses the whole CA bundle for each
// connection (its own cache of the store does not apply with a CA directory
// configured, as Debian's libcurl has, and would be one store per thread);
// here the certificates go into one store at the first TLS connection, and
// every connection's TLS context verifies against that store. And TLS
// sessions go into one share, so that a new connection to a host that any
// thread has been to resumes the session instead of a full handshake.
// Connections are not shared: each thread keeps its own (ThreadState).
class TlsShared {
 public:
  // Made on first use (GlobalInit, before any thread starts); it lives as
  // long as the process, since every thread's handle points at it.
  static TlsShared& Get() {
    static TlsShared* shared = new TlsShared();
    return *shared;
  }

  // The options of one request that draw on the shared state.
  void Apply(EasyHandle& h, Transfer& t, const std::string& ca_file) {
    const std::string& path = ca_file.empty() ? default_ca_file_ : ca_file;
    TlsTrust& trust = TrustOf(path);
    if (trust.share != nullptr) h.Set(CURLOPT_SHARE, trust.share);
    if (!own_store_) {
      // Another TLS library under libcurl: it reads the CA file itself.
      if (!path.empty()) h.Set(CURLOPT_CAINFO, path.c_str());
      return;
    }
    // libcurl loads no CA of its own, and the context callback hands every
    // connection the shared store. Peer and host are verified as before.
    t.trust = &trust;
    h.Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    h.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    h.Set(CURLOPT_SSL_CTX_FUNCTION, &SslContextCallback);
    h.Set(CURLOPT_SSL_CTX_DATA, &t);
  }

  // The store of `trust`, made at the first call for it; nullptr with
  // `error` set when it cannot be read. A file is parsed whole; a directory
  // of certificates named by subject hash (openssl rehash) is searched as a
  // chain needs its issuers, each read once and kept in the store.
  X509_STORE* Store(TlsTrust& trust, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (trust.store != nullptr) return trust.store;
    const std::string& path = trust.path;
    struct stat st {};
    X509_STORE* store = stat(path.c_str(), &st) == 0 ? X509_STORE_new() : nullptr;
    const bool loaded =
        store != nullptr && (S_ISDIR(st.st_mode) ? X509_STORE_load_path(store, path.c_str())
                                                 : X509_STORE_load_file(store, path.c_str())) == 1;
    if (!loaded) {
      X509_STORE_free(store);
      error = "cannot read CA certificates from " + path;
      return nullptr;
    }
    // As libcurl sets up its own store: a certificate in the bundle is
    // trusted as it stands, and a chain may end at one that is not a root.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    trust.store = store;
    return store;
  }

  void Lock(curl_lock_data data) { locks_[Index(data)].lock(); }
  void Unlock(curl_lock_data data) { locks_[Index(data)].unlock(); }

 private:
  TlsShared();
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }
  // The entry of `path`, made at the first call for it. In a process that
  // keeps to its default there is one.
  TlsTrust& TrustOf(const std::string& path);

  // One lock per kind of data, for every share.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  // libcurl runs on OpenSSL, so its TLS context can be handed our store.
  bool own_store_ = false;
  // $CURL_CA_BUNDLE, else libcurl's built-in directory or bundle.
  std::string default_ca_file_;
  std::mutex mutex_;
  std::deque<TlsTrust> trusts_;  // a deque keeps every entry in place
};

// The options of one request, set on a reset handle.
struct Options {
  std::string wire_url;
  std::string origin;  // scheme://authority, lower case
  // An at_most_once request that may go on the kept connection, and that
  // connection's HTTP version and count of requests so far.
  bool on_kept = false;
  long kept_version = 0;
  long kept_requests = 0;
  std::string method;
  SlistPtr headers;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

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
  if (body.kind == Body::Kind::kFile || body.kind == Body::Kind::kSource) {
    want = rate_limit::Take(want);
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
  rate_limit::Sent(static_cast<size_t>(got));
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
  for (size_t i = at + kLast.size(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (last > (1L << 31)) return 0;
    last = last * 10 + (text[i] - '0');
    digits = true;
  }
  if (digits) static_cast<Transfer*>(user)->goaway_last_stream = last;
  return 0;
}

// Runs `callback`; an exception it throws (memory running out, say) gives
// `failed`, the callback's way of ending the transfer, and sets `*threw`:
// no exception may unwind through libcurl's C frames, which would leave the
// handle in the middle of a transfer.
template <typename Result, typename Callback>
Result Caught(Result failed, const Callback& callback, bool* threw = nullptr) noexcept {
  try {
    return callback();
  } catch (...) {
    if (threw != nullptr) *threw = true;
    return failed;
  }
}

// Called for every new TLS connection once libcurl has made its context:
// the shared store goes in place of the empty one libcurl set up.
CURLcode SetTrustStore(void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = TlsShared::Get().Store(*t->trust, t->tls_error);
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // The context takes a reference of its own.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

// libcurl's callbacks: C functions, since a C library calls them.
extern "C" {

// The share's locks: one mutex for each kind of data it holds. A lock
// that cannot be taken leaves nothing safe to go on with: noexcept ends
// the process there rather than unwinding through libcurl.
static void ShareLockCallback(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/,
                              void* user) noexcept {
  static_cast<TlsShared*>(user)->Lock(data);
}

static void ShareUnlockCallback(CURL* /*handle*/, curl_lock_data data, void* user) noexcept {
  static_cast<TlsShared*>(user)->Unlock(data);
}

static CURLcode SslContextCallback(CURL* /*handle*/, void* ssl_ctx, void* user) {
  return Caught(CURLE_SSL_CONNECT_ERROR, [&] { return SetTrustStore(ssl_ctx, user); });
}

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

}  // extern "C"

namespace {

TlsShared::TlsShared() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  own_store_ = info != nullptr && info->ssl_version != nullptr &&
               std::string_view(info->ssl_version).rfind("OpenSSL/", 0) == 0;
  if (const char* env = std::getenv("CURL_CA_BUNDLE"); env != nullptr && *env != '\0') {
    default_ca_file_ = env;
  } else if (CURL* probe = curl_easy_init(); probe != nullptr) {
    // libcurl's built-in directory, else its bundle: on Debian both hold the
    // same certificates, and from the directory only those a chain needs
    // are read (the whole bundle parsed is ~0.9 MiB of the process).
    char* dir = nullptr;
    char* file = nullptr;
    struct stat st {};
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr &&
        stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
      default_ca_file_ = dir;
    } else if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
      default_ca_file_ = file;
    }
    curl_easy_cleanup(probe);
  }
  // Without a file to read, libcurl's own CA settings stay as they are.
  if (default_ca_file_.empty()) own_store_ = false;
}

TlsTrust& TlsShared::TrustOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (TlsTrust& trust : trusts_) {
    if (trust.path == path) return trust;
  }
  TlsTrust& trust = trusts_.emplace_back();
  trust.path = path;
  trust.share = curl_share_init();
  if (trust.share != nullptr &&
      (curl_share_setopt(trust.share, CURLSHOPT_LOCKFUNC, &ShareLockCallback) != CURLSHE_OK ||
       curl_share_setopt(trust.share, CURLSHOPT_UNLOCKFUNC, &ShareUnlockCallback) != CURLSHE_OK ||
       curl_share_setopt(trust.share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
       curl_share_setopt(trust.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
           CURLSHE_OK)) {
    curl_share_cleanup(trust.share);
    trust.share = nullptr;
  }
  return trust;
}

// The one place that turns a finished transfer into an outcome. `heads` is
// the number of reply heads (1xx aside) that arrived whole, `redirects` the
// number of redirects followed: one head more than redirects means the final
// reply's head is here, and that counts as a reply even when its body broke
// off: the status is known, and the error tells why the body is short.
void Classify(CURLcode code, long heads, long redirects, std::string error, Reply& reply) {
  switch (code) {
    case CURLE_OK:
      reply.outcome = Outcome::kReply;
      return;
    case CURLE_URL_MALFORMAT:
      // Our own address failed libcurl's stricter parse (a blank in the host
      // or query, a bad port): nothing was sent, and resending cannot help.
      // After a reply, it was the Location of a redirect.
      reply.outcome = heads == 0 ? Outcome::kNotBuilt : Outcome::kNoReply;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:  // a redirect to a scheme we refuse
      reply.outcome = Outcome::kNoReply;
      break;
    default:
      // Connect, DNS, TLS, reset, send, stall, or a broken body.
      reply.outcome = heads > redirects ? Outcome::kReply : Outcome::kNoReply;
      break;
  }
  reply.error = error.empty() ? curl_easy_strerror(code) : std::move(error);
}

// Headers in curl's list form. A later header of the same name replaces an
// earlier one in its place. Returns false for a name or value that cannot
// be sent, with the reason in `error` (naming the header, never its value).
bool BuildHeaders(const std::vector<Header>& in, SlistPtr& out, std::string& error) {
  std::vector<Header> merged;
  for (const Header& h : in) {
    if (!IsToken(h.name)) {
      error = "invalid header field name";
      return false;
    }
    if (!IsFieldValue(h.value)) {
      error = "invalid header field value for " + h.name;
      return false;
    }
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const Header& m) { return EqualsNoCase(m.name, h.name); });
    if (same != merged.end()) {
      same->value = h.value;
    } else {
      merged.push_back(h);
    }
  }
  auto has = [&](std::string_view name) {
    return std::any_of(merged.begin(), merged.end(),
                       [&](const Header& m) { return EqualsNoCase(m.name, name); });
  };
  if (!has("User-Agent")) merged.push_back({"User-Agent", kUserAgent});

  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  };
  bool ok = true;
  bool own_expect = false;
  for (const Header& h : merged) {
    bool expect = EqualsNoCase(h.name, "Expect");
    if (expect && h.value.empty()) continue;  // the same as no Expect at all
    own_expect = own_expect || expect;
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // An empty "Expect:" keeps libcurl from waiting for "100 Continue".
  if (!own_expect) ok = ok && append("Expect:");
  out.reset(list);
  if (!ok) error = "out of memory building request headers";
  return ok;
}

// Everything that can be told before a byte is sent. Returns the error text
// and sets `outcome`; empty when the request can go.
std::string Validate(const Request& request, Options& options, Outcome& outcome) {
  outcome = Outcome::kNotBuilt;
  WireUrl url;
  if (std::string error = ParseUrl(request.url, url); !error.empty()) return error;
  options.method = request.method.empty() ? "GET" : request.method;
  if (!IsToken(options.method)) return "invalid method";
  const Body& body = request.body;
  if (body.kind == Body::Kind::kFile && (body.file == nullptr || !body.file->is_open())) {
    return "request body file is not open";
  }
  if (body.kind == Body::Kind::kSource && (body.source == nullptr || !body.length)) {
    return "request body source without a declared length";
  }
  if (body.length && *body.length < 0) return "negative request body length";
  if (std::string error; !BuildHeaders(request.headers, options.headers, error)) return error;
  // As an HTTP client reports them: the request was fine, but there is no
  // server to send it to.
  outcome = Outcome::kNoReply;
  if (url.scheme != "http" && url.scheme != "https") return "unsupported protocol scheme";
  if (url.authority.empty()) return "no Host in request URL";
  options.wire_url = url.Text();
  options.origin = url.scheme + "://" + url.authority;
  for (char& c : options.origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "";
}

// Puts the body back where it started for this Send; false when it cannot be.
bool RewindBody(const Transfer& t) {
  const Body& body = *t.body;
  switch (body.kind) {
    case Body::Kind::kNone:
    case Body::Kind::kMemory:
      return true;
    case Body::Kind::kFile:
      return t.file_start >= 0 && body.file->Seek(t.file_start);
    case Body::Kind::kSource:
      return body.source->Rewind(0);
  }
  return false;
}

long Bounded(long seconds) { return std::clamp(seconds, 0L, kMaxTimeoutSeconds); }

// The options every request has: address, protocol, TLS, redirects, limits
// and the callbacks that see the transfer.
void SetCommon(EasyHandle& h, const Request& request, const Settings& settings,
               const std::string& ca_file, Options& options, Transfer& t) {
  h.Set(CURLOPT_URL, options.wire_url.c_str());
  h.Set(CURLOPT_PATH_AS_IS, 1L);  // the path is sent exactly as ParseUrl made it
  h.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl's own guard; the Location check (FollowRedirect) is the other.
  const bool secure = options.wire_url.rfind("https:", 0) == 0;
  h.Set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // HTTP/2 where the peer picks it in the TLS handshake, HTTP/1.1 else.
  h.Set(CURLOPT_HTTP_VERSION,
        static_cast<long>(secure ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  h.Set(CURLOPT_NOSIGNAL, 1L);
  h.Set(CURLOPT_ERRORBUFFER, options.error_buffer);
  h.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  h.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  TlsShared::Get().Apply(h, t, ca_file);
  h.Set(CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::kNone ? 0L : 1L);
  h.Set(CURLOPT_MAXREDIRS, kMaxRedirects);
  t.redirects = request.redirects;
  t.origin = options.wire_url;
  t.current = options.wire_url;
  h.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.fresh_connection || (request.at_most_once && !options.on_kept)) {
    h.Set(CURLOPT_FRESH_CONNECT, 1L);
    h.Set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (long connect = Bounded(settings.connect_timeout_seconds); connect > 0) {
    h.Set(CURLOPT_CONNECTTIMEOUT, connect);
  }
  // No limit on the whole transfer unless the request sets one: it may be a
  // large upload on a slow line. The progress callback runs for every
  // request, since a stop must reach every transfer.
  const auto now = std::chrono::steady_clock::now();
  t.stall_seconds = Bounded(settings.stall_timeout_seconds);
  t.checkpoint = now;
  t.deadline_seconds = Bounded(request.deadline_seconds);
  t.reply_deadline_seconds = Bounded(request.reply_deadline_seconds);
  t.started = now;
  t.max_sends = request.max_sends;
  // On a kept connection libcurl sends again by itself when the connection
  // turns out dead after the request went out; the server may have acted.
  if (options.on_kept) t.max_sends = 1;
  if (options.on_kept && options.kept_version == CURL_HTTP_VERSION_2_0) {
    // Client streams are odd, from 1, one per request on the connection.
    t.h2_stream = 2 * options.kept_requests + 1;
    // libcurl tells of a GOAWAY only in its verbose text.
    h.Set(CURLOPT_VERBOSE, 1L);
    h.Set(CURLOPT_DEBUGFUNCTION, &DebugCallback);
    h.Set(CURLOPT_DEBUGDATA, &t);
  }
  h.Set(CURLOPT_NOPROGRESS, 0L);
  h.Set(CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
  h.Set(CURLOPT_XFERINFODATA, &t);
  h.Set(CURLOPT_PREREQFUNCTION, &PrereqCallback);
  h.Set(CURLOPT_PREREQDATA, &t);
  h.Set(CURLOPT_HTTPHEADER, options.headers.get());
  h.Set(CURLOPT_WRITEFUNCTION, &WriteCallback);
  h.Set(CURLOPT_WRITEDATA, &t);
  h.Set(CURLOPT_HEADERFUNCTION, &HeaderCallback);
  h.Set(CURLOPT_HEADERDATA, &t);
}

// The method and how the body goes out.
void SetMethodAndBody(EasyHandle& h, const Options& options, const Body& body, Transfer& t) {
  const std::string& method = options.method;
  const bool has_body = body.kind != Body::Kind::kNone;
  const curl_off_t length = body.length ? *body.length : (has_body ? -1 : 0);
  // Set even without a body: libcurl's default would read standard input.
  h.Set(CURLOPT_READFUNCTION, &ReadCallback);
  h.Set(CURLOPT_READDATA, &t);
  h.Set(CURLOPT_SEEKFUNCTION, &SeekCallback);
  h.Set(CURLOPT_SEEKDATA, &t);
  if (has_body) h.Set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  if (method == "PUT") {
    // Without a known size libcurl sends the body chunked.
    h.Set(CURLOPT_UPLOAD, 1L);
    h.Set(CURLOPT_INFILESIZE_LARGE, length);
  } else if (method == "POST" || has_body) {
    h.Set(CURLOPT_POST, 1L);
    h.Set(CURLOPT_POSTFIELDSIZE_LARGE, length);
    if (method != "POST") h.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    h.Set(CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    h.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// Why the transfer ended early, in the words of this layer where it knows
// better than libcurl; else libcurl's own text.
std::string TransferError(CURLcode code, const Transfer& t, const Options& options,
                          const Request& request) {
  if (t.stopped) return "transfer ended: the worker is stopping";
  if (!t.tls_error.empty()) return t.tls_error;
  if (!t.body_error.empty()) return t.body_error;
  if (!t.redirect_refused.empty()) return t.redirect_refused;
  if (t.past_deadline) {
    return "request took longer than " + std::to_string(t.deadline_seconds) + " seconds";
  }
  if (t.past_reply_deadline) {
    return "no whole reply within " + std::to_string(t.reply_deadline_seconds) +
           " seconds of the request's last byte";
  }
  if (t.stalled) {
    return "transfer stalled: less than " + std::to_string(kStallBytes) + " bytes moved in " +
           std::to_string(t.stall_seconds) + " seconds";
  }
  if (t.too_large) {
    return "reply body larger than " + std::to_string(request.reply_limit) + " bytes";
  }
  if (t.resend_refused) return "connection closed before any reply";
  // libcurl says "Out of memory" when a reply header line is longer than
  // it takes; nothing else in a reply head runs out of memory.
  if (code == CURLE_OUT_OF_MEMORY && (t.in_head || !t.head_started) && t.sends > 0) {
    return "reply header line longer than " + std::to_string(kMaxHeaderLine) + " bytes";
  }
  return options.error_buffer;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    TlsShared::Get();  // reads $CURL_CA_BUNDLE while no other thread runs
  });
}

Reply Client::Send(const Request& request) const {
  GlobalInit();
  Reply reply;
  auto fail = [&](Outcome outcome, std::string error) {
    reply.outcome = outcome;
    reply.error = std::move(error);
    return reply;
  };
  Options options;
  Outcome invalid;
  if (std::string error = Validate(request, options, invalid); !error.empty()) {
    return fail(invalid, std::move(error));
  }
  ThreadState& thread = Thread();
  EasyHandle* h = thread.handle();
  if (h == nullptr) return fail(Outcome::kNoReply, "cannot create a curl handle");
  h->Reset();
  if (request.at_most_once && !request.fresh_connection) {
    if (const ThreadState::Kept* kept =
            thread.RepliedRecently(options.origin, std::chrono::steady_clock::now())) {
      options.on_kept = true;
      options.kept_version = kept->version;
      options.kept_requests = kept->requests;
    }
  }
  const bool forbid_reuse = request.fresh_connection || (request.at_most_once && !options.on_kept);

  const Body& body = request.body;
  Transfer t;
  t.abortable = !AbortRequested();
  t.ends_at_stop = request.ends_at_stop;
  if (t.ends_at_stop && StopRequested()) {
    reply.stopped = true;
    return fail(Outcome::kNoReply, "transfer ended: the worker is stopping");
  }
  t.body = &body;
  t.reply_body = &reply.body;
  t.reply_limit = request.reply_limit;
  t.retry_after = &reply.retry_after;
  if (body.kind == Body::Kind::kFile) t.file_start = body.file->Position();
  SetCommon(*h, request, settings_, ca_file_, options, t);
  SetMethodAndBody(*h, options, body, t);
  if (std::string error = h->SetError(); !error.empty()) {
    h->Reset();
    return fail(Outcome::kNotBuilt, std::move(error));
  }

  CURLcode code = h->Perform();
  const long redirects = h->Info(CURLINFO_REDIRECT_COUNT);
  const long status = h->Info(CURLINFO_RESPONSE_CODE);
  const long connects = h->Info(CURLINFO_NUM_CONNECTS);
  const long version = h->Info(CURLINFO_HTTP_VERSION);
  curl_socket_t kept_socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h->get(), CURLINFO_ACTIVESOCKET, &kept_socket) != CURLE_OK) {
    kept_socket = CURL_SOCKET_BAD;
  }
  // A fresh connection is closed and the kept one left as it was; after a
  // redirect the connection of the origin asked for is not the last one.
  if (!forbid_reuse) {
    thread.Note(options.origin,
                code == CURLE_OK && redirects == 0 && kept_socket != CURL_SOCKET_BAD,
                connects > 0, version, std::chrono::steady_clock::now());
  }
  // Let go of everything on this stack frame before it is gone.
  h->Reset();
  if (t.body_threw && t.body_error.empty()) {
    t.body_error = "request body could not be read: internal error";
  }

  Classify(code, t.complete_heads, redirects, TransferError(code, t, options, request), reply);
  reply.sends = t.sends;
  reply.stopped = t.stopped;
  reply.reused_connection = t.sends > 0 && (connects == 0 || t.resent);
  // A body that could not be read as declared (the file shrank, a read
  // failed) is the request's own fault, not the peer's: sending it again
  // would read the same file.
  if (!t.body_error.empty() && reply.outcome == Outcome::kNoReply) {
    reply.outcome = Outcome::kNotBuilt;
  }
  // A reply that drips in past its deadline is no reply: what came of it
  // cannot be told from a reply cut short.
  if (t.past_deadline || t.past_reply_deadline) reply.outcome = Outcome::kNoReply;
  if (reply.outcome == Outcome::kReply) {
    reply.status = status;
    reply.http_version = version == CURL_HTTP_VERSION_2_0 ? 20 : 11;
    if (t.too_large) reply.body.clear();
  } else {
    reply.body.clear();
    reply.retry_after.clear();
  }
  // A GOAWAY named a stream below this request's: the server never
  // processed it. libcurl (7.88) ends such a stream with an HTTP/2 error
  // instead of sending it again; it goes once more here, on a new
  // connection, where nothing is resent.
  if (reply.outcome == Outcome::kNoReply && t.h2_stream > 0 && t.goaway_last_stream >= 0 &&
      t.goaway_last_stream < t.h2_stream && !t.head_started && !t.stopped && RewindBody(t)) {
    Request again = request;
    again.at_most_once = false;
    again.fresh_connection = true;
    Reply second = Send(again);
    second.sends += reply.sends;
    second.reused_connection = reply.reused_connection;
    return second;
  }
  return reply;
}

}  // namespace driveferry::platform::http
