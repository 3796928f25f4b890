// The OneDrive client of one upload task: requests to Microsoft Graph under
// an attempt limit, upload sessions and byte-range transfers.
//
// Every operation reports failure as an error text (empty means success);
// nothing here logs but the whole-file PUT's retry line and, through Note,
// one line per wait for Graph to recover; nothing here knows about the task
// server.
//
// Every request goes out through Transport, the seam tests replace to play
// Graph's replies without a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/http.h"
#include "platform/json.h"
#include "onedrive/retry_policy.h"
#include "onedrive/span.h"

namespace driveferry::onedrive {

// A request operation that finds Tried above this sends nothing.
inline constexpr int64_t maxTry = 5;

// The Graph base address a Client starts with.
inline constexpr char kDefaultGraphBase[] = "https://graph.microsoft.com/v1.0";

// The text of a task that a stop ended while it waited or sent.
inline constexpr char kStopped[] = "Stopped before the upload finished";
// A final reply that came before every byte was sent: no item it names can
// hold the file.
inline constexpr char kEarlyReply[] = "Graph answered before every byte was sent";

struct errorEntity {
  std::string Code;
  std::string Message;
  platform::json::Value InnerError;
};
struct ErrorResponse {
  errorEntity Error;
};
void DecodeJson(platform::json::ObjectReader& r, errorEntity& out);
void DecodeJson(platform::json::ObjectReader& r, ErrorResponse& out);

// How a request operation ended, beside its error text.
enum class Outcome {
  kReply,    // a reply arrived, of any status (Response::Status says which)
  kNoReply,  // the last send got no reply
  kStopped,  // a stop ended the request or its wait
  kRefused,  // the attempt limit: nothing was sent
  kNotSent,  // the request could not be built, or its body not read
};

// The outcome of one request operation.
struct Response {
  Outcome outcome = Outcome::kNotSent;
  bool Success = false;     // a reply with status 200 or 202
  ErrorResponse Error;      // the failure; Error.Error.Message is the error text
  std::string ResString;    // the body when Success
  long Status = 0;          // the reply's status, 0 when none arrived
  std::string Body;         // the reply's body, whatever its status
  std::string RetryAfter;   // the reply's Retry-After, empty when none
};

// How a session upload ended.
struct SessionResult {
  enum class End {
    kDone,        // OneDrive holds the file as it was sent
    kFailed,      // a range failed; `error` says why
    kIncomplete,  // the last range went through without the session completing
    kDiffers,     // the stored item is not what was sent; `error` says how
    kStopped,     // a stop ended a wait or a transfer; the session is cancelled
    kNoSession,   // no session could be opened; `error` says why
    kPaused,      // a stop ended it with its state kept: the session stays open
  };
  End end = End::kDone;
  std::string error;
  // The session's upload URL at the end (a new session replaces the
  // first).
  std::string upload_url;
  // Where a kPaused upload stopped: every byte below went in.
  int64_t next = 0;
  // A kDone found in OneDrive at a restart: no byte was sent.
  bool found = false;
  // The driveItem that settled a kDone, when an item request gave it.
  std::string item;
};

// How a session POST or a range ended.
enum class Status {
  kOk,
  kFailed,   // `error` says why
  kStopped,  // a stop ended a wait or a transfer
};

struct OpenedSession {
  Status status = Status::kFailed;
  std::string upload_url;
  std::string error;
  long reply_status = 0;  // a refusal's status (0: none, or no reply)
  std::string code;       // a refusal's Graph error code
};

struct SentRange {
  Status status = Status::kFailed;
  std::string reply;
  std::string error;
};

struct uploadSessionResponse {
  std::string DataContxt;
  std::string ExpirationDateTime;
  std::vector<std::string> NextExpectedRanges;
  std::string UploadURL;
};
void DecodeJson(platform::json::ObjectReader& r, uploadSessionResponse& out);

struct Client {
  std::string ClientID;      // carried, not used by any request
  std::string ClientSecret;  // carried, not used by any request
  std::string AccessToken;
  std::shared_ptr<platform::http::Client> HTTPClient;
  int64_t Tried = 0;
  // The base address (Init fills in the default should it be empty).
  std::string GraphURL = kDefaultGraphBase;
  // The waits between whole-file PUT attempts after sends without reply;
  // tests record instead of sleeping. Empty: platform::SleepUnlessStopped.
  std::function<void(int64_t seconds)> Sleep;

