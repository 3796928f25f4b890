#include "startup/startup.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/stop.h"
#include "platform/systemd.h"
#include "startup/check.h"
#include "startup/config.h"
#include "startup/fd_limit.h"
#include "startup/metrics_file.h"
#include "startup/placeholders.h"
#include "startup/run_state.h"
#include "startup/site.h"
#include "startup/status_file.h"
#include "startup/supervisor.h"
#include "startup/worker_loop.h"
#include "startup/stop_budget.h"
#include "task/resume.h"
#include "task/task.h"

namespace driveferry {

namespace {

// conf.yaml holds the task server token. The line names the file and the
// fix, never the token.
void WarnIfConfReadableByOthers() {
  platform::FileStatus status = platform::StatPath("conf.yaml");
  if (status.exists && (status.mode & 0004) != 0) {
    platform::Log(
        "[WARN] conf.yaml is readable by other users; it holds the task server token: "
        "chmod o-r conf.yaml");
  }
}

// With a state directory: takes it for this run (a second instance on the
// same directory ends here) and queues the sessions an earlier run kept.
// kExitOk, or the exit status.
int OpenStateDir(const std::string& dir) {
  if (dir.empty()) return kExitOk;
  task::StateDirOpened opened = task::OpenStateDir(dir);
  if (opened.held) {
    platform::Log("[ERROR] State directory " + dir + " is in use by process " +
                  (opened.holder > 0 ? std::to_string(opened.holder) : std::string("(unknown)")) +
                  "; two workers must not share one");
    return kExitTempFail;
  }
  if (opened.untrusted) {
    platform::Log("[ERROR] State directory " + dir + " is not trusted: " + opened.error);
    return kExitConfig;
  }
  if (!opened.error.empty()) {
    platform::Log("[ERROR] State directory " + dir + " cannot be used, #" + opened.error + " ");
    return kExitCantCreate;
  }
  for (const std::string& aside : opened.setAside) {
    platform::Log("[WARN] Kept upload session set aside as .bad, it does not decode: " + aside);
  }
  if (opened.kept > 0) {
    platform::Log("[INFO] Resuming " + std::to_string(opened.kept) +
                  " kept upload session(s) before taking new tasks");
  }
  return kExitOk;
}

// The soft descriptor limit up to the hard one (quietly: under systemd the
// soft 1024 is the rule), and a warning when that is still too few for the
// threads.
void RaiseDescriptorLimit(int64_t taskNum) {
  fd_limit::Limits before;
  fd_limit::Limits after;
  if (std::string error = fd_limit::RaiseSoftToHard(&before, &after); !error.empty()) {
    platform::Log("[WARN] Could not raise the file descriptor limit, #" + error + " ");
  }
  if (std::string warning = fd_limit::Warning(after.soft, taskNum); !warning.empty()) {
    platform::Log("[WARN] " + warning);
  }
}

// A stop before the worker threads run ends start-up where it stands.
int StoppedDuringStartUp() {
  platform::Log("[INFO] Stopped");
  return kExitOk;
}

int RunWorker() {
  platform::http::GlobalInit();

  // The build, as --version names it: which one runs after an upgrade.
  platform::Print(VersionText());
  platform::Print("by the driveferry developers");
  platform::Print("");

  // What the worker threads share belongs to this run; every thread is
  // joined, and the supervisor ended, before any of it is gone.
  taskConfig conf;
  std::mutex lock;
  task::SiteInfo siteInfo;
  RunState run;
  Supervisor supervisor(&run);
  if (!supervisor.Start()) return kExitSoftware;

  std::string text;
  switch (LoadConf(conf, &text)) {
    case ConfStatus::kOk:
      break;
    case ConfStatus::kUnreadable:
    case ConfStatus::kTooLarge:
    case ConfStatus::kInvalid:
      return kExitConfig;
  }
  // The packaged example's token is a placeholder, not a secret: the line
  // below names it so that the operator sees which value to replace.
  if (conf.TOKEN != kExampleToken) platform::RegisterSecret(conf.TOKEN, /*keep_forever=*/true);
  platform::Log("[INFO] Config information:  " + conf.Describe() + " ");
  if (std::string problem = PlaceholderProblem(conf); !problem.empty()) {
    platform::Log("[ERROR] " + problem);
    return kExitConfig;
  }
  for (const std::string& warning : SettleConf(text, conf)) platform::Log("[WARN] " + warning);
  supervisor.Configure(conf);
  RaiseDescriptorLimit(conf.TASKNUM);
  WarnIfConfReadableByOthers();
  run.bandwidth.SetLimit(conf.bandwidth);
  if (conf.bandwidth > 0) {
    platform::Log("[INFO] Bandwidth cap: " + std::to_string(conf.bandwidth) +
                  " bytes/s for all uploads together");
  }
  DescribeMetrics(VersionText());
  if (const std::string unit = platform::systemd::OwnServiceUnit(); !unit.empty()) {
    if (auto usec = platform::systemd::UnitStopTimeoutMicroseconds(unit); usec.has_value()) {
      std::string warning = stop_budget::StopTimeoutWarning(conf.stop_timeout, *usec, unit);
      if (!warning.empty()) platform::Log("[WARN] " + warning);
    }
  }
  api::TransportSettings settings;
  if (std::string why = TransportFromConfig(conf, settings, run.tasks.graph); !why.empty()) {
    platform::Log("[ERROR] graph in conf.yaml refused, #" + why + " ");
    return kExitConfig;
  }
  if (std::string why = ReadRootsFromConfig(conf, run.tasks.read_roots); !why.empty()) {
    platform::Log("[ERROR] readRoots in conf.yaml refused, #" + why + " ");
    return kExitConfig;
  }
  if (!run.tasks.read_roots.empty()) {
    platform::Log("[INFO] Task files are read beneath " + JoinRoots(run.tasks.read_roots));
  }
  // Every request of the run, the task server's and Graph's, counts its
  // body bytes in the run's figures; uploads keep to its cap.
  settings.http.bandwidth = &run.bandwidth;
  run.tasks.graph.http.bandwidth = &run.bandwidth;
  const api::ApiInfo apiInfo{conf.TOKEN, conf.APIURL, "", &lock, settings};
  if (platform::StopRequested()) return StoppedDuringStartUp();
  if (int status = OpenStateDir(conf.state_dir); status != kExitOk) return status;

  std::string basicInfo;
  switch (FetchBasicInfo(apiInfo, basicInfo)) {
    case SiteStatus::kOk:
      break;
    case SiteStatus::kRefused:
      return kExitNoPerm;
    case SiteStatus::kUnavailable:
      if (platform::StopRequested()) return StoppedDuringStartUp();
      return kExitUnavailable;
    case SiteStatus::kStopped:
      return StoppedDuringStartUp();
  }
  platform::Log("[INFO] Basic Info:  " + platform::OutsideText(basicInfo) + " ");

  std::string error = platform::json::DecodeStringMap(basicInfo, siteInfo);
  if (!error.empty()) platform::Log("[ERROR] Failed to decode basic infomation,  " + error + " ");
  if (conf.TASKNUM <= 0) return kExitOk;
  // Checked before the first poll and after a task could not open its
  // files: while the root cannot be read no task is taken (and the check's
  // own line tells why). What does not stop the tasks is a warning.
  if (StorageProblem(siteInfo).empty()) {
    for (const std::string& warning : StorageWarnings(siteInfo)) platform::Log("[WARN] " + warning);
  }
  run.storage.Install([&siteInfo] { return StorageProblem(siteInfo); });
  if (platform::StopRequested()) return StoppedDuringStartUp();

  supervisor.ThreadsStarting();
  // The heartbeats live until the threads are joined, each on the heap so
  // that the vector may grow under the supervisor's reads.
  std::vector<std::unique_ptr<Heartbeat>> beats;
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < conf.TASKNUM && !platform::StopRequested(); ++i) {
    platform::Log("[Info] Thread " + std::to_string(i + 1) + " start");
    beats.push_back(std::make_unique<Heartbeat>());
    beats.back()->Expect(PollBound(conf, apiInfo.settings.http));
    try {
      threads.emplace_back(WorkerLoop, i, std::cref(apiInfo), std::cref(siteInfo), std::cref(conf),
                           BatchHandler(RunBatch), nullptr, beats.back().get(), nullptr, &run);
    } catch (const std::system_error& e) {
      // Out of threads: the ones already running carry on.
      beats.pop_back();
      platform::Log("[ERROR] Failed to start thread " + std::to_string(i + 1) + ", #" + e.what() +
                    " ");
      break;
    }
    supervisor.Track(beats.back().get());
    SetStartNote(threads.size(), conf.TASKNUM);
    // Ready once the first thread polls: with many threads the one-second
    // spacing would outlast the service manager's start timeout.
    if (threads.size() == 1) platform::systemd::Notify("READY=1\nSTATUS=" + StatusText(&run));
    platform::SleepUnlessStopped(std::chrono::seconds(1));
  }
  SetStartNote(0, 0);
  for (std::thread& t : threads) t.join();
  run.storage.Uninstall();  // its check reads siteInfo
  supervisor.Finish();
  if (platform::StopRequested()) platform::Log("[INFO] Stopped");
  return kExitOk;
}

}  // namespace

