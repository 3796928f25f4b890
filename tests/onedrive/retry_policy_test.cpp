// The retry rules as one table: what follows each answer to each kind of
// call, with the budget, the jitter and the clock fixed. No sockets, no
// waiting.
#include "onedrive/retry_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace driveferry::onedrive {
namespace {

// Turns a Next into words, so that a failed row reads "wait" against "pause" instead of two
// numbers. The table test compares these words and not the enumerators, so each enumerator needs a
// text of its own: two that shared one would pass for each other.
const char* Name(Next next) {
  switch (next) {
    case Next::kReturn: return "return";
    case Next::kResend: return "resend";
    case Next::kWait: return "wait";
    // Unlike a wait, a pause is not bounded by the budget: the table expects one of 45 s with a
    // budget of 0.
    case Next::kPause: return "pause";
    case Next::kAskSession: return "ask session";
    case Next::kAskItem: return "ask item";
    case Next::kRefreshToken: return "refresh token";
    case Next::kNewSession: return "new session";
    case Next::kCancelHeld: return "cancel held";
  }
  // Reached only by a value outside the cases above. A new enumerator needs its own case, or it
  // shows up here as "?".
  return "?";
}

// A policy whose answers can be worked out by hand. Its sleep is not set here, so a test that
// calls Wait puts in its own first.
RetryPolicy Policy(double budget) {
  RetryPolicy p;
  p.budget = budget;
  // Half of the jitter's window: with a window of one second, a Retry-After of 7 gives 7 + 0.5 =
  // 7.5 s.
  p.random = [] { return 0.5; };
  // This is 01:46:40 GMT on 9 September 2001. The dates in the table are measured from it:
  // 01:46:50 is 10 s ahead and gives 10.5 with the jitter, while 01:40:00 has gone by.
  p.clock = [] { return std::time_t{1'000'000'000}; };
  return p;
}

TEST(RetryPolicyTest, AnswersAgainstWhatFollows) {
  struct Case {
    const char* name;
    double budget;
    Call call;
    long status;  // 0: no reply
    // The header's text as received, either seconds or an HTTP date; empty stands for a reply
    // without one.
    std::string retry_after;
    std::string code;
    Attempt attempt;
    Next next;
    // The wait that goes with the next step, 0 for none. It is not tied to kWait: a busy range
    // expects kAskSession together with 2.5 s.
    double seconds;
  };
  // Expected waits are a base plus half the jitter window. The base is the Retry-After, or 1 s
  // when that is missing, zero or past; the window starts at 1 s and doubles with the waits
  // already made, up to 32 s. So a 500 after one wait gives 1 + 0.5 * 2 = 2.0.
  const Case cases[] = {
      // Sends without reply.
      {"PUT content without reply: the fixed schedule", 0, Call::kContentPut, 0, "", "", {3, 3, 0},
       Next::kPause, 45},
      {"POST without reply: at once", 60, Call::kSessionPost, 0, "", "", {1, 1, 0}, Next::kResend, 0},
      {"item GET without reply: at once", 60, Call::kItemGet, 0, "", "", {1, 1, 0}, Next::kResend, 0},
      {"range without reply, budget 0: at once", 0, Call::kRange, 0, "", "", {1, 1, 0},
       Next::kResend, 0},
      {"range without reply, budget: ask the session", 60, Call::kRange, 0, "", "", {1, 1, 0},
       Next::kAskSession, 0},
      {"last range without reply: ask the session", 0, Call::kLastRange, 0, "", "", {1, 1, 0},
       Next::kAskSession, 0},
      // Replies to requests retried in place.
      {"budget 0: 503 stands", 0, Call::kContentPut, 503, "1", "", {}, Next::kReturn, 0},
      // Retry-After and a jitter of up to a second.
      {"503 waits its Retry-After", 60, Call::kContentPut, 503, "7", "", {}, Next::kWait, 7.5},
      {"Retry-After as a date", 60, Call::kSessionPost, 429, "Sun, 09 Sep 2001 01:46:50 GMT", "", {},
       Next::kWait, 10.5},
      {"Retry-After 7", 60, Call::kSessionPost, 429, "7", "", {}, Next::kWait, 7.5},
      {"500 to a PUT: back-off, the window doubled", 60, Call::kContentPut, 500, "", "", {1, 2, 1},
       Next::kWait, 2.0},
      {"Retry-After 0: the least wait, jittered", 60, Call::kContentPut, 503, "0", "", {},
       Next::kWait, 1.5},
      {"a date gone by: the least wait", 60, Call::kItemGet, 429, "Sun, 09 Sep 2001 01:40:00 GMT",
       "", {}, Next::kWait, 1.5},
      {"the tenth send is the last", 60, Call::kContentPut, 503, "1", "", {0, 10, 9}, Next::kReturn,
       0},
      // After eight waits the jitter spans 32 s.
      {"the ninth send may be followed", 60, Call::kContentPut, 503, "1", "", {0, 9, 8}, Next::kWait,
       17},
      {"507 stands", 60, Call::kContentPut, 507, "", "", {}, Next::kReturn, 0},
      {"501 stands", 60, Call::kSessionPost, 501, "", "", {}, Next::kReturn, 0},
      {"500 to an item GET waits", 60, Call::kItemGet, 500, "", "", {}, Next::kWait, 1.5},
      {"504 to a session GET waits", 60, Call::kSessionGet, 504, "", "", {}, Next::kWait, 1.5},
      {"400 to a session GET stands", 60, Call::kSessionGet, 400, "", "", {}, Next::kReturn, 0},
      // A stale token, in both budget modes, where the request carried it.
      {"401 stale token to a PUT, budget 0", 0, Call::kContentPut, 401, "",
       "InvalidAuthenticationToken", {}, Next::kRefreshToken, 0},
      {"401 expiredToken to an item GET", 60, Call::kItemGet, 401, "", "expiredToken", {},
       Next::kRefreshToken, 0},
      {"401 of another code stands", 60, Call::kSessionPost, 401, "", "accessDenied", {},
       Next::kReturn, 0},
      // The upload URL gone.
      {"404 to a range, budget: new session", 60, Call::kRange, 404, "", "itemNotFound", {},
       Next::kNewSession, 0},
      {"401 to a range, budget: new session", 60, Call::kRange, 401, "", "expiredToken", {},
       Next::kNewSession, 0},
      {"401 to a range, budget 0: stands", 0, Call::kRange, 401, "", "expiredToken", {},
       Next::kReturn, 0},
      {"404 to a range, budget 0: stands", 0, Call::kRange, 404, "", "", {}, Next::kReturn, 0},
      {"404 to the session GET, budget: new session", 60, Call::kSessionGet, 404, "", "", {},
       Next::kNewSession, 0},
      {"401 to the last range, budget: ask the item first", 60, Call::kLastRange, 401, "", "", {},
       Next::kAskItem, 0},
      {"507 to a range stands", 60, Call::kRange, 507, "", "", {}, Next::kReturn, 0},
      {"Retry-After beyond the budget: stands at once", 60, Call::kContentPut, 503, "61", "", {},
       Next::kReturn, 0},
      {"409 stands", 60, Call::kContentPut, 409, "", "", {}, Next::kReturn, 0},
      {"509 to an item GET waits", 60, Call::kItemGet, 509, "", "", {}, Next::kWait, 1.5},
      // Ranges.
      {"404 to the last range: ask the item", 0, Call::kLastRange, 404, "", "", {}, Next::kAskItem, 0},
      {"416 with a budget: ask the session", 60, Call::kRange, 416, "", "", {}, Next::kAskSession, 0},
      {"503 to a range: wait, then ask the session", 60, Call::kRange, 503, "2", "", {},
       Next::kAskSession, 2.5},
      {"budget 0: 429 to the last range asks the item", 0, Call::kLastRange, 429, "", "", {},
       Next::kAskItem, 0},
      {"budget 0: 503 to a range stands", 0, Call::kRange, 503, "", "", {}, Next::kReturn, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new policy for each row, so that no row inherits waits, token refreshes or sessions used
    // up by another.
    RetryPolicy p = Policy(c.budget);
    Answer answer;
    answer.status = c.status;
    answer.retry_after = c.retry_after;
    answer.code = c.code;
    // Ranges and session GETs go out without the token. That is why "expiredToken" leads to a
    // refresh for an item GET but to a new session for a range: a fresh token would not help a
    // request that never carried one.
    answer.carried_token = c.call == Call::kSessionPost || c.call == Call::kContentPut ||
                           c.call == Call::kItemGet;
    const Decision d = p.Decide(c.call, answer, c.attempt);
    EXPECT_STREQ(Name(d.next), Name(c.next));
    // Checked for every row, so a step that should follow at once fails if it brings a wait along.
    EXPECT_DOUBLE_EQ(d.seconds, c.seconds);
  }
}

TEST(RetryPolicyTest, WaitsDrawOnTheBudget) {
  RetryPolicy p = Policy(10);
  std::vector<double> slept;
  p.sleep = [&](double s) {
    slept.push_back(s);
    return true;
  };
  // Takes 6 of the 10 seconds. The clock stands still and the sleep returns at once, so waited()
  // must count the seconds asked for, not time elapsed.
  EXPECT_TRUE(p.Wait(6));
  EXPECT_DOUBLE_EQ(p.waited(), 6);
  // 4 more seconds and the jitter would pass the budget of 10.
  EXPECT_LT(p.BudgetWait("4", 0), 0);
  // 3 s and half a second of jitter fit into the 4 s left. A negative result, as just above, means
  // that the wait does not fit.
  EXPECT_DOUBLE_EQ(p.BudgetWait("3", 0), 3.5);
  // Still the one sleep: BudgetWait works out a wait without sleeping it.
  EXPECT_EQ(slept, std::vector<double>{6});
}

// Fresh tokens and new sessions are few per task, whatever the budget.
TEST(RetryPolicyTest, TokensAndSessionsAreCounted) {
  // Far more than is needed, and nothing here waits, so the refusals at the end can only come from
  // the counts.
  RetryPolicy p = Policy(600);
  Answer stale;
  stale.status = 401;
  stale.code = "InvalidAuthenticationToken";
  stale.carried_token = true;
  Answer gone;
  gone.status = 404;
  // Two of each are granted. The caller reports each one through UsedTokenRefresh or
  // UsedNewSession, and the two kinds are used in turn to show that neither takes from the other's
  // allowance.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p.Decide(Call::kItemGet, stale, {}).next, Next::kRefreshToken);
    p.UsedTokenRefresh();
    EXPECT_EQ(p.Decide(Call::kRange, gone, {}).next, Next::kNewSession);
    p.UsedNewSession();
  }
  // The third stale token is handed back to the caller as the final answer, though the budget is
  // untouched.
  EXPECT_EQ(p.Decide(Call::kItemGet, stale, {}).next, Next::kReturn);
  EXPECT_EQ(p.Decide(Call::kRange, gone, {}).next, Next::kReturn);
  // A budget spent opens no new session either.
  RetryPolicy spent = Policy(2);
  spent.sleep = [](double) { return true; };
  // Uses up the budget to the last second. No session has been counted on this policy, so the
  // refusal below comes from the spent budget alone.
  spent.Wait(2);
  EXPECT_EQ(spent.Decide(Call::kRange, gone, {}).next, Next::kReturn);
}

}  // namespace
}  // namespace driveferry::onedrive
