// The state directory: atomic replacement with private modes, listing,
// setting aside, and the lock that keeps a second process out.
#include "platform/state_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace driveferry::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StateDirTest, WriteReplacesWholeFileWithPrivateModeAndLeavesNoTemp) {
  TempDir dir;
  ASSERT_EQ(WriteFileAtomic(dir.path(), "a.session", "first, a longer text"), "");
  ASSERT_EQ(WriteFileAtomic(dir.path(), "a.session", "second"), "");
  EXPECT_EQ(ReadFile(dir.path() + "/a.session"), "second");
  EXPECT_EQ(ModeOf(dir.path() + "/a.session"), 0600u);

  std::vector<std::string> names;
  ASSERT_EQ(ListFiles(dir.path(), "", names), "");
  EXPECT_EQ(names, std::vector<std::string>{"a.session"});
}

TEST(StateDirTest, TempLeftByAKillIsReplacedAndNeverListed) {
  TempDir dir;
  dir.Write("t1.session.tmp", "half of a file");
  ::chmod((dir.path() + "/t1.session.tmp").c_str(), 0644);
  std::vector<std::string> names;
  ASSERT_EQ(ListFiles(dir.path(), ".session", names), "");
  EXPECT_TRUE(names.empty());

  ASSERT_EQ(WriteFileAtomic(dir.path(), "t1.session", "whole"), "");
  EXPECT_EQ(ReadFile(dir.path() + "/t1.session"), "whole");
  EXPECT_EQ(ModeOf(dir.path() + "/t1.session"), 0600u);
}

TEST(StateDirTest, ListingTakesRegularFilesWithTheSuffixInOrder) {
  TempDir dir;
  dir.Write("b.session", "x");
  dir.Write("a.session", "x");
  dir.Write("c.session.bad", "x");
  dir.Write("lock", "x");
  ASSERT_EQ(::mkdir((dir.path() + "/d.session").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("a.session", (dir.path() + "/e.session").c_str()), 0);
  std::vector<std::string> names;
  ASSERT_EQ(ListFiles(dir.path(), ".session", names), "");
  EXPECT_EQ(names, (std::vector<std::string>{"a.session", "b.session"}));
}

TEST(StateDirTest, RemoveAndSetAside) {
  TempDir dir;
  dir.Write("a.session", "x");
  dir.Write("b.session", "kept for a person");
  EXPECT_EQ(RemoveFile(dir.path(), "a.session"), "");
  EXPECT_EQ(RemoveFile(dir.path(), "a.session"), "") << "a file already gone is no failure";
  EXPECT_EQ(SetAside(dir.path(), "b.session"), "");
  EXPECT_EQ(ReadFile(dir.path() + "/b.session.bad"), "kept for a person");

  std::string error = WriteFileAtomic(dir.path() + "/missing", "x", "y");
  EXPECT_NE(error.find(dir.path() + "/missing"), std::string::npos) << error;
}

TEST(StateDirTest, LockKeepsASecondHolderOutAndNamesTheFirst) {
  TempDir dir;
  DirLock first;
  int64_t holder = -1;
  ASSERT_EQ(DirLock::Acquire(dir.path(), first, &holder), "");
  EXPECT_TRUE(first.held());

  // Another process (flock locks belong to the open file, so a child that
  // opens the file anew is a second holder).
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DirLock second;
    int64_t seen = 0;
    std::string error = DirLock::Acquire(dir.path(), second, &seen);
    ::_exit(!error.empty() && seen == static_cast<int64_t>(::getppid()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second holder was let in";

  first = DirLock();
  DirLock again;
  EXPECT_EQ(DirLock::Acquire(dir.path(), again, &holder), "") << "released with the object";
}

}  // namespace
}  // namespace driveferry::platform
