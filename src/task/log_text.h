// Text from a task record as it may appear inside a log line. Record fields
// come from outside; a line break or escape sequence in one must not be able
// to end our line and forge the next.
#pragma once

#include <string>
#include <string_view>

#include "platform/log.h"

namespace driveferry::task {

// `text` with every control character (below 0x20, and 0x7f) replaced by
// '?', secrets redacted, cut at 4 KiB (platform::OutsideText).
inline std::string Printable(std::string_view text) { return platform::OutsideText(text); }

}  // namespace driveferry::task
