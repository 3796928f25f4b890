// Task records as the task server hands them out, the Task interface every
// task implementation follows, and Run, which picks the implementation by the
// task's kind and drives it through Init and Excute.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/api.h"
#include "platform/json.h"

namespace driveferry::task {

using SiteInfo = std::map<std::string, std::string>;

// One record of the task-list reply.
struct SingleTaskInfo {
  int64_t ID = 0;
  std::string TaskName;
  platform::json::Value Attr;  // JSON text inside a JSON string, kept as it came
  std::string TaskType;
  std::string Status;
  std::string Addtime;
  // False when "id" holds something other than a 64-bit integer (a string,
  // a fraction, a number beyond the range): such a record is never run,
  // since its report would name another task.
  bool IDValid = true;
};
void DecodeJson(platform::json::ObjectReader& r, SingleTaskInfo& out);

// The task kinds, matched byte for byte.
inline constexpr std::string_view kUploadSingle = "uploadSingleToOnedrive";
inline constexpr std::string_view kUploadChunks = "uploadChunksToOnedrive";
inline constexpr std::string_view kUploadRegularRemote = "UploadRegularRemoteDownloadFileToOnedrive";
inline constexpr std::string_view kUploadLargeRemote = "UploadLargeRemoteDownloadFileToOnedrive";
bool IsKnownKind(std::string_view type);

// A task implementation. Slot order as the interface was first laid out.
class Task {
 public:
  virtual ~Task() = default;
  // Reports the task as failed to the task server; always false.
  virtual bool Error() = 0;
  // Performs the task and reports its outcome.
  virtual void Excute() = 0;
  // Prepares the task. False means it has been logged and reported already.
  virtual bool Init() = 0;
};

struct taskInfo;
// Makes the implementation of a known kind. Tests put a test task in.
using TaskFactory = std::function<std::unique_ptr<Task>(taskInfo&)>;

// One task with what its implementation needs from outside.
struct taskInfo {
  SingleTaskInfo sqlInfo;
  api::ApiInfo apiInfo;
  const SiteInfo* siteInfo = nullptr;  // shared, read-only, lives for the process

  // Picks the implementation by sqlInfo.TaskType, calls Init and, when that
  // succeeded, Excute. A kind outside the four, or a record whose id did not
  // decode, is logged and skipped.
  void Run();
  void Run(const TaskFactory& make);
  // Run for a task whose id the caller claimed already (ClaimTaskId); the
  // claim ends with the run.
  void RunClaimed(const TaskFactory& make);

  // The task's one report: to the task server (SetSuccess or SetError) and
  // to the process's counters (done with the `bytes` uploaded, or failed).
  // Only the first report of a task goes out; a later one, from a task
  // that failed after it had reported, does nothing. ReportSuccess gives
  // SetSuccess's error text (empty also when nothing went out).
  std::string ReportSuccess(int64_t bytes);
  void ReportFailure();
  // The end of a task a stop paused: no report, its session kept for the
  // next start; counted as paused. A report after it does nothing.
  void EndPaused();

  // Set by the task's end: its first report, or its pause. Run counts a
  // task that ended without either as failed, so every task it starts
  // ends once: done, failed or paused.
  bool reported = false;
};

// One task id runs once in this process: a site may hand a task out again
// while it still runs here (it thought it stalled), or while its kept
// session waits to resume. False when `id` runs or waits already.
bool ClaimTaskId(int64_t id);
void ReleaseTaskId(int64_t id);

// The factory Run() uses: a OneDriveUpload for every known kind.
std::unique_ptr<Task> MakeOneDriveUpload(taskInfo& info);

}  // namespace driveferry::task
