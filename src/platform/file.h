// Read-only access to local files: the worker opens task files and chunk
// files, streams them into requests and never writes, moves or deletes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace driveferry::platform {

// An open file descriptor, read-only. Move-only; closes itself when dropped.
// Error texts name the operation, the path and the reason, e.g.
// "open /srv/a.bin: No such file or directory".
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` for reading, without blocking (a FIFO has no writer to wait
  // for). Only a regular file opens: anything else fails with "open PATH: not
  // a regular file" ("is a directory" for a directory). On failure returns
  // the error text and leaves `out` closed.
  static std::string Open(const std::string& path, File& out);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The size of the open file when it was opened (fstat of the descriptor),
  // -1 when closed. Use this, not a second look at the path, for the length
  // a request declares.
  int64_t size() const { return size_; }

  // Current read position, or -1 when it cannot be told.
  int64_t Position() const;
  // Sets the read position, counted from the start. Returns false on failure.
  bool Seek(int64_t offset);
  // Bytes from the current position to the end, or -1 when unknown
  // (not a regular file, or the position cannot be told).
  int64_t RemainingSize() const;
  // Reads up to `n` bytes at the current position. Returns the count read,
  // 0 at the end of the file, -1 on failure with the reason in `error`.
  int64_t Read(char* buffer, size_t n, std::string* error);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  int64_t size_ = -1;
};

// Reads the whole file into `out`. Returns the error text, empty on success.
std::string ReadWholeFile(const std::string& path, std::string& out);

// The status of a path, following symbolic links.
struct FileStatus {
  bool exists = false;   // a file (of any type) is there
  int64_t size = 0;      // its size in bytes when it exists
  uint32_t mode = 0;     // its permission bits (07777) when it exists
  std::string error;     // why the query failed for a reason other than absence
};
FileStatus StatPath(const std::string& path);

// A buffered reader over an open file, in the manner of a 4,096-byte stdio
// buffer. Large reads into an empty buffer go straight to the file, so a
// 10 MiB range is not copied through the small buffer.
class BufferedReader {
 public:
  explicit BufferedReader(File& file, size_t buffer_size = 4096);
  // Fills `n` bytes of `dst` completely. Returns the error text, empty on
  // success; a file that ends first is a failure ("unexpected end of file").
  std::string ReadFull(char* dst, size_t n);

 private:
  File& file_;
  std::string buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace driveferry::platform
