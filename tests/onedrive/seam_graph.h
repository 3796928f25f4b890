// A Graph played through the client's send seam, without a socket: one
// upload session and the items it makes, a whole-file PUT, and a script of
// replies by call number. Each call reads the request's body the way the
// HTTP layer does (a source body through its reader), so what went out is
// recorded byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "onedrive/client.h"
#include "platform/http.h"

namespace driveferry::onedrive {

inline constexpr char kSeamBase[] = "https://graph.test/v1.0";
inline constexpr char kSeamUpload[] = "https://up.test/session/1";

class SeamGraph {
 public:
  // What the nth call (1 for the first) gets instead of the model's answer.
  struct Step {
    enum class Do {
      kReply,      // answer `status`, `body`, `retryAfter` after reading `read` body
                   // bytes; the model does nothing
      kLose,       // the model takes the request, the reply is lost
      kNoReply,    // nothing taken, no reply, after reading `read` body bytes
      kCut,        // the model takes the request, its reply's body is cut in half
      kTakePart,   // a range: the model takes only its first `read` bytes and
                   // answers 202 with where it goes on
    };
    Do what = Do::kReply;
    long status = 0;
    std::string body;
    std::string retryAfter;
    int64_t read = -1;  // kReply, kNoReply: body bytes read first (-1: all); kTakePart:
                        // bytes taken
  };

  struct Call {
    std::string what;  // "POST", "PUT content", "PUT 0-9/30", "GET session", "GET item", ...
    std::string body;
    bool authorized = false;
    std::string url;
  };

  void Script(size_t nth, Step step) { script_[nth] = std::move(step); }
  // Makes `client` send here.
  void Attach(Client& client);

  platform::http::Reply Send(const platform::http::Request& request);

  std::vector<Call> calls;
  std::string stored;       // the bytes of the session's range PUTs, in order taken
  int64_t storedSize = -1;  // the item's size once it exists
  std::string itemHash;     // given in every item's file.hashes.quickXorHash when set
  int64_t next = 0;         // the session's next expected byte
  bool committed = false;
  // The session in use: kSeamUpload first, then one more for every POST,
  // which starts it afresh. Ranges to an earlier one get 404.
  std::string uploadUrl = kSeamUpload;
  int sessions = 1;

