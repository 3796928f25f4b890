/*
 * Decides whether workers may poll for tasks, by running an installed check of the storage root.
 * Atomic flags give a fast answer while the gate is open and nothing is due; otherwise one thread
 * runs the check under the mutex and the others use the last result. Closing the gate makes the
 * check repeat at intervals until it succeeds.
 */
#include "task/storage_gate.h"

#include <atomic>
#include <mutex>

#include "platform/log.h"

namespace driveferry::task::storage {
namespace {

using Clock = std::chrono::steady_clock;

struct Gate {
  std::mutex mu;  // one check at a time; guards the fields below
  Check check;
  Clock::time_point last_check{};
  Clock::time_point last_line{};
  bool logged = false;
  std::string problem;
  std::atomic<bool> installed{false};
  std::atomic<bool> due{false};
  std::atomic<bool> closed{false};
};

Gate& TheGate() {
  static Gate* gate = new Gate;  // never destroyed: threads may poll at exit
  return *gate;
}

}  // namespace

void Install(Check check) {
  Gate& g = TheGate();
  std::lock_guard<std::mutex> lock(g.mu);
  g.check = std::move(check);
  g.logged = false;
  g.problem.clear();
  g.closed.store(false);
  g.due.store(true);
  // Set last, so a thread that sees the gate installed also finds the check due.
  g.installed.store(true);
}

void Uninstall() {
  Gate& g = TheGate();
  // Waits for a check in progress, which runs under this mutex, before the function is dropped.
  std::lock_guard<std::mutex> lock(g.mu);
  g.installed.store(false);
  g.closed.store(false);
  g.due.store(false);
  g.check = nullptr;
}

void RequestCheck() { TheGate().due.store(true); }

bool MayTakeTasks() {
  Gate& g = TheGate();
  if (!g.installed.load()) return true;
  if (!g.due.load() && !g.closed.load()) return true;
  std::unique_lock<std::mutex> lock(g.mu, std::try_to_lock);
  // Another thread is looking: go by what it found last.
  if (!lock.owns_lock()) return !g.closed.load();
  const Clock::time_point now = Clock::now();
  const bool recheck = g.closed.load() && now - g.last_check >= std::chrono::seconds(kRecheckSeconds);
  // The request is consumed before the check runs, so one arriving meanwhile stays due for the
  // next call. Closed and last checked 3 s ago with no request, this returns false; from 5 s on it
  // checks again.
  if (!g.due.exchange(false) && !recheck) return !g.closed.load();
  g.last_check = now;
  std::string problem = g.check ? g.check() : std::string();
  if (problem.empty()) {
    if (g.closed.load()) {
      platform::Log("[INFO] Storage root readable again: taking tasks");
    }
    g.closed.store(false);
    g.problem.clear();
    g.logged = false;  // a root that goes again is reported at once
    return true;
  }
  // A changed problem is logged at once, the same one again only after kRepeatLine.
  if (!g.logged || problem != g.problem || now - g.last_line >= kRepeatLine) {
    platform::Log("[ERROR] " + problem + "; taking no task until it is readable");
    g.last_line = now;
    g.logged = true;
  }
  g.problem = std::move(problem);
  g.closed.store(true);
  return false;
}

std::string StatusNote() {
  return TheGate().closed.load() ? "storage root not readable: taking no task" : "";
}

}  // namespace driveferry::task::storage
