/*
 * Answers the worker's requests from the shared State and AccessTokens. The handlers do not check
 * the bearer token themselves: Authorized must have returned true first, and when it returns false
 * the response is already written. GetList uses up queued tasks and GetPolicy issues a token, so
 * repeating either request changes what later ones see.
 */
#include "emulator/task_server.h"

#include <charconv>
#include <ctime>

namespace driveferry::emulator {
namespace {

// Text that doesn't start with a number gives 0, as from_chars then leaves `id` alone; "12ab"
// gives 12.
int64_t ParseId(const std::string& text) {
  int64_t id = 0;
  std::from_chars(text.data(), text.data() + text.size(), id);
  return id;
}

void Json(httplib::Response& res, const nlohmann::json& body) {
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

TaskServer::TaskServer(TaskServerOptions options, State& state, AccessTokens& tokens)
    : options_(std::move(options)), state_(state), tokens_(tokens) {}

bool TaskServer::Authorized(const httplib::Request& req, httplib::Response& res) const {
  if (req.get_header_value("Authorization") == "Bearer " + options_.token) return true;
  res.status = 403;
  res.set_content("Forbidden", "text/plain");
  return false;
}

void TaskServer::BasicInfo(const httplib::Request&, httplib::Response& res) {
  // "siteURL" is cut after the last slash: "a/b" gives "a/". Without a slash, npos + 1 wraps to 0
  // and the result is empty.
  Json(res, {{"basePath", options_.base_path},
             {"siteName", "driveferry emulator"},
             {"siteURL", options_.graph_base.substr(0, options_.graph_base.rfind('/') + 1)}});
}

void TaskServer::GetList(const httplib::Request& req, httplib::Response& res) {
  int64_t num = ParseId(req.get_param_value("num"));
  // A missing, zero or negative "num" counts as 1; the clamp comes before the cast, which would
  // turn -1 into a huge count.
  auto tasks = state_.HandOut(static_cast<size_t>(std::max<int64_t>(num, 1)));
  if (tasks.empty()) {
    res.status = 200;
    res.set_content("none", "text/plain");
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : tasks) list.push_back(t.ToWire());
  Json(res, list);
}

void TaskServer::GetPolicy(const httplib::Request& req, httplib::Response& res) {
  // Travels as JSON text inside the "sk" string, not as a nested object.
  nlohmann::json credential = {
      {"redirect_uri", "http://localhost/callback"},
      {"token",
       {{"obtained", static_cast<int64_t>(std::time(nullptr))},
        {"data",
         {{"token_type", "Bearer"},
          {"scope", "Files.ReadWrite.All offline_access"},
          {"expires_in", tokens_.LifetimeSeconds()},
          {"ext_expires_in", tokens_.LifetimeSeconds()},
          {"access_token", tokens_.Issue()}}}}}};
  const int64_t id = ParseId(req.get_param_value("id"));
  nlohmann::json policy = {
      {"id", id},
      {"policy_name", "OneDrive (emulator)"},
      {"policy_type", "onedrive"},
      {"server", options_.graph_base},
      {"bucketname", "emulator-client-id"},
      {"bucket_private", 1},
      {"url", ""},
      {"ak", "emulator-client-secret"},
      {"sk", credential.dump()},
      {"op_name", ""},
      {"op_pwd", ""},
      {"file_type", ""},
      {"mimetype", ""},
      {"max_size", 0},
      {"autoname", 1},
      {"dirrule", "{uid}/{path}"},
      {"namerule", "{originname}"},
      {"origin_link", 0}};
  // Applied last, so a patch can override any field above; "sk" is a string and can only be
  // replaced whole.
  if (auto patch = state_.PolicyPatch(id)) policy.merge_patch(*patch);
  Json(res, policy);
}

void TaskServer::Report(const httplib::Request& req, httplib::Response& res, bool success) {
  // The id stays text, so malformed ones are recorded too.
  state_.RecordReport(req.get_param_value("id"), success);
  Json(res, {{"error", false}, {"msg", ""}});
}

}  // namespace driveferry::emulator
