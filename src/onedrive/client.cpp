#include "onedrive/client.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

#include "onedrive/request_limits.h"
#include "platform/log.h"
#include "platform/stop.h"
#include "task/stats.h"

namespace driveferry::onedrive {
namespace {

namespace http = platform::http;

constexpr char kPutRefusal[] = "PUT failed, reached the maximum number of attempts.";
constexpr char kPostRefusal[] = "POST failed, reached the maximum number of attempts.";
constexpr char kGetRefusal[] = "GET failed, reached the maximum number of attempts.";
constexpr char kNoUploadUrl[] = "upload session reply holds no upload URL";

// A Response for an operation that ended without a reply.
Response Failure(std::string message) {
  Response r;
  r.Error.Error.Message = std::move(message);
  return r;
}

// "content-range" -> "Content-Range": the first letter and every letter
// after a hyphen upper case, the rest lower case.
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    const auto u = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = ch == '-';
  }
  return out;
}

// The declared length of a range: the whole text as a decimal number; text
// that is not one (or a negative number) declares nothing, i.e. 0.
int64_t DeclaredLength(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("Content-Length");
  if (it == headers.end()) return 0;
  const std::string& text = it->second;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return 0;
  return value;
}

// Which kind of Graph request a reply answers: a busy reply (429, 503, 509)
// is worth a retry for any of them, another 5xx only where the request can
// be repeated as a whole.
enum class RequestKind { kPost, kContent, kRange, kGet };

bool RetryableStatus(RequestKind kind, long status) {
  if (status == 429 || status == 503 || status == 509) return true;
  return status >= 500 && status <= 599 && kind != RequestKind::kGet;
}

// How the request operations differ once a send has gone without reply,
// and whether a reply clears the count.
struct RetryRule {
  const char* refusal;
  bool reply_resets_count;
  // Runs after Tried has been raised, before the next attempt; false when a
  // stop ended it.
  std::function<bool(Client&)> after_no_reply;
  RequestKind kind;
};

Response Stopped() {
  Response r = Failure(kStopped);
  r.Stopped = true;
  return r;
}

// Every Graph request goes on the wire once per attempt: libcurl's own
// resend on a kept-alive connection that died is refused, so the attempt
// limit counts every send. Graph's replies (items, sessions, errors) are
// small; one beyond the cap fails instead of filling memory.
constexpr size_t kGraphReplyLimit = 1024 * 1024;

http::Reply Transmit(Client& c, const http::Request& original) {
  http::Request request = original;
  request.reply_limit = kGraphReplyLimit;
  request.max_sends = 1;
  ApplyGraphLimits(c.HTTPClient ? c.HTTPClient->settings() : http::Settings{}, request);
  if (c.Transport) return c.Transport(request);
  if (!c.HTTPClient) c.HTTPClient = std::make_shared<http::Client>();
  return c.HTTPClient->Send(request);
}

// Sends `request` under the attempt limit of `c`. Before every repeat the
// body is put back where it started (`rewind`), so a resend carries the
// whole body; a body that cannot be put back makes the repeat count as one
// more send without reply rather than send the unread rest as if it were
// the whole body. A send without reply is sent again at once only when
// `resend` says so; otherwise it comes back with Status 0. A reply whose
// status says Graph is busy or failed is retried within the "graphRetry"
// budget when `retry_status` says so.
Response Exchange(Client& c, const RetryRule& rule, const http::Request& request,
                  const std::function<bool()>& rewind, bool resend = true,
                  bool retry_status = true) {
  bool repeat = false;
  int attempt = 1;
  while (true) {
    if (c.Tried > maxTry) return Failure(rule.refusal);
    if (repeat && platform::AbortRequested()) return Stopped();
    bool sent = true;
    http::Reply reply;
    if (repeat && rewind && !rewind()) {
      sent = false;
    } else {
      reply = Transmit(c, request);
    }
    if (sent && reply.outcome == http::Outcome::kNotBuilt) return Failure(reply.error);
    if (!sent || reply.outcome == http::Outcome::kNoReply) {
      if (platform::AbortRequested()) return Stopped();
      ++c.Tried;
      if (!resend) {
        Response none = Failure(reply.error.empty() ? "no reply" : reply.error);
        none.NoReply = true;
        return none;
      }
      if (rule.after_no_reply && !rule.after_no_reply(c)) return Stopped();
      repeat = true;
      continue;
    }
    if (rule.reply_resets_count) c.Tried = 0;
    // A body cut short is used as far as it arrived.
    Response res = c.praseResponse(reply.body, reply.status);
    res.Body = std::move(reply.body);
    res.RetryAfter = reply.retry_after;
    if (retry_status && RetryableStatus(rule.kind, reply.status)) {
      bool stopped = false;
      if (c.WaitToRetry(reply.status, reply.retry_after, ++attempt, &stopped)) {
        repeat = true;
        continue;
      }
      if (stopped) return Stopped();
    }
    return res;
  }
}

