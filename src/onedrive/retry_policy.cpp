#include "onedrive/retry_policy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <random>

#include "platform/stop.h"

namespace driveferry::onedrive {
namespace {

double Uniform() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

bool IsRange(Call call) { return call == Call::kRange || call == Call::kLastRange; }

// Whether a busy or failed reply is worth sending the request again within
// the budget: a busy reply (429, 503, 509) for any call, another 5xx only
// where the request can be repeated as a whole.
bool Retryable(Call call, long status) {
  if (status == 429 || status == 503 || status == 509) return true;
  return status >= 500 && status <= 599 && call != Call::kItemGet && call != Call::kSessionGet;
}

}  // namespace

Decision RetryPolicy::Decide(Call call, const Answer& answer, const Attempt& attempt) const {
  const bool budgeted = budget > 0;
  const long status = answer.status;

  // No reply: the request may or may not have reached Graph.
  if (status == 0) {
    switch (call) {
      case Call::kContentPut:
        // The whole-file PUT's schedule: 5, 20, 45, ... seconds.
        return {Next::kPause, 5.0 * static_cast<double>(attempt.tried * attempt.tried)};
      case Call::kRange:
        // Without a budget a range is sent again at once; with one the
        // session says where it stands, since a resend may hit bytes
        // Graph already has.
        return budgeted ? Decision{Next::kAskSession, 0} : Decision{Next::kResend, 0};
      case Call::kLastRange:
        // Its bytes may have completed the file.
        return {Next::kAskSession, 0};
      case Call::kSessionPost:
      case Call::kItemGet:
      case Call::kSessionGet:
        return {Next::kResend, 0};
    }
    return {};
  }

  if (IsRange(call)) {
    // Once every byte may have gone in, a session gone means the item decides.
    if (status == 404 && call == Call::kLastRange) return {Next::kAskItem, 0};
    if (budgeted) {
      if (status == 416) return {Next::kAskSession, 0};
      if (status == 429 || (status >= 500 && status <= 599)) {
        const double wait = BudgetWait(answer.retry_after, attempt.waits);
        if (wait < 0) return {};
        return {Next::kAskSession, wait};
      }
      return {};
    }
    // libcurl sends a range once more by itself when a kept-alive
    // connection closed without a reply: a busy or failed answer to the
    // last range may follow bytes that completed the item.
    if (call == Call::kLastRange && (status == 416 || status == 429 || status >= 500)) {
      return {Next::kAskItem, 0};
    }
    return {};
  }

  if (budgeted && Retryable(call, status)) {
    const double wait = BudgetWait(answer.retry_after, attempt.waits);
    if (wait < 0) return {};
    return {Next::kWait, wait};
  }
  return {};
}

double RetryPolicy::Jitter() const { return random ? random() : Uniform(); }

double RetryPolicy::BudgetWait(std::string_view retry_after, int waits) const {
  if (budget <= 0) return -1;
  const std::time_t now = clock ? clock() : std::time(nullptr);
  double wait = RetryAfterSeconds(std::string(retry_after), now);
  if (wait < 0) {
    // Full jitter over a window that starts at one second and doubles with
    // every retry, up to a minute.
    const double window = std::min(60.0, std::ldexp(1.0, std::clamp(waits, 0, 6)));
    wait = Jitter() * window;
  }
  if (waited_ + wait > budget) return -1;
  return wait;
}

bool RetryPolicy::Wait(double seconds) {
  // A task waiting for Graph is a running task: a stop gives it
  // stopTimeout, only the abort ends the wait.
  const bool whole =
      sleep ? sleep(seconds)
            : platform::SleepUnlessAborted(std::chrono::milliseconds(std::llround(seconds * 1000)));
  waited_ += seconds;
  return whole;
}

double RetryAfterSeconds(const std::string& value, std::time_t now) {
  if (value.empty()) return -1;
  const char* text = value.c_str();
  if (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.') {
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(seconds) || seconds < 0) return -1;
    return seconds;
  }
  std::tm tm{};
  const char* rest = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return -1;
  const time_t when = timegm(&tm);
  if (when == static_cast<time_t>(-1)) return -1;
  const double seconds = std::difftime(when, now);
  return seconds > 0 ? seconds : 0;
}

double RetryAfterSeconds(const std::string& value) {
  return RetryAfterSeconds(value, std::time(nullptr));
}

bool StaleTokenCode(std::string_view code) {
  return code == "InvalidAuthenticationToken" || code == "expiredToken";
}

}  // namespace driveferry::onedrive
