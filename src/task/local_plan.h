// The wording of a local plan's refusals, shared by the plans and the
// whole-file upload that opens its file itself.
#pragma once

#include <cstdint>
#include <string>

namespace driveferry::task {

// A file whose size is not the one the task gives.
std::string NotFsize(const std::string& path, int64_t size, uint64_t fsize);
// A size beyond OneDrive's largest file.
std::string AboveLargest(uint64_t size);

}  // namespace driveferry::task
