// The kill sweep: one session upload of a file of several ranges, with a
// state directory and a recovery budget, SIGKILLed at each moment that the
// promises of the state directory rest on, and started again at once. Each
// run must end with the task reported once (twice, with the same outcome,
// only where the kill fell while the report was in flight), the item stored
// equal to the source, at most one range sent again (nothing again once
// Graph held the whole file) and no state file left behind.
//
// The moments (the worker's crash points, DRIVEFERRY_CRASH_AT, kill most of
// them from the inside, exactly; the rest are kills from outside):
//   start-up        an outside kill shortly after the start of a run that has
//                   a kept session to resume (kept by a kill in a range);
//   before-intent   the task taken, nothing written yet;
//   journal-rename  a state record written, not yet renamed into place;
//   mid-range       half of a range's body read;
//   resumed-range   the same in a run that resumed a kept session (kept by a
//                   kill in a range), once it has taken a range of its own;
//   before-report   Graph holds the item and it passed the checks, the
//                   report not yet sent;
//   during-report   an outside kill while the task server holds the
//                   report's reply (it took the report, or it is about to);
//   after-report    the task server answered the report, its record not
//                   yet removed.
// A kill that leaves nothing on disk (before the first record is in place)
// leaves the task to the site: the emulator hands out again a task left
// unreported for a few seconds, as a site does with one it takes for stalled.
//
// KillSweep.EveryMomentOnce is the short form, one pass of every moment,
// for every test stage. SoakKillSweep.EveryMomentManyTimes (label soak,
// scripts/kill_sweep) runs DRIVEFERRY_KILL_SWEEP_PASSES passes of each
// (default 6), varying the crash point's arrival and the outside kills'
// timing (DRIVEFERRY_KILL_SWEEP_SEED), on OneDrive Personal and for
// Business (where a session left open refuses the next one for its path)
// in turn, and prints per moment: runs, seconds
// lost (start of the first run to the task done after the restart, minus
// an undisturbed run's time), bytes sent again (bytes Graph received beyond
// an undisturbed run's) and reports per task.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace driveferry::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The worker cuts a large file into ranges of 10 MiB.
constexpr uint64_t kRange = 10 * kMiB;
// Three whole ranges and a short fourth.
constexpr uint64_t kSize = 3 * kRange + 12345;
// Seconds after which the emulator hands out again a task left unreported:
// well above an undisturbed run, so that only a lost task meets it.
constexpr const char* kRequeueAfter = "4";
// How long the task server holds the reply to the first success report.
constexpr const char* kReportHeld = "5";

enum class Moment {
  kStartUp,
  kBeforeIntent,
  kJournalRename,
  kMidRange,
  kResumedRange,
  kBeforeReport,
  kDuringReport,
  kAfterReport,
};

struct MomentRow {
  Moment moment;
  const char* name;
  // The crash point that kills the run; null for an outside kill.
  const char* crash;
  // Arrivals of the crash point a full sweep cycles through (@1..@N).
  int arrivals;
  // Graph held the whole file at the kill: nothing may be sent again.
  bool stored;
  // The site may have taken the report the worker could not record.
  bool repeat_allowed;
};

