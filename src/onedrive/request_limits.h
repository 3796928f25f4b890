// What bounds a Graph request beyond the HTTP client's stall time: how long
// its reply may take, and which redirects it follows. Applied to every Graph
// request in one place, just before it is sent.
#pragma once

#include "platform/http.h"

namespace driveferry::onedrive {

// A request that is no transfer (a session request, a status or item GET, a
// DELETE) ends within the stall time in total, and the reply of a transfer
// (a PUT of content or a range) within the stall time of its last byte: a
// reply that drips a few bytes now and then is a reply that never came.
// An upload follows no redirect: its body would go again to an address
// Graph did not give; other requests follow them, never from https to http.
void ApplyGraphLimits(const platform::http::Settings& settings, platform::http::Request& request);

}  // namespace driveferry::onedrive