  // The send seam: every request of this client goes through it. Empty: the
  // HTTP client.
  std::function<platform::http::Reply(const platform::http::Request&)> Transport;
  // What follows each answer: the "graphRetry" budget of this task and
  // what it has used, its waits and jitter (0: no reply is retried,
  // whatever its status).
  RetryPolicy Retry;
  // Where the wait lines go (the task puts its prefix in front). Empty:
  // platform::Log.
  std::function<void(const std::string& line)> Note;
  // A fresh access token when Graph refused the one in use as stale (the
  // task asks its task server for the policy again); empty when none came.
  // Empty: no fresh token is asked for.
  std::function<std::string()> RefreshToken;
  // Called with the seconds of every wait for Graph to recover, whole-file
  // PUT waits included (the task adds them to the process's counters).
  // Empty: nothing.
  std::function<void(double seconds)> OnWait;

  // A new HTTP client with default settings; always true.
  bool Init();
  // A new HTTP client with `http`, the base address `graphURL` (empty: the
  // default) and the retry budget `retryBudget` (0 or less: none); always
  // true.
  bool Init(const std::string& graphURL, double retryBudget,
            const platform::http::Settings& http);

  // Whole-file upload: streams `file` from its current position to its end.
  std::string PutFile(const std::string& path, platform::File& file);

  // Whole-file upload of the bytes of `source`, from its first byte.
  Response PutSource(const std::string& path, SpanSource& source);

  Response apiPost(const std::string& path, std::string_view jsonStr);
  Response apiPut(const std::string& path, platform::File& stream);
  // A GET of `url` (absolute); with the token when `authorized`.
  Response apiGet(const std::string& url, bool authorized);
  // `headers` "Content-Length" is the declared length, never sent as a
  // header. With `data` the buffer is the body and `stream` is not read.
  Response apiChunkPut(const std::string& url, platform::File& stream,
                       const std::map<std::string, std::string>& headers,
                       const std::string* data);
  Response praseResponse(const std::string& res, long code);

  // Opens a session at `path` (the item's path and ":/createUploadSession").
  // The session replaces an item of the same name; no "fileSize" is sent
  // (Business drives refuse it), the ranges declare the total.
  OpenedSession OpenSession(const std::string& path);
  // OpenSession's upload URL and error text.
  std::pair<std::string, std::string> CreateUploadSession(const std::string& path,
                                                          int64_t fileSize = -1);
  // One range [from, to] of a file of `total` bytes, streamed from `source`.
  SentRange SendRange(const std::string& url, int64_t from, int64_t to, int64_t total,
                      SpanSource& source);
  // SendRange's reply text and error text.
  std::pair<std::string, std::string> UploadChunk(const std::string& url, int64_t from, int64_t to,
                                                  int64_t total, SpanSource& source);
  // One range as the call `kind` (kRange or kLastRange), with the recovery
  // the policy leaves to the caller: a send without reply comes back as
  // kNoReply unless the policy resends it at once.
  Response PutRange(const std::string& url, int64_t from, int64_t to, int64_t total,
                    SpanSource& source, Call kind);

  // Sends all of `source` to the session at `uploadURL` in the ranges of
  // `plan`, in order; `itemPath` is the item's Graph path (for asking after
  // it when the session is gone), `hash` gives the QuickXorHash of what was
  // sent, or the empty text when it has none (may itself be empty).
  // `progress` is called for every range that went in.
  SessionResult SendSession(const std::string& uploadURL, const std::string& itemPath,
                            SpanSource& source, const RangePlan& plan,
                            const std::function<std::string()>& hash,
                            const std::function<void(int64_t from, int64_t to)>& progress);

  // Whether what OneDrive stored at `itemPath` is the `size` bytes sent
  // (and of QuickXorHash `hash`, when both sides have one), judged by the
  // final reply `reply`, or, when that holds no item (a reply cut short),
  // by asking Graph for the item (404: none; any other refusal leaves the
  // final reply's word). Empty when it is; otherwise what differs.
  // `item`, when given, receives the driveItem that judged (empty when none
  // did).
  std::string CheckStored(const std::string& reply, const std::string& itemPath, int64_t size,
                          const std::string& hash, bool* stopped, std::string* item = nullptr);

  // Before retry `attempt` (2 for the first retry) of a request answered
  // `status`: waits as long as Retry-After says or else the back-off
  // gives, within the budget. True when it waited; false when the budget
  // would run out (nothing waited) or a stop ended the wait (`*stopped`).
  bool WaitToRetry(long status, const std::string& retryAfter, int attempt, bool* stopped);
  // Waits `seconds` of the budget before attempt `attempt` of a request
  // answered `status`, with its line. False when a stop ended the wait.
  bool WaitFor(long status, double seconds, int attempt, bool* stopped);
  // One line through Note.
  void Tell(const std::string& line) const;
};

}  // namespace driveferry::onedrive