// The whole-file PUT's wait after a send without reply.
bool Wait(Client& c, int64_t seconds) {
  task::stats::AddGraphWait(static_cast<double>(seconds));
  if (c.Sleep) {
    c.Sleep(seconds);
    return !platform::StopRequested();
  }
  return platform::SleepUnlessStopped(std::chrono::seconds(seconds));
}

double Uniform() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::string Seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The first byte of the first of `ranges` ("26214400-" or "0-327679").
std::optional<int64_t> FirstExpected(const std::vector<std::string>& ranges) {
  if (ranges.empty()) return std::nullopt;
  const std::string& first = ranges.front();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  if (ec != std::errc() || end == first.data() || end == first.data() + first.size() ||
      *end != '-' || value < 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

void DecodeJson(platform::json::ObjectReader& r, errorEntity& out) {
  r.Read("code", out.Code);
  r.Read("message", out.Message);
  r.Read("InnerError", out.InnerError);
}

void DecodeJson(platform::json::ObjectReader& r, ErrorResponse& out) { r.Read("error", out.Error); }

void DecodeJson(platform::json::ObjectReader& r, uploadSessionResponse& out) {
  r.Read("@odata.context", out.DataContxt);
  r.Read("expirationDateTime", out.ExpirationDateTime);
  r.Read("nextExpectedRanges", out.NextExpectedRanges);
  r.Read("uploadUrl", out.UploadURL);
}

double RetryAfterSeconds(const std::string& value) {
  if (value.empty()) return -1;
  const char* text = value.c_str();
  if (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.') {
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(seconds) || seconds < 0) return -1;
    return seconds;
  }
  std::tm tm{};
  const char* rest = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return -1;
  const time_t when = timegm(&tm);
  if (when == static_cast<time_t>(-1)) return -1;
  const double seconds = std::difftime(when, std::time(nullptr));
  return seconds > 0 ? seconds : 0;
}

bool Client::Init() {
  HTTPClient = std::make_shared<platform::http::Client>();
  if (GraphURL.empty()) GraphURL = kDefaultGraphBase;
  return true;
}

bool Client::Init(const std::string& graphURL, double retryBudget,
                  const platform::http::Settings& http) {
  HTTPClient = std::make_shared<platform::http::Client>(http);
  GraphURL = graphURL.empty() ? std::string(kDefaultGraphBase) : graphURL;
  RetryBudget = retryBudget > 0 ? retryBudget : 0;
  return true;
}

bool Client::WaitToRetry(long status, const std::string& retryAfter, int attempt, bool* stopped) {
  *stopped = false;
  if (RetryBudget <= 0) return false;
  double wait = RetryAfterSeconds(retryAfter);
  if (wait < 0) {
    // Full jitter over a window that starts at one second and doubles with
    // every retry, up to a minute.
    const double window = std::min(60.0, std::ldexp(1.0, std::clamp(attempt - 2, 0, 6)));
    wait = (Random ? Random() : Uniform()) * window;
  }
  if (RetryWaited + wait > RetryBudget) return false;
  const std::string line = "[Info] Graph answered " + std::to_string(status) + ", waiting " +
                           Seconds(wait) + " s before attempt " + std::to_string(attempt);
  if (Note) {
    Note(line);
  } else {
    platform::Log(line);
  }
  const bool whole =
      RetryWait ? RetryWait(wait)
                : platform::SleepUnlessStopped(std::chrono::milliseconds(std::llround(wait * 1000)));
  RetryWaited += wait;
  task::stats::AddGraphWait(wait);
  if (!whole) {
    *stopped = true;
    return false;
  }
  return true;
}

std::string Client::PutFile(const std::string& path, platform::File& file) {
  Response res = apiPut(path, file);
  return res.Success ? std::string() : res.Error.Error.Message;
}

Response Client::PutSource(const std::string& path, SpanSource& source) {
  http::Request request;
  request.method = "PUT";
  request.url = GraphURL + path;
  request.headers = {{"Authorization", "Bearer " + AccessToken}};
  source.Window(0, source.total());
  request.body = http::Body::FromSource(source, source.total());
  static const RetryRule rule{kPutRefusal, false,
                              [](Client& c) {
                                platform::Log("PUT failed, retrying...");
                                return Wait(c, 5 * c.Tried * c.Tried);
                              },
                              RequestKind::kContent};
  return Exchange(*this, rule, request, [&source] { return source.Rewind(0); });
}

Response Client::apiPost(const std::string& path, std::string_view jsonStr) {
  http::Request request;
  request.method = "POST";
  request.url = GraphURL + path;
  request.headers = {{"Authorization", "Bearer " + AccessToken},
                     {"Content-Type", "application/json"}};
  request.body = http::Body::Memory(jsonStr);
  static const RetryRule rule{kPostRefusal, true, nullptr, RequestKind::kPost};
  return Exchange(*this, rule, request, nullptr);
}

Response Client::apiGet(const std::string& url, bool authorized) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  if (authorized) request.headers = {{"Authorization", "Bearer " + AccessToken}};
  static const RetryRule rule{kGetRefusal, false, nullptr, RequestKind::kGet};
  return Exchange(*this, rule, request, nullptr);
}

