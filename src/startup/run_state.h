// What one run of the worker holds for all its threads: made by start-up
// (RunWorker) before the first thread and handed down to the worker loops
// (and through them to the tasks), the HTTP layer (through
// http::Settings::bandwidth) and the supervisor;
// gone with the run, so a second run in the same process starts afresh.
#pragma once

#include <atomic>

#include "platform/rate_limit.h"
#include "task/run_context.h"
#include "task/storage_gate.h"

namespace driveferry {

struct RunState {
  RunState() { tasks.storage = &storage; }
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // The cap on upload bodies (conf.yaml "bandwidth") and the count of body
  // bytes sent, for the summary line and the metrics file.
  platform::RateLimit bandwidth;
  // Whether tasks may be taken: the storage root can be read.
  task::StorageGate storage;
  // Whether the last look found the process out of descriptors: the lines
  // that say so come once per spell, not once per thread and poll.
  std::atomic<bool> descriptors_short{false};
  // What the run's tasks are handed besides the task server connection:
  // Graph's settings, readRoots and the gate above. Each worker loop binds
  // it to its thread.
  task::RunContext tasks;
};

}  // namespace driveferry
