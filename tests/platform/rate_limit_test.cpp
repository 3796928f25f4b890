#include "platform/rate_limit.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace driveferry::platform {
namespace {

using Clock = std::chrono::steady_clock;

class RateLimitTest : public ::testing::Test {
 protected:
  RateLimit cap_;
};

TEST_F(RateLimitTest, WithoutACapEverythingGoesAtOnce) {
  cap_.SetLimit(0);
  EXPECT_EQ(cap_.Take(1 << 20), size_t{1} << 20);
  EXPECT_EQ(cap_.Take(0), 0u);
  cap_.SetLimit(-5);
  EXPECT_EQ(cap_.Limit(), 0);
}

// Four threads take as fast as they can: together they get the cap, each a
// fair share of it.
TEST_F(RateLimitTest, FourThreadsShareTheCapEvenly) {
  constexpr int64_t kCap = 4 * 1024 * 1024;
  cap_.SetLimit(kCap);
  std::atomic<bool> stop{false};
  std::vector<int64_t> taken(4, 0);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < taken.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) taken[i] += static_cast<int64_t>(cap_.Take(256 * 1024));
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int64_t total = 0;
  for (int64_t n : taken) total += n;
  const double rate = static_cast<double>(total) / seconds;
  std::printf("cap %lld bytes/s, 4 threads: %.0f bytes/s (%.1f %%)\n", static_cast<long long>(kCap),
              rate, 100.0 * rate / kCap);
  EXPECT_GT(rate, 0.9 * kCap);
  EXPECT_LT(rate, 1.1 * kCap);
  for (int64_t n : taken) {
    EXPECT_GT(static_cast<double>(n), 0.9 * static_cast<double>(total) / 4) << "a fair share";
    EXPECT_LT(static_cast<double>(n), 1.1 * static_cast<double>(total) / 4) << "a fair share";
  }
}

TEST_F(RateLimitTest, SlicesAreSmallPartsOfASecond) {
  cap_.SetLimit(1000 * 1000);
  // A fiftieth of a second's worth.
  EXPECT_EQ(cap_.Take(1 << 20), 20000u);
  EXPECT_EQ(cap_.Take(100), 100u);
  cap_.SetLimit(10);
  EXPECT_EQ(cap_.Take(1 << 20), 1024u) << "never below a KiB";
}

TEST_F(RateLimitTest, SentBytesAreCounted) {
  const int64_t before = cap_.BytesSent();
  cap_.Sent(123);
  cap_.Sent(7);
  EXPECT_EQ(cap_.BytesSent() - before, 130);
}

}  // namespace
}  // namespace driveferry::platform
