// Start-up and the worker loop: the configuration file, the shared task
// server connection, the site information and the worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "task/task.h"

namespace driveferry {

// conf.yaml. The first four keys are the worker's own; the others are
// optional transport settings (zero, negative or absent mean the defaults).
struct taskConfig {
  std::string TOKEN;        // "token"
  std::string APIURL;       // "api"
  int64_t TASKNUM = 0;      // "taskNum"
  int64_t DURATION = 0;     // "Duration", seconds
  int64_t ConnectTimeout = 0;  // "connectTimeout", seconds, default 30
  int64_t StallTimeout = 0;    // "stallTimeout", seconds, default 120
  std::string Graph;           // "graph", default https://graph.microsoft.com/v1.0
  int64_t GraphRetry = 0;      // "graphRetry", seconds a task may wait for Graph; 0: none

  // Reads "conf.yaml" from the working directory. Returns the error text:
  // "Cant not read config.yaml" or "Cant not prase config.yaml"; empty on
  // success.
  std::string getConf();
  // Decodes YAML text into this record. Returns the error text.
  std::string decode(std::string_view text);
  // What the configuration log line shows: "{API TASKNUM DURATION}", never the token.
  std::string Describe() const;
};

// Called with each task-list reply other than "none".
using BatchHandler = std::function<void(const std::string& taskListContent, api::ApiInfo apiInfo,
                                        const task::SiteInfo& siteInfo, int64_t threadID)>;

// The worker loop of one thread: poll under the shared lock, hand the reply
// on, pause. Runs until *stop becomes true (never, in the program).
void WorkerLoop(int64_t threadID, const api::ApiInfo& apiInfo, const task::SiteInfo& siteInfo,
                const taskConfig& conf, const BatchHandler& handler,
                const std::atomic<bool>* stop = nullptr);

// The program: banner, configuration, site information, worker threads.
// Returns the exit status (always 0) when start-up ends the process.
int Main();

}  // namespace driveferry
