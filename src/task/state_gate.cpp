#include "task/state_gate.h"

#include <mutex>
#include <set>

#include "platform/log.h"
#include "task/session_store.h"

namespace driveferry::task::state_gate {
namespace {

struct Held {
  std::mutex mutex;
  std::set<int64_t> ids;
};

Held& Shared() {
  static Held held;
  return held;
}

}  // namespace

void Hold(int64_t taskId) {
  Held& h = Shared();
  std::lock_guard<std::mutex> guard(h.mutex);
  h.ids.insert(taskId);
}

bool MayTakeTasks() {
  Held& h = Shared();
  std::lock_guard<std::mutex> guard(h.mutex);
  if (h.ids.empty()) return true;
  const SessionStore* store = KeptSessionStore();
  for (auto it = h.ids.begin(); it != h.ids.end();) {
    if (store == nullptr || store->Remove(*it).empty()) {
      it = h.ids.erase(it);
    } else {
      ++it;
    }
  }
  if (h.ids.empty()) {
    platform::Log("[INFO] The state directory takes writes again; polling resumes");
    return true;
  }
  return false;
}

void ResetForTesting() {
  Held& h = Shared();
  std::lock_guard<std::mutex> guard(h.mutex);
  h.ids.clear();
}

}  // namespace driveferry::task::state_gate
