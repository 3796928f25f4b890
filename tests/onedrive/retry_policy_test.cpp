// The retry rules as one table: what follows each answer to each kind of
// call, with the budget, the jitter and the clock fixed. No sockets, no
// waiting.
#include "onedrive/retry_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace driveferry::onedrive {
namespace {

const char* Name(Next next) {
  switch (next) {
    case Next::kReturn: return "return";
    case Next::kResend: return "resend";
    case Next::kWait: return "wait";
    case Next::kPause: return "pause";
    case Next::kAskSession: return "ask session";
    case Next::kAskItem: return "ask item";
    case Next::kRefreshToken: return "refresh token";
    case Next::kNewSession: return "new session";
  }
  return "?";
}

RetryPolicy Policy(double budget) {
  RetryPolicy p;
  p.budget = budget;
  p.random = [] { return 0.5; };
  p.clock = [] { return std::time_t{1'000'000'000}; };
  return p;
}

TEST(RetryPolicyTest, AnswersAgainstWhatFollows) {
  struct Case {
    const char* name;
    double budget;
    Call call;
    long status;  // 0: no reply
    std::string retry_after;
    std::string code;
    Attempt attempt;
    Next next;
    double seconds;
  };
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
      {"503 waits its Retry-After", 60, Call::kContentPut, 503, "7", "", {}, Next::kWait, 7},
      {"Retry-After as a date", 60, Call::kSessionPost, 429, "Sun, 09 Sep 2001 01:46:50 GMT", "", {},
       Next::kWait, 10},
      {"500 to a PUT: back-off", 60, Call::kContentPut, 500, "", "", {1, 2, 1}, Next::kWait, 1.0},
      {"Retry-After beyond the budget: stands at once", 60, Call::kContentPut, 503, "61", "", {},
       Next::kReturn, 0},
      {"409 stands", 60, Call::kContentPut, 409, "", "", {}, Next::kReturn, 0},
      {"509 to an item GET waits", 60, Call::kItemGet, 509, "", "", {}, Next::kWait, 0.5},
      // Ranges.
      {"404 to the last range: ask the item", 0, Call::kLastRange, 404, "", "", {}, Next::kAskItem, 0},
      {"416 with a budget: ask the session", 60, Call::kRange, 416, "", "", {}, Next::kAskSession, 0},
      {"503 to a range: wait, then ask the session", 60, Call::kRange, 503, "2", "", {},
       Next::kAskSession, 2},
      {"budget 0: 429 to the last range asks the item", 0, Call::kLastRange, 429, "", "", {},
       Next::kAskItem, 0},
      {"budget 0: 503 to a range stands", 0, Call::kRange, 503, "", "", {}, Next::kReturn, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryPolicy p = Policy(c.budget);
    Answer answer;
    answer.status = c.status;
    answer.retry_after = c.retry_after;
    answer.code = c.code;
    const Decision d = p.Decide(c.call, answer, c.attempt);
    EXPECT_STREQ(Name(d.next), Name(c.next));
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
  EXPECT_TRUE(p.Wait(6));
  EXPECT_DOUBLE_EQ(p.waited(), 6);
  // 5 more seconds would pass the budget of 10.
  EXPECT_LT(p.BudgetWait("5", 0), 0);
  EXPECT_DOUBLE_EQ(p.BudgetWait("4", 0), 4);
  EXPECT_EQ(slept, std::vector<double>{6});
}

}  // namespace
}  // namespace driveferry::onedrive
