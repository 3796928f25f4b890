// End-to-end scenarios: the real driveferry binary against the real emulator,
// each in a scratch directory of its own (site, drive, source files, the
// worker's working directory, every process's output).
//
// A scenario builds a site and a task list, starts the emulator (with fault
// instructions) and the worker, waits for the reports through the emulator's
// status document, and ends with CheckCommon(): the checks every run must
// pass whatever was injected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bytes.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace driveferry::testing {

std::string Sha256Hex(std::string_view bytes);
// Empty when the file cannot be read.
std::string FileSha256(const std::string& path);
// A process's open file descriptors (entries of /proc/PID/fd); -1 if unknown.
int64_t OpenFds(pid_t pid);
// A process's resident set size in KiB (VmRSS); -1 if unknown.
int64_t RssKiB(pid_t pid);

struct EmulatorConfig {
  std::vector<std::string> faults = {};  // --fault instructions
  bool lenient = false;
  int port = 0;  // 0: a free one
  bool quiet = false;  // no request log (long runs)
  // Further options as given on the command line ("--simple-max", "1000").
  std::vector<std::string> options = {};
};

struct WorkerConfig {
  int64_t taskNum = 2;
  int64_t duration = 1;
  int64_t stallTimeout = 0;    // 0: not written (the worker's default)
  int64_t connectTimeout = 0;  // 0: not written
  std::string api = "";        // empty: the emulator's task server
  int64_t graphRetry = -1;     // seconds; -1: not written (the worker's default)
  std::string stateDir = "";   // empty: not written (sessions are not kept)
  int64_t stopTimeout = -1;    // seconds; -1: not written
  // Entries added to the worker's environment ("NAME=VALUE"), such as
  // DRIVEFERRY_CRASH_AT; empty: this process's environment as it is.
  std::vector<std::string> env = {};
};

// Graph's range grid (320 KiB) and a mebibyte, as the tests size their files.
inline constexpr uint64_t kFragment = 327'680;
inline constexpr uint64_t kMiB = 1024 * 1024;

// What a file under the site looked like: checked before and after a run.
struct FileState {
  bool directory = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string sha256;  // regular files only
  bool operator==(const FileState&) const = default;
};
using Snapshot = std::map<std::string, FileState>;

class Scenario {
 public:
  Scenario();
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  const std::string& root() const { return root_; }
  std::string site() const { return root_ + "/site"; }
  std::string drive() const { return root_ + "/drive"; }
  const std::string& token() const { return token_; }
  const std::string& access_token() const { return access_token_; }

  // --- the site, before the emulator starts --------------------------------
  // A file outside the site's storage root (remote-download kinds); returns its path.
  std::string SourceFile(const std::string& name, std::string_view bytes);
  // SITE/public/uploads/SAVEPATH/OBJNAME (the single-file kind); returns its path.
  std::string UploadFile(const std::string& save_path, const std::string& objname,
                         std::string_view bytes);
  // SITE/public/uploads/chunks/NAME.chunk; returns its path.
  std::string ChunkFile(const std::string& name, std::string_view bytes);

  // Adds a task in the emulator's task-file form ({"kind": ..., "file": ...}).
  // An "id" is given when the task has none. Returns the id.
  int64_t AddTask(nlohmann::json task);
  // The usual four, a task each: returns its id.
  int64_t AddSingle(const std::string& save_path, const std::string& objname, std::string_view bytes);
  int64_t AddRemote(const std::string& save_path, const std::string& objname, std::string_view bytes);
  int64_t AddChunks(const std::string& save_path, const std::string& objname,
                    const std::vector<std::string>& pieces);
  int64_t AddLarge(const std::string& save_path, const std::string& objname, std::string_view bytes);

  // --- running ------------------------------------------------------------
  // Writes the task file from the tasks added so far (or only `ids`), starts
  // the emulator, and takes the site's snapshot. False (after a gtest
  // failure) when it did not come up.
  bool StartEmulator(const EmulatorConfig& config = {}, const std::vector<int64_t>& ids = {});
  // Stops the emulator (keeping its last status document for the checks)
  // and starts a new one on the same port, serving only `ids`.
  bool RestartEmulator(const std::vector<int64_t>& ids, const EmulatorConfig& config = {});
  // Keeps the status document for the final checks, then stops it.
  void StopEmulator();
  bool StartWorker(const WorkerConfig& config = {});
  void StopWorker();
  ChildProcess& worker() { return worker_; }
  ChildProcess& emulator() { return emulator_; }
  std::string base_url() const { return base_url_; }
  int port() const { return port_; }

  // The emulator's status document; an empty object when it does not answer.
  nlohmann::json Status() const;
  // Polls the status document until `done` holds or `timeout` passes.
  bool WaitFor(const std::function<bool(const nlohmann::json&)>& done,
               std::chrono::seconds timeout);
  // Waits until every task of the current emulator (or each of `ids`) has a report.
  bool WaitForReports(std::chrono::seconds timeout, const std::vector<int64_t>& ids = {});
  // Requests of one kind the emulator has counted.
  static uint64_t Requests(const nlohmann::json& status, const std::string& kind);
  // The reports of a task in the current emulator's status.
  static std::vector<std::string> Reports(const nlohmann::json& status, int64_t id);
  static const nlohmann::json* Task(const nlohmann::json& status, int64_t id);