 private:
  platform::http::Reply Model(const platform::http::Request& request, const Call& call,
                              const std::string& body);
  std::map<size_t, Step> script_;
};


namespace seam_detail {

namespace http = platform::http;

inline std::string HeaderValue(const http::Request& r, const std::string& name) {
  for (const http::Header& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

inline http::Reply Reply(long status, std::string body, std::string retryAfter = "") {
  http::Reply r;
  r.outcome = http::Outcome::kReply;
  r.status = status;
  r.body = std::move(body);
  r.retry_after = std::move(retryAfter);
  return r;
}

// Reads up to `limit` bytes of the body (all when negative), as the HTTP
// layer would. False when reading failed.
inline bool ReadBody(const http::Request& r, int64_t limit, std::string& out, std::string& error) {
  const http::Body& b = r.body;
  if (b.kind == http::Body::Kind::kMemory) {
    out.assign(b.data.substr(0, limit < 0 ? b.data.size() : static_cast<size_t>(limit)));
    return true;
  }
  if (b.kind != http::Body::Kind::kSource && b.kind != http::Body::Kind::kFile) return true;
  int64_t want = b.length ? *b.length : INT64_MAX;
  if (limit >= 0 && limit < want) want = limit;
  char buffer[4096];
  while (static_cast<int64_t>(out.size()) < want) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(sizeof buffer, want - static_cast<int64_t>(out.size())));
    int64_t got = b.kind == http::Body::Kind::kSource ? b.source->Read(buffer, n, &error)
                                                       : b.file->Read(buffer, n, &error);
    if (got < 0) return false;
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace seam_detail

inline void SeamGraph::Attach(Client& client) {
  client.GraphURL = kSeamBase;
  client.Transport = [this](const platform::http::Request& r) { return Send(r); };
}

inline platform::http::Reply SeamGraph::Send(const platform::http::Request& request) {
  using namespace seam_detail;
  Call call;
  call.url = request.url;
  call.authorized = !HeaderValue(request, "Authorization").empty();
  const std::string base = kSeamBase;
  if (request.method == "POST") {
    call.what = "POST";
  } else if (request.method == "PUT" && request.url.rfind(kSeamUpload, 0) == 0) {
    std::string range = HeaderValue(request, "Content-Range");
    call.what = "PUT " + range.substr(range.find(' ') + 1);
  } else if (request.method == "PUT") {
    call.what = "PUT content";
  } else if (request.method == "GET" && request.url.rfind(kSeamUpload, 0) == 0) {
    call.what = "GET session";
  } else if (request.method == "GET") {
    call.what = "GET item";
  } else {
    call.what = request.method;
  }

  const size_t nth = calls.size() + 1;
  auto it = script_.find(nth);
  Step step;
  const bool scripted = it != script_.end();
  if (scripted) step = it->second;

  std::string body, error;
  const int64_t limit =
      scripted && (step.what == Step::Do::kNoReply || step.what == Step::Do::kReply) ? step.read
                                                                                     : -1;
  const bool read = ReadBody(request, limit, body, error);
  call.body = body;
  calls.push_back(call);
  if (!read) {
    http::Reply r;
    r.outcome = http::Outcome::kNotBuilt;
    r.error = error;
    return r;
  }
  if (scripted && step.what == Step::Do::kNoReply) {
    http::Reply r;
    r.outcome = http::Outcome::kNoReply;
    r.error = "connection reset";
    return r;
  }
  if (scripted && step.what == Step::Do::kReply) return Reply(step.status, step.body, step.retryAfter);
  if (scripted && step.what == Step::Do::kTakePart && step.read >= 0 &&
      static_cast<size_t>(step.read) < body.size()) {
    body.resize(static_cast<size_t>(step.read));
    stored += body;
    next += step.read;
    return Reply(202, nlohmann::json{{"nextExpectedRanges", {std::to_string(next) + "-"}}}.dump());
  }
  http::Reply reply = Model(request, call, body);
  if (scripted && step.what == Step::Do::kCut) reply.body.resize(reply.body.size() / 2);
  if (scripted && step.what == Step::Do::kLose) {
    http::Reply r;
    r.outcome = http::Outcome::kNoReply;
    r.error = "connection reset";
    return r;
  }
  return reply;
}

inline platform::http::Reply SeamGraph::Model(const platform::http::Request& request,
                                             const Call& call, const std::string& body) {
  using namespace seam_detail;
  auto item = [this](int64_t size) {
    nlohmann::json j = {{"id", "01ITEM"}, {"size", size}};
    if (!itemHash.empty()) j["file"] = {{"hashes", {{"quickXorHash", itemHash}}}};
    return j.dump();
  };
  auto error = [](const std::string& code, const std::string& message) {
    return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
  };
  if (call.what == "POST") {
    uploadUrl = std::string(kSeamUpload) + "/" + std::to_string(++sessions);
    next = 0;
    stored.clear();
    committed = false;
    return Reply(200, nlohmann::json{{"uploadUrl", uploadUrl}, {"nextExpectedRanges", {"0-"}}}.dump());
  }
  if (call.url.rfind(kSeamUpload, 0) == 0 && call.url != uploadUrl) {
    return Reply(404, error("itemNotFound", "The upload session was not found."));
  }
  if (call.what == "PUT content") {
    storedSize = static_cast<int64_t>(body.size());
    return Reply(201, item(storedSize));
  }
  if (call.what == "GET session") {
    if (committed) return Reply(404, error("itemNotFound", "The upload session was not found."));
    return Reply(200, nlohmann::json{{"nextExpectedRanges", {std::to_string(next) + "-"}}}.dump());
  }
  if (call.what == "GET item") {
    if (storedSize < 0) return Reply(404, error("itemNotFound", "The resource could not be found."));
    return Reply(200, item(storedSize));
  }
  if (call.what.rfind("PUT ", 0) == 0) {
    if (committed) return Reply(404, error("itemNotFound", "The upload session was not found."));
    const std::string range = HeaderValue(request, "Content-Range").substr(6);
    const int64_t from = std::strtoll(range.c_str(), nullptr, 10);
    const int64_t to = std::strtoll(range.c_str() + range.find('-') + 1, nullptr, 10);
    const int64_t total = std::strtoll(range.c_str() + range.find('/') + 1, nullptr, 10);
    if (from != next) {
      return Reply(416, error("invalidRange", "The fragment overlaps bytes already received."));
    }
    if (static_cast<int64_t>(body.size()) != to - from + 1) {
      return Reply(400, error("invalidRequest", "The body is short of its range."));
    }
    stored += body;
    next = to + 1;
    if (next < total) {
      return Reply(202, nlohmann::json{{"nextExpectedRanges", {std::to_string(next) + "-"}}}.dump());
    }
    committed = true;
    storedSize = total;
    return Reply(201, item(total));
  }
  return Reply(404, error("itemNotFound", "No route."));
}

}  // namespace driveferry::onedrive
