#include "task/resume.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/log.h"
#include "task/TaskAdapter.h"
#include "task/log_text.h"
#include "task/session_store.h"
#include "task/stats.h"

namespace driveferry::task {
namespace {

struct Kept {
  std::mutex mutex;
  std::deque<KeptSession> queue;
  std::unique_ptr<SessionStore> store;
};

Kept& Shared() {
  static Kept kept;
  return kept;
}

// The entry leaves the queue under the lock, so no two threads get the same session.
std::optional<KeptSession> PopKept() {
  Kept& k = Shared();
  std::lock_guard<std::mutex> guard(k.mutex);
  if (k.queue.empty()) return std::nullopt;
  KeptSession next = std::move(k.queue.front());
  k.queue.pop_front();
  return next;
}

}  // namespace

StateDirOpened OpenStateDir(const std::string& dir) {
  StateDirOpened out;
  // Upload URLs are secrets, and what the directory holds decides what is
  // uploaded where: a directory others may write to is no state of ours.
  if (std::string why = SessionStore::Untrusted(dir); !why.empty()) {
    out.error = why;
    out.untrusted = true;
    return out;
  }
  auto store = std::make_unique<SessionStore>();
  out.error = SessionStore::Open(dir, *store, &out.holder);
  if (!out.error.empty()) {
    out.held = out.error.find("held by another process") != std::string::npos;
    return out;
  }
  SessionStore::Loaded loaded;
  if (std::string error = store->Load(loaded); !error.empty()) {
    out.error = error;
    return out;
  }
  out.setAside = std::move(loaded.setAside);
  out.kept = loaded.sessions.size();
  // Claimed now: a hand-out of a task that waits to resume is left to the
  // resume.
  for (const KeptSession& kept : loaded.sessions) (void)ClaimTaskId(kept.task.ID);
  Kept& k = Shared();
  std::lock_guard<std::mutex> guard(k.mutex);
  k.queue.assign(std::make_move_iterator(loaded.sessions.begin()),
                 std::make_move_iterator(loaded.sessions.end()));
  k.store = std::move(store);
  SetKeptSessionStore(k.store.get());
  return out;
}

bool HasKeptSessions() {
  Kept& k = Shared();
  std::lock_guard<std::mutex> guard(k.mutex);
  return !k.queue.empty();
}

bool ResumeNext(const api::ApiInfo& apiInfo, const SiteInfo& siteInfo, int64_t threadID) {
  std::optional<KeptSession> kept = PopKept();
  if (!kept) return false;
  platform::Log("[Info][Thread " + std::to_string(threadID) + "] Resumed task: " +
                Printable(kept->task.TaskName));
  taskInfo info{kept->task, apiInfo, &siteInfo};
  // The same run as a task from the queue: its guard, its lines, its one
  // report. Init fetches the policy anew: the kept run's token has long
  // expired.
  info.RunClaimed([&kept](taskInfo& task) {
    std::unique_ptr<Task> made = MakeOneDriveUpload(task);
    static_cast<OneDriveUpload&>(*made).Resume = &*kept;
    return made;
  });
  return true;
}

void CloseStateDirForTesting() {
  Kept& k = Shared();
  std::lock_guard<std::mutex> guard(k.mutex);
  SetKeptSessionStore(nullptr);
  for (const KeptSession& kept : k.queue) ReleaseTaskId(kept.task.ID);
  k.queue.clear();
  k.store.reset();
}

}  // namespace driveferry::task
