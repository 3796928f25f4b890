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
// the budget: 429 and the 5xx that say Graph may do it later. Every request
// the client sends can be repeated as a whole (the ranges through the
// session's word), the GETs above all. 501 (not implemented), 505 (version)
// and 507 (the drive is full) say no repeat will ever go through; no 4xx
// but 429 does either.
bool Retryable(long status) {
  if (status == 429) return true;
  if (status < 500 || status > 599) return false;
  return status != 501 && status != 505 && status != 507;
}

// Calls that carry the access token, which Graph may refuse as stale.
bool CarriesToken(Call call) {
  return call == Call::kSessionPost || call == Call::kContentPut || call == Call::kItemGet;
}

}  // namespace

Decision RetryPolicy::Decide(Call call, const Answer& answer, const Attempt& attempt) const {
  const bool budgeted = budget > 0;
  const long status = answer.status;
  const bool capped = attempt.sends >= max_sends;

  if (call == Call::kSessionDelete) {
    // A cancel frees the path (Business refuses a second session beside an
    // open one) and OneDrive's temporary file: worth its few sends.
    if (attempt.sends >= max_cancel_sends) return {};
    if (status == 0) return {Next::kResend, 0};
    if (budgeted && Retryable(status)) {
      const double wait = BudgetWait(answer.retry_after, attempt.waits);
      if (wait >= 0) return {Next::kWait, wait};
    }
    return {};
  }

  // Business keeps a path taken while a session for it is open: the task's
  // own older session goes first, then the POST is asked once more.
  if (call == Call::kSessionPost && status == 409 && answer.code == "nameAlreadyExists" &&
      attempt.holds_session) {
    return {Next::kCancelHeld, 0};
  }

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
      case Call::kSessionDelete:
        return {Next::kResend, 0};
    }
    return {};
  }

  // A stale access token, in both budget modes: a stored file must not be
  // reported failed for it. Requests to the upload URL carry none.
  if (status == 401 && answer.carried_token && CarriesToken(call) && StaleTokenCode(answer.code)) {
    if (token_refreshes_ < max_token_refreshes && !capped) return {Next::kRefreshToken, 0};
    return {};
  }

  if (IsRange(call) || call == Call::kSessionGet) {
    // The upload URL is gone (404) or no longer taken (401): with a budget a
    // new session starts the file again. After the last range the item
    // decides first: the session may have committed.
    const bool gone = status == 404 || status == 401;
    if (call == Call::kLastRange && (status == 404 || (gone && budgeted))) return {Next::kAskItem, 0};
    if (gone && MayOpenNewSession()) return {Next::kNewSession, 0};
    if (call == Call::kSessionGet) {
      if (budgeted && Retryable(status) && !capped) {
        const double wait = BudgetWait(answer.retry_after, attempt.waits);
        if (wait >= 0) return {Next::kWait, wait};
      }
      return {};
    }
    if (status == 404) return {};
    if (budgeted) {
      if (capped) return {};
      if (status == 416) return {Next::kAskSession, 0};
      if (Retryable(status)) {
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

  if (budgeted && Retryable(status) && !capped) {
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
  if (wait >= 0) {
    // As Graph asks, but never less than the least wait (a Retry-After of 0
    // or a date gone by would make a hot loop), and spread by a jitter of
    // up to the least wait, doubling with every wait for this request up to
    // 32 times that: the tasks Graph told the same (every task on one
    // throttled token) neither come back in the same instant nor keep the
    // token above its rate.
    const double spread = min_wait * std::ldexp(1.0, std::clamp(waits, 0, 5));
    wait = std::max(wait, min_wait) + Jitter() * spread;
  } else {
    // The least wait and a jitter over a window that starts at one second
    // and doubles with every wait, up to a minute.
    const double window = std::min(60.0, std::ldexp(1.0, std::clamp(waits, 0, 6)));
    wait = min_wait + Jitter() * window;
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
