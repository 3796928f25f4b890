#include "startup.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "onedrive/client.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/url.h"
#include "platform/stop.h"
#include "platform/systemd.h"
#include "platform/yaml.h"
#include "task/TaskPool.h"
#include "task/stats.h"

#ifndef DRIVEFERRY_VERSION
#define DRIVEFERRY_VERSION "1.0"
#endif
#ifndef DRIVEFERRY_GIT_DESCRIBE
#define DRIVEFERRY_GIT_DESCRIBE "not a git checkout"
#endif

namespace driveferry {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxBackoffSeconds = 60;
// Added to each bound of the watchdog check: a loaded machine is late.
constexpr auto kHeartbeatSlack = std::chrono::seconds(30);
// After the abort, tasks get this long to send their reports.
constexpr auto kAbortGrace = std::chrono::seconds(15);

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The known key that `name` matches without regard to letter case but not
// exactly; empty when there is none.
std::string NearMiss(const std::string& name) {
  for (const std::string& known : KnownConfKeys()) {
    if (name != known && Lower(name) == Lower(known)) return known;
  }
  return "";
}

bool IsKnown(const std::string& name) {
  const std::vector<std::string>& keys = KnownConfKeys();
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

// Sleeps `seconds` whole seconds, ending early on a stop (process-wide, or
// the loop's own flag, which is only polled every tenth of a second).
void Pause(int64_t seconds, const std::atomic<bool>* stop) {
  using namespace std::chrono_literals;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    if (stop != nullptr && stop->load()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    if (!platform::SleepUnlessStopped(std::min<std::chrono::milliseconds>(left, 100ms))) return;
  }
}

bool Stopped(const std::atomic<bool>* stop) {
  return platform::StopRequested() || (stop != nullptr && stop->load());
}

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

// The settings every request goes out with, from conf.yaml: the timeouts
// (clamped, each clamp logged), the Graph base and the retry budget. Returns
// the error text when the "graph" setting is refused (access tokens must not
// travel in clear text); `out` is then left as it was.
std::string TransportFromConfig(const taskConfig& conf, api::TransportSettings& out) {
  std::vector<std::string> warnings;
  api::TransportSettings settings;
  settings.http =
      platform::http::SettingsFromConfig(conf.connect_timeout, conf.stall_timeout, warnings);
  for (const std::string& warning : warnings) platform::Log(warning);
  settings.graph = conf.graph.empty() ? onedrive::kDefaultGraphBase : conf.graph;
  if (std::string why = platform::CheckCredentialBase(settings.graph); !why.empty()) return why;
  settings.graph_retry_seconds = conf.graph_retry > 0 ? static_cast<double>(conf.graph_retry) : 0;
  out = std::move(settings);
  return "";
}

// The folders task files are opened beneath ("readRoots"), each opened now;
// the error text names the entry that cannot serve.
std::string ReadRootsFromConfig(const taskConfig& conf, api::TransportSettings& out) {
  return platform::ReadRoots::Make(conf.read_roots, out.read_roots);
}

std::string JoinRoots(const platform::ReadRoots& roots) {
  std::string text;
  for (const std::string& dir : roots.dirs()) text += (text.empty() ? "" : ", ") + dir;
  return text;
}

// The "basicInfo" request. ApiInfo::GetBasicInfo folds every failure into
// the empty text; start-up must tell a refused token from a task server that
// is down, for the exit status, so it sends the request itself, logging the
// failures in the client's words. Returns 0 with the body, or the status.
int FetchBasicInfo(const api::ApiInfo& api, std::string& body) {
  platform::http::Client client(api.settings.http);
  platform::http::Request request;
  request.method = "GET";
  request.url = api.APIURL + "/basicInfo";
  request.headers = {{"Authorization", "Bearer " + api.TOKEN}};
  request.redirects = platform::http::Redirects::kSameOrigin;
  // Bounded like every task server request: a stall time from its start.
  request.deadline_seconds = api.settings.http.stall_timeout_seconds;
  platform::http::Reply reply = client.Send(request);
  switch (reply.outcome) {
    case platform::http::Outcome::kNotBuilt:
      platform::Log("[ERROR] Failed to create GET requetst, #" + reply.error + " ");
      return kExitUnavailable;
    case platform::http::Outcome::kNoReply:
      platform::Log("[ERROR] Failed to send GET requetst, #" + reply.error + " ");
      return kExitUnavailable;
    case platform::http::Outcome::kReply:
      break;
  }
  if (reply.status == 200) {
    if (!reply.error.empty()) {
      platform::Log("[ERROR] Failed to get GET requetst body, #" + reply.error + " ");
    }
    if (reply.body.empty()) {
      platform::Log("[ERROR] The task server answered basicInfo with an empty body");
      return kExitUnavailable;
    }
    body = std::move(reply.body);
    return kExitOk;
  }
  if (reply.status == 401 || reply.status == 403) {
    platform::Log("[ERROR] Auth failed, please verify your token, HTTP ERROR " +
                  std::to_string(reply.status) + " ");
    return kExitNoPerm;
  }
  platform::Log("[ERROR] Failed to get respond, HTTP ERROR " + std::to_string(reply.status) + " ");
  return kExitUnavailable;
}

std::string UserName() {
  const uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// The process's groups, primary first.
std::string Groups() {
  std::vector<gid_t> ids(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
  int n = ::getgroups(static_cast<int>(ids.size()), ids.data());
  ids.resize(static_cast<size_t>(std::max(0, n)));
  std::string out = GroupName(::getegid());
  for (gid_t id : ids) {
    if (id == ::getegid()) continue;
    out += ' ';
    out += GroupName(id);
  }
  return out;
}

// Empty when `path` is a directory this process may list and enter, else why not.
std::string DirectoryProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "does not exist" : "cannot be examined";
  }
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return "is not readable";
  return "";
}

// The signals that stop the worker are taken by the supervisor thread with
// sigtimedwait; blocked in every thread, so none is ever run in a handler.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// One thread beside the workers: takes the stop signals, aborts running
// transfers once stopTimeout has passed after the stop (or at a second
// signal), and reports: the summary line, the service status and the
// watchdog. It ticks every 200 ms.
class Supervisor {
 public:
  Supervisor() = default;
  ~Supervisor() { Finish(); }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Once conf.yaml is read; until then a stop uses the defaults.
  void Configure(const taskConfig& conf) {
    stop_timeout_.store(std::max<int64_t>(conf.stop_timeout, 0));
    stats_interval_.store(conf.stats_interval);
  }

  // Before any other thread starts, so that all of them inherit the mask.
  bool Start() {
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

  // The worker threads run: each gets a heartbeat the watchdog reads.
  void Running(std::vector<std::unique_ptr<Heartbeat>>* beats) {
    std::lock_guard<std::mutex> lock(mu_);
    beats_ = beats;
    running_ = true;
  }

  void Finish() {
    finished_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    const sigset_t set = StopSignals();
    const struct timespec tick = {0, 200 * 1000 * 1000};
    Clock::time_point last_stats = Clock::now();
    Clock::time_point last_watchdog{};  // the clock's epoch: long ago
    std::string last_status;
    int signals = 0;
    while (!finished_.load()) {
      int sig = ::sigtimedwait(&set, nullptr, &tick);
      const Clock::time_point now = Clock::now();
      if (sig == SIGTERM || sig == SIGINT) {
        ++signals;
        if (signals == 1) {
          stop_at_ = now;
          platform::Log("[INFO] Stopping: no new task is taken; running tasks get up to " +
                        std::to_string(stop_timeout_.load()) + " s to finish");
          platform::systemd::Notify("STOPPING=1");
          platform::RequestStop();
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
  }

  void Abort(Clock::time_point now) {
    abort_at_ = now;
    platform::RequestAbort();
  }

  void Report(Clock::time_point now, Clock::time_point& last_stats,
              Clock::time_point& last_watchdog, std::string& last_status) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    const int64_t interval = stats_interval_.load();
    if (interval > 0 && now - last_stats >= std::chrono::seconds(interval)) {
      double elapsed = std::chrono::duration<double>(now - last_stats).count();
      platform::Log(stats_.Next(elapsed));
      last_stats = now;
    }
    std::string status = StatusText();
    if (status != last_status) {
      platform::systemd::Notify("STATUS=" + status);
      last_status = status;
    }
    if (watchdog_usec_ == 0) return;
    if (now - last_watchdog < std::chrono::microseconds(watchdog_usec_ / 2)) return;
    // No ping while any thread is overdue: systemd then restarts the unit.
    for (const std::unique_ptr<Heartbeat>& beat : *beats_) {
      if (beat->Overdue(now)) return;
    }
    platform::systemd::Notify("WATCHDOG=1");
    last_watchdog = now;
  }

  std::atomic<int64_t> stop_timeout_{taskConfig{}.stop_timeout};
  std::atomic<int64_t> stats_interval_{taskConfig{}.stats_interval};
  std::thread thread_;
  std::atomic<bool> finished_{false};
  uint64_t watchdog_usec_ = 0;
  Clock::time_point stop_at_{};
  Clock::time_point abort_at_{};
  std::mutex mu_;
  bool running_ = false;
  std::vector<std::unique_ptr<Heartbeat>>* beats_ = nullptr;
  StatsLine stats_;
};

// How long a poll may take before the watchdog counts its thread as stuck:
// every thread may be queued on the lock ahead of it, each request bounded
// by the connect and stall limits.
Clock::duration PollBound(const taskConfig& conf, const platform::http::Settings& s) {
  const int64_t per_request = s.connect_timeout_seconds + s.stall_timeout_seconds;
  return std::chrono::seconds(per_request * std::max<int64_t>(conf.TASKNUM, 1)) + kHeartbeatSlack;
}

// --check: one line per check on standard output; the exit status of the
// first check that failed.
int RunCheck() {
  int status = kExitOk;
  auto fail = [&](int code) {
    if (status == kExitOk) status = code;
  };
  auto say = [](const std::string& line) { platform::Print(line); };

  taskConfig conf;
  std::string text;
  if (std::string error = conf.getConf(&text); !error.empty()) {
    say("FAIL conf.yaml: " + error + " (see the log line above)");
    return kExitConfig;
  }
  say("ok   conf.yaml: " + conf.Describe());
  for (const std::string& warning : ConfWarnings(text, conf)) say("warn " + warning);
  for (const ConfKey& key : UnknownConfKeys(text)) {
    say("warn conf.yaml line " + std::to_string(key.line) + ": unknown key \"" + key.name +
        "\" is ignored");
  }

  platform::RegisterSecret(conf.TOKEN, /*keep_forever=*/true);
  api::TransportSettings settings;
  if (std::string why = TransportFromConfig(conf, settings); !why.empty()) {
    say("FAIL graph: " + why);
    return kExitConfig;
  }
  if (std::string why = ReadRootsFromConfig(conf, settings); !why.empty()) {
    say("FAIL readRoots: " + why);
    return kExitConfig;
  }
  if (settings.read_roots.empty()) {
    say("warn readRoots: none set; a task's files are read wherever its paths lead "
        "(set readRoots to the site's storage folders)");
  } else {
    say("ok   readRoots: task files are read beneath " + JoinRoots(settings.read_roots));
  }
  std::mutex lock;
  api::ApiInfo api{conf.TOKEN, conf.APIURL, "", &lock, settings};
  std::string basicInfo;
  if (int code = FetchBasicInfo(api, basicInfo); code != kExitOk) {
    say(std::string("FAIL basicInfo: ") +
        (code == kExitNoPerm ? "the task server refused the token"
                             : "the task server is unreachable or answered an error") +
        " (see the log line above)");
    fail(code);
  } else {
    say("ok   basicInfo: the task server accepted the token");
    task::SiteInfo site;
    if (std::string error = platform::json::DecodeStringMap(basicInfo, site); !error.empty()) {
      say("FAIL basicInfo: the reply is no JSON object of texts: " + error);
      fail(kExitUnavailable);
    } else {
      std::vector<std::string> problems = StorageWarnings(site);
      if (problems.empty()) {
        say("ok   storage: " + site["basePath"] + "public/uploads is readable by " + UserName());
      }
      for (const std::string& problem : problems) say("FAIL storage: " + problem);
      if (!problems.empty()) fail(kExitNoPerm);
    }
  }

  // Any reply from Graph will do: it shows the base address answers.
  const std::string& graph = settings.graph;
  platform::http::Client client(settings.http);
  platform::http::Request request;
  request.method = "GET";
  request.url = graph + "/";
  platform::http::Reply reply = client.Send(request);
  if (reply.outcome == platform::http::Outcome::kReply) {
    say("ok   graph: " + graph + " answers (HTTP " + std::to_string(reply.status) + ")");
  } else {
    say("FAIL graph: " + graph + " does not answer: " + reply.error);
    fail(kExitUnavailable);
  }
  return status;
}

int RunWorker() {
  platform::http::GlobalInit();

  platform::Print("driveferry 1.0");
  platform::Print("by the driveferry developers");
  platform::Print("");

  // Everything the worker threads share lives as long as the process; the
  // supervisor is ended before any of it is gone.
  static taskConfig conf;
  Supervisor supervisor;
  if (!supervisor.Start()) return kExitSoftware;

  std::string text;
  if (!conf.getConf(&text).empty()) return kExitConfig;
  platform::RegisterSecret(conf.TOKEN, /*keep_forever=*/true);
  supervisor.Configure(conf);
  platform::Log("[INFO] Config information:  " + conf.Describe() + " ");
  for (const std::string& warning : ConfWarnings(text, conf)) platform::Log("[WARN] " + warning);
  WarnIfConfReadableByOthers();
  api::TransportSettings settings;
  if (std::string why = TransportFromConfig(conf, settings); !why.empty()) {
    platform::Log("[ERROR] graph in conf.yaml refused, #" + why + " ");
    return kExitConfig;
  }
  if (std::string why = ReadRootsFromConfig(conf, settings); !why.empty()) {
    platform::Log("[ERROR] readRoots in conf.yaml refused, #" + why + " ");
    return kExitConfig;
  }
  if (!settings.read_roots.empty()) {
    platform::Log("[INFO] Task files are read beneath " + JoinRoots(settings.read_roots));
  }

  static std::mutex lock;
  static api::ApiInfo apiInfo{conf.TOKEN, conf.APIURL, "", &lock, settings};

  std::string basicInfo;
  if (int status = FetchBasicInfo(apiInfo, basicInfo); status != kExitOk) return status;
  platform::Log("[INFO] Basic Info:  " + platform::OutsideText(basicInfo) + " ");

  static task::SiteInfo siteInfo;
  std::string error = platform::json::DecodeStringMap(basicInfo, siteInfo);
  if (!error.empty()) platform::Log("[ERROR] Failed to decode basic infomation,  " + error + " ");
  if (conf.TASKNUM <= 0) return kExitOk;
  for (const std::string& warning : StorageWarnings(siteInfo)) platform::Log("[WARN] " + warning);

  std::vector<std::unique_ptr<Heartbeat>> beats;
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < conf.TASKNUM && !platform::StopRequested(); ++i) {
    platform::Log("[Info] Thread " + std::to_string(i + 1) + " start");
    beats.push_back(std::make_unique<Heartbeat>());
    beats.back()->Expect(PollBound(conf, apiInfo.settings.http));
    try {
      threads.emplace_back(WorkerLoop, i, std::cref(apiInfo), std::cref(siteInfo), std::cref(conf),
                           BatchHandler(RunBatch), nullptr, beats.back().get());
    } catch (const std::system_error& e) {
      // Out of threads: the ones already running carry on.
      beats.pop_back();
      platform::Log("[ERROR] Failed to start thread " + std::to_string(i + 1) + ", #" + e.what() +
                    " ");
      break;
    }
    platform::SleepUnlessStopped(std::chrono::seconds(1));
  }
  // The heartbeats stay put from here on, so the supervisor may read them.
  supervisor.Running(&beats);
  if (!threads.empty()) platform::systemd::Notify("READY=1\nSTATUS=" + StatusText());
  for (std::thread& t : threads) t.join();
  supervisor.Finish();
  if (platform::StopRequested()) platform::Log("[INFO] Stopped");
  return kExitOk;
}

}  // namespace

void RunBatch(const std::string& taskListContent, api::ApiInfo apiInfo,
              const task::SiteInfo& siteInfo, int64_t threadID) {
  task::Init(taskListContent, std::move(apiInfo), siteInfo, threadID);
}

const std::vector<std::string>& KnownConfKeys() {
  static const std::vector<std::string> keys = {
      "token",       "api",   "taskNum",       "Duration",    "connectTimeout",
      "stallTimeout", "graph", "statsInterval", "stopTimeout", "graphRetry", "readRoots"};
  return keys;
}

std::string taskConfig::Decode(std::string_view text) {
  return platform::yaml::DecodeMapping(text, [this](platform::yaml::MappingReader& r) {
    r.Read("token", TOKEN);
    r.Read("api", APIURL);
    r.Read("taskNum", TASKNUM);
    r.Read("Duration", DURATION);
    r.Read("connectTimeout", connect_timeout);
    r.Read("stallTimeout", stall_timeout);
    r.Read("graph", graph);
    r.Read("statsInterval", stats_interval);
    r.Read("stopTimeout", stop_timeout);
    r.Read("graphRetry", graph_retry);
    r.Read("readRoots", read_roots);
  });
}

std::string taskConfig::getConf(std::string* text) {
  std::string content;
  std::string error = platform::ReadWholeFile("conf.yaml", content);
  if (!error.empty()) {
    platform::Log("[ERROR] yamlFile.Get err   #" + error + " ");
    return "Cant not read config.yaml";
  }
  if (std::string decodeError = Decode(content); !decodeError.empty()) {
    platform::Log("[ERROR] " + DescribeConfError(content, decodeError));
    return "Cant not prase config.yaml";
  }
  if (text != nullptr) *text = std::move(content);
  return "";
}

std::string taskConfig::Describe() const {
  return "{" + APIURL + " " + std::to_string(TASKNUM) + " " + std::to_string(DURATION) + "}";
}

std::vector<ConfKey> ConfKeys(std::string_view text) {
  std::vector<ConfKey> keys;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (!doc.IsMap()) return keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      keys.push_back(ConfKey{it->first.Scalar(), it->first.Mark().line + 1});
    }
  } catch (const std::exception&) {
    keys.clear();
  }
  return keys;
}

std::vector<std::string> ConfWarnings(std::string_view text, const taskConfig& conf) {
  std::vector<std::string> warnings;
  for (const ConfKey& key : ConfKeys(text)) {
    std::string known = NearMiss(key.name);
    if (known.empty()) continue;
    warnings.push_back("conf.yaml line " + std::to_string(key.line) + ": key \"" + key.name +
                       "\" is ignored; keys match with their letter case, did you mean \"" +
                       known + "\"?");
  }
  if (conf.DURATION <= 0) {
    warnings.push_back("Duration is " + std::to_string(conf.DURATION) +
                       ": a busy queue is polled back to back, an empty or failing one every "
                       "second or slower; set Duration (seconds) in conf.yaml");
  }
  return warnings;
}

std::vector<ConfKey> UnknownConfKeys(std::string_view text) {
  std::vector<ConfKey> unknown;
  for (const ConfKey& key : ConfKeys(text)) {
    if (!IsKnown(key.name) && NearMiss(key.name).empty()) unknown.push_back(key);
  }
  return unknown;
}

std::string DescribeConfError(std::string_view text, const std::string& decodeError) {
  std::string out = "Cant not prase config.yaml: ";
  // The decoder names the field in quotes and its type at the end; the value
  // itself is never part of its text.
  const std::string marker = "field \"";
  size_t at = decodeError.find(marker);
  if (at == std::string::npos) return out + decodeError;
  size_t start = at + marker.size();
  size_t end = decodeError.find('"', start);
  if (end == std::string::npos) return out + decodeError;
  const std::string key = decodeError.substr(start, end - start);
  const bool integer = decodeError.find("int64") != std::string::npos;
  out += "key \"" + key + "\"";
  for (const ConfKey& k : ConfKeys(text)) {
    if (k.name == key) out += " at line " + std::to_string(k.line);  // the last one counts
  }
  out += integer ? " must be an integer" : " must be a text";
  out += " (" + decodeError + ")";
  return out;
}

PollResult ClassifyReply(const std::string& reply) {
  if (reply == "none") return PollResult::kIdle;
  if (reply.empty()) return PollResult::kFailed;
  platform::json::Value value;
  if (!platform::json::Parse(reply, value).empty() || !value.is_array()) return PollResult::kFailed;
  return value.empty() ? PollResult::kIdle : PollResult::kTasks;
}

int64_t PauseAfter(PollResult result, int64_t duration, int64_t failures) {
  const int64_t normal = std::max<int64_t>(duration, 0);
  switch (result) {
    case PollResult::kTasks:
      return normal;
    case PollResult::kIdle:
      return std::max<int64_t>(normal, 1);
    case PollResult::kFailed:
      break;
  }
  int64_t backoff = 1;
  for (int64_t i = 1; i < failures && backoff < kMaxBackoffSeconds; ++i) backoff *= 2;
  return std::max(normal, std::min(backoff, kMaxBackoffSeconds));
}

void Heartbeat::Expect(Clock::duration within) {
  int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   (Clock::now() + within).time_since_epoch())
                   .count();
  deadline_ns_.store(at == kNoBound ? 1 : at);
}

