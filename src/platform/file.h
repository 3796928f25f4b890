// Read-only access to local files: the worker opens task files and chunk
// files, streams them into requests and never writes, moves or deletes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace driveferry::platform {

// What tells one version of a file from another: the inode it is, and its
// size and modification time. Recorded when a file is first opened and
// compared on every later read, so that a file replaced or rewritten in the
// meantime is noticed.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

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
  // a regular file" ("is a directory" for a directory); a path holding a NUL
  // byte opens nothing ("open: the path holds a NUL byte"), since the system
  // call would see only the part before it. On failure returns the error
  // text and leaves `out` closed.
  static std::string Open(const std::string& path, File& out);
  // Takes over `fd`, just opened for reading under the name `path`, after
  // the checks Open makes (regular file, no pseudo file); closes it when
  // they fail. For openers that resolve the path themselves (ReadRoots).
  static std::string Adopt(int fd, const std::string& path, File& out);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The size of the open file when it was opened (fstat of the descriptor),
  // -1 when closed. Use this, not a second look at the path, for the length
  // a request declares.
  int64_t size() const { return size_; }
  // The identity of the open file when it was opened.
  const FileIdentity& identity() const { return identity_; }
  // The identity the open file has now (fstat of the descriptor); false
  // when it cannot be told.
  bool Restat(FileIdentity* now) const;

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
  // Reads up to `n` bytes at `offset`, leaving the read position alone.
  // Returns as Read does.
  int64_t ReadAt(int64_t offset, char* buffer, size_t n, std::string* error);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  int64_t size_ = -1;
  FileIdentity identity_;
};

// Reads the whole file into `out`. Returns the error text, empty on success.
std::string ReadWholeFile(const std::string& path, std::string& out);

// The status of a path, following symbolic links.
struct FileStatus {
  bool exists = false;    // a file (of any type) is there
  int64_t size = 0;       // its size in bytes when it exists
  uint32_t mode = 0;      // its permission bits (07777) when it exists
  FileIdentity identity;  // which file it is, when it exists
  std::string error;      // why the query failed for a reason other than absence
};
FileStatus StatPath(const std::string& path);

// Whether the process has fewer than `headroom` file descriptors left
// (EMFILE, or ENFILE for the whole system): a task started now could not
// open its files, its connections, or send its report. Opens and closes
// that many descriptors to find out.
bool DescriptorsExhausted(int headroom = 8);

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
