/*
 * Runs one thread that takes the stop signals, drives the stop through its two stages and reports
 * on the worker between them. Run wakes at least every 200 ms, handles a signal if one came,
 * checks the deadlines and then calls Report. The calls come in the order Start, Configure,
 * ThreadsStarting, Track for each worker thread, and Finish. The stop times belong to the
 * supervisor thread alone, while the file paths and the heartbeats are shared with the callers
 * under mu_.
 */
#include "startup/supervisor.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "platform/log.h"
#include "platform/rate_limit.h"
#include "platform/stop.h"
#include "platform/systemd.h"
#include "startup/status_file.h"
#include "startup/stop_budget.h"
#include "startup/exit_status.h"
#include "task/progress.h"
#include "task/stats.h"
#include "task/storage_gate.h"

namespace driveferry {
namespace {

using stop_budget::kAbortGrace;

// While threads still start, the service status says how far it got.
std::atomic<int64_t> threads_started{0};
std::atomic<int64_t> threads_configured{0};

}  // namespace

// StatusText shows the note only while started is below configured, so passing 0 for both removes
// it.
void SetStartNote(size_t started, int64_t configured) {
  threads_started.store(static_cast<int64_t>(started));
  threads_configured.store(configured);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The controlling terminal gone, or a service manager's reload: neither
  // may kill a task between its upload and its report.
  sigaddset(&set, SIGHUP);
  return set;
}

std::string StatsLine::Next(double elapsed_seconds, double send_rate) {
  const task::stats::Snapshot s = task::stats::Get();
  const int64_t sent = bandwidth != nullptr ? bandwidth->BytesSent() : 0;
  const int64_t new_bytes = s.bytes - last_bytes;
  const double mib_per_s =
      elapsed_seconds > 0 ? static_cast<double>(new_bytes) / (1024.0 * 1024.0) / elapsed_seconds : 0;
  std::string line = "[Info] Stats: done " + std::to_string(s.done) + " (+" +
                     std::to_string(s.done - last_done) + "), failed " + std::to_string(s.failed) +
                     " (+" + std::to_string(s.failed - last_failed) + "), " +
                     std::to_string(s.bytes) + " bytes (+" + std::to_string(new_bytes) + ", " +
                     platform::FormatFixed2(mib_per_s) + " MiB/s), running " +
                     std::to_string(s.running) + ", waiting on Graph " +
                     platform::FormatFixed2(s.graph_wait_seconds) + " s, sent +" +
                     std::to_string(sent - last_sent) + " bytes, " +
                     platform::FormatFixed2(send_rate / (1024.0 * 1024.0)) + " MiB/s now";
  last_sent = sent;
  last_done = s.done;
  last_failed = s.failed;
  last_bytes = s.bytes;
  return line;
}

// Every note ends in "; " because Report recognises running uploads by "uploading " at the start
// of the text or right after "; ".
std::string StatusText(const RunState* run) {
  const task::stats::Snapshot s = task::stats::Get();
  std::string notes;
  if (run != nullptr) {
    if (std::string storage = run->storage.StatusNote(); !storage.empty()) notes = storage + "; ";
  }
  const int64_t configured = threads_configured.load();
  if (configured > 0 && threads_started.load() < configured) {
    notes += "started " + std::to_string(threads_started.load()) + " of " +
            std::to_string(configured) + " threads; ";
  }
  notes += UploadsLead(task::progress::Running());
  return notes + "running " + std::to_string(s.running) + ", done " + std::to_string(s.done) +
         ", failed " + std::to_string(s.failed) + ", " + std::to_string(s.bytes) + " bytes";
}

Supervisor::Supervisor(const RunState* run) : run_(run) {
  if (run_ != nullptr) stats_.bandwidth = &run_->bandwidth;
}

// The mask is set before the thread is created, since a new thread inherits it from its creator; a
// thread left with these signals unblocked could be ended by their default action. The watchdog
// interval is also stored first, so Run can read it without a lock.
bool Supervisor::Start() {
  sigset_t set = StopSignals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  watchdog_usec_ = platform::systemd::WatchdogMicroseconds();
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    platform::Log(std::string("[ERROR] Failed to start the supervisor thread, #") + e.what() + " ");
    return false;
  }
  return true;
}

