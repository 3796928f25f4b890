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

#include "onedrive/counters.h"
#include "onedrive/request_limits.h"
#include "onedrive/upload_session.h"
#include "platform/log.h"
#include "platform/stop.h"
#include "platform/url.h"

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

Response Stopped() {
  Response r = Failure(kStopped);
  r.outcome = Outcome::kStopped;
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

// The whole-file PUT's wait after a send without reply.
bool Wait(Client& c, int64_t seconds) {
  if (c.OnWait) c.OnWait(static_cast<double>(seconds));
  counters::GraphWait("none", static_cast<double>(seconds));
  if (c.Sleep) {
    c.Sleep(seconds);
    return !platform::AbortRequested();
  }
  // A task waiting to send again is a running task: a stop gives it
  // stopTimeout, only the abort ends the wait.
  return platform::SleepUnlessAborted(std::chrono::seconds(seconds));
}

// Sends `request`, the call `call`, under the attempt limit of `c`, and
// carries out what the retry policy says after each answer until it says
// the answer stands. Before every repeat the body is put back where it
// started (`rewind`), so a resend carries the whole body; a body that
// cannot be put back makes the repeat count as one more send without reply
// rather than send the unread rest as if it were the whole body.
Response Exchange(Client& c, Call call, const char* refusal, http::Request request,
                  const std::function<bool()>& rewind) {
  // Only the session POST's reply clears the count of sends without reply.
  const bool reply_resets_count = call == Call::kSessionPost;
  bool carries_token = false;
  for (const http::Header& h : request.headers) carries_token |= h.name == "Authorization";
  bool repeat = false;
  Attempt attempt;
  attempt.sends = 0;
  while (true) {
    if (c.Tried > maxTry) {
      Response refused = Failure(refusal);
      refused.outcome = Outcome::kRefused;
      return refused;
    }
    if (repeat && platform::AbortRequested()) return Stopped();
    bool sent = true;
    http::Reply reply;
    if (repeat && rewind && !rewind()) {
      sent = false;
    } else {
      reply = Transmit(c, request);
      ++attempt.sends;
    }
    if (sent && reply.outcome == http::Outcome::kNotBuilt) return Failure(reply.error);
    Response res;
    Answer answer;
    if (!sent || reply.outcome == http::Outcome::kNoReply) {
      if (platform::AbortRequested()) return Stopped();
      ++c.Tried;
      res = Failure(reply.error.empty() ? "no reply" : reply.error);
      res.outcome = Outcome::kNoReply;
    } else {
      if (reply_resets_count) c.Tried = 0;
      // A body cut short is used as far as it arrived.
      res = c.praseResponse(reply.body, reply.status);
      res.Body = std::move(reply.body);
      res.RetryAfter = reply.retry_after;
      answer.status = res.Status;
      answer.retry_after = res.RetryAfter;
      answer.code = res.Error.Error.Code;
    }
    answer.carried_token = carries_token;
    attempt.tried = c.Tried;
    const Decision d = c.Retry.Decide(call, answer, attempt);
    switch (d.next) {
      case Next::kResend:
        repeat = true;
        continue;
      case Next::kPause:
        platform::Log("PUT failed, retrying...");
        if (!Wait(c, static_cast<int64_t>(d.seconds))) return Stopped();
        repeat = true;
        continue;
      case Next::kWait: {
        bool stopped = false;
        if (!c.WaitFor(answer.status, d.seconds, attempt.waits + 2, &stopped)) return Stopped();
        ++attempt.waits;
        repeat = true;
        continue;
      }
      case Next::kRefreshToken: {
        // Graph refused the token as stale: the task asks for its policy
        // again. A token that did not change would be refused again.
        if (!c.RefreshToken) return res;
        c.Retry.UsedTokenRefresh();
        c.Tell("[Info] Graph refused the access token (" + std::string(answer.code) +
               "), asking the task server for a fresh one");
        std::string fresh = c.RefreshToken();
        if (fresh.empty() || fresh == c.AccessToken) return res;
        counters::TokenRefetched();
        c.AccessToken = std::move(fresh);
        for (http::Header& h : request.headers) {
          if (h.name == "Authorization") h.value = "Bearer " + c.AccessToken;
        }
        repeat = true;
        continue;
      }
      case Next::kReturn:
      case Next::kAskSession:
      case Next::kAskItem:
      case Next::kNewSession:
      case Next::kCancelHeld:
        break;
    }
    return res;
  }
}

std::string Seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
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

bool Client::Init() {
  HTTPClient = std::make_shared<platform::http::Client>();
  if (GraphURL.empty()) GraphURL = kDefaultGraphBase;
  return true;
}

bool Client::Init(const std::string& graphURL, double retryBudget,
                  const platform::http::Settings& http) {
  HTTPClient = std::make_shared<platform::http::Client>(http);
  GraphURL = graphURL.empty() ? std::string(kDefaultGraphBase) : graphURL;
  Retry.budget = retryBudget > 0 ? retryBudget : 0;
  return true;
}

bool Client::WaitToRetry(long status, const std::string& retryAfter, int attempt, bool* stopped) {
  *stopped = false;
  const double wait = Retry.BudgetWait(retryAfter, attempt - 2);
  if (wait < 0) return false;
  return WaitFor(status, wait, attempt, stopped);
}

void Client::Tell(const std::string& line) const {
  if (Note) {
    Note(line);
  } else {
    platform::Log(line);
  }
}

bool Client::WaitFor(long status, double seconds, int attempt, bool* stopped) {
  *stopped = false;
  Tell("[Info] Graph answered " + std::to_string(status) + ", waiting " + Seconds(seconds) +
       " s before attempt " + std::to_string(attempt));
  const bool whole = Retry.Wait(seconds);
  if (OnWait) OnWait(seconds);
  counters::GraphWait(std::to_string(status), seconds);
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
  return Exchange(*this, Call::kContentPut, kPutRefusal, request,
                  [&source] { return source.Rewind(0); });
}

Response Client::apiPost(const std::string& path, std::string_view jsonStr) {
  http::Request request;
  request.method = "POST";
  request.url = GraphURL + path;
  request.headers = {{"Authorization", "Bearer " + AccessToken},
                     {"Content-Type", "application/json"}};
  request.body = http::Body::Memory(jsonStr);
  return Exchange(*this, Call::kSessionPost, kPostRefusal, request, nullptr);
}

Response Client::apiGet(const std::string& url, bool authorized) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  if (authorized) request.headers = {{"Authorization", "Bearer " + AccessToken}};
  return Exchange(*this, authorized ? Call::kItemGet : Call::kSessionGet, kGetRefusal, request,
                  nullptr);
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
  return Exchange(*this, Call::kContentPut, kPutRefusal, request,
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
  return Exchange(*this, Call::kRange, kPutRefusal, request, rewind);
}

Response Client::PutRange(const std::string& url, int64_t from, int64_t to, int64_t total,
                          SpanSource& source, Call kind) {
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
    return Failure(error);
  }
  request.body = http::Body::FromSource(source, length);
  return Exchange(*this, kind, kPutRefusal, request, [&source] { return source.Rewind(0); });
}

