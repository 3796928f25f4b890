/*
 * Checks the process log, plain output, number formatting and the cleaning of text before it is
 * logged. LogCapture takes log lines in memory; without one they go to standard error, which
 * Redirect points at a file so that the written bytes can be examined. Registered secrets belong
 * to the whole process, so the tests that use them clear the registry first. Redaction comes
 * before outside text is cut to its limit.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace driveferry::platform {
namespace {

using driveferry::testing::LogCapture;
using driveferry::testing::TempDir;

// Points a standard descriptor at a file for the life of the object.
class Redirect {
 public:
  // The flush comes first so that text already buffered goes to the old target and not into the
  // file. The duplicate keeps the old target open until the destructor puts it back.
  Redirect(int fd, const std::string& path) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = ::dup(fd_);
    int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, fd_);
    ::close(target);
  }
  // Text still buffered belongs to the file, so it is flushed before the descriptor is switched
  // back. A test must let the object go out of scope before it reads the file.
  ~Redirect() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

std::string Slurp(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Keeps the line break as part of each line, so that length checks include it. A last piece
// without a break still counts: "a\nb" gives "a\n" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return lines;
}

// A match is 20 characters long, 19 for date and time and one for the space. The offsets in the
// tests below rely on that.
const std::regex kPrefix(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) )");

TEST(LogTest, LineHasLocalTimestampAndOneLineBreak) {
  struct Case {
    std::string message;
    std::string want_tail;
  } cases[] = {
      {"[INFO] hello", "[INFO] hello\n"},
      {"[ERROR] already ended\n", "[ERROR] already ended\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture capture;
    time_t before = ::time(nullptr);
    Log(c.message);
    time_t after = ::time(nullptr);
    std::vector<std::string> lines = capture.Lines();
    // One call gives one entry, even for a message with a line break inside it.
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kPrefix)) << line;
    EXPECT_EQ(line.substr(20), c.want_tail);

    struct tm parsed {};
    parsed.tm_year = std::stoi(m[1]) - 1900;
    parsed.tm_mon = std::stoi(m[2]) - 1;
    parsed.tm_mday = std::stoi(m[3]);
    parsed.tm_hour = std::stoi(m[4]);
    parsed.tm_min = std::stoi(m[5]);
    parsed.tm_sec = std::stoi(m[6]);
    // Tells mktime to work out daylight saving time itself. The 0 from the initializer would mean
    // standard time and put the stamp an hour off in summer.
    parsed.tm_isdst = -1;
    time_t stamp = ::mktime(&parsed);
    // The second of slack on both sides allows for clocks that round to whole seconds differently.
    EXPECT_GE(stamp, before - 1);
    EXPECT_LE(stamp, after + 1);
  }
}

TEST(LogTest, ConcurrentLinesOnStandardErrorNeverInterleave) {
  TempDir dir;
  std::string path = dir.path() + "/stderr.txt";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    Redirect redirect(STDERR_FILENO, path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string body(500, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) Log("[T" + std::to_string(t) + "] " + body);
      });
    }
    for (std::thread& th : threads) th.join();
  }
  std::vector<std::string> lines = SplitLines(Slurp(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::regex_search(line, kPrefix)) << line.substr(0, 40);
    // The timestamp takes 20 characters, "[T0] " takes 5, the body 500 and the line break 1. The 5
    // holds only while thread numbers have a single digit.
    ASSERT_EQ(line.size(), 20u + 5u + 500u + 1u);
    // After the 20 characters of the timestamp come "[" and "T", so the digit is at 22 and the
    // body starts at 25. A body of one repeated letter shows any mixing with another thread's
    // line.
    char t = line[22];
    EXPECT_EQ(line.substr(25, 500), std::string(500, static_cast<char>('a' + (t - '0'))));
  }
}

TEST(LogTest, SinkCanBeSwappedWhileThreadsLog) {
  // Capture on and off while workers log; run under TSan this shows the sink
  // is guarded, and no line ever reaches a capture after it is dropped.
  TempDir dir;
  // Lines logged while no capture exists go to this file instead of the test output. The workers
  // are joined before the object is destroyed.
  Redirect redirect(STDERR_FILENO, dir.path() + "/stderr.txt");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stop] {
      while (!stop.load()) Log("[Info] busy");
    });
  }
  for (int i = 0; i < 50; ++i) {
    LogCapture capture;
    for (const std::string& line : capture.Lines()) EXPECT_NE(line.find("[Info] busy\n"), std::string::npos);
  }
  stop = true;
  for (std::thread& th : threads) th.join();
}

TEST(LogTest, PrintWritesOneLineToStandardOutput) {
  TempDir dir;
  std::string path = dir.path() + "/stdout.txt";
  {
    LogCapture capture;  // Print never goes to the log
    Redirect redirect(STDOUT_FILENO, path);
    Print("driveferry 1.0");
    Print("");
    EXPECT_TRUE(capture.Lines().empty());
  }
  EXPECT_EQ(Slurp(path), "driveferry 1.0\n\n");
}

// Two decimals are rounded, not cut, so 99.999 becomes 100.00. Large values are written out in
// full without an exponent.
TEST(LogTest, FormatFixed2) {
  struct Case {
    double value;
    std::string want;
  } cases[] = {
      {0.0, "0.00"},
      {2.5, "2.50"},
      {-3.14159, "-3.14"},
      {99.999, "100.00"},
      {1e20, "100000000000000000000.00"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFixed2(c.value), c.want);
  }
  std::string max = FormatFixed2(std::numeric_limits<double>::max());
  // The largest double has 309 digits before the point, and ".00" adds three.
  EXPECT_EQ(max.size(), 309u + 3u);
  EXPECT_EQ(max.substr(max.size() - 3), ".00");
}

// Registered values leave the process's log wherever they appear: inside a
// peer's message, twice in one line, next to each other, one inside another.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearSecretsForTesting(); }
  void TearDown() override { ClearSecretsForTesting(); }
};

TEST_F(SecretsTest, EveryRegisteredValueIsRedactedWhereverItAppears) {
  RegisterSecret("eyJ5qAVsRoSXL4CeUTZkf12fTBC1");
  RegisterSecret("srvtoken");
  // The longer secret must win where both match. Otherwise "srvtoken-long" would come out as
  // "[redacted]-long" and show its tail. For "srvtoken-lon" only the shorter one matches, which
  // leaves "-lon".
  RegisterSecret("srvtoken-long");  // starts like another secret
  RegisterSecret("abc");            // too short to be told from ordinary text
  // An empty value would match at every position, so registering it must have no effect.
  RegisterSecret("");
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"[Error] The token 'Bearer eyJ5qAVsRoSXL4CeUTZkf12fTBC1' is not valid.",
       "[Error] The token 'Bearer [redacted]' is not valid."},
      {"srvtokensrvtoken srvtoken", "[redacted][redacted] [redacted]"},
      {"srvtoken-long and srvtoken-lon", "[redacted] and [redacted]-lon"},
      {"eyJ0eXAiOiJKV1QiLCJub25jZS", "eyJ0eXAiOiJKV1QiLCJub25jZS"},  // a prefix is no match
      {"abc abcd srvtoke", "abc abcd srvtoke"},
      {"srvtoken", "[redacted]"},
      {"", ""},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Redact(c.message), c.want);
    Log(c.message);
    EXPECT_EQ(capture.Messages().back(), c.want);
  }
}

TEST_F(SecretsTest, DuplicatesAreOneAndTheOldestAreDroppedBeyondTheCap) {
  RegisterSecret("kept-for-ever", /*keep_forever=*/true);
  // Goes ten past the cap, enough to push out the first tokens. The value kept forever is older
  // than all of them and must survive.
  for (size_t i = 0; i < kMaxSecrets + 10; ++i) RegisterSecret("token-" + std::to_string(i));
  EXPECT_EQ(Redact("kept-for-ever"), "[redacted]");
  EXPECT_EQ(Redact("token-0"), "token-0") << "the oldest went first";
  EXPECT_EQ(Redact("token-" + std::to_string(kMaxSecrets + 9)), "[redacted]");
  // Registering again changes nothing.
  RegisterSecret("kept-for-ever");
  EXPECT_EQ(Redact("kept-for-ever"), "[redacted]");
}