Response Client::apiPut(const std::string& path, platform::File& stream) {
  const int64_t start = stream.Position();
  const int64_t remaining = stream.RemainingSize();
  http::Request request;
  request.method = "PUT";
  request.url = GraphURL + path;
  request.headers = {{"Authorization", "Bearer " + AccessToken}};
  // Declared, not chunked: some Graph front ends refuse chunked uploads.
  request.body = http::Body::FromFile(
      stream, remaining >= 0 ? std::optional<int64_t>(remaining) : std::nullopt);
  static const RetryRule rule{kPutRefusal, false,
                              [](Client& c) {
                                platform::Log("PUT failed, retrying...");
                                return Wait(c, 5 * c.Tried * c.Tried);
                              },
                              RequestKind::kContent};
  return Exchange(*this, rule, request,
                  [&stream, start] { return start >= 0 && stream.Seek(start); });
}

Response Client::apiChunkPut(const std::string& url, platform::File& stream,
                             const std::map<std::string, std::string>& headers,
                             const std::string* data) {
  const int64_t length = DeclaredLength(headers);
  http::Request request;
  request.method = "PUT";
  request.url = url;
  for (const auto& [name, value] : headers) {
    std::string canonical = CanonicalName(name);
    // The length travels as the declared length only; a second, differently
    // spelt entry must not contradict it on the wire.
    if (canonical == "Content-Length") continue;
    request.headers.push_back({std::move(canonical), value});
  }
  // The upload URL is pre-authenticated: no Authorization header goes there.
  std::function<bool()> rewind;
  if (data != nullptr) {
    if (static_cast<int64_t>(data->size()) != length) {
      return Failure("range length does not match the buffer");
    }
    request.body = http::Body::Memory(*data);
  } else {
    const int64_t start = stream.Position();
    request.body = http::Body::FromFile(stream, length);
    rewind = [&stream, start] { return start >= 0 && stream.Seek(start); };
  }
  static const RetryRule rule{kPutRefusal, false, nullptr, RequestKind::kRange};
  return Exchange(*this, rule, request, rewind, true, false);
}

Response Client::PutRange(const std::string& url, int64_t from, int64_t to, int64_t total,
                          SpanSource& source, bool resend) {
  http::Request request;
  request.method = "PUT";
  request.url = url;
  request.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                           std::to_string(to) + "/" + std::to_string(total)}};
  const int64_t length = to - from + 1;
  source.Window(from, length);
  // Opened before the head goes out: a range whose file is gone is no
  // request at all, so Graph never sees a range after the session's cancel.
  if (std::string error; length > 0 && !source.Open(&error)) {
    Response failed;
    failed.Error.Error.Message = error;
    return failed;
  }
  request.body = http::Body::FromSource(source, length);
  static const RetryRule rule{kPutRefusal, false, nullptr, RequestKind::kRange};
  return Exchange(*this, rule, request, [&source] { return source.Rewind(0); }, resend, false);
}

