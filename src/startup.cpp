#include "startup.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "onedrive/client.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/yaml.h"
#include "task/TaskPool.h"

namespace driveferry {

namespace {

constexpr long kDefaultConnectTimeout = 30;
constexpr long kDefaultStallTimeout = 120;
constexpr const char* kDefaultGraph = "https://graph.microsoft.com/v1.0";

// Sleeps `seconds` whole seconds. With a stop flag the wait is cut into short
// slices so that a stop is seen within a tenth of a second.
void Pause(int64_t seconds, const std::atomic<bool>* stop) {
  using namespace std::chrono_literals;
  for (int64_t s = 0; s < seconds; ++s) {
    if (stop == nullptr) {
      std::this_thread::sleep_for(1s);
      continue;
    }
    for (int slice = 0; slice < 10; ++slice) {
      if (stop->load()) return;
      std::this_thread::sleep_for(100ms);
    }
  }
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

void RunBatch(const std::string& taskListContent, api::ApiInfo apiInfo,
              const task::SiteInfo& siteInfo, int64_t threadID) {
  task::Init(taskListContent, std::move(apiInfo), siteInfo, threadID);
}

}  // namespace

std::string taskConfig::decode(std::string_view text) {
  return platform::yaml::DecodeMapping(text, [this](platform::yaml::MappingReader& r) {
    r.Read("token", TOKEN);
    r.Read("api", APIURL);
    r.Read("taskNum", TASKNUM);
    r.Read("Duration", DURATION);
    r.Read("connectTimeout", ConnectTimeout);
    r.Read("stallTimeout", StallTimeout);
    r.Read("graph", Graph);
    r.Read("graphRetry", GraphRetry);
  });
}

std::string taskConfig::getConf() {
  std::string content;
  std::string error = platform::ReadWholeFile("conf.yaml", content);
  if (!error.empty()) {
    platform::Log("[ERROR] yamlFile.Get err   #" + error + " ");
    return "Cant not read config.yaml";
  }
  // The decoder's own text is dropped: start-up only needs to know it failed.
  if (!decode(content).empty()) return "Cant not prase config.yaml";
  return "";
}

std::string taskConfig::Describe() const {
  return "{" + APIURL + " " + std::to_string(TASKNUM) + " " + std::to_string(DURATION) + "}";
}

void WorkerLoop(int64_t threadID, const api::ApiInfo& apiInfo, const task::SiteInfo& siteInfo,
                const taskConfig& conf, const BatchHandler& handler,
                const std::atomic<bool>* stop) {
  while (stop == nullptr || !stop->load()) {
    std::string reply;
    {
      // One task-list request in flight at a time across all threads; the
      // tasks themselves run unlocked.
      std::lock_guard<std::mutex> guard(*apiInfo.Lock);
      reply = apiInfo.GetTaskList(1);
    }
    // Only the exact text means "no task"; everything else, the empty text
    // of a failed request included, goes to the handler.
    if (reply != "none") handler(reply, apiInfo, siteInfo, threadID);
    Pause(conf.DURATION, stop);
  }
}

int Main() {
  platform::http::GlobalInit();

  platform::Print("driveferry 1.0");
  platform::Print("by the driveferry developers");
  platform::Print("");

  // Everything the worker threads share lives as long as the process: the
  // threads never end, and nothing here is destroyed while they run.
  static taskConfig conf;
  if (!conf.getConf().empty()) return 0;
  platform::Log("[INFO] Config information:  " + conf.Describe() + " ");
  WarnIfConfReadableByOthers();

  platform::http::Settings settings;
  settings.connect_timeout_seconds = conf.ConnectTimeout > 0 ? conf.ConnectTimeout : kDefaultConnectTimeout;
  settings.stall_timeout_seconds = conf.StallTimeout > 0 ? conf.StallTimeout : kDefaultStallTimeout;
  platform::http::Configure(settings);
  onedrive::SetGraphBase(conf.Graph.empty() ? kDefaultGraph : conf.Graph);
  onedrive::SetGraphRetry(static_cast<double>(conf.GraphRetry));

  static std::mutex lock;
  static api::ApiInfo apiInfo{conf.TOKEN, conf.APIURL, "", &lock};

  std::string basicInfo = apiInfo.GetBasicInfo();
  if (basicInfo.empty()) return 0;
  platform::Log("[INFO] Basic Info:  " + basicInfo + " ");

  static task::SiteInfo siteInfo;
  std::string error = platform::json::DecodeStringMap(basicInfo, siteInfo);
  if (!error.empty()) platform::Log("[ERROR] Failed to decode basic infomation,  " + error + " ");

  std::vector<std::thread> threads;
  for (int64_t i = 0; i < conf.TASKNUM; ++i) {
    platform::Log("[Info] Thread " + std::to_string(i + 1) + " start");
    try {
      threads.emplace_back(WorkerLoop, i, std::cref(apiInfo), std::cref(siteInfo), std::cref(conf),
                           BatchHandler(RunBatch), nullptr);
    } catch (const std::system_error& e) {
      // Out of threads: the ones already running carry on.
      platform::Log("[ERROR] Failed to start thread " + std::to_string(i + 1) + ", #" + e.what() +
                    " ");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (std::thread& t : threads) t.join();
  return 0;
}

}  // namespace driveferry
