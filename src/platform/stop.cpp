/*
 * Keeps two process-wide flags, plus one mutex and condition variable that sleepers on either flag
 * share. A request stores its flag and then wakes them all; a sleeper whose own flag is still
 * clear waits out the rest of its time.
 */
#include "platform/stop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace driveferry::platform {
namespace {

std::atomic<bool> stop_requested{false};
std::atomic<bool> abort_requested{false};
std::mutex wait_mutex;
std::condition_variable wait_cv;

void WakeWaiters() {
  // Taking the mutex orders the flag before any waiter's predicate check,
  // so no waiter can miss the wake-up.
  { std::lock_guard<std::mutex> lock(wait_mutex); }
  wait_cv.notify_all();
}

}  // namespace

void RequestStop() {
  stop_requested.store(true);
  WakeWaiters();
}

bool StopRequested() { return stop_requested.load(); }

void RequestAbort() {
  // Must come before RequestStop, which does the waking: a sleeper that rechecked before this
  // store would go back to sleep.
  abort_requested.store(true);
  RequestStop();
}

bool AbortRequested() { return abort_requested.load(); }

bool SleepUnlessStopped(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(wait_mutex);
  return !wait_cv.wait_for(lock, duration, [] { return stop_requested.load(); });
}

bool SleepUnlessAborted(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(wait_mutex);
  return !wait_cv.wait_for(lock, duration, [] { return abort_requested.load(); });
}

void ResetStopForTesting() {
  stop_requested.store(false);
  abort_requested.store(false);
}

}  // namespace driveferry::platform
