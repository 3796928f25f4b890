#include "onedrive/item_path.h"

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

}  // namespace
}  // namespace driveferry::onedrive
