/*
 * Checks the arithmetic of how long a stop may take and the texts built on it. The time needed is
 * what is left of the stop timeout, plus 15 s of grace that runs down once the abort has come,
 * plus a margin of 10 s. The warning and the check line compare that sum, taken at the start of a
 * stop, with the limit of the systemd unit. The check line also weighs whether the running systemd
 * honours requests for more time.
 */
#include "startup/stop_budget.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace driveferry::stop_budget {
namespace {

using std::chrono::seconds;

TEST(StopBudgetTest, WhatTheStopStillNeedsPlusTheMargin) {
  struct Case {
    const char* name;
    int64_t stop_timeout;
    int64_t since_stop;
    std::optional<int64_t> since_abort;
    int64_t want_seconds;
  };
  // Neither part goes below zero. In the last case 200 s have passed of 120 and 80 s of the 15 s
  // grace, so only the margin of 10 s remains.
  const std::vector<Case> cases = {
      {"at the signal", 120, 0, std::nullopt, 120 + 15 + 10},
      {"half way", 120, 60, std::nullopt, 60 + 15 + 10},
      {"stop timeout 0", 0, 0, std::nullopt, 15 + 10},
      {"negative stop timeout counts as 0", -5, 0, std::nullopt, 15 + 10},
      {"at the abort", 120, 120, 0, 15 + 10},
      {"after the grace", 120, 200, 80, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty until an abort has happened, which is different from zero: empty counts the
    // grace in full because it has not begun, zero means it begins now.
    std::optional<std::chrono::steady_clock::duration> since_abort;
    if (c.since_abort) since_abort = seconds(*c.since_abort);
    EXPECT_EQ(StopTimeNeeded(c.stop_timeout, seconds(c.since_stop), since_abort),
              std::chrono::microseconds(seconds(c.want_seconds)));
  }
  EXPECT_EQ(ExtendTimeoutMessage(std::chrono::microseconds(25000000)),
            "EXTEND_TIMEOUT_USEC=25000000");
}

TEST(StopBudgetTest, WarnsWhenTheUnitLeavesTooLittle) {
  struct Case {
    int64_t stop_timeout;
    uint64_t unit_usec;
    bool warn;
  };
  // The limit is in microseconds, the stop timeout in seconds. 66 + 25 = 91 s is the first value
  // above 90 s, and UINT64_MAX stands for no limit.
  const std::vector<Case> cases = {
      {60, 90000000, false},  // 60 + 15 + 10 = 85 fits 90
      {65, 90000000, false},  // 65 + 25 = 90: just fits
      {66, 90000000, true},
      {120, 90000000, true},
      {120, UINT64_MAX, false},  // TimeoutStopSec=infinity
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stop_timeout) + " s against " + std::to_string(c.unit_usec));
    std::string warning = StopTimeoutWarning(c.stop_timeout, c.unit_usec, "driveferry.service");
    EXPECT_EQ(!warning.empty(), c.warn) << warning;
  }
  EXPECT_EQ(StopTimeoutWarning(120, 90000000, "driveferry.service"),
            "stopTimeout 120 s needs a stop of up to 145 s, above driveferry.service's "
            "TimeoutStopSec (90 s): the worker extends the stop timeout while it stops "
            "(EXTEND_TIMEOUT_USEC, systemd 236 or later); to give the time without that, raise "
            "TimeoutStopSec= with `systemctl edit driveferry.service`");
}

TEST(StopBudgetTest, CheckKeepsItsStopLineAndSaysWhetherTheStopWorks) {
  struct Case {
    const char* name;
    int64_t stop_timeout;
    uint64_t unit_usec;
    std::optional<int> systemd;
    std::string want;  // the line begins so
  };
  // Extensions count from systemd 236 on, so 235 and 236 pin the boundary. An unknown version is
  // treated as one that ignores them. Without a limit no extension is needed, and even 235 passes.
  const std::vector<Case> cases = {
      {"fits the unit", 60, 90000000, 252,
       "ok   stop: driveferry.service's TimeoutStopSec leaves stopTimeout 60 s its time"},
      {"needs the extensions, which this systemd sends on", 120, 90000000, 252,
       "ok   stop: works: stopTimeout 120 s needs a stop of up to 145 s, above "
       "driveferry.service's TimeoutStopSec (90 s), and the worker extends"},
      {"the first systemd that honours them", 120, 90000000, 236, "ok   stop: works: "},
      {"a systemd that ignores them", 120, 90000000, 235,
       "warn stop: does not work: stopTimeout 120 s needs a stop of up to 145 s, above "
       "driveferry.service's TimeoutStopSec (90 s), and this systemd 235 ignores"},
      {"version unknown", 120, 90000000, std::nullopt,
       "warn stop: does not work: stopTimeout 120 s"},
      {"no limit", 600, UINT64_MAX, 235, "ok   stop: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = CheckVerdict(c.stop_timeout, c.unit_usec, c.systemd, "driveferry.service");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the line free.
    EXPECT_EQ(line.rfind(c.want, 0), 0u) << line;
  }
}

}  // namespace
}  // namespace driveferry::stop_budget
