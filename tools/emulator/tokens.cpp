/*
 * Issues and checks tokens in two modes. With neither lifetime nor rotation, the base token is
 * simply compared and no grants are kept; otherwise each token, the base included, has a grant
 * that Check looks up by name.
 */
#include "emulator/tokens.h"

#include <algorithm>
#include <cmath>

namespace driveferry::emulator {

AccessTokens::AccessTokens(std::string base, double ttl, double rotate)
    : base_(std::move(base)), ttl_(ttl), rotate_(rotate) {
  if (ttl_ > 0 || rotate_ > 0) grants_[base_] = GrantNow();
}

AccessTokens::Clock::duration AccessTokens::Span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// With a rotation of 60 s, a token issued at second 59 belongs to period 0 and is expired at
// second 61, in period 1.
int64_t AccessTokens::Period(Clock::time_point t) const {
  if (rotate_ <= 0) return 0;
  return static_cast<int64_t>(std::chrono::duration<double>(t - start_).count() / rotate_);
}

AccessTokens::Grant AccessTokens::GrantNow() const {
  const auto now = Clock::now();
  return {ttl_ > 0 ? now + Span(ttl_) : Clock::time_point::max(), Period(now)};
}

AccessTokens::Verdict AccessTokens::Check(const std::string& token) const {
  if (ttl_ <= 0 && rotate_ <= 0) return token == base_ ? Verdict::kValid : Verdict::kUnknown;
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = grants_.find(token);
  if (it == grants_.end()) return Verdict::kUnknown;
  if (now < it->second.expires && it->second.period == Period(now)) return Verdict::kValid;
  // Counts known tokens only; unknown ones returned earlier.
  ++expired_refusals_;
  return Verdict::kExpired;
}

std::string AccessTokens::Issue() {
  std::lock_guard<std::mutex> lock(mu_);
  ++issued_;
  if (ttl_ <= 0 && rotate_ <= 0) return base_;
  std::string token = base_ + "." + std::to_string(issued_);
  grants_[token] = GrantNow();
  return token;
}

int64_t AccessTokens::LifetimeSeconds() const {
  // The shorter limit wins: ttl 90 and rotation 60 give 60. Fractions round up, so 0.4 gives 1;
  // with no limit it says 3600.
  double most = ttl_ > 0 ? ttl_ : (rotate_ > 0 ? rotate_ : 3600);
  if (ttl_ > 0 && rotate_ > 0) most = std::min(ttl_, rotate_);
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(most)));
}

uint64_t AccessTokens::issued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return issued_;
}

uint64_t AccessTokens::expired_refusals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return expired_refusals_;
}

}  // namespace driveferry::emulator
