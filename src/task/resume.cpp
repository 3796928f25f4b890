/*
 * Loads the sessions left in the state directory into one mutex-guarded queue and hands them out
 * one by one. OpenStateDir fills the queue and publishes the store; ResumeNext pops an entry and
 * runs its upload outside the lock, so several threads can resume at once. The shared struct owns
 * the store, while the rest of the process sees it through a raw pointer.
 */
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
  auto store = std::make_unique<SessionStore>();
  out.error = SessionStore::Open(dir, *store, &out.holder);
  if (!out.error.empty()) {
    // Depends on the wording of the lock's error text: if that phrase changes, `held` stays false.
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
  // Counted before Init, because a failure reported from there already takes one off the running
  // count.
  stats::TaskStarted();
  taskInfo info{kept->task, apiInfo, &siteInfo};
  std::string basePath;
  if (auto it = siteInfo.find("basePath"); it != siteInfo.end()) basePath = it->second;
  OneDriveUpload upload(info, kept->task.TaskType, basePath);
  // Points into the local `kept`, which must stay in place until Excute returns.
  upload.Resume = &*kept;
  // Init fetches the policy anew: the kept run's token has long expired.
  if (upload.Init()) upload.Excute();
  return true;
}

void CloseStateDirForTesting() {
  Kept& k = Shared();
  std::lock_guard<std::mutex> guard(k.mutex);
  // The published pointer is cleared before the store it refers to is destroyed.
  SetKeptSessionStore(nullptr);
  k.queue.clear();
  k.store.reset();
}

}  // namespace driveferry::task
