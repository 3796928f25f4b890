/*
 * Checks the per-thread context that ties log lines to a task. While a LogContext is in scope, a
 * line logged on its thread without the task's prefix is followed by a second line that has the
 * prefix, the level of the first and a fixed note. The context also counts error lines and keeps
 * the text of the last one. Contexts nest, and the enclosing one is current again when the inner
 * one ends.
 */
#include "platform/log_context.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "support/test_support.h"

namespace driveferry::platform {
namespace {

using driveferry::testing::LogCapture;

const char kPrefix[] = "[Task #7]";
const char kNote[] = "The line above is about this task";

TEST(LogContextTest, LinesWithoutThePrefixAreFollowedByOneWithItAtTheirLevel) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // The follow-up takes its level from the tag at the start of the line: [ERROR] and [Error] both
  // give [Error], [WARN] is carried over as it stands, and a line without a tag counts as [Info].
  const std::vector<Case> cases = {
      {"[Task #7][Info] Chunk uploaded", {"[Task #7][Info] Chunk uploaded"}},
      {"[ERROR] Failed to get respond, HTTP ERROR 500 ",
       {"[ERROR] Failed to get respond, HTTP ERROR 500 ", "[Task #7][Error] The line above is about this task"}},
      {"[Error] something", {"[Error] something", "[Task #7][Error] The line above is about this task"}},
      {"[WARN] odd", {"[WARN] odd", "[Task #7][WARN] The line above is about this task"}},
      {"PUT failed, retrying...",
       {"PUT failed, retrying...", "[Task #7][Info] The line above is about this task"}},
      // Another task's prefix is no prefix of this one.
      {"[Task #70][Info] x", {"[Task #70][Info] x", "[Task #7][Info] The line above is about this task"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    LogContext context(kPrefix, kNote);
    Log(c.line);
    EXPECT_EQ(log.Messages(), c.want);
  }
}

TEST(LogContextTest, RemembersTheErrorLinesAndTheLastOnesText) {
  LogCapture log;
  LogContext context(kPrefix, kNote);
  EXPECT_EQ(context.errors(), 0);
  EXPECT_EQ(context.last_error(), "");
  Log("[Task #7][Info] Chunk uploaded");
  Log("[ERROR] Failed to get respond, HTTP ERROR 500 ");
  EXPECT_EQ(context.errors(), 1);
  EXPECT_EQ(context.last_error(), "Failed to get respond, HTTP ERROR 500");
  // An error line counts whether or not it has the prefix. The remembered text loses the prefix,
  // the level tag and, as the line before showed, a trailing space.
  Log("[Task #7][ERROR] Failed to get policy #3 Info, abandoned");
  EXPECT_EQ(context.errors(), 2);
  EXPECT_EQ(context.last_error(), "Failed to get policy #3 Info, abandoned");
  // The follow-up lines count for nothing.
  EXPECT_EQ(log.Count("The line above"), 1u);
}

TEST(LogContextTest, BelongsToItsThreadAndEndsWithItsScope) {
  LogCapture log;
  {
    LogContext context(kPrefix, kNote);
    // The new thread has no context of its own, so its line gets no follow-up and is not counted
    // in the one created here.
    std::thread other([] { Log("[ERROR] on another thread"); });
    other.join();
    EXPECT_EQ(context.errors(), 0);
    {
      LogContext inner("[Task #8]", kNote);
      EXPECT_EQ(LogContext::Current(), &inner);
    }
    EXPECT_EQ(LogContext::Current(), &context);
  }
  EXPECT_EQ(LogContext::Current(), nullptr);
  Log("[ERROR] after the scope");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[ERROR] on another thread", "[ERROR] after the scope"}));
}

TEST(LogContextTest, FollowUpComesRightAfterItsLineWhateverOtherThreadsLog) {
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      LogContext context("[Task #" + std::to_string(t) + "]", kNote);
      for (int i = 0; i < 200; ++i) Log("[ERROR] line of " + std::to_string(t));
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> lines = log.Messages();
  // Four threads log 200 lines, each with its follow-up, which makes 1600 in all.
  ASSERT_EQ(lines.size(), 4u * 200 * 2);
  for (size_t i = 0; i < lines.size(); i += 2) {
    // Pairs from different threads may come in any order, so the thread number is taken from the
    // line itself and tells which prefix the next one must have.
    const std::string t = lines[i].substr(std::string("[ERROR] line of ").size());
    EXPECT_EQ(lines[i + 1], "[Task #" + t + "][Error] " + kNote);
  }
}

}  // namespace
}  // namespace driveferry::platform