// A negative stop timeout becomes 0, which ends running tasks in the same pass of Run that takes
// the first signal.
void Supervisor::Configure(const taskConfig& conf) {
  stop_timeout_.store(std::max<int64_t>(conf.stop_timeout, 0));
  stats_interval_.store(conf.stats_interval);
  std::lock_guard<std::mutex> lock(mu_);
  metrics_file_ = conf.metrics_file;
  status_file_ = StatusFilePath(conf);
}

void Supervisor::ThreadsStarting() { threads_starting_.store(true); }

// Until the first call Report returns at once, so no status, metrics or watchdog ping goes out
// during start-up.
void Supervisor::Track(const Heartbeat* beat) {
  std::lock_guard<std::mutex> lock(mu_);
  beats_.push_back(beat);
  running_ = true;
}

// May be called twice, as the destructor does after an explicit call: the joined thread is no
// longer joinable. Must not be called with mu_ held, because Run takes it before it ends.
void Supervisor::Finish() {
  finished_.store(true);
  if (thread_.joinable()) thread_.join();
}

void Supervisor::Run() {
  const sigset_t set = StopSignals();
  const struct timespec tick = {0, 200 * 1000 * 1000};
  Clock::time_point last_stats = Clock::now();
  Clock::time_point last_watchdog{};  // the clock's epoch: long ago
  std::string last_status;
  int signals = 0;
  while (!finished_.load()) {
    // Without a signal this returns -1 after the tick, and the deadline checks and the report
    // below still run.
    int sig = ::sigtimedwait(&set, nullptr, &tick);
    const Clock::time_point now = Clock::now();
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
      ++signals;
      if (signals == 1 && !threads_starting_.load()) {
        platform::Log("[INFO] Stopping during start-up");
        platform::systemd::Notify("STOPPING=1");
        stop_at_ = now;
        Abort(now);
      } else if (signals == 1) {
        // Set before RequestStop, because the timeout check below runs in this same pass; with
        // stop_at_ still at the clock's epoch it could count the timeout as long passed.
        stop_at_ = now;
        platform::Log("[INFO] Stopping: no new task is taken; running tasks get up to " +
                      std::to_string(stop_timeout_.load()) + " s to finish");
        platform::systemd::Notify("STOPPING=1");
        platform::RequestStop();
        ExtendStopTimeout(now);
      } else if (!platform::AbortRequested()) {
        platform::Log("[INFO] Second stop signal: ending running tasks now");
        Abort(now);
      }
    }
    if (platform::StopRequested() && !platform::AbortRequested() &&
        now - stop_at_ >= std::chrono::seconds(stop_timeout_.load())) {
      platform::Log("[INFO] Stop timeout passed: ending running tasks now");
      Abort(now);
    }
    // An extension just sent by the signal handling or by Abort has reset last_extend_, so it is
    // not repeated here.
    if (platform::StopRequested() && now - last_extend_ >= stop_budget::kExtendEvery) {
      ExtendStopTimeout(now);
    }
    // Leaving this way skips the last report and the unlink below: the status file stays behind
    // and is told from a live one by its age.
    if (platform::AbortRequested() && now - abort_at_ >= kAbortGrace) {
      // The tasks have had their chance to report; a thread that is still
      // not back is stuck where no stop reaches it.
      platform::Log("[ERROR] Worker threads did not end after the stop, exiting");
      ::_exit(kExitSoftware);
    }
    Report(now, last_stats, last_watchdog, last_status);
  }
  // The status as the process leaves it.
  Report(Clock::now(), last_stats, last_watchdog, last_status);
  // Taken only now because Report locks mu_ itself and the mutex is not recursive. The metrics are
  // written whatever the interval says, so the file ends with the final counters.
  std::lock_guard<std::mutex> lock(mu_);
  WriteMetricsFile(Clock::now());
  if (!status_file_.empty()) ::unlink(status_file_.c_str());  // no worker to read of
}

