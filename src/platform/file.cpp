/*
 * Wraps a read-only descriptor whose checks, size and identity all come from fstat on the
 * descriptor itself. Open resolves a path and hands the descriptor to Adopt, which fills the
 * object only after the checks pass. From then on the stored size and identity stay as they were,
 * while Restat and RemainingSize ask the system afresh. ReadWholeFile and BufferedReader are loops
 * over Read, which may return less than was asked for. StatPath and DescriptorsExhausted stand
 * apart and need no File.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/sys_error.h"

namespace driveferry::platform {
namespace {

// Files of /proc and /sys call themselves regular but declare a size of 0
// (or 4096) whatever they hold: an upload of one would go out as an empty or
// cut item. They are no files a task can mean.
bool IsPseudoFile(int fd) {
  struct statfs fs {};
  // A failed query counts as "not pseudo", so the file is still accepted.
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2'000'000'005.
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return id;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), size_(other.size_), identity_(other.identity_) {
  // The source must forget the descriptor, or its destructor would close the one now held here.
  other.fd_ = -1;
  other.size_ = -1;
  other.path_.clear();
}

File& File::operator=(File&& other) noexcept {
  // On self-assignment, Close would drop the very descriptor about to be taken over.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    size_ = other.size_;
    identity_ = other.identity_;
    other.fd_ = -1;
    other.size_ = -1;
    other.path_.clear();
  }
  return *this;
}

std::string File::Open(const std::string& path, File& out) {
  out.Close();
  if (path.find('\0') != std::string::npos) return "open: the path holds a NUL byte";
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // for ever, and a device may block too. Nothing but a regular file is
  // accepted below, and for one the flag changes nothing.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OpError("open", path, errno);
  return Adopt(fd, path, out);
}

std::string File::Adopt(int fd, const std::string& path, File& out) {
  out.Close();
  // Checked on the open descriptor, not the path, so the file read is the
  // file checked. A directory, FIFO, socket or device (/dev/zero without an
  // end, /dev/null as an empty item) must never become an upload.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the reason is kept first.
    int err = errno;
    ::close(fd);
    return OpError("stat", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return "open " + path + ": is a directory";
  }
  if (!S_ISREG(st.st_mode) || IsPseudoFile(fd)) {
    ::close(fd);
    return "open " + path + ": not a regular file";
  }
  // The flag only had to cover the open. Clearing it is best effort: a failing fcntl does not fail
  // the call.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out.fd_ = fd;
  out.path_ = path;
  out.size_ = static_cast<int64_t>(st.st_size);
  out.identity_ = IdentityOf(st);
  return "";
}

bool File::Restat(FileIdentity* now) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  *now = IdentityOf(st);
  return true;
}

int64_t File::Position() const {
  if (fd_ < 0) return -1;
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

bool File::Seek(int64_t offset) {
  if (fd_ < 0 || offset < 0) return false;
  // lseek accepts an offset past the end; the next Read then returns 0.
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

int64_t File::RemainingSize() const {
  if (fd_ < 0) return -1;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int64_t pos = Position();
  if (pos < 0) return -1;
  // With 100 bytes and the position at 30 this gives 70. If the file was cut to 20 in the
  // meantime, it gives 0 rather than -10.
  return std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - pos);
}

int64_t File::Read(char* buffer, size_t n, std::string* error) {
  if (fd_ < 0) {
    if (error != nullptr) *error = "read " + path_ + ": " + Reason(EBADF);
    return -1;
  }
  while (true) {
    ssize_t got = ::read(fd_, buffer, n);
    if (got >= 0) return static_cast<int64_t>(got);
    // A signal that arrived before any byte was read is no failure; the same read is made again.
    if (errno == EINTR) continue;
    if (error != nullptr) *error = OpError("read", path_, errno);
    return -1;
  }
}

int64_t File::ReadAt(int64_t offset, char* buffer, size_t n, std::string* error) {
  if (fd_ < 0 || offset < 0) {
    if (error != nullptr) *error = "read " + path_ + ": " + Reason(EBADF);
    return -1;
  }
  while (true) {
    // pread takes its own offset, so calls here do not disturb a sequence of Read calls on the
    // same descriptor.
    ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<int64_t>(got);
    if (errno == EINTR) continue;
    if (error != nullptr) *error = OpError("read", path_, errno);
    return -1;
  }
}

void File::Close() {
  if (fd_ >= 0) {
    // Not retried on EINTR: on Linux the descriptor is released regardless.
    ::close(fd_);
    fd_ = -1;
  }
  // path_ is kept, so a read after Close still names the file in its error.
  size_ = -1;
  identity_ = {};
}

std::string ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  File file;
  std::string error = File::Open(path, file);
  if (!error.empty()) return error;
  int64_t size = file.RemainingSize();
  // The size is only a hint for the allocation. The loop below runs until a read returns 0, so a
  // file that grows or shrinks meanwhile is still read to its actual end.
  if (size > 0) out.reserve(static_cast<size_t>(size));
  char buf[65536];
  while (true) {
    int64_t n = file.Read(buf, sizeof buf, &error);
    if (n < 0) {
      out.clear();
      return error;
    }
    if (n == 0) return "";
    out.append(buf, static_cast<size_t>(n));
  }
}

FileStatus StatPath(const std::string& path) {
  FileStatus status;
  if (path.find('\0') != std::string::npos) {
    status.error = "stat: the path holds a NUL byte";
    return status;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // Absence is an answer, not an error: exists stays false and error empty. ENOTDIR belongs here
    // too, as for "a.txt/b" where a.txt is a file.
    if (err != ENOENT && err != ENOTDIR) status.error = OpError("stat", path, err);
    return status;
  }
  status.exists = true;
  status.size = static_cast<int64_t>(st.st_size);
  status.mode = static_cast<uint32_t>(st.st_mode & 07777);
  status.identity = IdentityOf(st);
  return status;
}

bool DescriptorsExhausted(int headroom) {
  std::vector<int> held;
  bool exhausted = false;
  for (int i = 0; i < headroom; ++i) {
    // One open of /dev/null is enough; the rest are duplicates of it, each taking a slot of its
    // own. With headroom 8 and five slots free, the sixth attempt fails with EMFILE and the result
    // is true.
    int fd = held.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                          : ::fcntl(held.front(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      // Read before the closing loop below can change errno. Failing for another reason, such as
      // no /dev/null, does not count as exhausted.
      exhausted = errno == EMFILE || errno == ENFILE;
      break;
    }
    held.push_back(fd);
  }
  for (int fd : held) ::close(fd);
  return exhausted;
}

BufferedReader::BufferedReader(File& file, size_t buffer_size)
    : file_(file), buffer_(std::max<size_t>(buffer_size, 1), '\0') {}

// Serves what the buffer holds first, then refills or bypasses it until n reaches 0. With a full
// 4096-byte buffer, a request for 100 leaves 3996; a following one for 5000 takes those and
// refills for the other 1004. The file's own position can therefore be ahead of what callers have
// received, and on an error dst may already be partly filled.
std::string BufferedReader::ReadFull(char* dst, size_t n) {
  std::string error;
  while (n > 0) {
    if (start_ < end_) {
      size_t take = std::min(n, end_ - start_);
      std::memcpy(dst, buffer_.data() + start_, take);
      start_ += take;
      dst += take;
      n -= take;
      continue;
    }
    // The buffer is used up here. A refill writes from its front, so start_ must be back at 0
    // before end_ is set to the count read.
    start_ = end_ = 0;
    if (n >= buffer_.size()) {
      int64_t got = file_.Read(dst, n, &error);
      if (got < 0) return error;
      if (got == 0) return "unexpected end of file";
      dst += got;
      n -= static_cast<size_t>(got);
    } else {
      int64_t got = file_.Read(buffer_.data(), buffer_.size(), &error);
      if (got < 0) return error;
      if (got == 0) return "unexpected end of file";
      end_ = static_cast<size_t>(got);
    }
  }
  return "";
}

}  // namespace driveferry::platform
