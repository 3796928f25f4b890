// The OneDrive client of one upload task: requests to Microsoft Graph under
// an attempt limit, upload sessions and byte-range transfers.
//
// Every operation reports failure as an error text (empty means success);
// nothing here logs except the whole-file PUT's retry line, and nothing here
// knows about the task server.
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

namespace driveferry::onedrive {

// A request operation that finds Tried above this sends nothing.
inline constexpr int64_t maxTry = 5;

// The Graph base address for clients made from now on; set once at start-up
// from the "graph" setting. Default "https://graph.microsoft.com/v1.0".
void SetGraphBase(std::string base);
std::string GraphBase();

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

// The outcome of one request operation.
struct Response {
  bool Success = false;     // a reply with status 200 or 202
  ErrorResponse Error;      // the failure; Error.Error.Message is the error text
  std::string ResString;    // the body when Success
  long Status = 0;          // the reply's status, 0 when none arrived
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
  // The base address: GraphBase() when the Client is made (Init fills it in
  // should it have been cleared).
  std::string GraphURL = GraphBase();
  // The waits between whole-file PUT attempts; tests record instead of sleeping.
  std::function<void(int64_t seconds)> Sleep;

  // A new HTTP client with default settings; always true.
  bool Init();

  // Whole-file upload: streams `file` from its current position to its end.
  std::string PutFile(const std::string& path, platform::File& file);

  Response apiPost(const std::string& path, std::string_view jsonStr);
  Response apiPut(const std::string& path, platform::File& stream);
  // `headers` "Content-Length" is the declared length, never sent as a
  // header. With `data` the buffer is the body and `stream` is not read.
  Response apiChunkPut(const std::string& url, platform::File& stream,
                       const std::map<std::string, std::string>& headers,
                       const std::string* data);
  Response praseResponse(const std::string& res, long code);

  // The upload URL and the error text.
  std::pair<std::string, std::string> CreateUploadSession(const std::string& path);
  // One range [from, to] of a file of `total` bytes. With `reader` the range
  // is read through it into memory first; without, `stream` is sent from its
  // current position. Neither seeks nor closes the file. The reply text and
  // the error text.
  std::pair<std::string, std::string> UploadChunk(const std::string& url, int64_t from, int64_t to,
                                                  int64_t total, platform::File& stream,
                                                  platform::BufferedReader* reader);

 private:
  std::string chunkBuffer_;  // reused from range to range
};

}  // namespace driveferry::onedrive
