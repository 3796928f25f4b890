#include "platform/rate_limit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/stop.h"

namespace driveferry::platform::rate_limit {
namespace {

using Clock = std::chrono::steady_clock;

// A slice is this share of a second's worth of bytes: small enough that
// uploads running at once take turns many times a second, large enough to
// keep the calls few. Never below kMinSlice.
constexpr int64_t kSlicesPerSecond = 50;
constexpr int64_t kMinSlice = 1024;
// What an idle bucket lets through at once: a tenth of a second's worth.
constexpr auto kBurst = std::chrono::milliseconds(100);

struct Bucket {
  std::mutex mu;
  int64_t rate = 0;  // bytes per second; guarded by mu
  // When the bytes granted so far have all had their time at `rate`: the
  // next slice starts here, or now when that is past (less the burst).
  Clock::time_point next_free{};
};

Bucket& TheBucket() {
  static Bucket* bucket = new Bucket;  // never destroyed: uploads may run at exit
  return *bucket;
}

std::atomic<int64_t> limit{0};
std::atomic<int64_t> sent{0};

}  // namespace

void SetLimit(int64_t bytes_per_second) {
  Bucket& b = TheBucket();
  std::lock_guard<std::mutex> lock(b.mu);
  b.rate = std::max<int64_t>(bytes_per_second, 0);
  b.next_free = Clock::now();
  limit.store(b.rate);
}

int64_t Limit() { return limit.load(); }

size_t Take(size_t n) {
  if (n == 0 || limit.load() <= 0) return n;
  Bucket& b = TheBucket();
  Clock::time_point start;
  size_t slice = 0;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    if (b.rate <= 0) return n;
    slice = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(std::min<size_t>(n, std::numeric_limits<int64_t>::max())),
        std::max(kMinSlice, b.rate / kSlicesPerSecond)));
    const Clock::time_point now = Clock::now();
    start = std::max(b.next_free, now - std::chrono::duration_cast<Clock::duration>(kBurst));
    b.next_free = start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(slice) /
                                                            static_cast<double>(b.rate)));
  }
  // The slice goes out once the bytes granted before it had their time;
  // the wait looks at the abort every tenth of a second.
  for (Clock::time_point now = Clock::now(); now < start && !AbortRequested(); now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(start - now, std::chrono::milliseconds(100)));
  }
  return slice;
}

void Sent(size_t n) { sent.fetch_add(static_cast<int64_t>(n)); }

int64_t BytesSent() { return sent.load(); }

}  // namespace driveferry::platform::rate_limit
