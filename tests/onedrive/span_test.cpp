// The body source of an upload: windows over several files, checked reads,
// and a digest that sees every byte once, in order, however often a range
// is sent again.
#include "onedrive/span.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace driveferry::onedrive {
namespace {

// Reads the current window to its end, `step` bytes at a time; the error
// text, empty when it ended well.
std::string Drain(SpanSource& s, std::string& out, size_t step = 3, int64_t stop_after = -1) {
  std::vector<char> buffer(step);
  std::string error;
  int64_t taken = 0;
  while (stop_after < 0 || taken < stop_after) {
    int64_t got = s.Read(buffer.data(), buffer.size(), &error);
    if (got < 0) return error;
    if (got == 0) break;
    out.append(buffer.data(), static_cast<size_t>(got));
    taken += got;
  }
  return "";
}

TEST(SpanSourceTest, WindowsRunAcrossFilesAndTheDigestSeesEachByteOnce) {
  testing::TempDir dir;
  const std::string whole = "abcdefghijKLMNOPQRSTuvwxyz";
  SpanSource s({{dir.Write("a", "abcdefghij"), 10},
                {dir.Write("empty", ""), 0},
                {dir.Write("b", "KLMNOPQRST"), 10},
                {dir.Write("c", "uvwxyz"), 6}});
  ASSERT_EQ(s.total(), 26);
  std::string digested;
  s.SetDigest([&](const char* p, size_t n) { digested.append(p, n); });

  // A send cut off after four bytes, then the whole range again.
  std::string sent;
  s.Window(0, 12);
  ASSERT_EQ(Drain(s, sent, 4, 4), "");
  ASSERT_TRUE(s.Rewind(0));
  sent.clear();
  ASSERT_EQ(Drain(s, sent), "");
  EXPECT_EQ(sent, "abcdefghijKL");
  // Graph asks for bytes from 8 on again: resent, not digested twice.
  sent.clear();
  s.Window(8, 10);
  ASSERT_EQ(Drain(s, sent, 5), "");
  EXPECT_EQ(sent, "ijKLMNOPQR");
  sent.clear();
  s.Window(18, 8);
  ASSERT_EQ(Drain(s, sent, 100), "");
  EXPECT_EQ(sent, "STuvwxyz");

  EXPECT_EQ(digested, whole);
  EXPECT_EQ(s.digested(), 26);
  EXPECT_EQ(s.reached(), 26);
}

TEST(SpanSourceTest, AFileThatEndsEarlyOrIsGoneFailsTheRead) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<FilePart> parts;
    std::string want;  // in the error text
    std::string before;  // bytes delivered before the failure
  } cases[] = {
      {"shorter than its part", {{dir.Write("short", "abc"), 5}}, "short: unexpected end of file",
       "abc"},
      {"the second file shorter", {{dir.Write("one", "12345"), 5}, {dir.Write("two", "6"), 3}},
       "two: unexpected end of file", "123456"},
      {"missing", {{dir.path() + "/gone", 4}}, "No such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanSource s(c.parts);
    s.Window(0, s.total());
    std::string got;
    std::string error = Drain(s, got);
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
    EXPECT_EQ(got, c.before);
    EXPECT_LT(s.reached(), s.total());
  }
}

// A file is the one planned or none: its inode, size and time are checked
// when it is opened and after every read, and its name at each window's
// start and after its last byte. The file stays open from window to window.
TEST(SpanSourceTest, AFileThatChangesFailsTheRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;  // between the two windows
    bool fails;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, false},
      {"rewritten in place, same bytes",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary | std::ios::in) << "0123";
       },
       true},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "x"; },
       true},
      {"replaced under its name",
       [](const std::string& p) {
         std::ofstream(p + ".new", std::ios::binary) << "01234567";
         std::filesystem::rename(p + ".new", p);
       },
       true},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Write("a.bin", "01234567");
    platform::File planned;
    ASSERT_EQ(platform::File::Open(path, planned), "");
    SpanSource s({{path, 8, planned.identity()}});
    planned.Close();
    std::string sent;
    s.Window(0, 4);
    ASSERT_EQ(Drain(s, sent), "");
    // Times of a rewrite within the same clock tick would look alike.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(path);
    s.Window(4, 4);
    const std::string error = Drain(s, sent);
    if (c.fails) {
      EXPECT_EQ(error, "file changed during the upload: " + path);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(sent, "01234567");
    }
  }
}

// The file planned is not the file found when sending begins.
TEST(SpanSourceTest, AFileOtherThanThePlannedOneIsNeverRead) {
  testing::TempDir dir;
  const std::string path = dir.Write("a.bin", "01234567");
  platform::File planned;
  ASSERT_EQ(platform::File::Open(path, planned), "");
  platform::FileIdentity id = planned.identity();
  planned.Close();
  id.inode += 1;
  SpanSource s({{path, 8, id}});
  s.Window(0, 8);
  std::string error;
  EXPECT_FALSE(s.Open(&error));
  EXPECT_EQ(error, "file changed during the upload: " + path);
}

}  // namespace
}  // namespace driveferry::onedrive
