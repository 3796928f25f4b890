// Seconds since the Unix epoch, as the status and metrics files and the
// progress registry stamp them (wall time, not the monotonic clock: readers
// compare it with their own clock).
#pragma once

#include <ctime>

namespace driveferry::platform {

inline double UnixNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace driveferry::platform
