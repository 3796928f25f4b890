#include "startup/fd_limit.h"

#include <errno.h>
#include <sys/resource.h>

#include "platform/sys_error.h"

namespace driveferry::fd_limit {

int64_t Needed(int64_t task_num) {
  return kForProcess + kPerThread * (task_num > 0 ? task_num : 0);
}

std::string RaiseSoftToHard(Limits* before, Limits* after) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return platform::OpError("getrlimit", "RLIMIT_NOFILE", errno);
  if (before != nullptr) *before = {rl.rlim_cur, rl.rlim_max};
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      if (after != nullptr) *after = {rl.rlim_cur, rl.rlim_max};
      return platform::OpError("setrlimit", "RLIMIT_NOFILE", errno);
    }
    rl = raised;
  }
  if (after != nullptr) *after = {rl.rlim_cur, rl.rlim_max};
  return "";
}

std::string Warning(uint64_t soft, int64_t task_num) {
  if (soft == RLIM_INFINITY || task_num <= 0) return "";
  const int64_t needed = Needed(task_num);
  if (soft >= static_cast<uint64_t>(needed)) return "";
  return "File descriptor limit " + std::to_string(soft) + " is too low for taskNum " +
         std::to_string(task_num) + ": " + std::to_string(task_num) + " threads need up to " +
         std::to_string(needed) + " (" + std::to_string(kPerThread) + " each and " +
         std::to_string(kForProcess) +
         " for the process), or tasks wait for descriptors; raise LimitNOFILE= (ulimit -Hn) "
         "or lower taskNum";
}

}  // namespace driveferry::fd_limit
