#include "platform/rate_limit.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "platform/stop.h"

namespace driveferry::platform {
namespace {

// A slice is this share of a second's worth of bytes: small enough that
// uploads running at once take turns many times a second, large enough to
// keep the calls few. Never below kMinSlice.
constexpr int64_t kSlicesPerSecond = 50;
constexpr int64_t kMinSlice = 1024;
// What an idle bucket lets through at once: a tenth of a second's worth.
constexpr auto kBurst = std::chrono::milliseconds(100);

}  // namespace

void RateLimit::SetLimit(int64_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(mu_);
  rate_ = std::max<int64_t>(bytes_per_second, 0);
  next_free_ = Clock::now();
  limit_.store(rate_);
}

size_t RateLimit::Take(size_t n) {
  if (n == 0 || limit_.load() <= 0) return n;
  Clock::time_point start;
  size_t slice = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (rate_ <= 0) return n;
    slice = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(std::min<size_t>(n, std::numeric_limits<int64_t>::max())),
        std::max(kMinSlice, rate_ / kSlicesPerSecond)));
    const Clock::time_point now = Clock::now();
    start = std::max(next_free_, now - std::chrono::duration_cast<Clock::duration>(kBurst));
    next_free_ = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(slice) /
                                                           static_cast<double>(rate_)));
  }
  // The slice goes out once the bytes granted before it had their time;
  // the wait looks at the abort every tenth of a second.
  for (Clock::time_point now = Clock::now(); now < start && !AbortRequested(); now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(start - now, std::chrono::milliseconds(100)));
  }
  return slice;
}

}  // namespace driveferry::platform
