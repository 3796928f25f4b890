// What the Graph client counts for the operator's metrics file: the waits
// Graph asked for (or a send without reply caused), by status, the access
// tokens fetched again, and the upload sessions started over. Each is one
// call at the place it happens; the metrics file lists them all, at 0 until
// they first count.
#pragma once

#include <string>

#include "platform/metrics.h"

namespace driveferry::onedrive::counters {

inline constexpr char kGraphWaits[] = "driveferry_graph_waits_total";
inline constexpr char kGraphWaitSeconds[] = "driveferry_graph_wait_seconds_total";
inline constexpr char kTokenRefetches[] = "driveferry_token_refetches_total";
inline constexpr char kSessionRestarts[] = "driveferry_session_restarts_total";

// A wait before a request goes again; `status` the reply's HTTP status, or
// "none" after a send without reply.
inline void GraphWait(const std::string& status, double seconds) {
  platform::metrics::Add(kGraphWaits, {{"status", status}});
  platform::metrics::Add(kGraphWaitSeconds, {{"status", status}}, seconds);
}
// An access token fetched again after Graph refused the one in hand.
inline void TokenRefetched() { platform::metrics::Add(kTokenRefetches); }
// An upload session given up and opened anew for the same file.
inline void SessionRestarted() { platform::metrics::Add(kSessionRestarts); }

// Gives each its HELP and TYPE, so that the file shows them before they count.
inline void Describe() {
  platform::metrics::Describe(kGraphWaits, "counter",
                              "Waits before a Graph request went again, by the status that caused them.");
  platform::metrics::Describe(kGraphWaitSeconds, "counter",
                              "Seconds waited before Graph requests went again, by status.");
  platform::metrics::Describe(kTokenRefetches, "counter",
                              "Access tokens fetched again after Graph refused one.");
  platform::metrics::Describe(kSessionRestarts, "counter",
                              "Upload sessions started over for the same file.");
}

}  // namespace driveferry::onedrive::counters
