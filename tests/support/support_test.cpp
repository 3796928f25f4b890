// The shared test helpers: a helper that is wrong makes every test that uses
// it pass or fail for the wrong reason.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/wait.h"

namespace driveferry::testing {
namespace {

using namespace std::chrono_literals;

TEST(BytesTest, SameSeedSameBytesOtherSeedOtherBytes) {
  EXPECT_EQ(Bytes(0, 1), "");
  EXPECT_EQ(Bytes(1000, 7), Bytes(1000, 7));
  EXPECT_NE(Bytes(1000, 7), Bytes(1000, 8));
  // A range shifted by any small offset does not compare equal.
  const std::string b = Bytes(4096, 1);
  // Compares the 1024-byte windows at 0 and at shift. Shifts 1 to 16 cover two whole 8-byte steps
  // of the generator, so a repeated step would show up too.
  for (size_t shift = 1; shift <= 16; ++shift) {
    EXPECT_NE(b.substr(0, 1024), b.substr(shift, 1024)) << shift;
  }
}

TEST(WaitUntilTest, ReturnsOnceTheConditionHoldsOrAtTheDeadline) {
  std::atomic<int> calls{0};
  // The condition fails twice and holds on the third call; a count of exactly 3 shows that it is
  // not evaluated again after it held.
  EXPECT_TRUE(WaitUntil([&] { return ++calls >= 3; }, 5s, 1ms));
  EXPECT_EQ(calls.load(), 3);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitUntil([] { return false; }, 50ms, 5ms));
  // Only a lower bound is checked, because a busy machine can return well after the 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // Set by another thread while the waiter sleeps.
  std::atomic<bool> done{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 10s, 5ms));
  // The thread uses done by reference and must end before done goes away; destroying a joinable
  // std::thread would also terminate the process.
  setter.join();
}

TEST(TempDirTest, RemovedWithItsContentsUnlessKept) {
  // The paths are copied out here because they are checked after each inner scope has destroyed
  // its TempDir.
  std::string removed;
  std::string kept;
  {
    TempDir dir("driveferry-support");
    removed = dir.path();
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(std::filesystem::path(removed).filename().string().rfind("driveferry-support-", 0), 0u);
    std::string file = dir.Write("a/b/c.txt", "content");
    EXPECT_EQ(ReadFile(file), "content");
  }
  EXPECT_FALSE(std::filesystem::exists(removed));
  {
    TempDir dir;
    kept = dir.path();
    dir.Keep();
  }
  EXPECT_TRUE(std::filesystem::exists(kept));
  // After Keep() the directory outlives its object, so the test deletes it itself.
  std::filesystem::remove_all(kept);
}

TEST(TextTest, CaseIsIgnoredForAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last two pairs differ only in bit 0x20, just as ASCII letter pairs do: 0x84 and 0xa4, 0x5b
  // and 0x7b. A comparison that masked that bit without checking for letters would call them
  // equal.
  const std::vector<Case> cases = {
      {"Content-Range", "content-range", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"a-b", "a_b", false},
      {"\xc3\x84", "\xc3\xa4", false},  // non-ASCII letters are bytes
      {"[", "{", false},                // 0x5b vs 0x7b: not a case pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(ContainsIgnoreCase("keep-alive, Close", "close"));
  // An empty needle is found in every text, the empty one included; a needle longer than the text,
  // as in the last check, is not found.
  EXPECT_TRUE(ContainsIgnoreCase("chunked", ""));
  EXPECT_TRUE(ContainsIgnoreCase("", ""));
  EXPECT_FALSE(ContainsIgnoreCase("clos", "close"));
}

// The child objects are locals of the test bodies, so they are stopped before dir_ is destroyed.
// Children started through Start() share the files out and err, which are truncated on each start.
class ChildProcessTest : public ::testing::Test {
 protected:
  std::string Start(ChildProcess& child, const std::string& script) {
    return child.Start({"/bin/sh", "-c", script}, dir_.path(), dir_.path() + "/out",
                       dir_.path() + "/err");
  }
  std::string Read(const std::string& name) const {
    return ReadFile(dir_.path() + "/" + name);
  }
  TempDir dir_{"driveferry-support"};
};

TEST_F(ChildProcessTest, RunsInItsDirectoryWithItsOutputInFiles) {
  ChildProcess child;
  ASSERT_EQ(Start(child, "pwd; echo oops >&2; exit 3"), "");
  EXPECT_EQ(child.WaitExit(10s), 3);
  EXPECT_FALSE(child.Running());
  // pwd prints the directory the shell finds itself in, so this equality also needs dir_.path() to
  // be free of symbolic links.
  EXPECT_EQ(Read("out"), dir_.path() + "\n");
  EXPECT_EQ(Read("err"), "oops\n");
}

TEST_F(ChildProcessTest, EnvironmentIsThisProcessesUnlessGiven) {
  ASSERT_EQ(::setenv("DRIVEFERRY_SUPPORT_PROBE", "inherited", 1), 0);
  // The form ${NAME-unset} falls back only when the variable is not set at all, so an empty value
  // would print differently from a missing one.
  const std::string script = "echo \"${DRIVEFERRY_SUPPORT_PROBE-unset} ${OTHER-unset}\"";
  ChildProcess inherits;
  ASSERT_EQ(Start(inherits, script), "");
  EXPECT_EQ(inherits.WaitExit(10s), 0);
  EXPECT_EQ(Read("out"), "inherited unset\n");

  ChildProcess given;
  // This environment has no PATH; the script still runs because /bin/sh is given by its full path
  // and echo is built into the shell.
  ASSERT_EQ(given.Start({"/bin/sh", "-c", script}, dir_.path(), dir_.path() + "/out",
                        dir_.path() + "/err", std::vector<std::string>{"OTHER=given"}),
            "");
  EXPECT_EQ(given.WaitExit(10s), 0);
  EXPECT_EQ(Read("out"), "unset given\n") << "only what was given";
  ::unsetenv("DRIVEFERRY_SUPPORT_PROBE");
}

TEST_F(ChildProcessTest, StopEndsItOnTermAndKillsWhatIgnoresTerm) {
  ChildProcess polite;
  // exec replaces the shell with sleep, so pid_ is the sleep itself and SIGTERM reaches it
  // directly.
  ASSERT_EQ(Start(polite, "exec sleep 30"), "");
  EXPECT_FALSE(polite.WaitExit(50ms).has_value()) << "still running";
  EXPECT_TRUE(polite.Stop());
  ASSERT_TRUE(polite.status().has_value());
  EXPECT_TRUE(WIFSIGNALED(*polite.status()));
  EXPECT_EQ(WTERMSIG(*polite.status()), SIGTERM);

  ChildProcess stubborn;
  ASSERT_EQ(Start(stubborn, "trap '' TERM; echo ready; while :; do sleep 1; done"), "");
  // The script prints ready only after setting its trap. A SIGTERM sent before that would end the
  // shell, and Stop() would return true.
  ASSERT_TRUE(WaitUntil([&] { return Read("out") == "ready\n"; }, 10s));
  EXPECT_FALSE(stubborn.Stop(200ms)) << "needed SIGKILL";
  ASSERT_TRUE(stubborn.status().has_value());
  EXPECT_EQ(WTERMSIG(*stubborn.status()), SIGKILL);
  EXPECT_FALSE(stubborn.Running());
  // Stop() returns true here although SIGKILL was needed earlier: it finds nothing running and
  // sends no signal.
  EXPECT_TRUE(stubborn.Stop()) << "stopping an ended process is a no-op";
}

TEST_F(ChildProcessTest, StartFailuresAreTexts) {
  ChildProcess child;
  // An empty argv is turned down before argv[0] is read.
  EXPECT_NE(child.Start({}, dir_.path(), "/dev/null", "/dev/null"), "");
  std::string error = child.Start({dir_.path() + "/no-such-program"}, dir_.path(),
                                  dir_.path() + "/out", dir_.path() + "/err");
  // posix_spawn reports a missing program either at once or as exit 127.
  if (error.empty()) {
    EXPECT_EQ(child.WaitExit(10s), 127);
  } else {
    // The text from Start() contains argv[0], so the missing program can be found in it.
    EXPECT_NE(error.find("no-such-program"), std::string::npos) << error;
  }
  ChildProcess running;
  ASSERT_EQ(Start(running, "exec sleep 30"), "");
  // The refusal comes before pid_ is touched, so the object still owns the first child and its
  // destructor stops the sleep when the test ends.
  EXPECT_EQ(Start(running, "true"), "already running");
}

}  // namespace
}  // namespace driveferry::testing
