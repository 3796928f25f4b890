// The task server client: every request to the site's task queue, and the
// DELETE that cancels a OneDrive upload session. Each operation turns its
// reply into a text (the body on success, the empty text after logging the
// failure). Only the reports (SetSuccess, SetError) are sent again, and
// only while none of their bytes went out (no connection could be made):
// the task server records a report each time one arrives. Every other
// request goes once. Nothing here takes the shared lock: the worker loop
// does.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "platform/http.h"

namespace driveferry::api {

// How the task server's requests go out, made once at start-up from
// conf.yaml and copied with every ApiInfo: the task server's requests and
// the session DELETE use `http`. (Graph's own are onedrive::GraphSettings.)
// A value made here holds the built-in defaults.
struct TransportSettings {
  platform::http::Settings http;
  // A report that could not be sent at all (no connection: refused,
  // unresolved, out of descriptors) is sent again up to kReportRetries
  // times, after this many seconds, doubled each time.
  double report_retry_seconds = 1;
};

// The reply to "setSuccess".
struct APIResponse {
  bool Error = false;
  std::string Msg;
};

// The task server connection. Copied by value into every task; all copies
// refer to the one mutex made at start-up, which only the worker loop takes,
// and carry the same settings.
struct ApiInfo {
  ApiInfo() = default;
  // The four fields in their order; the settings default unless given.
  ApiInfo(std::string token, std::string apiURL, std::string basePath, std::mutex* lock,
          TransportSettings transport = {})
      : TOKEN(std::move(token)),
        APIURL(std::move(apiURL)),
        BASEPATH(std::move(basePath)),
        Lock(lock),
        settings(std::move(transport)) {}

  std::string TOKEN;
  std::string APIURL;
  std::string BASEPATH;
  std::mutex* Lock = nullptr;
  TransportSettings settings;

  // GET of APIURL + "/" + controller with the bearer token. The body on
  // status 200 (as far as it was read), else the empty text.
  std::string apiGet(const std::string& controller) const;
  // DELETE of an absolute URL, without Authorization. The body on 200 or
  // 204, else the empty text.
  std::string apiDelete(const std::string& controller) const;

  std::string GetBasicInfo() const;
  std::string GetTaskList(int64_t num) const;
  // GetTaskList in three steps, so that the worker loop holds its lock for
  // the request alone: the request, built once; sending it, which returns
  // the reply as it came; and the reply's text, as GetTaskList returns it,
  // logging what went wrong.
  platform::http::Request TaskListRequest(int64_t num) const;
  platform::http::Reply SendTaskList(const platform::http::Request& request) const;
  std::string ReplyText(platform::http::Reply reply) const;
  std::string GetPolicy(int64_t id) const;
  // The reply's "msg" when its "error" is true, else the empty text.
  std::string SetSuccess(int64_t id) const;
  std::string SetError(int64_t id) const;
  void CancelUploadSession(const std::string& url) const;
  // CancelUploadSession, telling how the DELETE was answered (status 0: no
  // reply), so that a busy answer can be sent again.
  struct CancelReply {
    long status = 0;
    std::string retry_after;
  };
  CancelReply CancelUploadSessionOnce(const std::string& url) const;

 private:
  // apiDelete's send and its lines; the reply as it came.
  platform::http::Reply Delete(const std::string& controller) const;
};

}  // namespace driveferry::api