Response Client::praseResponse(const std::string& res, long code) {
  Response out;
  out.Status = code;
  if (code == 200 || code == 202) {
    out.Success = true;
    out.ResString = res;
    return out;
  }
  // Whatever decodes is kept; a body that is not the error object is no
  // failure of its own.
  (void)platform::json::Decode(res, out.Error);
  // Outside 2xx a reply is a failure even when its body says nothing.
  if ((code < 200 || code > 299) && out.Error.Error.Message.empty()) {
    out.Error.Error.Message = "HTTP ERROR " + std::to_string(code);
  }
  return out;
}

std::pair<std::string, std::string> Client::CreateUploadSession(const std::string& path,
                                                                int64_t fileSize) {
  // Replace, as the whole-file PUT does. The item carries nothing else:
  // OneDrive for Business and SharePoint refuse an item with "fileSize"
  // (400 invalidRequest), which only OneDrive Personal takes; the ranges'
  // Content-Range totals declare the size to both.
  (void)fileSize;
  const std::string body = R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";
  Response res = apiPost(path, body);
  if (res.Stopped) return {"", kStopped};
  if (!res.Success) {
    // A 2xx other than 200/202 carries no session either; without this the
    // caller would send its ranges to an empty address.
    std::string message = res.Error.Error.Message;
    if (message.empty()) message = kNoUploadUrl;
    return {"", message};
  }
  uploadSessionResponse session;
  std::string error = platform::json::Decode(res.ResString, session);
  if (!error.empty()) return {"", error};
  if (session.UploadURL.empty()) return {"", kNoUploadUrl};
  return {session.UploadURL, ""};
}

std::pair<std::string, std::string> Client::UploadChunk(const std::string& url, int64_t from,
                                                        int64_t to, int64_t total,
                                                        SpanSource& source) {
  if (from < 0 || to < from - 1) return {"", "invalid byte range"};
  Response res = PutRange(url, from, to, total, source, true);
  if (res.Success) return {res.ResString, ""};
  return {"", res.Error.Error.Message};
}

std::string Client::CheckStored(const std::string& reply, const std::string& itemPath,
                                int64_t size, const std::string& hash, bool* stopped) {
  *stopped = false;
  if (HoldsItem(reply)) return CompareItem(reply, size, hash);
  Response item = apiGet(GraphURL + itemPath, true);
  if (item.Stopped) {
    *stopped = true;
    return kStopped;
  }
  if (item.Status == 404) return "the item is not in OneDrive: " + item.Error.Error.Message;
  // The final reply's status said the file was made; an item that cannot
  // be asked for is taken as that reply says.
  if (item.Status != 200) return "";
  return CompareItem(item.Body, size, hash);
}

