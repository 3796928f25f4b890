// The one line that ends every task, after its report: what an operator
// counts tasks by (grep "Done: failed"), and what the metrics count.
//   [Task #17][Info] Done: success in 4.21 s (52428800 bytes)
//   [Task #17][Error] Done: failed: <reason>
// The reason is the task's last error line. Taken from the thread's log
// context (platform/log_context.h), which taskInfo::Run sets up.
#pragma once

#include <cstdint>
#include <string>

namespace driveferry::task {

class TaskEnd {
 public:
  // Right before the task's report goes out.
  static TaskEnd Begin();

  // Whether the report went through: the task server requests log each
  // failure, so no error line since Begin means it arrived.
  bool Reported() const;

  // The message (behind the task's prefix) for a task of `kind` that
  // failed, and counts it.
  std::string Failed(const std::string& kind) const;
  // For a task whose upload went through; `accepted`: the task server took
  // the success report. Counts it.
  std::string Succeeded(const std::string& kind, bool accepted, double seconds,
                        int64_t bytes) const;

 private:
  int64_t errors_before_ = 0;
  std::string reason_;  // the last error line before the report
};

}  // namespace driveferry::task
