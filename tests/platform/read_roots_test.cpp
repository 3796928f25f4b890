#include "platform/read_roots.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace driveferry::platform {
namespace {

// A root with files, folders and symbolic links in and out of it, opened by
// both ways of keeping reads beneath it.
TEST(ReadRootsTest, FilesOpenOnlyBeneathTheirRoot) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/root";
  dir.Write("root/a.txt", "a");
  dir.Write("root/sub/b.txt", "b");
  dir.Write("rootx/c.txt", "c");
  dir.Write("outside/secret.txt", "secret");
  ASSERT_EQ(::symlink((dir.path() + "/outside/secret.txt").c_str(), (root + "/link_out").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() + "/outside").c_str(), (root + "/dir_out").c_str()), 0);
  ASSERT_EQ(::symlink("../a.txt", (root + "/sub/link_in").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/root/etc/hostname", (root + "/magic").c_str()), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string want;  // the error, "" when it opens; "%P" stands for the path
  };
  const std::string outside = "open %P: leads outside readRoots";
  const Case cases[] = {
      {"a file of the root", root + "/a.txt", ""},
      {"a file in a folder", root + "/sub/b.txt", ""},
      {"a doubled slash", root + "//sub/b.txt", ""},
      {"a \"..\" that stays beneath", root + "/sub/../a.txt", ""},
      {"a link that stays beneath", root + "/sub/link_in", ""},
      {"a \"..\" that climbs out", root + "/../outside/secret.txt", outside},
      {"a link to a file outside", root + "/link_out", outside},
      {"a link to a folder outside", root + "/dir_out/secret.txt", outside},
      {"a link through /proc", root + "/magic", outside},
      {"beneath no root", dir.path() + "/outside/secret.txt",
       "open %P: not beneath any of readRoots"},
      {"a folder whose name starts like the root's", dir.path() + "/rootx/c.txt",
       "open %P: not beneath any of readRoots"},
      {"a relative path", "root/a.txt", "open %P: not beneath any of readRoots"},
      {"missing", root + "/missing.txt", "open %P: No such file or directory"},
      {"a folder", root + "/sub", "open %P: is a directory"},
      {"a NUL byte", root + "/a.txt" + std::string(1, '\0') + ".part",
       "open: the path holds a NUL byte"},
  };
  for (ReadRoots::Method method : {ReadRoots::Method::kAuto, ReadRoots::Method::kProcCheck}) {
    ReadRoots roots;
    ASSERT_EQ(ReadRoots::Make({root + "/"}, roots, method), "");
    EXPECT_EQ(roots.dirs(), std::vector<std::string>{root});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (method == ReadRoots::Method::kAuto ? " (auto)" : " (/proc)"));
      std::string want = c.want;
      if (auto at = want.find("%P"); at != std::string::npos) want.replace(at, 2, c.path);
      File file;
      EXPECT_EQ(roots.Open(c.path, file), want);
      EXPECT_EQ(file.is_open(), want.empty());
      if (want.empty()) {
        EXPECT_EQ(file.path(), c.path);
      }
    }
  }
}

TEST(ReadRootsTest, NoRootsOpenAnywhereButNeverCutAPathAtANul) {
  testing::TempDir dir;
  const std::string secret = dir.Write("secret.txt", "secret");
  ReadRoots none;
  EXPECT_TRUE(none.empty());
  File file;
  EXPECT_EQ(none.Open(secret, file), "");
  EXPECT_EQ(none.Open(secret + std::string(1, '\0') + ".part", file),
            "open: the path holds a NUL byte");
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(File::Open(secret + std::string(1, '\0') + ".part", file),
            "open: the path holds a NUL byte");
  EXPECT_EQ(StatPath(secret + std::string(1, '\0')).exists, false);
}

TEST(ReadRootsTest, EveryEntryMustBeAFolderGivenByItsFullPath) {
  testing::TempDir dir;
  const std::string file = dir.Write("file.txt", "x");
  struct Case {
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      {{"relative/dir"}, "readRoots entry \"relative/dir\" is not an absolute path"},
      {{""}, "readRoots entry \"\" is not an absolute path"},
      {{dir.path() + "/missing"}, "readRoots entry " + dir.path() + "/missing: No such file or directory"},
      {{dir.path(), file}, "readRoots entry " + file + ": Not a directory"},
      {{dir.path()}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ReadRoots roots;
    EXPECT_EQ(ReadRoots::Make(c.dirs, roots), c.want);
  }
}

// Two roots: a path opens beneath the one it names.
TEST(ReadRootsTest, EachPathOpensBeneathTheRootItNames) {
  testing::TempDir dir;
  const std::string a = dir.Write("uploads/a.txt", "a");
  const std::string b = dir.Write("downloads/b.txt", "b");
  dir.Write("other/c.txt", "c");
  ReadRoots roots;
  ASSERT_EQ(ReadRoots::Make({dir.path() + "/uploads", dir.path() + "/downloads"}, roots), "");
  File file;
  EXPECT_EQ(roots.Open(a, file), "");
  EXPECT_EQ(roots.Open(b, file), "");
  EXPECT_NE(roots.Open(dir.path() + "/other/c.txt", file), "");
  EXPECT_NE(roots.Open(dir.path() + "/uploads/../other/c.txt", file), "");
}

}  // namespace
}  // namespace driveferry::platform