SessionResult Client::SendSession(const std::string& uploadURL, const std::string& itemPath,
                                  SpanSource& source, const RangePlan& plan,
                                  const std::function<std::string()>& hash,
                                  const std::function<void(int64_t, int64_t)>& progress) {
  using End = SessionResult::End;
  const int64_t total = plan.total();
  auto result = [](End end, std::string error) { return SessionResult{end, std::move(error)}; };
  auto localHash = [&]() { return hash ? hash() : std::string(); };

  // Once every byte went out, the session being gone may mean it committed:
  // the item at its path decides.
  int64_t from = 0;
  int64_t to = -1;
  auto askItem = [&](const std::string& why, bool logRange = true) {
    if (source.reached() < total) return result(End::kFailed, why);
    Response item = apiGet(GraphURL + itemPath, true);
    if (item.Stopped) return result(End::kStopped, kStopped);
    if (item.Status != 200) {
      return result(End::kFailed, why + "; the item is not in OneDrive: " + item.Error.Error.Message);
    }
    std::string differs = CompareItem(item.Body, total, localHash());
    if (!differs.empty()) return result(End::kDiffers, differs);
    if (logRange) progress(from, to);
    return result(End::kDone, "");
  };

  int recoveries = 0;  // status requests without a wait since a range last went in
  int waits = 0;       // waits for Graph since a range last went in (the back-off's step)
  while (from < total) {
    // Once the stop's abort came no further range starts: the caller
    // cancels the session and reports the task failed.
    if (platform::AbortRequested()) return result(End::kStopped, kStopped);
    const int64_t length = plan.Length(from);
    if (length <= 0) return result(End::kFailed, "no range planned at byte " + std::to_string(from));
    to = from + length - 1;
    const bool last = to == total - 1;
    // Without a budget a range without reply is sent again at once, except
    // the last, whose bytes may have completed the file.
    Response res = PutRange(uploadURL, from, to, total, source, RetryBudget <= 0 && !last);
    if (res.Stopped) return result(End::kStopped, kStopped);

    bool recover = false;
    bool waited = false;
    if (res.Status == 0) {
      // The attempt limit, a request that could not be built, or a body
      // that could not be read: nothing to recover from.
      if (!res.NoReply) return result(End::kFailed, res.Error.Error.Message);
      // A send without reply: a resend may hit bytes Graph already has.
      recover = true;
    } else if (res.Status == 200 || res.Status == 201) {
      if (!last) return result(End::kFailed, "the upload session completed before its last range");
      if (source.reached() < total) return result(End::kDiffers, kEarlyReply);
      bool stopped = false;
      std::string differs = CheckStored(res.Body, itemPath, total, localHash(), &stopped);
      if (stopped) return result(End::kStopped, kStopped);
      if (!differs.empty()) return result(End::kDiffers, differs);
      progress(from, to);
      return result(End::kDone, "");
    } else if (res.Status == 202) {
      if (last) {
        uploadSessionResponse session;
        (void)platform::json::Decode(res.Body, session);
        if (!session.NextExpectedRanges.empty()) {
          return result(End::kIncomplete,
                        "the upload session still expects bytes " + session.NextExpectedRanges.front());
        }
        return result(End::kIncomplete, "the last range was taken but no item was made");
      }
      progress(from, to);
      from = to + 1;
      recoveries = 0;
      waits = 0;
      continue;
    } else if (res.Status == 404 && last) {
      return askItem(res.Error.Error.Message);
    } else if (RetryBudget > 0 && (res.Status == 416 || (res.Status >= 500 && res.Status <= 599) ||
                                   res.Status == 429)) {
      if (res.Status != 416) {
        bool stopped = false;
        if (!WaitToRetry(res.Status, res.RetryAfter, waits + 2, &stopped)) {
          if (stopped) return result(End::kStopped, kStopped);
          return result(End::kFailed, res.Error.Error.Message);
        }
        ++waits;
        waited = true;
      }
      recover = true;
    } else if (!res.Error.Error.Message.empty() && (res.Status < 200 || res.Status > 299)) {
      // libcurl sends a range once more by itself when a kept-alive
      // connection closed without a reply: a busy or failed answer to the
      // last range may follow bytes that completed the item.
      if (last && (res.Status == 416 || res.Status == 429 || res.Status >= 500)) {
        SessionResult settled = askItem(res.Error.Error.Message);
        // No item: the answer stands as Graph gave it.
        if (settled.end == End::kFailed) return result(End::kFailed, res.Error.Error.Message);
        return settled;
      }
      return result(End::kFailed, res.Error.Error.Message);
    } else {
      // Another 2xx: taken as the range having gone in.
      progress(from, to);
      from = to + 1;
      recoveries = 0;
      waits = 0;
      continue;
    }

    if (recover) {
      // Waits are bounded by the budget; only the status requests that
      // follow no wait (a lost reply, a 416) are bounded by count.
      if (!waited && ++recoveries > maxTry + 1) {
        return result(End::kFailed, res.Error.Error.Message);
      }
      // Ask the session where it stands and go on from there.
      Response status = apiGet(uploadURL, false);
      if (status.Stopped) return result(End::kStopped, kStopped);
      if (status.Status == 404) return askItem(status.Error.Error.Message);
      if (status.Status != 200) return result(End::kFailed, status.Error.Error.Message);
      uploadSessionResponse session;
      (void)platform::json::Decode(status.Body, session);
      std::optional<int64_t> next = FirstExpected(session.NextExpectedRanges);
      if (!next) {
        if (session.NextExpectedRanges.empty()) {
          return askItem("the upload session expects no more bytes");
        }
        return result(End::kFailed, "the upload session's expected ranges do not parse");
      }
      if (*next > total || *next < 0) {
        return result(End::kFailed, "the upload session expects bytes outside the file");
      }
      if (*next > to) {
        progress(from, to);
        recoveries = 0;
        waits = 0;
      }
      from = *next;
    }
  }
  // Every byte went in without a reply that carried the item.
  return askItem("the upload session took every byte but made no item", false);
}

}  // namespace driveferry::onedrive
