// DELETE of a stored item by path, as Graph documents it (DELETE
// /me/drive/root:/PATH, 204 No Content; 404 itemNotFound for none): the
// worker's probe upload removes what it stored. Kept apart from graph.cpp:
// the rest of the stand-in never needs it.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "emulator/faults.h"

#include "emulator/graph.h"

namespace driveferry::emulator {

namespace fs = std::filesystem;

namespace {

// The access token of "Authorization: Bearer <token>"; empty without one.
std::string TokenOf(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() <= kBearer.size() || header.compare(0, kBearer.size(), kBearer) != 0) return "";
  return header.substr(kBearer.size());
}

}  // namespace

void GraphStandIn::DeleteItem(const httplib::Request& req, httplib::Response& res) {
  if (!Authenticate(req, res)) return;
  if (Throttled(TokenOf(req), req, res)) return;
  std::string path;
  if (!ItemPath(req, res, "", path)) return;
  std::lock_guard<std::mutex> commit(commit_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = items_.find(path);
    if (it == items_.end()) {
      res.status = 404;
      res.set_content(GraphError("itemNotFound", "The resource could not be found."),
                      "application/json");
      return;
    }
    used_ -= it->second.size;
    items_.erase(it);
  }
  if (!options_.discard) {
    std::error_code ignored;
    fs::remove(fs::path(options_.drive_dir) / path, ignored);
  }
  res.status = 204;
}

}  // namespace driveferry::emulator
