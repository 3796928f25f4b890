#include "task/task.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/log.h"
#include "platform/log_context.h"
#include "task/log_text.h"
#include "task/stats.h"
#include "task/task_kinds.h"

namespace driveferry::task {

void DecodeJson(platform::json::ObjectReader& r, SingleTaskInfo& out) {
  const platform::json::Value* id = r.Find("id");
  // Read leaves ID at 0 for anything but an integer in range; that must not
  // pass for task 0. (Beyond 64 bits the parser gives a fraction.)
  if (id != nullptr && id->is_number_unsigned()) {
    out.IDValid = id->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  } else {
    out.IDValid = id == nullptr || id->is_null() || id->is_number_integer();
  }
  r.Read("id", out.ID);
  r.Read("task_name", out.TaskName);
  r.Read("attr", out.Attr);
  r.Read("type", out.TaskType);
  r.Read("status", out.Status);
  r.Read("addtime", out.Addtime);
}

bool IsKnownKind(std::string_view type) { return FindTaskKind(type) != nullptr; }

namespace {

// Run, once the task is counted as started.
void RunStarted(taskInfo& info, const TaskFactory& make) {
  const int64_t id = info.sqlInfo.ID;
  // A task that throws (memory running out, a library's surprise) is
  // reported failed, unless it had reported already, and the thread goes on
  // with the next one. The exception's own text is not logged: it may quote
  // what it was decoding.
  std::unique_ptr<Task> task;
  try {
    task = make(info);
    if (task == nullptr) return;
    if (task->Init()) task->Excute();
    return;
  } catch (const std::bad_alloc&) {
    platform::Log("[Task #" + std::to_string(id) +
                  "][Error] Task ended by an internal error: out of memory");
  } catch (...) {
    platform::Log("[Task #" + std::to_string(id) + "][Error] Task ended by an internal error");
  }
  if (info.reported) return;
  try {
    if (task != nullptr) {
      task->Error();
    } else {
      // Nothing was made to report through: the record is reported here.
      info.ReportFailure();
    }
  } catch (...) {
    platform::Log("[Task #" + std::to_string(id) + "][Error] Failed to report the task");
  }
}

}  // namespace

namespace {

struct Claimed {
  std::mutex mutex;
  std::set<int64_t> ids;
};

Claimed& ClaimedIds() {
  static Claimed claimed;
  return claimed;
}

}  // namespace

bool ClaimTaskId(int64_t id) {
  Claimed& c = ClaimedIds();
  std::lock_guard<std::mutex> guard(c.mutex);
  return c.ids.insert(id).second;
}

void ReleaseTaskId(int64_t id) {
  Claimed& c = ClaimedIds();
  std::lock_guard<std::mutex> guard(c.mutex);
  c.ids.erase(id);
}

namespace {

// Whether the record cannot run, with its line.
bool Skipped(const SingleTaskInfo& sqlInfo) {
  if (!sqlInfo.IDValid) {
    // Run under id 0 it would report another task's outcome.
    platform::Log("[Error] Task record whose \"id\" is no 64-bit integer, skipped: \"" +
                  Printable(sqlInfo.TaskName) + "\"");
    return true;
  }
  if (!IsKnownKind(sqlInfo.TaskType)) {
    // Logged and left alone: no report to the task server is defined for a
    // kind this worker does not handle.
    platform::Log("[Task #" + std::to_string(sqlInfo.ID) + "][Error] Unknown task type \"" +
                  Printable(sqlInfo.TaskType) + "\", skipped");
    return true;
  }
  return false;
}

}  // namespace

void taskInfo::Run() { Run(MakeOneDriveUpload); }

void taskInfo::Run(const TaskFactory& make) {
  if (!sqlInfo.IDValid || !IsKnownKind(sqlInfo.TaskType)) {
    (void)Skipped(sqlInfo);
    return;
  }
  if (!ClaimTaskId(sqlInfo.ID)) {
    // Two runs of one task would upload it twice and report it twice; the
    // one in progress reports it.
    platform::Log("[Task #" + std::to_string(sqlInfo.ID) +
                  "][Info] Already running here; this hand-out is left to the run in progress");
    return;
  }
  RunClaimed(make);
}

void taskInfo::RunClaimed(const TaskFactory& make) {
  struct Release {
    int64_t id;
    ~Release() { ReleaseTaskId(id); }
  } release{sqlInfo.ID};
  if (Skipped(sqlInfo)) return;
  // Every line logged while the task runs names it: a line of a lower layer
  // (a failed report, a retry) is followed by one with the task's prefix.
  platform::LogContext context("[Task #" + std::to_string(sqlInfo.ID) + "]",
                               "The line above is about this task");
  // Counted from here to the task's report.
  stats::TaskStarted();
  RunStarted(*this, make);
  // A task that ended without a report (no task was made, or it left
  // without one) still ends in the counters.
  if (!reported) {
    reported = true;
    stats::TaskFailed();
  }
}

std::string taskInfo::ReportSuccess(int64_t bytes) {
  if (reported) return {};
  reported = true;
  stats::TaskSucceeded(bytes);
  return apiInfo.SetSuccess(sqlInfo.ID);
}

void taskInfo::ReportFailure() {
  if (reported) return;
  reported = true;
  stats::TaskFailed();
  apiInfo.SetError(sqlInfo.ID);
}

void taskInfo::EndPaused() {
  if (reported) return;
  reported = true;
  stats::TaskPaused();
}

}  // namespace driveferry::task
