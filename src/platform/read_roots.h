// The directories task files may be read from (conf.yaml "readRoots"). A
// task names its files by text the task server sends; with roots set, each
// file is opened beneath the root its path names, so that neither a ".."
// nor a symbolic link inside the tree leads the worker to a file elsewhere.
// Without roots, a path opens as File::Open opens it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace driveferry::platform {

class ReadRoots {
 public:
  // How a file is kept beneath its root. kAuto: openat2 with RESOLVE_BENEATH
  // where the kernel has it, else kProcCheck: an ordinary open whose
  // descriptor's real path (/proc/self/fd) must lie beneath the root's.
  enum class Method { kAuto, kProcCheck };

  // No roots: every path opens as File::Open opens it.
  ReadRoots() = default;

  // Opens each of `dirs` (absolute paths of directories) and keeps it open
  // for the life of the value and its copies. Returns the error text naming
  // the directory that cannot serve as a root; `out` is then unchanged.
  static std::string Make(const std::vector<std::string>& dirs, ReadRoots& out,
                          Method method = Method::kAuto);

  bool empty() const { return roots_ == nullptr || roots_->empty(); }
  // The roots as configured, trailing slashes removed.
  std::vector<std::string> dirs() const;
  // Whether openat2 serves (false: the /proc check does).
  bool beneath_by_kernel() const { return by_kernel_; }

  // Opens `path` for reading, as File::Open does, beneath the root whose
  // directory the path begins with. Fails without opening anything when
  // the path names no root ("open PATH: not beneath any of readRoots") and
  // when resolving it leaves the root ("open PATH: leads outside readRoots").
  std::string Open(const std::string& path, File& out) const;

 private:
  struct Root;
  std::shared_ptr<const std::vector<Root>> roots_;
  bool by_kernel_ = false;
};

}  // namespace driveferry::platform
