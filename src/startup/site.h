// The site as start-up meets it: the "basicInfo" request, whose failures
// start-up must tell apart for its exit status, and the check that the
// storage root it names can be read by this process.
#pragma once

#include <string>
#include <vector>

#include "api/api.h"
#include "task/task.h"

namespace driveferry {

enum class SiteStatus {
  kOk,
  kRefused,      // 401 or 403: the token
  kUnavailable,  // not sent, no reply, another status, or an empty body
  kStopped,      // a stop ended the request; nothing is logged
};

// The "basicInfo" request. ApiInfo::GetBasicInfo folds every failure into
// the empty text; start-up sends it itself, logging each failure in the
// client's words. `body` receives the reply on kOk.
SiteStatus FetchBasicInfo(const api::ApiInfo& api, std::string& body);

// The storage root check: a warning for basePath and for its public/uploads
// folder when either is missing or not readable by this process, naming the
// path, the user and the groups; empty when both are fine.
std::vector<std::string> StorageWarnings(const task::SiteInfo& siteInfo);

// What keeps the worker from taking tasks: basePath missing, no folder or
// not readable, or a public/uploads below it that exists but cannot be
// read, worded as StorageWarnings words it; empty when tasks may be taken.
// (A missing public/uploads is only warned about: a site may not have one
// yet, and tasks of the remote-download kinds do not use it.)
std::string StorageProblem(const task::SiteInfo& siteInfo);

// The name of the user this process runs as ("uid N" without one).
std::string UserName();

}  // namespace driveferry
