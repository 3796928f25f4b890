// What the client does after each answer Graph gives (or does not give):
// one table of rules, keyed by the kind of call, in one object that also
// holds the "graphRetry" time budget, the least wait and the send cap.
//
// The policy decides and waits; it sends nothing. Its sleeper, clock and
// random numbers are injected, so its rules are tested without sockets or
// real waiting.
#pragma once

#include <cstdint>
#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace driveferry::onedrive {

// The kinds of Graph call whose answers the rules tell apart.
enum class Call {
  kSessionPost,  // createUploadSession, with the access token
  kContentPut,   // the whole-file PUT, with the access token
  kRange,        // a range PUT to the upload URL that is not the last
  kLastRange,    // the range PUT that ends the file
  kItemGet,      // GET of the item, with the access token
  kSessionGet,   // GET of the upload URL: where the session stands
  kSessionDelete,  // DELETE of the upload URL: the session's cancel
};

// What happens after an answer.
enum class Next {
  kReturn,        // the answer stands: the caller gets it
  kResend,        // send the same request again at once
  kWait,          // wait `seconds` (from the budget), then send it again
  kPause,         // wait `seconds` (the fixed schedule of a PUT without
                  // reply, outside the budget), then send it again
  kAskSession,    // wait `seconds` (0: none), then ask the session where it stands
  kAskItem,       // ask for the item: the session may have completed
  kRefreshToken,  // get a fresh access token and send again with it
  kNewSession,    // open a new upload session and start again from byte 0
  kCancelHeld,    // cancel the session the task still holds for the path, then ask again
};

struct Decision {
  Next next = Next::kReturn;
  double seconds = 0;
};

// One answer as the rules see it.
struct Answer {
  long status = 0;                // 0: no reply arrived
  std::string_view retry_after;   // the reply's Retry-After, empty when none
  std::string_view code;          // Graph's error code ("error"."code")
  bool carried_token = false;     // the request carried the access token
};

// Where the request (or the range) stands when the answer came.
struct Attempt {
  int64_t tried = 0;  // Client::Tried, sends without reply counted
  int sends = 1;      // sends of this request (or range) so far
  int waits = 0;      // budget waits for this request (or range) so far
  bool holds_session = false;  // a session POST while the task holds another for the path
};

class RetryPolicy {
 public:
  // The rules: what follows `answer` to a `call` at `attempt`. Pure: the
  // waits it names are done by Wait, the token and the session by the
  // caller, which reports them with UsedTokenRefresh and UsedNewSession.
  Decision Decide(Call call, const Answer& answer, const Attempt& attempt) const;

  // The wait a busy answer asks for: its Retry-After, or the back-off
  // before the retry after `waits` earlier waits; negative when no budget
  // can honour it.
  double BudgetWait(std::string_view retry_after, int waits) const;

  // Waits `seconds` out of the budget; false when a stop ended the wait
  // (the time counts all the same).
  bool Wait(double seconds);

  void UsedTokenRefresh() { ++token_refreshes_; }
  void UsedNewSession() { ++new_sessions_; }
  // The task had opened `opened` sessions before this process took it up
  // (a restart): the first of them was its own, the rest count as new.
  void OpenedEarlier(int opened) { new_sessions_ = std::max(0, opened - 1); }
  // Whether the task may open a session beyond its first: a budget with
  // time left, and fewer new sessions than the cap.
  bool MayOpenNewSession() const {
    return budget > 0 && new_sessions_ < max_new_sessions && waited_ < budget;
  }

  double waited() const { return waited_; }
  int token_refreshes() const { return token_refreshes_; }
  int new_sessions() const { return new_sessions_; }

  // The "graphRetry" budget in seconds; 0: no answer is retried for its
  // status, and no session is opened again.
  double budget = 0;
  // No budget wait is shorter, whatever Retry-After says.
  double min_wait = 1;
  // One request (one range) goes out at most this often.
  int max_sends = 10;
  // Fresh tokens per task, in both budget modes.
  int max_token_refreshes = 2;
  // New sessions per task, with a budget, across restarts.
  int max_new_sessions = 2;
  // Sends of one cancel (DELETE of an upload URL).
  int max_cancel_sends = 3;
  // Requests for where a session stands that follow no wait (a lost reply,
  // a 416), in a row; waits are bounded by the budget instead.
  int max_status_requests = 6;

  // Sleeps, returning false when a stop ended the sleep. Empty: the
  // platform's stoppable sleep.
  std::function<bool(double seconds)> sleep;
  // A number in [0, 1) for the jitter. Empty: a random one.
  std::function<double()> random;
  // Now, for Retry-After dates. Empty: the system clock.
  std::function<std::time_t()> clock;

 private:
  double Jitter() const;

  double waited_ = 0;
  int token_refreshes_ = 0;
  int new_sessions_ = 0;
};

// The wait a Retry-After value asks for, in seconds, counted from `now`:
// delta seconds (fractional allowed) or an HTTP date; negative when it says
// nothing usable.
double RetryAfterSeconds(const std::string& value, std::time_t now);
double RetryAfterSeconds(const std::string& value);

// Whether Graph's error `code` says the access token is refused as stale.
bool StaleTokenCode(std::string_view code);

}  // namespace driveferry::onedrive
