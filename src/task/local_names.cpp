/*
 * Applies the rules in order, purely on the text, and returns the message for the first one
 * broken.
 */
#include "task/local_names.h"

namespace driveferry::task {

std::string CheckLocalName(std::string_view text, std::string_view what, bool below_root) {
  if (text.find('\0') != std::string_view::npos) return std::string(what) + " holds a NUL byte";
  if (!below_root) return "";
  if (!text.empty() && text.front() == '/') return std::string(what) + " is an absolute path";
  size_t start = 0;
  // Whole segments are compared, so "a/.." is refused but "a..b" passes; the last segment sets
  // start to size + 1, ending the loop.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") {
      return std::string(what) + " holds a \"..\" path segment";
    }
    start = end + 1;
  }
  return "";
}

}  // namespace driveferry::task
