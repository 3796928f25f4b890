// Scratch directories for tests.
#pragma once

#include <string>
#include <string_view>

namespace driveferry::testing {

// A fresh directory under the system temp directory (named PREFIX-XXXXXX),
// removed with its contents when dropped unless Keep() was called.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "driveferry-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/relative, creating directories; returns the full path.
  std::string Write(const std::string& relative, std::string_view content) const;
  // Leaves the directory in place (to look at after a failure).
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace driveferry::testing