Mode ParseArguments(const std::vector<std::string>& args, ProbeOptions* probe) {
  if (args.empty()) return Mode::kRun;
  if (args[0] == "--check") {
    ProbeOptions options;
    size_t i = 1;
    if (i < args.size() && args[i] == "--policy") {
      if (i + 1 >= args.size()) return Mode::kUsage;
      const std::string& id = args[i + 1];
      int64_t value = 0;
      const char* end = id.data() + id.size();
      auto [at, ec] = std::from_chars(id.data(), end, value);
      if (id.empty() || ec != std::errc() || at != end) return Mode::kUsage;
      options.wanted = true;
      options.policy = value;
      i += 2;
      if (i < args.size() && args[i] == "--large") {
        options.large = true;
        ++i;
      }
    }
    if (i != args.size()) return Mode::kUsage;
    if (probe != nullptr) *probe = options;
    return Mode::kCheck;
  }
  if (args.size() > 1) return Mode::kUsage;
  if (args[0] == "--help") return Mode::kHelp;
  if (args[0] == "--version") return Mode::kVersion;
  if (args[0] == "--status") return Mode::kStatus;
  return Mode::kUsage;
}

std::string UsageText() {
  return "usage: driveferry [--help | --version | --check [--policy ID [--large]] | --status]\n"
         "  (no argument)  run the worker with conf.yaml from the working directory\n"
         "  --check        check conf.yaml, the task server, the storage root and Graph,\n"
         "                 one line per check; exit 0, or 78 (conf.yaml), 77 (token refused,\n"
         "                 storage not readable), 69 (task server or Graph unreachable)\n"
         "  --check --policy ID [--large]\n"
         "                 also upload a probe file with storage policy ID (and, with\n"
         "                 --large, through an upload session), compare and delete it;\n"
         "                 77 when Graph refuses the policy's token or the drive is full\n"
         "  --status       the running worker's uploads (progress, rate, time left) and\n"
         "                 its last poll, from its status file\n"
         "  --version      print the version and exit\n"
         "  --help         print this text and exit\n";
}

int Main(int argc, char** argv) {
  // A log reader that goes away (stderr a pipe outside systemd) must not
  // end the process mid-upload; a write to it fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ProbeOptions probe;
  switch (ParseArguments(args, &probe)) {
    case Mode::kRun:
      return RunWorker();
    case Mode::kHelp:
      platform::Print(UsageText().substr(0, UsageText().size() - 1));
      return kExitOk;
    case Mode::kVersion:
      platform::Print(VersionText());
      return kExitOk;
    case Mode::kCheck:
      platform::http::GlobalInit();
      return RunCheck(probe);
    case Mode::kStatus:
      return RunStatus();
    case Mode::kUsage:
      break;
  }
  std::string usage = UsageText();
  (void)!::write(STDERR_FILENO, usage.data(), usage.size());
  return kExitUsage;
}

int Main() {
  char name[] = "driveferry";
  char* argv[] = {name, nullptr};
  return Main(1, argv);
}

}  // namespace driveferry
