// The wording of a failed system call, for the error texts of src/platform:
// "OP PATH: reason", e.g. "open /srv/a.bin: No such file or directory".
#pragma once

#include <string.h>

#include <string>

namespace driveferry::platform {

// The text of errno value `err`. strerror is not thread-safe; the GNU
// strerror_r is, and returns the text.
inline std::string Reason(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);
}

inline std::string OpError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + Reason(err);
}

}  // namespace driveferry::platform
