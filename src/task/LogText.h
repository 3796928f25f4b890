// Text from a task record as it may appear inside a log line. Record fields
// come from outside; a line break or escape sequence in one must not be able
// to end our line and forge the next.
#pragma once

#include <string>
#include <string_view>

namespace driveferry::task {

// `text` with every control character (below 0x20, and 0x7f) replaced by '?'.
inline std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) ch = '?';
  }
  return out;
}

}  // namespace driveferry::task
