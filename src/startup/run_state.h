// What one run of the worker holds for all its threads: made by start-up
// (RunWorker) before the first thread and handed down to the worker loops,
// the HTTP layer (through http::Settings::bandwidth) and the supervisor;
// gone with the run, so a second run in the same process starts afresh.
#pragma once

#include <atomic>

#include "platform/rate_limit.h"
#include "task/storage_gate.h"

namespace driveferry {

struct RunState {
  // The cap on upload bodies (conf.yaml "bandwidth") and the count of body
  // bytes sent, for the summary line and the metrics file.
  platform::RateLimit bandwidth;
  // Whether tasks may be taken: the storage root can be read.
  task::StorageGate storage;
  // Whether the last look found the process out of descriptors: the lines
  // that say so come once per spell, not once per thread and poll.
  std::atomic<bool> descriptors_short{false};
};

}  // namespace driveferry
