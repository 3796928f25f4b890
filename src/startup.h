// Start-up and the worker loop: the command line, the configuration file,
// the shared task server connection, the site information, the worker
// threads, and the supervision that stops them and reports on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "task/task.h"

namespace driveferry {

// Exit statuses (sysexits.h): what a service manager or a script can act on.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;        // unknown command-line argument
inline constexpr int kExitUnavailable = 69;  // task server unreachable or answering an error
inline constexpr int kExitSoftware = 70;     // worker threads did not end after a stop
inline constexpr int kExitNoPerm = 77;       // token refused; storage not readable (--check)
inline constexpr int kExitConfig = 78;       // conf.yaml unreadable or invalid

// conf.yaml. The first four keys are the worker's own; the others are
// optional settings (zero, negative or absent mean the defaults, except
// where noted).
struct taskConfig {
  std::string TOKEN;             // "token"
  std::string APIURL;            // "api"
  int64_t TASKNUM = 0;           // "taskNum"
  int64_t DURATION = 0;          // "Duration", seconds
  int64_t connect_timeout = 0;   // "connectTimeout", seconds, default 30
  int64_t stall_timeout = 0;     // "stallTimeout", seconds, default 120
  std::string graph;             // "graph", default https://graph.microsoft.com/v1.0
  int64_t stats_interval = 300;  // "statsInterval", seconds between summary lines; 0 = none
  int64_t stop_timeout = 60;     // "stopTimeout", seconds running tasks get after a stop
  int64_t graph_retry = 0;       // "graphRetry", seconds a task may wait for Graph; 0: none
  std::vector<std::string> read_roots = {};  // "readRoots": folders task files lie in; none: anywhere

  // Reads "conf.yaml" from the working directory. Returns the error text:
  // "Cant not read config.yaml" or "Cant not prase config.yaml"; empty on
  // success. Each failure is logged once, naming the key, the line and the
  // expected type where the content is at fault. `text` receives the file's
  // content when given.
  std::string getConf(std::string* text = nullptr);
  // Decodes YAML text into this record. Returns the error text.
  std::string Decode(std::string_view text);
  // What the configuration log line shows: "{API TASKNUM DURATION}", never the token.
  std::string Describe() const;
};

// Every key conf.yaml may hold, as it must be spelt.
const std::vector<std::string>& KnownConfKeys();

// A top-level key of conf.yaml with its line (from 1).
struct ConfKey {
  std::string name;
  int line = 0;
};
// The top-level keys in file order; empty when the text is no mapping.
std::vector<ConfKey> ConfKeys(std::string_view text);

// The warnings start-up logs for a decoded conf.yaml: keys that differ from
// a known key only in letter case (ignored, so most likely a typo), and a
// Duration of 0 or less.
std::vector<std::string> ConfWarnings(std::string_view text, const taskConfig& conf);
// Keys that are neither known nor a near miss of a known key (--check).
std::vector<ConfKey> UnknownConfKeys(std::string_view text);

// The text of the line logged for a conf.yaml that does not decode: the
// decoder's error, and for a key's value the key, its line and the type the
// key takes. Never quotes a value.
std::string DescribeConfError(std::string_view text, const std::string& decodeError);

// What a poll came back with, as far as the pause after it is concerned.
enum class PollResult {
  kTasks,   // a task list with at least one task: poll again after Duration
  kIdle,    // "none" or an empty list: the queue is empty
  kFailed,  // no reply, an error status, or a reply that is no task list
};
PollResult ClassifyReply(const std::string& reply);

// Seconds to pause after a poll. `duration` is the configured interval,
// `failures` the polls that failed in a row up to and including this one.
// A busy queue runs back to back when Duration is 0 or less; an idle queue
// or a failure waits at least 1 s; failures in a row double the wait up to
// 60 s (a longer Duration still wins).
int64_t PauseAfter(PollResult result, int64_t duration, int64_t failures);

// What a worker thread is doing, for the watchdog: each step of the worker
// loop sets the time by which the thread must have moved on. A running task
// has no such time (an upload may take hours; the HTTP layer's stall limit
// and the attempt limits end the ones that hang).
class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;
  void Expect(Clock::duration within);
  void Unbounded();
  void Done();
  // Whether the thread is past the time it had to move on by.
  bool Overdue(Clock::time_point now) const;

 private:
  static constexpr int64_t kNoBound = 0;
  std::atomic<int64_t> deadline_ns_{kNoBound};
};

// Called with each task-list reply other than "none".
using BatchHandler = std::function<void(const std::string& taskListContent, api::ApiInfo apiInfo,
                                        const task::SiteInfo& siteInfo, int64_t threadID)>;

// The handler the program hands its worker threads: runs the tasks of one
// task-list reply with the real upload implementation (task::Init).
void RunBatch(const std::string& taskListContent, api::ApiInfo apiInfo,
              const task::SiteInfo& siteInfo, int64_t threadID);

// The worker loop of one thread: poll under the shared lock, hand the reply
// on, pause (see PauseAfter). Ends when a stop is requested
// (platform::RequestStop) or *stop becomes true; a pause ends at once then.
// A task-list reply that arrives after the stop still runs: its tasks are
// handed out already and must get their reports.
void WorkerLoop(int64_t threadID, const api::ApiInfo& apiInfo, const task::SiteInfo& siteInfo,
                const taskConfig& conf, const BatchHandler& handler,
                const std::atomic<bool>* stop = nullptr, Heartbeat* beat = nullptr);

// The command line: no argument runs the worker.
enum class Mode { kRun, kHelp, kVersion, kCheck, kUsage };
Mode ParseArguments(const std::vector<std::string>& args);  // without the program name
std::string UsageText();
std::string VersionText();

// The storage root check: a warning for basePath and for its public/uploads
// folder when either is missing or not readable by this process, naming the
// path, the user and the groups; empty when both are fine.
std::vector<std::string> StorageWarnings(const task::SiteInfo& siteInfo);

// The operator's summary line, every statsInterval seconds.
struct StatsLine {
  // The line for the counters now, `elapsed_seconds` after the previous one
  // (or after start); remembers them for the next.
  std::string Next(double elapsed_seconds);

  int64_t last_done = 0;
  int64_t last_failed = 0;
  int64_t last_bytes = 0;
};
// The one-line service status: running, done, failed, bytes.
std::string StatusText();

// The program. Returns the exit status.
int Main(int argc, char** argv);
int Main();

}  // namespace driveferry
