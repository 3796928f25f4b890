// Start-up reads conf.yaml from the working directory: the tests that run it
// in-process move there for the length of a scope. (Each test runs in a
// process of its own, so no other test sees the change.)
#pragma once

#include <unistd.h>

#include <climits>
#include <string>

namespace driveferry::testing {

class InWorkingDir {
 public:
  explicit InWorkingDir(const std::string& dir) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) before_ = buf;
    ok_ = ::chdir(dir.c_str()) == 0;
  }
  ~InWorkingDir() {
    if (!before_.empty()) (void)!::chdir(before_.c_str());
  }
  InWorkingDir(const InWorkingDir&) = delete;
  InWorkingDir& operator=(const InWorkingDir&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string before_;
  bool ok_ = false;
};

}  // namespace driveferry::testing
