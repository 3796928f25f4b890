// The task server side: site information, the task queue, storage policies
// and the task reports, each an authenticated GET below the prefix.
//
//   GET PREFIX/basicInfo          {"basePath": SITE/, ...}
//   GET PREFIX/getList?num=N      up to N task records, or "none"
//   GET PREFIX/getPolicy?id=N     a OneDrive storage policy with the access token
//   GET PREFIX/setSuccess?id=N    {"error": false, "msg": ""}
//   GET PREFIX/setError?id=N      {"error": false, "msg": ""}
#pragma once

#include <httplib.h>

#include <string>

#include "emulator/state.h"
#include "emulator/tokens.h"

namespace driveferry::emulator {

struct TaskServerOptions {
  std::string token;         // expected after "Bearer "
  std::string base_path;     // the site's storage root, ending in "/"
  std::string graph_base;    // where the policy says Graph is
};

class TaskServer {
 public:
  // Every policy's credential record carries a token from `tokens`.
  TaskServer(TaskServerOptions options, State& state, AccessTokens& tokens);

  // False after answering 403.
  bool Authorized(const httplib::Request& req, httplib::Response& res) const;

  void BasicInfo(const httplib::Request& req, httplib::Response& res);
  void GetList(const httplib::Request& req, httplib::Response& res);
  void GetPolicy(const httplib::Request& req, httplib::Response& res);
  void Report(const httplib::Request& req, httplib::Response& res, bool success);

 private:
  TaskServerOptions options_;
  State& state_;
  AccessTokens& tokens_;
};

}  // namespace driveferry::emulator
