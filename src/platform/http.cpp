#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <strings.h>

#include "platform/url.h"

namespace driveferry::platform::http {
namespace {

constexpr char kUserAgent[] = "driveferry/1.0";
constexpr long kMaxRedirects = 10;
// libcurl's upload buffer for every request with a body, and so the most a
// read callback is asked for at once. At libcurl's default of 64 KiB a large
// upload costs a file read and a socket send per 64 KiB; at 1 MiB a whole-file
// upload on loopback ran 4-7 % faster, for 0.8 MiB more peak RSS. libcurl
// allocates it when a transfer uploads and frees it when the transfer ends,
// so a thread between uploads holds none.
constexpr long kUploadBufferBytes = 1L << 20;

std::mutex settings_mu;
Settings settings_value;  // guarded by settings_mu

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// One handle per thread, for the life of the thread. Resetting it clears
// every option but keeps its connection cache and TLS sessions, which is the
// point of keeping it.
CURL* ThreadHandle() {
  thread_local CurlPtr handle;
  if (!handle) handle.reset(curl_easy_init());
  return handle.get();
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

// State shared with libcurl's callbacks for one Send. It lives on Send's
// stack and must stay put while curl_easy_perform runs.
struct Transfer {
  const Body* body = nullptr;
  int64_t file_start = -1;  // file position when Send started
  int64_t sent = 0;         // body bytes handed to libcurl since the start
  std::string body_error;   // why the body could not be read

  // Stall detection: the moment the byte counts last moved.
  long stall_seconds = 0;
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point last_move;
  bool stalled = false;

  std::string* reply_body = nullptr;
  std::string* retry_after = nullptr;
  bool in_head = false;
  long head_status = 0;
  long complete_heads = 0;  // reply heads, 1xx aside, that arrived whole
};

size_t ReadCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const Body& body = *t->body;
  if (body.kind == Body::Kind::kNone) return 0;
  size_t want = size * count;
  if (body.length) {
    int64_t left = *body.length - t->sent;
    if (left <= 0) return 0;
    want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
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
  return static_cast<size_t>(got);
}

// libcurl rewinds the body when it has to send the request again: after a
// redirect that keeps the body, or when a kept-alive connection turned out
// to be closed. The body then starts over where it started for this Send.
int SeekCallback(void* user, curl_off_t offset, int origin) {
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

// Called by libcurl about once a second even when nothing moves. A transfer
// whose byte counts stand still for the stall time is abandoned; a slow one
// that still moves goes on, however long it takes.
int ProgressCallback(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->last_move = now;
    return 0;
  }
  if (now - t->last_move >= std::chrono::seconds(t->stall_seconds)) {
    t->stalled = true;
    return 1;  // CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->reply_body->append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * count;
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply: an interim one, a redirect, or the final one.
    t->in_head = true;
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
  } else if (t->in_head && (line == "\r\n" || line == "\n")) {
    t->in_head = false;
    if (t->head_status >= 200) ++t->complete_heads;
  }
  return size * count;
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

template <typename T>
void Set(CURL* h, CURLoption option, T value) {
  curl_easy_setopt(h, option, value);
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void Configure(const Settings& settings) {
  std::lock_guard<std::mutex> lock(settings_mu);
  settings_value = settings;
}

Settings CurrentSettings() {
  std::lock_guard<std::mutex> lock(settings_mu);
  return settings_value;
}

Reply Client::Send(const Request& request) const {
  GlobalInit();
  Reply reply;
  auto fail = [&](Outcome outcome, std::string error) {
    reply.outcome = outcome;
    reply.error = std::move(error);
    return reply;
  };

  WireUrl url;
  if (std::string error = ParseUrl(request.url, url); !error.empty()) {
    return fail(Outcome::kNotBuilt, std::move(error));
  }
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!IsToken(method)) return fail(Outcome::kNotBuilt, "invalid method");
  const Body& body = request.body;
  if (body.kind == Body::Kind::kFile && (body.file == nullptr || !body.file->is_open())) {
    return fail(Outcome::kNotBuilt, "request body file is not open");
  }
  if (body.kind == Body::Kind::kSource && (body.source == nullptr || !body.length)) {
    return fail(Outcome::kNotBuilt, "request body source without a declared length");
  }
  if (body.length && *body.length < 0) {
    return fail(Outcome::kNotBuilt, "negative request body length");
  }
  SlistPtr headers;
  if (std::string error; !BuildHeaders(request.headers, headers, error)) {
    return fail(Outcome::kNotBuilt, std::move(error));
  }
  // As an HTTP client reports them: the request was fine, but there is no
  // server to send it to.
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(Outcome::kNoReply, "unsupported protocol scheme");
  }
  if (url.authority.empty()) return fail(Outcome::kNoReply, "no Host in request URL");

  CURL* h = ThreadHandle();
  if (h == nullptr) return fail(Outcome::kNoReply, "cannot create a curl handle");
  curl_easy_reset(h);

  Transfer t;
  t.body = &body;
  t.reply_body = &reply.body;
  t.retry_after = &reply.retry_after;
  if (body.kind == Body::Kind::kFile) t.file_start = body.file->Position();
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string wire_url = url.Text();

  Set(h, CURLOPT_URL, wire_url.c_str());
  Set(h, CURLOPT_PATH_AS_IS, 1L);  // the path is sent exactly as ParseUrl made it
  Set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  Set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Set(h, CURLOPT_NOSIGNAL, 1L);
  Set(h, CURLOPT_ERRORBUFFER, error_buffer);
  Set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  Set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  Set(h, CURLOPT_FOLLOWLOCATION, 1L);
  Set(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  Set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.fresh_connection) {
    Set(h, CURLOPT_FRESH_CONNECT, 1L);
    Set(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (settings_.connect_timeout_seconds > 0) {
    Set(h, CURLOPT_CONNECTTIMEOUT, settings_.connect_timeout_seconds);
  }
  // No limit on the whole transfer, which may be a large upload on a slow
  // line; only a transfer that stops moving is given up.
  if (settings_.stall_timeout_seconds > 0) {
    t.stall_seconds = settings_.stall_timeout_seconds;
    t.last_move = std::chrono::steady_clock::now();
    Set(h, CURLOPT_NOPROGRESS, 0L);
    Set(h, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
    Set(h, CURLOPT_XFERINFODATA, &t);
  }
  Set(h, CURLOPT_HTTPHEADER, headers.get());
  Set(h, CURLOPT_WRITEFUNCTION, &WriteCallback);
  Set(h, CURLOPT_WRITEDATA, &t);
  Set(h, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  Set(h, CURLOPT_HEADERDATA, &t);

  const bool has_body = body.kind != Body::Kind::kNone;
  const curl_off_t length = body.length ? *body.length : (has_body ? -1 : 0);
  // Set even without a body: libcurl's default would read standard input.
  Set(h, CURLOPT_READFUNCTION, &ReadCallback);
  Set(h, CURLOPT_READDATA, &t);
  Set(h, CURLOPT_SEEKFUNCTION, &SeekCallback);
  Set(h, CURLOPT_SEEKDATA, &t);
  if (has_body) Set(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  if (method == "PUT") {
    // Without a known size libcurl sends the body chunked.
    Set(h, CURLOPT_UPLOAD, 1L);
    Set(h, CURLOPT_INFILESIZE_LARGE, length);
  } else if (method == "POST" || has_body) {
    Set(h, CURLOPT_POST, 1L);
    Set(h, CURLOPT_POSTFIELDSIZE_LARGE, length);
    if (method != "POST") Set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    Set(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    Set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Let go of everything on this stack frame before it is gone.
  curl_easy_reset(h);

  std::string error = !t.body_error.empty() ? t.body_error : std::string(error_buffer);
  if (t.stalled) {
    error = "transfer stalled: no byte moved for " + std::to_string(t.stall_seconds) + " seconds";
  }
  Classify(code, t.complete_heads, redirects, std::move(error), reply);
  // A body that could not be read as declared (the file shrank, a read
  // failed) is the request's own fault, not the peer's: sending it again
  // would read the same file.
  if (!t.body_error.empty() && reply.outcome == Outcome::kNoReply) {
    reply.outcome = Outcome::kNotBuilt;
  }
  if (reply.outcome == Outcome::kReply) {
    reply.status = status;
  } else {
    reply.body.clear();
    reply.retry_after.clear();
  }
  return reply;
}

}  // namespace driveferry::platform::http
