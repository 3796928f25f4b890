// The file descriptor limit, against what taskNum threads hold. Each thread
// keeps its connections to the task server and to Graph (and an upload
// host's) open between requests, opens a connection for every report and
// holds the file it reads: with too few descriptors the threads queue for
// them and tasks crawl. Start-up raises the soft limit to the hard one, as
// systemd advises services that need many (the soft 1024 is there for
// programs that still use select()), and warns when even that is too few.
#pragma once

#include <cstdint>
#include <string>

namespace driveferry::fd_limit {

// What one worker thread may hold at once, and what the process holds
// besides (standard streams, the state directory's lock, the notify and
// metrics files, libcurl's own, the headroom the poll keeps free).
inline constexpr int64_t kPerThread = 6;
inline constexpr int64_t kForProcess = 24;

// The descriptors `task_num` threads need.
int64_t Needed(int64_t task_num);

struct Limits {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// The soft limit raised to the hard one; `before` receives the limits as
// they were. Returns the error text (empty on success, and when there was
// nothing to raise).
std::string RaiseSoftToHard(Limits* before, Limits* after);

// The [WARN] line (without its tag) when `soft` cannot serve `task_num`
// threads; empty when it can. `soft` of RLIM_INFINITY never warns.
std::string Warning(uint64_t soft, int64_t task_num);

}  // namespace driveferry::fd_limit
