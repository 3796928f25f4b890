// The bandwidth cap: one token bucket for every upload body of a run,
// whatever thread sends it. A body's bytes are taken from it in small slices
// as libcurl asks for them, and the slices are handed out in the order they
// were asked for, so uploads running at once share the cap evenly. Also
// counts the body bytes sent, capped or not, for the operator's figures.
// Start-up makes one per run and hands it to the HTTP layer through
// http::Settings::bandwidth.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace driveferry::platform {

class RateLimit {
 public:
  RateLimit() = default;
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Sets the cap in bytes per second for all uploads together; 0 or less:
  // no cap. Takes effect for the next slice.
  void SetLimit(int64_t bytes_per_second);
  int64_t Limit() const { return limit_.load(); }

  // Before `n` body bytes go out: waits until the cap allows a slice of them
  // and returns its size (1 to n; n when there is no cap). Returns at once,
  // with the slice, when the worker's transfers are being ended (an abort),
  // so that the transfer gets to its own stop check.
  size_t Take(size_t n);

  // Counts `n` body bytes handed to a connection.
  void Sent(size_t n) { sent_.fetch_add(static_cast<int64_t>(n)); }
  // Body bytes handed to connections since this object was made.
  int64_t BytesSent() const { return sent_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  std::mutex mu_;
  int64_t rate_ = 0;  // bytes per second; guarded by mu_
  // When the bytes granted so far have all had their time at `rate_`: the
  // next slice starts here, or now when that is past (less the burst).
  // Guarded by mu_.
  Clock::time_point next_free_{};
  std::atomic<int64_t> limit_{0};
  std::atomic<int64_t> sent_{0};
};

}  // namespace driveferry::platform
