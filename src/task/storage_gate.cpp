#include "task/storage_gate.h"

#include "platform/log.h"
#include "task/run_context.h"

namespace driveferry::task {

void StorageGate::Install(Check check) {
  std::lock_guard<std::mutex> lock(mu_);
  check_ = std::move(check);
  logged_ = false;
  problem_.clear();
  closed_.store(false);
  due_.store(true);
  installed_.store(true);
}

void StorageGate::Uninstall() {
  std::lock_guard<std::mutex> lock(mu_);
  installed_.store(false);
  closed_.store(false);
  due_.store(false);
  check_ = nullptr;
}

bool StorageGate::MayTakeTasks() {
  if (!installed_.load()) return true;
  if (!due_.load() && !closed_.load()) return true;
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  // Another thread is looking: go by what it found last.
  if (!lock.owns_lock()) return !closed_.load();
  const Clock::time_point now = Clock::now();
  const bool recheck =
      closed_.load() && now - last_check_ >= std::chrono::seconds(storage::kRecheckSeconds);
  if (!due_.exchange(false) && !recheck) return !closed_.load();
  last_check_ = now;
  std::string problem = check_ ? check_() : std::string();
  if (problem.empty()) {
    if (closed_.load()) {
      platform::Log("[INFO] Storage root readable again: taking tasks");
    }
    closed_.store(false);
    problem_.clear();
    logged_ = false;  // a root that goes again is reported at once
    return true;
  }
  if (!logged_ || problem != problem_ || now - last_line_ >= storage::kRepeatLine) {
    platform::Log("[ERROR] " + problem + "; taking no task until it is readable");
    last_line_ = now;
    logged_ = true;
  }
  problem_ = std::move(problem);
  closed_.store(true);
  return false;
}

std::string StorageGate::StatusNote() const {
  return closed_.load() ? "storage root not readable: taking no task" : "";
}

namespace storage {

void RequestCheck() {
  if (StorageGate* gate = BoundRun().storage; gate != nullptr) gate->RequestCheck();
}

}  // namespace storage
}  // namespace driveferry::task
