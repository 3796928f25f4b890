#include "emulator/tokens.h"

#include <algorithm>
#include <cmath>

namespace driveferry::emulator {

AccessTokens::AccessTokens(std::string base, double ttl) : base_(std::move(base)), ttl_(ttl) {
  if (ttl_ > 0) expires_[base_] = Clock::now() + Lifetime();
}

AccessTokens::Clock::duration AccessTokens::Lifetime() const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ttl_));
}

AccessTokens::Verdict AccessTokens::Check(const std::string& token) const {
  if (ttl_ <= 0) return token == base_ ? Verdict::kValid : Verdict::kUnknown;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = expires_.find(token);
  if (it == expires_.end()) return Verdict::kUnknown;
  if (Clock::now() < it->second) return Verdict::kValid;
  ++expired_refusals_;
  return Verdict::kExpired;
}

std::string AccessTokens::Issue() {
  std::lock_guard<std::mutex> lock(mu_);
  ++issued_;
  if (ttl_ <= 0) return base_;
  std::string token = base_ + "." + std::to_string(issued_);
  expires_[token] = Clock::now() + Lifetime();
  return token;
}

int64_t AccessTokens::LifetimeSeconds() const {
  return ttl_ > 0 ? std::max<int64_t>(1, static_cast<int64_t>(std::ceil(ttl_))) : 3600;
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
