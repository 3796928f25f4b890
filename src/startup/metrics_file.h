// The operator's metrics file (conf.yaml "metricsFile"): the process's
// counters in the Prometheus text format, for node_exporter's textfile
// collector, written whole (a temporary renamed over it) by the supervisor
// every statsInterval seconds and once more as the process stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace driveferry {

struct RunState;

// How often the file is written when statsInterval is 0 (no summary line).
inline constexpr int64_t kMetricsDefaultSeconds = 60;

// Gives every metric of the worker its HELP and TYPE, and the build's
// version; once at start-up.
void DescribeMetrics(const std::string& version);

// A poll that got a reply from the task server (a task list or "none").
void PollSucceeded();
// The Unix time of the last such poll; 0 before the first.
double LastPollUnix();

// Brings the gauges up to date (tasks running, bytes, the storage root) and
// writes the file. Returns the error text, empty on success.
// `run` gives the bytes sent and the storage gate; none: nothing sent, the
// root readable.
std::string WriteMetrics(const std::string& path, const RunState* run);

// The rate of the upload bytes going out, over the last seconds: fed by the
// supervisor's ticks with the count of bytes sent so far.
class SendMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};

  void Sample(Clock::time_point now, int64_t sent);
  // Bytes per second over the samples in the window; 0 with fewer than two.
  double Rate() const;

 private:
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

}  // namespace driveferry
