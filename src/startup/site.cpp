/*
 * Asks the task server for the site information and checks that the storage root named there can
 * be read. FetchBasicInfo turns the outcome of one request into a SiteStatus and hands over the
 * raw body, which the caller decodes into the SiteInfo the storage checks take. StorageWarnings
 * finds and words the trouble; StorageProblem calls it and then decides whether that trouble
 * should hold tasks back. Both look at the file system afresh on each call, so a repaired folder
 * is noticed without a restart.
 */
#include "startup/site.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/http.h"
#include "platform/log.h"
#include "platform/stop.h"

namespace driveferry {

// Looks up the effective user, the one whose rights DirectoryProblem tests.
std::string UserName() {
  const uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry gives a return value of 0 and a null result, so both are tested. The
  // name points into buf and is copied into the returned string before buf is gone.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

namespace {

// Falls back to the bare number when the group has no entry or the lookup fails.
std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// The process's groups, primary first.
std::string Groups() {
  // The first call, with size 0, only returns the count; the second fills the vector. A failure
  // (-1) becomes an empty list, which leaves the primary group alone in the text.
  std::vector<gid_t> ids(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
  int n = ::getgroups(static_cast<int>(ids.size()), ids.data());
  ids.resize(static_cast<size_t>(std::max(0, n)));
  std::string out = GroupName(::getegid());
  for (gid_t id : ids) {
    // The system's list may include the effective group, which is already in the text.
    if (id == ::getegid()) continue;
    out += ' ';
    out += GroupName(id);
  }
  return out;
}

// Empty when `path` is a directory this process may list and enter, else why not.
std::string DirectoryProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // StorageProblem compares its result with "does not exist", so that wording must change in
    // both places together.
    return errno == ENOENT ? "does not exist" : "cannot be examined";
  }
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  // AT_EACCESS tests the effective ids; without it the real ones would be used. Listing a folder
  // needs read permission, entering it needs execute permission.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return "is not readable";
  return "";
}

}  // namespace

// `body` is written only on kOk; on every other result it is left as it was.
SiteStatus FetchBasicInfo(const api::ApiInfo& api, std::string& body) {
  platform::http::Client client(api.settings.http);
  platform::http::Request request;
  request.method = "GET";
  request.url = api.APIURL + "/basicInfo";
  request.headers = {{"Authorization", "Bearer " + api.TOKEN}};
  request.redirects = platform::http::Redirects::kSameOrigin;
  // Bounded like every task server request: a stall time from its start.
  request.deadline_seconds = api.settings.http.stall_timeout_seconds;
  platform::http::Reply reply = client.Send(request);
  switch (reply.outcome) {
    case platform::http::Outcome::kNotBuilt:
      platform::Log("[ERROR] Failed to create GET requetst, #" + reply.error + " ");
      return SiteStatus::kUnavailable;
    case platform::http::Outcome::kNoReply:
      // A stop before the threads start aborts the request: not a failure.
      if (platform::AbortRequested()) return SiteStatus::kStopped;
      platform::Log("[ERROR] Failed to send GET requetst, #" + reply.error + " ");
      return SiteStatus::kUnavailable;
    case platform::http::Outcome::kReply:
      break;
  }
  if (reply.status == 200) {
    // An error beside a 200 status is logged but does not end the request: what arrived of the
    // body is still returned unless it is empty.
    if (!reply.error.empty()) {
      platform::Log("[ERROR] Failed to get GET requetst body, #" + reply.error + " ");
    }
    if (reply.body.empty()) {
      platform::Log("[ERROR] The task server answered basicInfo with an empty body");
      return SiteStatus::kUnavailable;
    }
    body = std::move(reply.body);
    return SiteStatus::kOk;
  }
  if (reply.status == 401 || reply.status == 403) {
    platform::Log("[ERROR] Auth failed, please verify your token, HTTP ERROR " +
                  std::to_string(reply.status) + " ");
    return SiteStatus::kRefused;
  }
  platform::Log("[ERROR] Failed to get respond, HTTP ERROR " + std::to_string(reply.status) + " ");
  return SiteStatus::kUnavailable;
}

// A missing basePath gives the empty text here; StorageWarnings is what reports it.
std::string StorageProblem(const task::SiteInfo& siteInfo) {
  auto it = siteInfo.find("basePath");
  if (it == siteInfo.end() || it->second.empty()) return "";
  std::vector<std::string> warnings = StorageWarnings(siteInfo);
  if (warnings.empty()) return "";
  // StorageWarnings returns at most one entry, so the front one is the warning for the folder at
  // fault.
  if (!DirectoryProblem(it->second).empty()) return warnings.front();
  // The paths are joined without a separator, so basePath must end in a slash: "/srv/site/" gives
  // "/srv/site/public/uploads".
  if (DirectoryProblem(it->second + "public/uploads") == "does not exist") return "";
  return warnings.front();
}

std::vector<std::string> StorageWarnings(const task::SiteInfo& siteInfo) {
  std::vector<std::string> warnings;
  auto it = siteInfo.find("basePath");
  const std::string base = it == siteInfo.end() ? "" : it->second;
  // A lambda, so that the user and group lookups run only when there is a warning to word.
  auto who = [] {
    return " (user " + UserName() + ", groups " + Groups() +
           "): check the path, and that the unit's SupplementaryGroups= names the group that "
           "owns the site's files";
  };
  if (base.empty()) {
    warnings.push_back("Storage root: the site information names no basePath");
    return warnings;
  }
  if (std::string problem = DirectoryProblem(base); !problem.empty()) {
    warnings.push_back("Storage root " + base + " " + problem + who());
    // Stops here because a bad root would make the folder below it fail too and repeat the same
    // trouble.
    return warnings;
  }
  // As the tasks build it: basePath + "public/uploads/...".
  const std::string uploads = base + "public/uploads";
  if (std::string problem = DirectoryProblem(uploads); !problem.empty()) {
    warnings.push_back("Storage root " + uploads + " " + problem + who());
  }
  return warnings;
}

}  // namespace driveferry