Response Client::praseResponse(const std::string& res, long code) {
  Response out;
  out.outcome = Outcome::kReply;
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

OpenedSession Client::OpenSession(const std::string& path) {
  // Replace, as the whole-file PUT does. The item carries nothing else:
  // OneDrive for Business and SharePoint refuse an item with "fileSize"
  // (400 invalidRequest), which only OneDrive Personal takes; the ranges'
  // Content-Range totals declare the size to both.
  const std::string body = R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";
  Response res = apiPost(path, body);
  OpenedSession out;
  if (res.outcome == Outcome::kStopped) {
    out.status = Status::kStopped;
    out.error = kStopped;
    return out;
  }
  if (!res.Success) {
    // A 2xx other than 200/202 carries no session either; without this the
    // caller would send its ranges to an empty address.
    out.reply_status = res.outcome == Outcome::kReply ? res.Status : 0;
    out.code = res.Error.Error.Code;
    out.error = res.Error.Error.Message;
    if (out.error.empty()) out.error = kNoUploadUrl;
    return out;
  }
  uploadSessionResponse session;
  out.error = platform::json::Decode(res.ResString, session);
  if (!out.error.empty()) return out;
  if (session.UploadURL.empty()) {
    out.error = kNoUploadUrl;
    return out;
  }
  // The URL came in a reply: bytes go there only under the rule for the
  // Graph address. A session behind a refused URL is no session to cancel.
  if (std::string why = platform::CheckUploadUrl(session.UploadURL); !why.empty()) {
    out.error = std::move(why);
    return out;
  }
  out.status = Status::kOk;
  out.upload_url = std::move(session.UploadURL);
  return out;
}

std::pair<std::string, std::string> Client::CreateUploadSession(const std::string& path,
                                                                int64_t fileSize) {
  (void)fileSize;
  OpenedSession opened = OpenSession(path);
  return {std::move(opened.upload_url), std::move(opened.error)};
}

SentRange Client::SendRange(const std::string& url, int64_t from, int64_t to, int64_t total,
                            SpanSource& source) {
  SentRange out;
  if (from < 0 || to < from - 1) {
    out.error = "invalid byte range";
    return out;
  }
  Response res = PutRange(url, from, to, total, source, Call::kRange);
  if (res.outcome == Outcome::kStopped) {
    out.status = Status::kStopped;
    out.error = kStopped;
    return out;
  }
  if (res.Success) {
    out.status = Status::kOk;
    out.reply = std::move(res.ResString);
    return out;
  }
  out.error = res.Error.Error.Message;
  return out;
}

std::pair<std::string, std::string> Client::UploadChunk(const std::string& url, int64_t from,
                                                        int64_t to, int64_t total,
                                                        SpanSource& source) {
  SentRange sent = SendRange(url, from, to, total, source);
  return {std::move(sent.reply), std::move(sent.error)};
}

std::string Client::CheckStored(const std::string& reply, const std::string& itemPath,
                                int64_t size, const std::string& hash, bool* stopped,
                                std::string* stored) {
  *stopped = false;
  if (stored != nullptr) stored->clear();
  if (HoldsItem(reply)) {
    if (stored != nullptr) *stored = reply;
    return CompareItem(reply, size, hash);
  }
  Response item = apiGet(GraphURL + itemPath, true);
  if (item.outcome == Outcome::kStopped) {
    *stopped = true;
    return kStopped;
  }
  if (item.Status == 404) return "the item is not in OneDrive: " + item.Error.Error.Message;
  // The final reply's status said the file was made; an item that cannot
  // be asked for is taken as that reply says.
  if (item.Status != 200) return "";
  if (stored != nullptr) *stored = item.Body;
  return CompareItem(item.Body, size, hash);
}

SessionResult Client::SendSession(const std::string& uploadURL, const std::string& itemPath,
                                  SpanSource& source, const RangePlan& plan,
                                  const std::function<std::string()>& hash,
                                  const std::function<void(int64_t, int64_t)>& progress) {
  UploadSession session(*this, itemPath, source, plan, progress);
  session.JudgedBy(hash);
  return session.RunAt(uploadURL);
}

}  // namespace driveferry::onedrive
