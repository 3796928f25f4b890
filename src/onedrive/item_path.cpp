/*
 * Checks a drive folder and then an item name, split at "/" and "\", and returns the first
 * objection as text, or empty when both pass.
 */
#include "onedrive/item_path.h"

namespace driveferry::onedrive {
namespace {

// Why one of the parts is refused, empty when it is not.
std::string CheckSegments(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) return std::string(what) + " holds a NUL byte";
  size_t start = 0;
  while (true) {
    size_t end = text.find_first_of("/\\", start);
    std::string_view segment =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A leading, doubled or trailing separator ends up here: "docs/" yields "docs", then an empty
    // segment at start 5, the text's size, where substr is still valid.
    if (segment.empty()) return std::string(what) + " holds an empty path segment";
    if (segment == "." || segment == "..") {
      return std::string(what) + " holds a \"" + std::string(segment) + "\" path segment";
    }
    if (end == std::string_view::npos) return "";
    start = end + 1;
  }
}

}  // namespace

std::string CheckItemPath(std::string_view folder, std::string_view name) {
  // An empty folder must skip the check, which would refuse it as an empty segment; an empty name
  // is refused.
  if (!folder.empty()) {
    if (std::string why = CheckSegments(folder, "savePath"); !why.empty()) return why;
  }
  return CheckSegments(name, "objname");
}

}  // namespace driveferry::onedrive