const MomentRow kMoments[] = {
    {Moment::kStartUp, "start-up", nullptr, 1, false, false},
    {Moment::kBeforeIntent, "before-intent", "before-intent", 1, false, false},
    // Three records: the intent, the session, the item stored (a run this
    // quick writes no record of progress between them).
    {Moment::kJournalRename, "journal-rename", "journal-rename", 3, false, false},
    {Moment::kMidRange, "mid-range", "mid-range", 4, false, false},
    // The resumed run's second and third bodies read.
    {Moment::kResumedRange, "resumed-range", "mid-range", 2, false, false},
    {Moment::kBeforeReport, "before-report", "before-report", 1, true, false},
    {Moment::kDuringReport, "during-report", nullptr, 1, true, true},
    {Moment::kAfterReport, "after-report", "after-report", 1, true, true},
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

// The task records of the state directory (its lock and status file aside).
std::vector<std::string> StateFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The tasks' records; the lock and the running worker's status file
    // are no task's.
    if (name.rfind("task", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out.empty() ? "(none)" : out;
}

uint64_t BytesReceived(const Json& status) {
  return status.contains("counters") ? status["counters"].value("bytes_received", uint64_t{0}) : 0;
}

// What one run came to.
struct RunResult {
  bool reached = false;  // the kill fell at the moment aimed at
  int kills = 0;
  double seconds = 0;    // the first start to the task done
  uint64_t bytes = 0;    // request bodies Graph received
  size_t reports = 0;
};

// What an undisturbed run takes, the yardstick of the others.
struct Baseline {
  double seconds = 0;
  uint64_t bytes = 0;  // the file and the session request's body
};

class SweepRun {
 public:
  SweepRun(const MomentRow* row, int arrival, double jitter_seconds, bool report_taken,
           bool business)
      : row_(row),
        arrival_(arrival),
        jitter_(jitter_seconds),
        report_taken_(report_taken),
        business_(business) {}

  // Runs the task to its end through the kill (none without a row) and the
  // restart, with every check; failures are recorded with what went wrong.
  RunResult Run(uint32_t seed) {
    RunResult r;
    seed_ = seed;
    id_ = s_.AddLarge("sweep", "disk.iso", Bytes(kSize, seed));
    EmulatorConfig e;
    e.options = {"--requeue-after", kRequeueAfter};
    // On Business a session left open refuses the next one for the path.
    if (business_) e.options.push_back("--business");
    if (row_ != nullptr && row_->moment == Moment::kDuringReport) {
      // Held after the report was recorded, or before: the kill meets the
      // worker waiting for the reply either way.
      e.faults = {std::string("setSuccess:1=") + (report_taken_ ? "delay-reply:" : "delay:") +
                  kReportHeld};
    }
    if (!s_.StartEmulator(e)) return r;
    w_.taskNum = 1;
    w_.graphRetry = 60;
    w_.stopTimeout = 1;
    w_.stateDir = s_.root() + "/state";
    fs::create_directories(w_.stateDir);
    fs::permissions(w_.stateDir, fs::perms::owner_all);
    if (row_ != nullptr && row_->repeat_allowed) s_.AllowRepeatedReport(id_);
    // A session whose opening reply arrived just before the kill, with its
    // upload URL not yet in a record in place, is one the worker never knew.
    if (row_ != nullptr && row_->moment == Moment::kJournalRename) {
      s_.AllowSessionsUnknownToWorker(1);
    }

    const Clock::time_point start = Clock::now();
    if (row_ == nullptr) {
      if (!s_.StartWorker(w_)) return r;
    } else if (!Kill(r)) {
      return r;
    }
    // Started again at once, without the crash point: the run that must
    // finish the task. (A crash point never reached left a worker that
    // finished it already.)
    if (r.kills > 0) {
      killed_logs_ += s_.WorkerLog();
      if (!s_.StartWorker(w_)) return r;
    }
    const bool done = WaitUntilDone(60s);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(done) << Explain("the task did not end within 60 s of the restart");
    // A report sent after the record went would show now.
    std::this_thread::sleep_for(1s);
    const Json status = s_.Status();
    r.bytes = BytesReceived(status);
    r.reports = Scenario::Reports(status, id_).size();
    Check(status, r);
    s_.CheckCommon();
    return r;
  }

  void SetBaseline(const Baseline& b) { baseline_ = b; }
  // A crash point the run never reaches is a failure (else a run missed).
  void MustReach(bool on) { must_reach_ = on; }

 private:
  // Kills the first run at the moment; false when nothing can go on.
  bool Kill(RunResult& r) {
    WorkerConfig first = w_;
    switch (row_->moment) {
      case Moment::kStartUp: {
        // A kept session to resume: a kill in the second range.
        first.env = {"DRIVEFERRY_CRASH_AT=mid-range@2"};
        if (!s_.StartWorker(first)) return false;
        if (!WaitForCrash("mid-range@2", true)) return false;
        ++r.kills;
        killed_logs_ += s_.WorkerLog();
        if (StateFiles(w_.stateDir).empty()) {
          ADD_FAILURE() << Explain("killed in a range, the worker kept no state file to resume");
        }
        if (!s_.StartWorker(w_)) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(jitter_));
        // Reached while the task is not done: its record still there.
        r.reached = !StateFiles(w_.stateDir).empty() && s_.worker().Running();
        s_.worker().Kill();
        ++r.kills;
        return true;
      }
      case Moment::kResumedRange: {
        first.env = {"DRIVEFERRY_CRASH_AT=mid-range@2"};
        if (!s_.StartWorker(first)) return false;
        if (!WaitForCrash("mid-range@2", true)) return false;
        ++r.kills;
        killed_logs_ += s_.WorkerLog();
        const std::string at = "mid-range@" + std::to_string(arrival_);
        WorkerConfig resumed = w_;
        resumed.env = {"DRIVEFERRY_CRASH_AT=" + at};
        if (!s_.StartWorker(resumed)) return false;
        r.reached = WaitForCrash(at, must_reach_);
        if (r.reached) ++r.kills;
        return true;
      }
      case Moment::kDuringReport: {
        if (!s_.StartWorker(first)) return false;
        const bool asked = s_.WaitFor(
            [](const Json& st) { return Scenario::Requests(st, "setSuccess") >= 1; }, 60s);
        if (!asked) {
          ADD_FAILURE() << Explain("no success report within 60 s");
          return false;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(jitter_));
        r.reached = s_.worker().Running();
        s_.worker().Kill();
        ++r.kills;
        return true;
      }
      default: {
        const std::string at = std::string(row_->crash) + "@" + std::to_string(arrival_);
        first.env = {"DRIVEFERRY_CRASH_AT=" + at};
        if (!s_.StartWorker(first)) return false;
        r.reached = WaitForCrash(at, must_reach_);
        if (r.reached) ++r.kills;
        return true;
      }
    }
  }

  // Waits for the worker to kill itself at `at`; false when it ran the
  // task to its end instead, a failure when `must` (the point is reached
  // in every run: its first arrival, or the set-up of a moment).
  bool WaitForCrash(const std::string& at, bool must) {
    const Clock::time_point deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (!s_.worker().Running()) {
        const auto st = s_.worker().status();
        if (st && WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) return true;
        ADD_FAILURE() << Explain("armed with " + at + ", the worker ended otherwise (wait status " +
                                 (st ? std::to_string(*st) : std::string("?")) + ")");
        return false;
      }
      if (Done()) {
        if (must) {
          ADD_FAILURE() << Explain("the crash point " + at +
                                   " was never reached: the task ended without it");
        }
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << Explain("armed with " + at + ", the worker neither crashed nor ended the task");
    return false;
  }

  // The task is reported and its record gone.
  bool Done() {
    if (!StateFiles(w_.stateDir).empty()) return false;
    return !Scenario::Reports(s_.Status(), id_).empty();
  }

  bool WaitUntilDone(std::chrono::seconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (Done()) return true;
      if (!s_.worker().Running()) return false;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  void Check(const Json& status, const RunResult& r) {
    const auto reports = Scenario::Reports(status, id_);
    const size_t most = row_ != nullptr && row_->repeat_allowed ? 2 : 1;
    const bool all_success =
        std::all_of(reports.begin(), reports.end(), [](const std::string& x) { return x == "success"; });
    EXPECT_TRUE(!reports.empty() && reports.size() <= most && all_success)
        << Explain("reports " + Json(reports).dump() + ", want one success" +
                   (most == 2 ? " (or two)" : ""));

    // The item stored is the source, by the emulator's digest and by the
    // stored file's own.
    const Json* t = Scenario::Task(status, id_);
    const std::string want = Sha256Hex(Bytes(kSize, seed_));
    if (t == nullptr || (*t)["uploaded"].is_null()) {
      ADD_FAILURE() << Explain("nothing stored at the task's path");
    } else {
      const Json& up = (*t)["uploaded"];
      EXPECT_EQ(up["size"].get<uint64_t>(), kSize) << Explain("the stored item's size");
      EXPECT_EQ(up["sha256"].get<std::string>(), want) << Explain("the stored item's digest");
      if (!up["stored"].get<std::string>().empty()) {
        EXPECT_EQ(FileSha256(up["stored"].get<std::string>()), want)
            << Explain("the stored file's own digest");
      }
    }

    if (baseline_.bytes > 0) {
      const uint64_t allowed =
          row_ == nullptr || row_->stored ? 0 : kRange * static_cast<uint64_t>(std::max(r.kills, 1));
      const uint64_t again = r.bytes > baseline_.bytes ? r.bytes - baseline_.bytes : 0;
      EXPECT_LE(again, allowed) << Explain(
          "Graph received " + std::to_string(r.bytes) + " bytes, " + std::to_string(again) +
          " beyond an undisturbed run's " + std::to_string(baseline_.bytes) + "; at most " +
          std::to_string(allowed) + " may be sent again");
    }
    EXPECT_TRUE(StateFiles(w_.stateDir).empty())
        << Explain("state files left behind: " + Joined(StateFiles(w_.stateDir)));
  }

  // A failure's message: what was aimed at, what the site saw, and the
  // ends of the worker's logs (the killed run's and the one after it).
  std::string Explain(const std::string& what) {
    std::ostringstream out;
    out << what << "\n  moment: " << (row_ ? row_->name : "undisturbed")
        << (business_ ? ", on Business" : ", on Personal");
    if (row_ != nullptr && row_->crash != nullptr) out << " @" << arrival_;
    if (row_ != nullptr && row_->crash == nullptr) out << ", kill after " << jitter_ << " s";
    if (row_ != nullptr && row_->moment == Moment::kDuringReport) {
      out << (report_taken_ ? " (report taken, reply held)" : " (report held before it was taken)");
    }
    const Json status = s_.Status();
    const Json* t = Scenario::Task(status, id_);
    out << "\n  reports: " << Json(Scenario::Reports(status, id_)).dump()
        << "; hand-outs: " << (t != nullptr ? t->value("hand_outs", 0) : 0)
        << "; bytes received: " << BytesReceived(status)
        << "; sessions: " << (status.contains("sessions") ? status["sessions"].dump() : "?")
        << "\n  state files: " << Joined(StateFiles(w_.stateDir));
    if (!killed_logs_.empty()) out << "\n  killed run's log ends:\n" << Tail(killed_logs_, 12);
    out << "\n  current run's log ends:\n" << Tail(s_.WorkerLog(), 20);
    return out.str();
  }

  const MomentRow* row_;
  int arrival_;
  double jitter_;
  bool report_taken_;
  bool business_;
  bool must_reach_ = true;
  Baseline baseline_;
  Scenario s_;
  WorkerConfig w_;
  int64_t id_ = 0;
  uint32_t seed_ = 0;  // of the file's bytes
  std::string killed_logs_;
};

// Per moment, what its runs came to.
struct Figures {
  int runs = 0;
  int not_reached = 0;
  std::vector<double> lost;
  std::vector<double> again;  // MiB
  std::vector<double> reports;
};

double Mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

Baseline MeasureBaseline(int runs) {
  std::vector<double> seconds;
  Baseline b;
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE("undisturbed run " + std::to_string(i + 1));
    SweepRun run(nullptr, 0, 0, false, false);
    RunResult r = run.Run(100 + static_cast<uint32_t>(i));
    seconds.push_back(r.seconds);
    b.bytes = std::max(b.bytes, r.bytes);
  }
  std::sort(seconds.begin(), seconds.end());
  b.seconds = seconds.empty() ? 0 : seconds[seconds.size() / 2];
  return b;
}

// Runs `passes` of every moment; the figures per moment.
std::map<std::string, Figures> Sweep(int passes, uint32_t seed, const Baseline& b,
                                     bool vary) {
  std::mt19937 rng(seed);
  std::map<std::string, Figures> out;
  for (int pass = 0; pass < passes; ++pass) {
    for (const MomentRow& row : kMoments) {
      // The first pass aims at each crash point's first arrival, the next
      // ones at later arrivals in turn; outside kills fall at a random time
      // within their window.
      int arrival = vary ? 1 + pass % row.arrivals : (row.moment == Moment::kMidRange ? 2 : 1);
      if (row.moment == Moment::kResumedRange) arrival = vary ? 2 + pass % row.arrivals : 3;
      double jitter = 0;
      if (row.moment == Moment::kStartUp) {
        // Within the time an undisturbed run takes from its start to the
        // end, which a resumed run takes too: start-up, asking Graph where
        // the session stands, hashing the part sent, the rest.
        jitter = b.seconds * (vary ? std::uniform_real_distribution<double>(0.05, 0.6)(rng) : 0.3);
      } else if (row.moment == Moment::kDuringReport) {
        jitter = vary ? std::uniform_real_distribution<double>(0.0, 1.0)(rng) : 0.2;
      }
      // Both ways of holding the report, on both kinds of drive, over
      // four passes.
      const bool taken = !vary || pass % 2 == 0;
      const bool business = vary && (pass / 2) % 2 == 1;
      SCOPED_TRACE(std::string(row.name) + ", pass " + std::to_string(pass + 1));
      SweepRun run(&row, arrival, jitter, taken, business);
      run.SetBaseline(b);
      // Every point is reached at its first aimed arrival; later ones may
      // lie beyond what a run this quick does.
      run.MustReach(!vary || pass == 0);
      const uint32_t task_seed = seed * 1000 + static_cast<uint32_t>(pass * 10) +
                                 static_cast<uint32_t>(row.moment);
      RunResult r = run.Run(task_seed);
      Figures& f = out[row.name];
      ++f.runs;
      if (!r.reached) {
        ++f.not_reached;
        continue;
      }
      f.lost.push_back(r.seconds - b.seconds);
      f.again.push_back(
          static_cast<double>(r.bytes > b.bytes ? r.bytes - b.bytes : 0) / static_cast<double>(kMiB));
      f.reports.push_back(static_cast<double>(r.reports));
    }
  }
  return out;
}

void Print(const std::map<std::string, Figures>& figures, const Baseline& b) {
  std::printf("kill sweep: %llu bytes in ranges of %llu; undisturbed %.2f s, %llu bytes received\n",
              static_cast<unsigned long long>(kSize), static_cast<unsigned long long>(kRange),
              b.seconds, static_cast<unsigned long long>(b.bytes));
  std::printf("%-15s %5s %8s %16s %20s %14s\n", "moment", "runs", "missed", "lost s mean/max",
              "again MiB mean/max", "reports mean/max");
  for (const MomentRow& row : kMoments) {
    auto it = figures.find(row.name);
    if (it == figures.end()) continue;
    const Figures& f = it->second;
    std::printf("%-15s %5d %8d %8.2f/%-7.2f %10.1f/%-9.1f %7.2f/%-6.0f\n", row.name, f.runs,
                f.not_reached, Mean(f.lost), Max(f.lost), Mean(f.again), Max(f.again),
                Mean(f.reports), Max(f.reports));
  }
  std::fflush(stdout);
}

// One pass of every moment: the form every test stage runs.
TEST(KillSweep, EveryMomentOnce) {
  const Baseline b = MeasureBaseline(1);
  const auto figures = Sweep(1, 1, b, false);
  Print(figures, b);
}

// The full sweep: several passes of every moment with jitter, and figures.
TEST(SoakKillSweep, EveryMomentManyTimes) {
  const int passes = static_cast<int>(EnvNumber("DRIVEFERRY_KILL_SWEEP_PASSES", 6));
  const uint32_t seed = static_cast<uint32_t>(EnvNumber("DRIVEFERRY_KILL_SWEEP_SEED", 7));
  const Baseline b = MeasureBaseline(3);
  const auto figures = Sweep(passes, seed, b, true);
  Print(figures, b);
}

}  // namespace
}  // namespace driveferry::testing
