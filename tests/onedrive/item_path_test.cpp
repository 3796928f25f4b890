#include "onedrive/item_path.h"

#include "onedrive/item_name.h"

#include <gtest/gtest.h>

#include <string>

namespace driveferry::onedrive {
namespace {

// Front ends may collapse dot and empty segments: an item whose path holds
// one could be written somewhere else than its text says.
TEST(CheckItemPathTest, NoEmptyDotOrDotDotSegment) {
  struct Case {
    std::string folder;
    std::string name;
    std::string want;
  } cases[] = {
      {"docs", "a.bin", ""},
      {"2024/05", "a b #1.jpg", ""},
      {"", "a.bin", ""},  // the drive's root
      {"a.b/..c", "...", ""},  // dots inside names are names
      {"%2e%2e", "%2E%2E", ""},  // plain text: sent escaped, a name once decoded
      {"../../../../users/victim/drive/root:", "x", "savePath holds a \"..\" path segment"},
      {"docs/..", "a.bin", "savePath holds a \"..\" path segment"},
      {"docs\\..", "a.bin", "savePath holds a \"..\" path segment"},
      {"./docs", "a.bin", "savePath holds a \".\" path segment"},
      {"docs//old", "a.bin", "savePath holds an empty path segment"},
      {"/docs", "a.bin", "savePath holds an empty path segment"},
      {"docs/", "a.bin", "savePath holds an empty path segment"},
      {"docs", "", "objname holds an empty path segment"},
      {"docs", "..", "objname holds a \"..\" path segment"},
      {"docs", "../a.bin", "objname holds a \"..\" path segment"},
      {"docs", "a.bin/", "objname holds an empty path segment"},
      {"docs", std::string("a.bin\0.part", 11), "objname holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " | " + c.name);
    EXPECT_EQ(CheckItemPath(c.folder, c.name), c.want);
  }
}

// Names compare as Graph compares them: letter case and Unicode
// normalization aside, every other difference counts. ASCII takes a path of
// its own, which must agree with the general one.
TEST(FoldNameTest, SameNameWhateverItsCaseOrNormalization) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"Report.TXT", "report.txt", true},
      {"report+1.txt", "report 1.txt", false},
      {"a_b-[1]@~.bin", "A_B-[1]@~.BIN", true},
      {"Caf\xC3\xA9.txt", "cafe\xCC\x81.TXT", true},        // composed and combining
      {"\xC3\x89T\xC3\x89.txt", "\xC3\xA9t\xC3\xA9.txt", true},  // "ÉTÉ" and "été"
      {"cafe.txt", "caf\xC3\xA9.txt", false},
      {"STRASSE", "strasse", true},
      {"\xFF\xFEname", "\xFF\xFEname", true},               // not UTF-8: kept as is
      {"\xFF\xFENAME", "\xFF\xFEname", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(FoldName(c.a) == FoldName(c.b), c.same);
  }
}

}  // namespace
}  // namespace driveferry::onedrive
