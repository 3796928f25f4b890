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
  Redirect(int fd, const std::string& path) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = ::dup(fd_);
    int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, fd_);
    ::close(target);
  }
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
    parsed.tm_isdst = -1;
    time_t stamp = ::mktime(&parsed);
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
    ASSERT_EQ(line.size(), 20u + 5u + 500u + 1u);
    char t = line[22];
    EXPECT_EQ(line.substr(25, 500), std::string(500, static_cast<char>('a' + (t - '0'))));
  }
}

TEST(LogTest, SinkCanBeSwappedWhileThreadsLog) {
  // Capture on and off while workers log; run under TSan this shows the sink
  // is guarded, and no line ever reaches a capture after it is dropped.
  TempDir dir;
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
  EXPECT_EQ(max.size(), 309u + 3u);
  EXPECT_EQ(max.substr(max.size() - 3), ".00");
}

}  // namespace
}  // namespace driveferry::platform