void Supervisor::WriteMetricsFile(Clock::time_point now) {
  if (metrics_file_.empty()) return;
  // Noted before the write, so a failing write is tried again after a full interval and not at
  // every tick.
  last_metrics_ = now;
  std::string error = WriteMetrics(metrics_file_, run_);
  if (!error.empty() && error != last_metrics_error_) {
    platform::Log("[WARN] Failed to write the metrics file, #" + error + " ");
  }
  // A success stores the empty text, so the same error is logged anew if it comes back later.
  last_metrics_error_ = std::move(error);
}

// The time and the flag are set first because ExtendStopTimeout reads both to switch from the stop
// timeout to the grace.
void Supervisor::Abort(Clock::time_point now) {
  abort_at_ = now;
  aborted_ = true;
  platform::RequestAbort();
  ExtendStopTimeout(now);
}

void Supervisor::ExtendStopTimeout(Clock::time_point now) {
  std::optional<Clock::duration> since_abort;
  if (aborted_) since_abort = now - abort_at_;
  platform::systemd::Notify(stop_budget::ExtendTimeoutMessage(
      stop_budget::StopTimeNeeded(stop_timeout_.load(), now - stop_at_, since_abort)));
  last_extend_ = now;
}

// Called at every tick; each output has its own time of last sending. The watchdog part must stay
// last, since it returns early and would cut off whatever followed it.
void Supervisor::Report(Clock::time_point now, Clock::time_point& last_stats,
                        Clock::time_point& last_watchdog, std::string& last_status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) return;
  meter_.Sample(now, run_ != nullptr ? run_->bandwidth.BytesSent() : 0);
  const int64_t interval = stats_interval_.load();
  if (interval > 0 && now - last_stats >= std::chrono::seconds(interval)) {
    double elapsed = std::chrono::duration<double>(now - last_stats).count();
    platform::Log(stats_.Next(elapsed, meter_.Rate()));
    last_stats = now;
  }
  // Switching the stats line off with an interval of 0 does not stop the metrics file, which then
  // falls back to its default period.
  const int64_t metrics_every = interval > 0 ? interval : kMetricsDefaultSeconds;
  if (now - last_metrics_ >= std::chrono::seconds(metrics_every)) WriteMetricsFile(now);
  if (!status_file_.empty() && now - last_status_file_ >= std::chrono::seconds(1)) {
    last_status_file_ = now;
    (void)WriteStatusFile(status_file_, CollectStatus(version_));  // --status says when it is stale
  }
  std::string status = StatusText(run_);
  // While uploads run their figures change at every look: once a second
  // is enough for the service status.
  const bool uploading = status.rfind("uploading ", 0) == 0 || status.find("; uploading ") != std::string::npos;
  // A text held back here leaves last_status as it was, so the next tick compares again and sends
  // the newest figures once the second is over. Without uploads a change goes out at the next
  // tick.
  if (status != last_status && (!uploading || now - last_status_sent_ >= std::chrono::seconds(1))) {
    platform::systemd::Notify("STATUS=" + status);
    last_status = status;
    last_status_sent_ = now;
  }
  if (watchdog_usec_ == 0) return;
  // Pinging at half the interval leaves room for a late tick: with a watchdog of 30 s a ping is
  // due every 15 s.
  if (now - last_watchdog < std::chrono::microseconds(watchdog_usec_ / 2)) return;
  // No ping while any thread is overdue: systemd then restarts the unit.
  for (const Heartbeat* beat : beats_) {
    // last_watchdog stays unchanged, so the ping goes out at the first tick at which no heartbeat
    // is overdue any more.
    if (beat->Overdue(now)) return;
  }
  platform::systemd::Notify("WATCHDOG=1");
  last_watchdog = now;
}

}  // namespace driveferry
