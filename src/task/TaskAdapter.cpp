// Placeholder so the library links while the upload procedures are written.
#include "task/TaskAdapter.h"

namespace driveferry::task {

std::unique_ptr<Task> MakeOneDriveUpload(taskInfo& info) {
  std::string basePath;
  if (info.siteInfo != nullptr) {
    auto it = info.siteInfo->find("basePath");
    if (it != info.siteInfo->end()) basePath = it->second;
  }
  return std::make_unique<OneDriveUpload>(info, info.sqlInfo.TaskType, basePath);
}

bool OneDriveUpload::Error() { return false; }
void OneDriveUpload::Excute() {}
bool OneDriveUpload::Init() { return false; }

}  // namespace driveferry::task
