// The task batch handler: decodes one task-list reply and runs its tasks one
// after another on the calling worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "api/api.h"
#include "task/task.h"

namespace driveferry::task {

// Returns after every task of the batch has finished.
void Init(const std::string& taskListContent, api::ApiInfo apiInfo, const SiteInfo& siteInfo,
          int64_t threadID);
void Init(const std::string& taskListContent, api::ApiInfo apiInfo, const SiteInfo& siteInfo,
          int64_t threadID, const TaskFactory& make);

}  // namespace driveferry::task