void Heartbeat::Unbounded() { deadline_ns_.store(kNoBound); }
void Heartbeat::Done() { deadline_ns_.store(kNoBound); }

bool Heartbeat::Overdue(Clock::time_point now) const {
  int64_t at = deadline_ns_.load();
  if (at == kNoBound) return false;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() > at;
}

void WorkerLoop(int64_t threadID, const api::ApiInfo& apiInfo, const task::SiteInfo& siteInfo,
                const taskConfig& conf, const BatchHandler& handler,
                const std::atomic<bool>* stop, Heartbeat* beat) {
  const Clock::duration poll_bound = beat != nullptr ? PollBound(conf, apiInfo.settings.http) : Clock::duration{};
  int64_t failures = 0;
  while (!Stopped(stop)) {
    if (beat != nullptr) beat->Expect(poll_bound);
    std::string reply;
    {
      // One task-list request in flight at a time across all threads; the
      // tasks themselves run unlocked.
      std::lock_guard<std::mutex> guard(*apiInfo.Lock);
      reply = apiInfo.GetTaskList(1);
    }
    // Only the exact text means "no task"; everything else, the empty text
    // of a failed request included, goes to the handler.
    if (reply != "none") {
      if (beat != nullptr) beat->Unbounded();
      handler(reply, apiInfo, siteInfo, threadID);
    }
    PollResult result = ClassifyReply(reply);
    failures = result == PollResult::kFailed ? failures + 1 : 0;
    const int64_t pause = PauseAfter(result, conf.DURATION, failures);
    if (beat != nullptr) beat->Expect(std::chrono::seconds(pause) + kHeartbeatSlack);
    Pause(pause, stop);
  }
  if (beat != nullptr) beat->Done();
}

