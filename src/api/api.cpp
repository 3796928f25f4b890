#include "api/api.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/stop.h"

namespace driveferry::api {

void DecodeJson(platform::json::ObjectReader& r, APIResponse& out) {
  r.Read("error", out.Error);
  r.Read("msg", out.Msg);
}

namespace {

namespace http = platform::http;

// The most a task server reply may hold: a task list of a few thousand
// records fits many times over.
constexpr size_t kTaskServerReplyLimit = 16 * 1024 * 1024;
// The reply to a session's DELETE comes from Graph and says next to nothing.
constexpr size_t kCancelReplyLimit = 1024 * 1024;
// How often a report that could not be sent is sent again.
constexpr int kReportRetries = 3;

// Every request gets a client of its own, so nothing set for one request
// (headers, credentials) can reach the next; only pooled connections are
// shared below this layer.
http::Reply Send(const http::Settings& settings, std::string method, std::string url,
                 std::vector<http::Header> headers, size_t reply_limit) {
  http::Client client(settings);
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.reply_limit = reply_limit;
  // A reply that drips is no reply: the request ends a stall time after it began.
  request.deadline_seconds = settings.stall_timeout_seconds;
  return client.Send(request);
}

// The HTTP layer's error texts never quote headers, so the token cannot reach
// these lines through them.
void LogError(std::string_view what, const std::string& error) {
  platform::Log("[ERROR] " + std::string(what) + ", #" + error + " ");
}

void LogStatus(long status) {
  platform::Log("[ERROR] Failed to get respond, HTTP ERROR " + std::to_string(status) + " ");
}

// `once`: the request is a report, which the task server records each time it
// arrives. It goes where it cannot reach the task server twice (see
// Request::at_most_once: on the thread's kept connection while that is known
// alive, else on a new one), and is sent again only when no byte of it went
// out (see kReportRetries).
// `poll`: the task-list request, abandoned without a line when the worker
// stops before its reply begins. A stop must not wait on a task server that
// stalls; should it still have handed out a task with that reply, the task
// stays without report there, as after a lost connection.
http::Request GetRequest(const ApiInfo& api, const std::string& controller, bool once,
                         bool poll = false) {
  http::Request request;
  request.method = "GET";
  request.url = api.APIURL + "/" + controller;
  request.headers = {{"Authorization", "Bearer " + api.TOKEN}};
  request.at_most_once = once;
  request.ends_at_stop = poll;
  request.reply_limit = kTaskServerReplyLimit;
  // The token goes with every send: a redirect elsewhere would hand it, and
  // the tasks of whoever answers there, to another host.
  request.redirects = http::Redirects::kSameOrigin;
  // A task server request ends a stall time after it began, however slowly
  // its bytes come: the task-list request holds the lock every thread
  // polls under.
  request.deadline_seconds = api.settings.http.stall_timeout_seconds;
  return request;
}

// The body of a GET's reply on status 200, else the empty text, with a line
// for what went wrong.
std::string GetReplyText(http::Reply reply, bool poll = false) {
  if (poll && reply.stopped) return "";
  switch (reply.outcome) {
    case http::Outcome::kNotBuilt:
      LogError("Failed to create GET requetst", reply.error);
      return "";
    case http::Outcome::kNoReply:
      LogError("Failed to send GET requetst", reply.error);
      return "";
    case http::Outcome::kReply:
      break;
  }
  if (reply.status == 200) {
    // A body cut short still goes back to the caller as far as it came.
    if (!reply.error.empty()) LogError("Failed to get GET requetst body", reply.error);
    return std::move(reply.body);
  }
  if (reply.status == 403) {
    platform::Log("[ERROR] Auth failed, please verify your token, HTTP ERROR " +
                  std::to_string(reply.status) + " ");
    return "";
  }
  LogStatus(reply.status);
  return "";
}

std::string Get(const ApiInfo& api, const std::string& controller, bool once) {
  const http::Request request = GetRequest(api, controller, once);
  const http::Client client(api.settings.http);
  http::Reply reply = client.Send(request);
  // A task's report is its only trace on the task server: one that never
  // reached it (no connection) is worth a few more tries. One that went out
  // is never repeated, since the task server may have recorded it.
  double wait = api.settings.report_retry_seconds;
  for (int retry = 1; once && retry <= kReportRetries && reply.outcome == http::Outcome::kNoReply &&
                      reply.sends == 0 && !reply.stopped;
       ++retry) {
    LogError("Failed to send GET requetst", reply.error);
    platform::SleepUnlessStopped(std::chrono::milliseconds(static_cast<int64_t>(wait * 1000)));
    wait *= 2;
    reply = client.Send(request);
    if (retry == kReportRetries && reply.outcome == http::Outcome::kNoReply && reply.sends == 0) {
      LogError("Failed to send GET requetst", reply.error);
      platform::Log("[ERROR] Report " + controller + " given up after " +
                    std::to_string(kReportRetries + 1) + " attempts without a connection");
      return "";
    }
  }
  if (once && reply.outcome == http::Outcome::kNoReply && reply.sends > 0 && !reply.stopped) {
    LogError("Failed to send GET requetst", reply.error);
    platform::Log("[ERROR] Report " + controller +
                  " went out but no reply came: not sent again, the task server may have "
                  "recorded it");
    return "";
  }
  return GetReplyText(std::move(reply));
}

}  // namespace

std::string ApiInfo::apiGet(const std::string& controller) const {
  return Get(*this, controller, false);
}

// The upload URL of a session carries its own authorisation; the task
// server's token must never travel to it.
http::Reply ApiInfo::Delete(const std::string& controller) const {
  http::Reply reply = Send(settings.http, "DELETE", controller, {}, kCancelReplyLimit);
  switch (reply.outcome) {
    case http::Outcome::kNotBuilt:
      LogError("Failed to create DELETE requetst", reply.error);
      return reply;
    case http::Outcome::kNoReply:
      LogError("Failed to send DELETE requetst", reply.error);
      return reply;
    case http::Outcome::kReply:
      break;
  }
  if (reply.status == 200 || reply.status == 204) {
    if (!reply.error.empty()) LogError("Failed to get DELETE requetst body", reply.error);
    return reply;
  }
  LogStatus(reply.status);
  return reply;
}

std::string ApiInfo::apiDelete(const std::string& controller) const {
  http::Reply reply = Delete(controller);
  if (reply.outcome == http::Outcome::kReply && (reply.status == 200 || reply.status == 204)) {
    return std::move(reply.body);
  }
  return "";
}

std::string ApiInfo::GetBasicInfo() const { return apiGet("basicInfo"); }

std::string ApiInfo::GetTaskList(int64_t num) const {
  return ReplyText(SendTaskList(TaskListRequest(num)));
}

http::Request ApiInfo::TaskListRequest(int64_t num) const {
  return GetRequest(*this, "getList?num=" + std::to_string(num), false, /*poll=*/true);
}

http::Reply ApiInfo::SendTaskList(const http::Request& request) const {
  return http::Client(settings.http).Send(request);
}

std::string ApiInfo::ReplyText(http::Reply reply) const {
  return GetReplyText(std::move(reply), /*poll=*/true);
}

std::string ApiInfo::GetPolicy(int64_t id) const {
  return apiGet("getPolicy?id=" + std::to_string(id));
}

std::string ApiInfo::SetSuccess(int64_t id) const {
  std::string res = Get(*this, "setSuccess?id=" + std::to_string(id), true);
  if (res.empty()) return "";
  // A reply that does not decode is no error report: whatever decoded counts.
  APIResponse response;
  (void)platform::json::Decode(res, response);
  return response.Error ? response.Msg : "";
}

std::string ApiInfo::SetError(int64_t id) const {
  return Get(*this, "setError?id=" + std::to_string(id), true);
}

void ApiInfo::CancelUploadSession(const std::string& url) const { (void)apiDelete(url); }

ApiInfo::CancelReply ApiInfo::CancelUploadSessionOnce(const std::string& url) const {
  http::Reply reply = Delete(url);
  CancelReply out;
  if (reply.outcome == http::Outcome::kReply) {
    out.status = reply.status;
    out.retry_after = std::move(reply.retry_after);
  }
  return out;
}

}  // namespace driveferry::api
