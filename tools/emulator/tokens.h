// The access tokens Graph takes. Without a lifetime there is one, the
// configured token, valid for ever. With one, tokens expire as Microsoft's
// do: the configured token a lifetime after the start, and every storage
// policy the task server hands out carries a fresh one, valid a lifetime
// from then. With a rotation period, every token handed out so far also
// expires at each turn of the period (as a key rollover ends them all),
// whatever its lifetime: long-running clients meet expiry at known times.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace driveferry::emulator {

class AccessTokens {
 public:
  using Clock = std::chrono::steady_clock;

  // `ttl` and `rotate` in seconds; both 0: tokens never expire and Issue()
  // hands out `base`.
  AccessTokens(std::string base, double ttl, double rotate = 0);

  enum class Verdict { kValid, kExpired, kUnknown };
  Verdict Check(const std::string& token) const;

  // A token for a storage policy: `base` when tokens never expire, else a new one.
  std::string Issue();
  // Seconds a token lives at most; what the credential record's "expires_in" says.
  int64_t LifetimeSeconds() const;

  uint64_t issued() const;
  uint64_t expired_refusals() const;

 private:
  struct Grant {
    Clock::time_point expires;
    int64_t period;  // of the rotation, when it was issued
  };
  static Clock::duration Span(double seconds);
  Grant GrantNow() const;
  int64_t Period(Clock::time_point t) const;

  const std::string base_;
  const double ttl_;
  const double rotate_;
  const Clock::time_point start_ = Clock::now();
  mutable std::mutex mu_;
  std::map<std::string, Grant> grants_;  // by token
  uint64_t issued_ = 0;
  mutable uint64_t expired_refusals_ = 0;
};

}  // namespace driveferry::emulator