// Threads log while others register: every line is whole and no registered
// value that was in place before the line began is shown.
TEST_F(SecretsTest, RegisteringWhileThreadsLogIsSafe) {
  // Registered before the loggers start, so there is no moment at which a line could rightly show
  // it.
  RegisterSecret("first-secret");
  LogCapture capture;
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (!done.load()) Log("value first-secret here");
    });
  }
  for (int i = 0; i < 200; ++i) RegisterSecret("later-" + std::to_string(i));
  done = true;
  for (std::thread& t : loggers) t.join();
  for (const std::string& m : capture.Messages()) ASSERT_EQ(m, "value [redacted] here");
}

TEST(OutsideTextTest, ControlCharactersPrintAsQuestionMarksAndLongTextIsCut) {
  ClearSecretsForTesting();
  std::string long_text(10000, 'x');
  // The limit falls between the two bytes of the ü. The cut moves back to before the character, so
  // its 2 bytes and the 4 of "tail" make the 6 reported as left out.
  std::string utf8_at_cut = std::string(kMaxOutsideText - 1, 'a') + "\xC3\xBC" + "tail";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"forged line", "site\n2026/01/01 00:00:00 [INFO] forged\x1b[2J",
       "site?2026/01/01 00:00:00 [INFO] forged?[2J"},
      {"delete and tab", "a\x7f\tb", "a??b"},
      {"UTF-8 kept", "Grüße", "Grüße"},
      {"at the limit", std::string(kMaxOutsideText, 'y'), std::string(kMaxOutsideText, 'y')},
      {"beyond", long_text,
       std::string(kMaxOutsideText, 'x') + "... (" + std::to_string(10000 - kMaxOutsideText) +
           " bytes left out)"},
      {"not inside a character", utf8_at_cut,
       std::string(kMaxOutsideText - 1, 'a') + "... (6 bytes left out)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutsideText(c.text), c.want);
  }
}

TEST(OutsideTextTest, SecretsAreRedactedBeforeTheCut) {
  ClearSecretsForTesting();
  const std::string secret = "a-secret-value-0123456789";
  RegisterSecret(secret);
  // The secret straddles the cut: neither half may show.
  std::string text = std::string(kMaxOutsideText - 5, '.') + secret;
  std::string got = OutsideText(text);
  EXPECT_EQ(got.find("a-sec"), std::string::npos) << got.substr(kMaxOutsideText - 10);
  // Five bytes are left before the limit, and they hold the start of "[redacted]". Cutting first
  // would have left "a-sec", which no longer matches the registered value.
  EXPECT_EQ(got.substr(kMaxOutsideText - 5, 5), "[reda");
  ClearSecretsForTesting();
}

}  // namespace
}  // namespace driveferry::platform
