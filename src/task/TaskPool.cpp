#include "task/TaskPool.h"

#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/log.h"
#include "task/log_text.h"

namespace driveferry::task {

void Init(const std::string& taskListContent, api::ApiInfo apiInfo, const SiteInfo& siteInfo,
          int64_t threadID) {
  Init(taskListContent, std::move(apiInfo), siteInfo, threadID, MakeOneDriveUpload);
}

void Init(const std::string& taskListContent, api::ApiInfo apiInfo, const SiteInfo& siteInfo,
          int64_t threadID, const TaskFactory& make) {
  std::vector<SingleTaskInfo> records;
  std::string error = platform::json::DecodeArray(taskListContent, records);
  // A record with one bad field still runs, with that field left empty; the
  // task itself then fails where it needs the field.
  if (!error.empty()) {
    platform::Log("[ERROR] Failed to decode basic infomation,  " + error + " ");
  }
  for (SingleTaskInfo& record : records) {
    platform::Log("[Info][Thread " + std::to_string(threadID) + "] New task: " +
                  Printable(record.TaskName));
    taskInfo info{std::move(record), apiInfo, &siteInfo};
    info.Run(make);
  }
}

}  // namespace driveferry::task