  // The site changed on purpose (by the test, while the worker runs): take
  // this path and its folder into the snapshot as they are now.
  void Touched(const std::string& path);

  // --- output -------------------------------------------------------------
  std::string WorkerStdout() const;
  std::string WorkerLog() const;  // standard error
  // The log lines without the "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> WorkerMessages() const;
  size_t CountInLog(std::string_view text) const;
  // Polls the worker's log until it holds `text` (`n` times) or `timeout` passes.
  bool WaitForLog(std::string_view text, std::chrono::seconds timeout, size_t n = 1) const;
  std::string EmulatorOutput() const;  // every emulator's stdout and stderr

  // --- the checks every scenario ends with -----------------------------------
  // The worker is still running; then both are stopped and, over every
  // emulator's status document: no task has more than one report, no report
  // came for an unknown task, every success is backed by the item stored
  // whole with the source's SHA-256 (the digest this harness took of the
  // source, the emulator's, and the stored file's), no failure is reported
  // for a task whose item is stored whole with the source's bytes, and every
  // session that did not complete was cancelled (after its last range), but
  // for sessions whose opening reply never reached the worker. No secret
  // appears in any output, and the site is as it was.
  void CheckCommon();
  // The same checks for a scenario whose worker has ended by design (start-up).
  void CheckCommonAfterExit();

  // Leeway for scenarios that kill the worker, where the protocol itself
  // leaves no better outcome. A second report of the same outcome for `id`
  // (killed while the report was in flight: the site may have taken it,
  // and cannot be asked):
  void AllowRepeatedReport(int64_t id) { repeat_allowed_.insert(id); }
  // Up to `n` sessions opened and never used, whose upload URL the worker
  // had not kept when it was killed (it cannot cancel what it never knew):
  void AllowSessionsUnknownToWorker(size_t n) { unknown_sessions_allowed_ = n; }

  // Every status document of the run, taken as each emulator was stopped.
  const std::vector<nlohmann::json>& statuses() const { return statuses_; }

 private:
  struct Expected {
    uint64_t size = 0;
    std::string sha256;
  };

  void CheckEnd(bool worker_should_run);
  void CheckStatus(const nlohmann::json& status);
  void CheckSecrets();
  void CheckSite();
  Snapshot TakeSnapshot() const;
  std::optional<Expected> ExpectedOf(const nlohmann::json& task) const;
  bool LaunchEmulator(const EmulatorConfig& config, const nlohmann::json& tasks);
  nlohmann::json TasksFor(const std::vector<int64_t>& ids) const;  // all when empty
  std::string ReadOutput(const std::string& name) const;

  TempDir dir_{"driveferry-e2e"};
  std::string root_;
  std::string token_;
  std::string access_token_;
  std::vector<nlohmann::json> tasks_;
  std::map<int64_t, std::optional<Expected>> expected_;
  int64_t next_id_ = 1;

  ChildProcess emulator_;
  ChildProcess worker_;
  int emulator_runs_ = 0;
  int port_ = 0;
  std::string base_url_;
  std::vector<nlohmann::json> statuses_;
  Snapshot snapshot_;
  bool snapshot_taken_ = false;
  int failures_at_start_ = 0;
  std::set<int64_t> repeat_allowed_;
  size_t unknown_sessions_allowed_ = 0;
};

// One task under fault instructions, with the outcome it must reach.
struct FaultCase {
  std::string name;
  std::vector<std::string> faults;
  // The one report the task ends with: "success", "error", or "" for none.
  std::string want;
  // Texts the worker's log must come to hold.
  std::vector<std::string> log = {};
  // Requests the emulator must have counted, by kind.
  std::map<std::string, uint64_t> requests = {};
  int64_t stallTimeout = 0;
  // Lower bounds instead, where libcurl may add a send of its own: it sends
  // once more on a new connection when a kept-alive one breaks under it.
  std::map<std::string, uint64_t> at_least = {};
  bool lenient = false;
  int64_t graphRetry = -1;  // seconds; -1: not written
  std::vector<std::string> emulator_options = {};
  std::chrono::seconds timeout = std::chrono::seconds(60);  // until the report
};

// Adds a scenario's task and returns its id.
using TaskMaker = std::function<int64_t(Scenario&)>;

// Runs the case on one worker thread, checks its outcome, then CheckCommon().
void RunFaultCase(const FaultCase& c, const TaskMaker& make);

// A fault case with the task it runs on.
struct MadeCase : FaultCase {
  TaskMaker make;
};

// Tables of cases run as value-parameterized tests, one CTest test a case,
// so that CTest runs the cases of a long table side by side:
//   class SomeTest : public ::testing::TestWithParam<FaultCase> {};
//   TEST_P(SomeTest, What) { RunFaultCase(GetParam(), SingleTask); }
//   INSTANTIATE_TEST_SUITE_P(Cases, SomeTest, ::testing::ValuesIn(table), ByName());
// Each case's test is named after its `name`: letters and digits as they
// stand, every other run of characters one '_'.
std::string TestName(std::string_view name);
struct ByName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return TestName(info.param.name);
  }
};
// What gtest prints for a case: its name.
void PrintTo(const FaultCase& c, std::ostream* os);

}  // namespace driveferry::testing
