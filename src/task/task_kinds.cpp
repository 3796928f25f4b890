#include "task/task_kinds.h"

#include "task/task.h"

namespace driveferry::task {
namespace {

constexpr TaskKind kKinds[] = {
    {kUploadSingle, KindFiles::kBelowRoot, KindPlan::kOneFile, true},
    {kUploadChunks, KindFiles::kChunkFiles, KindPlan::kRanges, false},
    {kUploadRegularRemote, KindFiles::kOriginPath, KindPlan::kOneFile, false},
    {kUploadLargeRemote, KindFiles::kOriginPath, KindPlan::kRanges, false},
};

}  // namespace

const TaskKind* FindTaskKind(std::string_view type) {
  for (const TaskKind& kind : kKinds) {
    if (kind.wire == type) return &kind;
  }
  return nullptr;
}

}  // namespace driveferry::task
