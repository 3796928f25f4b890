/*
 * Closes a task with one log line and one metric count, comparing the thread's log context before
 * the report with its state after it.
 */
#include "task/task_end.h"

#include "platform/log.h"
#include "platform/log_context.h"
#include "platform/metrics.h"

namespace driveferry::task {
namespace {

void Count(const std::string& kind, const char* outcome) {
  platform::metrics::Add("driveferry_tasks_total", {{"kind", kind}, {"outcome", outcome}});
}

int64_t Errors() {
  const platform::LogContext* context = platform::LogContext::Current();
  return context != nullptr ? context->errors() : 0;
}

std::string LastError() {
  const platform::LogContext* context = platform::LogContext::Current();
  return context != nullptr ? context->last_error() : std::string();
}

}  // namespace

TaskEnd TaskEnd::Begin() {
  TaskEnd end;
  end.errors_before_ = Errors();
  // Copied before the report goes out: a failing report logs an error line of its own, which would
  // then be the last one.
  end.reason_ = LastError();
  return end;
}

// With 2 errors at Begin() and 3 now, this is false. Without a log context both counts are 0, so
// it is true.
bool TaskEnd::Reported() const { return Errors() == errors_before_; }

std::string TaskEnd::Failed(const std::string& kind) const {
  Count(kind, "failed");
  std::string line = "[Error] Done: failed: " + (reason_.empty() ? "see the lines above" : reason_);
  if (!Reported()) line += " (the failure report did not reach the task server)";
  return line;
}

std::string TaskEnd::Succeeded(const std::string& kind, bool accepted, double seconds,
                               int64_t bytes) const {
  // Counted apart from "failed", though the line says failed. LastError() is read now because
  // reason_ predates the report.
  if (!accepted) {
    Count(kind, "unreported");
    return "[Error] Done: failed: uploaded, but the task server did not take the success "
           "report: " + LastError();
  }
  Count(kind, "success");
  return "[Info] Done: success in " + platform::FormatFixed2(seconds) + " s (" +
         std::to_string(bytes) + " bytes)";
}

}  // namespace driveferry::task
