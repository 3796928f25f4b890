// Client::Send: a request checked and turned into libcurl options on the
// thread's handle, sent, and its end classified into an outcome. The handle
// and its kept connections are platform/http_handle.h's, the TLS state
// platform/http_tls.cpp's, the callbacks that see a transfer
// platform/http_transfer.cpp's.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/http_handle.h"
#include "platform/http_tls.h"
#include "platform/http_transfer.h"
#include "platform/stop.h"
#include "platform/url.h"

namespace driveferry::platform::http {

using namespace detail;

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
  ApplyTls(h, t, ca_file);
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
    SetDebugText(h, t);
  }
  SetTransferCallbacks(h, t);
  h.Set(CURLOPT_HTTPHEADER, options.headers.get());
}

// The method and how the body goes out.
void SetMethodAndBody(EasyHandle& h, const Options& options, const Body& body) {
  const std::string& method = options.method;
  const bool has_body = body.kind != Body::Kind::kNone;
  const curl_off_t length = body.length ? *body.length : (has_body ? -1 : 0);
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
    InitTls();  // reads $CURL_CA_BUNDLE while no other thread runs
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
  t.bandwidth = settings_.bandwidth;
  t.reply_body = &reply.body;
  t.reply_limit = request.reply_limit;
  t.retry_after = &reply.retry_after;
  if (body.kind == Body::Kind::kFile) t.file_start = body.file->Position();
  SetCommon(*h, request, settings_, ca_file_, options, t);
  SetMethodAndBody(*h, options, body);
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
