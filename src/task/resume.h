// Start-up's resume step. With a state directory, the sessions an earlier
// run kept there go on before any new task is taken: each worker thread
// runs the next kept session, if one is left, before its next poll, and
// reports it as any other task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/api.h"
#include "task/task.h"

namespace driveferry::task {

struct StateDirOpened {
  std::string error;     // empty: the directory is this process's
  int64_t holder = 0;    // when another process holds it: its pid (0: unknown)
  bool held = false;     // another process holds it
  bool untrusted = false;  // another user owns it, or others may write to it
  std::vector<std::string> setAside;  // "NAME: reason" of each file set aside
  size_t kept = 0;       // sessions queued to go on
};

// Takes `dir` for this process (an exclusive lock), sets aside every file
// that does not decode and queues the rest; from here on, session uploads
// keep their state there. Call once, before the worker threads start.
StateDirOpened OpenStateDir(const std::string& dir);

// Runs the next queued session on this thread and returns true; false when
// none is left.
bool ResumeNext(const api::ApiInfo& apiInfo, const SiteInfo& siteInfo, int64_t threadID);
bool HasKeptSessions();

// Lets go of the directory (tests; the process keeps it until it ends).
void CloseStateDirForTesting();

}  // namespace driveferry::task
