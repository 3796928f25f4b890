// Counters of the whole process for the operator: tasks done and failed,
// bytes uploaded, tasks running, time spent waiting for Graph to recover.
// Every worker thread adds to them; the periodic summary line and the
// service status read them. Lock-free: one atomic per counter.
#pragma once

#include <cstdint>

namespace driveferry::task::stats {

struct Snapshot {
  int64_t done = 0;
  int64_t failed = 0;
  int64_t running = 0;
  int64_t bytes = 0;            // bytes of files uploaded by tasks that succeeded
  double graph_wait_seconds = 0;  // time spent in Graph retry waits
};

void TaskStarted();
// A task that ended: successful with the bytes of its file, or failed.
void TaskSucceeded(int64_t bytes);
void TaskFailed();
// A task a stop paused, unreported: its session is kept for the next start.
void TaskPaused();
void AddGraphWait(double seconds);

Snapshot Get();
void ResetForTesting();

}  // namespace driveferry::task::stats
