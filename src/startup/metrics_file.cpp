#include "startup/metrics_file.h"

#include <time.h>

#include <atomic>

#include "onedrive/counters.h"
#include "platform/metrics.h"
#include "platform/wall_clock.h"
#include "startup/run_state.h"
#include "startup/status_file.h"
#include "task/progress.h"
#include "task/stats.h"

namespace driveferry {
namespace {

namespace metrics = platform::metrics;

constexpr char kTasks[] = "driveferry_tasks_total";
constexpr char kRunning[] = "driveferry_uploads_running";
constexpr char kSent[] = "driveferry_upload_bytes_sent_total";
constexpr char kFileBytes[] = "driveferry_uploaded_file_bytes_total";
constexpr char kLastPoll[] = "driveferry_last_successful_poll_timestamp_seconds";
constexpr char kStorage[] = "driveferry_storage_root_readable";
constexpr char kBuild[] = "driveferry_build_info";

}  // namespace

void DescribeMetrics(const std::string& version) {
  metrics::Describe(kTasks, "counter",
                    "Tasks ended, by kind and outcome (success, failed, unreported: uploaded "
                    "but the success report was not taken).");
  metrics::Describe(kRunning, "gauge", "Tasks running now.");
  metrics::Describe(kSent, "counter", "Upload bytes handed to Graph connections, resends included.");
  metrics::Describe(kFileBytes, "counter", "Bytes of the files of tasks that succeeded.");
  metrics::Describe(kLastPoll, "gauge",
                    "Unix time of the last poll the task server answered; 0 before the first.");
  metrics::Describe(kStorage, "gauge", "1 while the storage root is readable, 0 while it is not.");
  metrics::Describe(kBuild, "gauge", "The running build, in its version label.");
  // The value stays 1; the version is carried by the label.
  metrics::Set(kBuild, {{"version", version}}, 1);
  onedrive::counters::Describe();
}

namespace {
std::atomic<double> last_poll{0};
}  // namespace

void PollSucceeded() {
  const double now = platform::UnixNow();
  last_poll.store(now);
  metrics::Set(kLastPoll, {}, now);
}

double LastPollUnix() { return last_poll.load(); }

std::string WriteMetrics(const std::string& path, const RunState* run) {
  const task::stats::Snapshot s = task::stats::Get();
  metrics::Set(kRunning, {}, static_cast<double>(s.running));
  metrics::Set(kFileBytes, {}, static_cast<double>(s.bytes));
  metrics::Set(kSent, {}, static_cast<double>(run != nullptr ? run->bandwidth.BytesSent() : 0));
  metrics::Set(kStorage, {}, run == nullptr || run->storage.StatusNote().empty() ? 1 : 0);
  SetUploadGauges(task::progress::Running());
  return metrics::WriteFile(path);
}

// Drops readings older than the window but keeps at least two, so that widely spaced ticks still
// give a rate. With readings at 0, 4, 8 and 12 s, the one at 0 goes (12 s old) and the one at 4
// stays.
void SendMeter::Sample(Clock::time_point now, int64_t sent) {
  samples_.emplace_back(now, sent);
  while (samples_.size() > 2 && now - samples_.front().first > kWindow) samples_.pop_front();
}

// Uses only the oldest and newest reading: 1,000,000 bytes at 4 s and 9,000,000 at 12 s give
// 1,000,000 bytes per second.
double SendMeter::Rate() const {
  if (samples_.size() < 2) return 0;
  const double seconds =
      std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
  // Two readings of the same instant would otherwise divide by zero.
  if (seconds <= 0) return 0;
  return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

}  // namespace driveferry
