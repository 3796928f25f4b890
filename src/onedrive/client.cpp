#include "onedrive/client.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/log.h"
#include "platform/stop.h"

namespace driveferry::onedrive {
namespace {

namespace http = platform::http;

constexpr char kPutRefusal[] = "PUT failed, reached the maximum number of attempts.";
constexpr char kPostRefusal[] = "POST failed, reached the maximum number of attempts.";
constexpr char kNoUploadUrl[] = "upload session reply holds no upload URL";

std::mutex base_mu;
std::string& BaseText() {
  static std::string base = "https://graph.microsoft.com/v1.0";
  return base;
}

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

// How the three request operations differ once a send has gone without
// reply, and whether a reply clears the count.
struct RetryRule {
  const char* refusal;
  bool reply_resets_count;
  // Runs after Tried has been raised, before the next attempt.
  std::function<void(Client&)> after_no_reply;
};

// Sends `request` under the attempt limit of `c`. A file body is put back at
// `start` (where it stood when the operation was called) before every repeat,
// so a resend carries the whole body; a file that cannot be put back makes
// the repeat count as one more send without reply rather than send the
// unread rest as if it were the whole body.
Response Exchange(Client& c, const RetryRule& rule, const http::Request& request,
                  platform::File* file, int64_t start) {
  if (!c.HTTPClient) c.HTTPClient = std::make_shared<http::Client>();
  bool repeat = false;
  while (true) {
    if (c.Tried > maxTry) return Failure(rule.refusal);
    if (repeat && platform::AbortRequested()) return Failure("stopped");
    bool sent = true;
    http::Reply reply;
    if (repeat && file != nullptr && (start < 0 || !file->Seek(start))) {
      sent = false;
    } else {
      reply = c.HTTPClient->Send(request);
    }
    if (sent && reply.outcome == http::Outcome::kNotBuilt) return Failure(reply.error);
    if (!sent || reply.outcome == http::Outcome::kNoReply) {
      // A transfer ended by the stop is not tried again.
      if (platform::AbortRequested()) return Failure("stopped");
      ++c.Tried;
      if (rule.after_no_reply) rule.after_no_reply(c);
      repeat = true;
      continue;
    }
    if (rule.reply_resets_count) c.Tried = 0;
    // A body cut short is used as far as it arrived.
    return c.praseResponse(reply.body, reply.status);
  }
}

void Wait(Client& c, int64_t seconds) {
  if (c.Sleep) {
    c.Sleep(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

}  // namespace

void SetGraphBase(std::string base) {
  std::lock_guard<std::mutex> lock(base_mu);
  BaseText() = std::move(base);
}

std::string GraphBase() {
  std::lock_guard<std::mutex> lock(base_mu);
  return BaseText();
}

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
  if (GraphURL.empty()) GraphURL = GraphBase();
  return true;
}

std::string Client::PutFile(const std::string& path, platform::File& file) {
  Response res = apiPut(path, file);
  return res.Success ? std::string() : res.Error.Error.Message;
}

Response Client::apiPost(const std::string& path, std::string_view jsonStr) {
  http::Request request;
  request.method = "POST";
  request.url = GraphURL + path;
  request.headers = {{"Authorization", "Bearer " + AccessToken},
                     {"Content-Type", "application/json"}};
  request.body = http::Body::Memory(jsonStr);
  static const RetryRule rule{kPostRefusal, true, nullptr};
  return Exchange(*this, rule, request, nullptr, 0);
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
  static const RetryRule rule{kPutRefusal, false, [](Client& c) {
                                platform::Log("PUT failed, retrying...");
                                Wait(c, 5 * c.Tried * c.Tried);
                              }};
  return Exchange(*this, rule, request, &stream, start);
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
  platform::File* file = nullptr;
  int64_t start = 0;
  if (data != nullptr) {
    if (static_cast<int64_t>(data->size()) != length) {
      return Failure("range length does not match the buffer");
    }
    request.body = http::Body::Memory(*data);
  } else {
    file = &stream;
    start = stream.Position();
    request.body = http::Body::FromFile(stream, length);
  }
  static const RetryRule rule{kPutRefusal, false, nullptr};
  return Exchange(*this, rule, request, file, start);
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

std::pair<std::string, std::string> Client::CreateUploadSession(const std::string& path) {
  Response res = apiPost(path, "");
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
                                                        platform::File& stream,
                                                        platform::BufferedReader* reader) {
  if (from < 0 || to < from - 1) return {"", "invalid byte range"};
  const int64_t length = to - from + 1;
  const std::map<std::string, std::string> headers{
      {"Content-Length", std::to_string(length)},
      {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                            std::to_string(total)}};
  Response res;
  if (reader != nullptr) {
    try {
      // Shrinking keeps the capacity, so one allocation serves every range.
      chunkBuffer_.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
      return {"", "range too large for memory"};
    } catch (const std::length_error&) {
      return {"", "range too large for memory"};
    }
    if (length > 0) {
      std::string error = reader->ReadFull(chunkBuffer_.data(), chunkBuffer_.size());
      if (!error.empty()) return {"", error};
    }
    res = apiChunkPut(url, stream, headers, &chunkBuffer_);
  } else {
    res = apiChunkPut(url, stream, headers, nullptr);
  }
  if (res.Success) return {res.ResString, ""};
  return {"", res.Error.Error.Message};
}

}  // namespace driveferry::onedrive
