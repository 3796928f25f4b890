// The access tokens Graph takes. Without a lifetime there is one, the
// configured token, valid for ever. With one, tokens expire as Microsoft's
// do: the configured token a lifetime after the start, and every storage
// policy the task server hands out carries a fresh one, valid a lifetime
// from then. Thread-safe.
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

  // `ttl` in seconds; 0: tokens never expire and Issue() hands out `base`.
  AccessTokens(std::string base, double ttl);

  enum class Verdict { kValid, kExpired, kUnknown };
  Verdict Check(const std::string& token) const;

  // A token for a storage policy: `base` without a lifetime, else a new one.
  std::string Issue();
  // Seconds a token lives; what the credential record's "expires_in" says.
  int64_t LifetimeSeconds() const;

  uint64_t issued() const;
  uint64_t expired_refusals() const;

 private:
  Clock::duration Lifetime() const;

  const std::string base_;
  const double ttl_;
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> expires_;  // by token
  uint64_t issued_ = 0;
  mutable uint64_t expired_refusals_ = 0;
};

}  // namespace driveferry::emulator