Mode ParseArguments(const std::vector<std::string>& args) {
  if (args.empty()) return Mode::kRun;
  if (args.size() > 1) return Mode::kUsage;
  if (args[0] == "--help") return Mode::kHelp;
  if (args[0] == "--version") return Mode::kVersion;
  if (args[0] == "--check") return Mode::kCheck;
  return Mode::kUsage;
}

std::string UsageText() {
  return "usage: driveferry [--help | --version | --check]\n"
         "  (no argument)  run the worker with conf.yaml from the working directory\n"
         "  --check        check conf.yaml, the task server, the storage root and Graph,\n"
         "                 one line per check; exit 0, or 78 (conf.yaml), 77 (token refused,\n"
         "                 storage not readable), 69 (task server or Graph unreachable)\n"
         "  --version      print the version and exit\n"
         "  --help         print this text and exit\n";
}

std::string VersionText() {
  return std::string("driveferry ") + DRIVEFERRY_VERSION + " (" + DRIVEFERRY_GIT_DESCRIBE + ")";
}

std::vector<std::string> StorageWarnings(const task::SiteInfo& siteInfo) {
  std::vector<std::string> warnings;
  auto it = siteInfo.find("basePath");
  const std::string base = it == siteInfo.end() ? "" : it->second;
  auto who = [] {
    return " (user " + UserName() + ", groups " + Groups() +
           "): check the path, and that the unit's SupplementaryGroups= names the group that "
           "owns the site's files";
  };
  if (base.empty()) {
    warnings.push_back("Storage root: the site information names no basePath");
    return warnings;
  }
  if (std::string problem = DirectoryProblem(base); !problem.empty()) {
    warnings.push_back("Storage root " + base + " " + problem + who());
    return warnings;
  }
  // As the tasks build it: basePath + "public/uploads/...".
  const std::string uploads = base + "public/uploads";
  if (std::string problem = DirectoryProblem(uploads); !problem.empty()) {
    warnings.push_back("Storage root " + uploads + " " + problem + who());
  }
  return warnings;
}

