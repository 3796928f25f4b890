// --check --policy: a real upload with a real storage policy, before the
// site's users find out that it does not work. The policy is fetched from
// the task server as a task would fetch it; a small file goes up in one PUT
// (and, asked for, a session upload of a few ranges) to a path no site
// uses, the stored item is compared with what was sent, and it is deleted.
// Nothing is reported to the task server. One line per step, as the rest of
// --check prints them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "api/api.h"
#include "onedrive/graph_settings.h"

namespace driveferry {

// The folder the probes go to, below the drive's root.
inline constexpr char kProbeFolder[] = ".driveferry-check";

struct ProbeOptions {
  bool wanted = false;  // --policy given
  int64_t policy = 0;
  bool large = false;  // a session upload of three ranges besides the PUT
};

// The probe's item name: "<host>-<UTC time>.txt", or "-large.bin" for the
// session upload. Only letters, digits, "." and "-" of the host name stay.
std::string ProbeName(const std::string& host, int64_t unix_seconds, bool large);

// Runs the probe against the task server `api` names and Graph as `graph`
// says;
// `say` prints one line. Returns 0 or the status of the first failed step:
// 77 when Graph refused the policy's access token or the drive has no room
// (or the policy holds no token), 69 for the rest.
int RunProbe(const api::ApiInfo& api, const onedrive::GraphSettings& graph,
             const ProbeOptions& options, const std::function<void(const std::string&)>& say);

}  // namespace driveferry
