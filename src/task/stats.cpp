/*
 * Keeps process-wide task counters as separate atomics: a start raises the running count, and each
 * way of ending lowers it again, so starts and ends must pair up.
 */
#include "task/stats.h"

#include <atomic>

namespace driveferry::task::stats {
namespace {

std::atomic<int64_t> done{0};
std::atomic<int64_t> failed{0};
std::atomic<int64_t> running{0};
std::atomic<int64_t> bytes{0};
std::atomic<int64_t> graph_wait_ms{0};

}  // namespace

void TaskStarted() { running.fetch_add(1); }

void TaskSucceeded(int64_t n) {
  running.fetch_sub(1);
  done.fetch_add(1);
  bytes.fetch_add(n);
}

void TaskFailed() {
  running.fetch_sub(1);
  failed.fetch_add(1);
}

void TaskPaused() { running.fetch_sub(1); }

void AddGraphWait(double seconds) {
  // Whole milliseconds are added and the rest is dropped: 1.2345 s counts as 1234.
  graph_wait_ms.fetch_add(static_cast<int64_t>(seconds * 1000));
}

// Counters are loaded one by one, so a task just ending may show as neither running nor done.
Snapshot Get() {
  Snapshot s;
  s.done = done.load();
  s.failed = failed.load();
  s.running = running.load();
  s.bytes = bytes.load();
  s.graph_wait_seconds = static_cast<double>(graph_wait_ms.load()) / 1000;
  return s;
}

void ResetForTesting() {
  done = 0;
  failed = 0;
  running = 0;
  bytes = 0;
  graph_wait_ms = 0;
}

}  // namespace driveferry::task::stats