std::string StatsLine::Next(double elapsed_seconds) {
  const task::stats::Snapshot s = task::stats::Get();
  const int64_t new_bytes = s.bytes - last_bytes;
  const double mib_per_s =
      elapsed_seconds > 0 ? static_cast<double>(new_bytes) / (1024.0 * 1024.0) / elapsed_seconds : 0;
  std::string line = "[Info] Stats: done " + std::to_string(s.done) + " (+" +
                     std::to_string(s.done - last_done) + "), failed " + std::to_string(s.failed) +
                     " (+" + std::to_string(s.failed - last_failed) + "), " +
                     std::to_string(s.bytes) + " bytes (+" + std::to_string(new_bytes) + ", " +
                     platform::FormatFixed2(mib_per_s) + " MiB/s), running " +
                     std::to_string(s.running) + ", waiting on Graph " +
                     platform::FormatFixed2(s.graph_wait_seconds) + " s";
  last_done = s.done;
  last_failed = s.failed;
  last_bytes = s.bytes;
  return line;
}

std::string StatusText() {
  const task::stats::Snapshot s = task::stats::Get();
  return "running " + std::to_string(s.running) + ", done " + std::to_string(s.done) +
         ", failed " + std::to_string(s.failed) + ", " + std::to_string(s.bytes) + " bytes";
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (ParseArguments(args)) {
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
      return RunCheck();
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
