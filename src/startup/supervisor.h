// The one thread beside the workers: it takes the stop signals (SIGTERM,
// SIGINT, SIGHUP), turns them into the two-stage stop of platform/stop.h,
// and reports on the running worker: the summary line every statsInterval,
// the service status and the watchdog ping.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "startup/config.h"
#include "startup/metrics_file.h"
#include "startup/startup.h"
#include "startup/run_state.h"
#include "startup/worker_loop.h"

namespace driveferry {

// The signals that stop the worker. The supervisor takes them with
// sigtimedwait; they are blocked in every thread, so none is ever run in a
// handler.
sigset_t StopSignals();

// The operator's summary line, every statsInterval seconds.
struct StatsLine {
  // The line for the counters now, `elapsed_seconds` after the previous one
  // (or after start), with the upload bytes sent since then (running
  // uploads included) and `send_rate`, bytes per second going out now;
  // remembers the counters for the next.
  std::string Next(double elapsed_seconds, double send_rate = 0);

  int64_t last_done = 0;
  int64_t last_failed = 0;
  int64_t last_bytes = 0;
  int64_t last_sent = 0;
  // Where the bytes sent are counted (the run's); none: nothing sent.
  const platform::RateLimit* bandwidth = nullptr;
};
// The one-line service status: running, done, failed, bytes; ahead of them
// what keeps the worker from its work (threads still starting, an
// unreadable storage root, from the run's storage gate when one is given)
// and the running uploads, the largest first.
std::string StatusText(const RunState* run = nullptr);
// How many of the configured threads have started; both 0 once all did.
void SetStartNote(size_t started, int64_t configured);

// A stop before the worker threads start has nothing to let finish: it
// aborts at once, so a start-up request under way (a stalled basicInfo)
// ends within a second. Once the threads start, running tasks get
// stopTimeout seconds, or until a second signal, before their transfers are
// aborted; a thread that is still not back 15 s later ends the
// process with kExitSoftware.
class Supervisor {
 public:
  using Clock = std::chrono::steady_clock;

  // `run`: what it reports on besides the process's counters (the bytes
  // sent, the storage gate); it must outlive Finish.
  explicit Supervisor(const RunState* run = nullptr);
  ~Supervisor() { Finish(); }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Before any other thread starts, so that all of them inherit the signal
  // mask. False when the thread cannot be started (logged).
  bool Start();
  // Once conf.yaml is read and settled; until then a stop uses the defaults.
  void Configure(const taskConfig& conf);
  // Right before the first worker thread starts: from here a stop lets the
  // running tasks finish.
  void ThreadsStarting();
  // A worker thread runs: its heartbeat is read by the watchdog from now on
  // and must stay until Finish.
  void Track(const Heartbeat* beat);
  void Finish();

 private:
  void Run();
  void Abort(Clock::time_point now);
  // Tells systemd how long the stop still needs, whatever its
  // TimeoutStopSec=; sent at the stop and again every few seconds.
  void ExtendStopTimeout(Clock::time_point now);
  void Report(Clock::time_point now, Clock::time_point& last_stats,
              Clock::time_point& last_watchdog, std::string& last_status);
  // Writes the metrics file when one is configured; a failure is logged
  // when its reason changes. Under mu_.
  void WriteMetricsFile(Clock::time_point now);

  const RunState* run_ = nullptr;
  std::atomic<int64_t> stop_timeout_{DefaultConf().stop_timeout};
  std::atomic<int64_t> stats_interval_{DefaultConf().stats_interval};
  std::atomic<bool> threads_starting_{false};
  std::thread thread_;
  std::atomic<bool> finished_{false};
  uint64_t watchdog_usec_ = 0;
  Clock::time_point stop_at_{};
  Clock::time_point abort_at_{};
  bool aborted_ = false;
  Clock::time_point last_extend_{};
  std::mutex mu_;
  bool running_ = false;
  std::vector<const Heartbeat*> beats_;
  StatsLine stats_;
  SendMeter meter_;
  std::string metrics_file_;  // guarded by mu_
  std::string status_file_;   // guarded by mu_
  std::string version_ = VersionText();
  Clock::time_point last_status_file_{};
  Clock::time_point last_status_sent_{};
  Clock::time_point last_metrics_{};
  std::string last_metrics_error_;
};

}  // namespace driveferry
