// An in-process fake of the site's task server, for tests that drive the
// task server client, the worker loop and the upload tasks against it.
//
// It listens on 127.0.0.1 on a free port and serves the worker's endpoints
// under "/api/": "basicInfo", "getList", "getPolicy", "setSuccess",
// "setError". Requests under "/api/" must carry "Authorization: Bearer
// <token>" or get 403. Every request (any method, any path) is recorded.
//
// What a request gets, in this order:
//   1. the next reply pushed for its endpoint with Push (one-shot, FIFO);
//   2. the standing reply set with Set;
//   3. the built-in one: "basicInfo" {"basePath":"/srv/site/"}; "getList"
//      "none"; "getPolicy?id=N" the text given to SetPolicy(N), else 404;
//      "setSuccess"/"setError" {"error":false,"msg":""}; anything else 404.
// Reports ("setSuccess"/"setError" with an "id") are recorded whatever the
// reply, as long as the token matched.
//
// Endpoint names are the path after "/api/" without the query ("getList");
// a path outside "/api/" is its own endpoint name ("/upload/abc").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "support/wait.h"

namespace httplib {
class Server;
}

namespace driveferry::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", url}
  // Waits this long before answering (a slow task server).
  std::chrono::milliseconds delay{0};
  // Never answers: holds the request until Release() or the server's end.
  bool stall = false;
  // Declares the whole body's length but sends only its first N bytes, then
  // drops the connection (a reply cut short).
  std::optional<size_t> cut_after;
};

struct TaskServerRequest {
  std::string method;
  std::string target;    // the request target as sent: path and query, not decoded
  std::string endpoint;  // see the header comment
  std::multimap<std::string, std::string> headers;  // names as sent
  std::chrono::steady_clock::time_point arrived;
  std::chrono::steady_clock::time_point answered;  // when the handler was done
  bool HasHeader(const std::string& name) const;   // any letter case
  std::string Header(const std::string& name) const;
};

struct Report {
  int64_t id = 0;
  bool success = false;  // "setSuccess"; false for "setError"
};

class FakeTaskServer {
 public:
  explicit FakeTaskServer(std::string token = "test-token");
  ~FakeTaskServer();  // releases stalled requests, then stops
  FakeTaskServer(const FakeTaskServer&) = delete;
  FakeTaskServer& operator=(const FakeTaskServer&) = delete;

  // "http://127.0.0.1:PORT/api": the "api" setting of a worker using this server.
  std::string base() const;
  // "http://127.0.0.1:PORT", for paths outside "/api/".
  std::string root() const;
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // A connection record for this server with its token and the given lock.
  api::ApiInfo Api(std::mutex* lock) const;

  void Push(const std::string& endpoint, FakeReply reply);
  void Set(const std::string& endpoint, FakeReply reply);
  // Shorthands: queue one "getList" reply (raw text); queue one batch of
  // task records (JSON object texts, see TaskRecord) as a JSON array.
  void QueueTaskList(std::string body);
  void QueueTasks(const std::vector<std::string>& records);
  void SetPolicy(int64_t id, std::string body);
  void SetBasicInfo(std::string body);
  void SetSuccessReply(std::string body);

  // Lets every stalled request go (each then gets a 503).
  void Release();

  std::vector<TaskServerRequest> Requests() const;
  std::vector<TaskServerRequest> Requests(const std::string& endpoint) const;
  size_t Count(const std::string& endpoint) const;
  // The most requests of `endpoint` that were being handled at one time.
  int MaxInFlight(const std::string& endpoint) const;
  int InFlight(const std::string& endpoint) const;
  std::vector<Report> Reports() const;

  // A task record as the task-list reply carries it; `attr` is JSON text and
  // goes out inside a JSON string.
  static std::string TaskRecord(int64_t id, const std::string& type, const std::string& attr,
                                const std::string& name = "task");

 private:
  struct Handled;
  Handled Handle(const std::string& method, const std::string& target,
                 const std::multimap<std::string, std::string>& headers);

  std::string token_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool stopping_ = false;
  uint64_t release_generation_ = 0;
  std::map<std::string, std::deque<FakeReply>> pushed_;
  std::map<std::string, FakeReply> standing_;
  std::map<int64_t, std::string> policies_;
  std::string basic_info_ = R"({"basePath":"/srv/site/"})";
  std::vector<TaskServerRequest> requests_;
  std::vector<Report> reports_;
  std::map<std::string, int> in_flight_;
  std::map<std::string, int> max_in_flight_;
};

}  // namespace driveferry::testing
