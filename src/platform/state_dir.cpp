/*
 * Wraps the file operations of a state directory so that each change is durable once it reports
 * success, and provides the lock that keeps a second process out. Replacing, removing and renaming
 * all end in an fsync of the directory, because the change of a name lives there and not in the
 * file. Functions return an empty string on success. They copy errno before cleaning up, since
 * close and unlink may overwrite it.
 */
#include "platform/state_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/crash_point.h"
#include "platform/sys_error.h"

namespace driveferry::platform {
namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OpError("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return OpError("fsync", dir, err);
  return "";
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string WriteFileAtomic(const std::string& dir, const std::string& name,
                            std::string_view content) {
  const std::string path = Join(dir, name);
  // The temp name is per process and thread-free: callers write one name
  // from one thread at a time, and a temp left by a kill is replaced here.
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes this fail when a symbolic link sits at the temp name, so the content is not
  // written through it to another file.
  if (fd < 0) return OpError("open", temp, errno);
  // An existing temp keeps its mode through O_CREAT: set it again.
  if (::fchmod(fd, 0600) != 0 || !WriteAll(fd, content) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return OpError("write", temp, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return OpError("close", temp, err);
  }
  CrashPoint(kCrashJournalRename);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return OpError("rename", path, err);
  }
  // An error from here means the new content is already in place under its name, but may not
  // survive a power loss.
  return SyncDir(dir);
}

std::string RemoveFile(const std::string& dir, const std::string& name) {
  const std::string path = Join(dir, name);
  // A missing file still goes on to the directory sync, which makes an earlier removal durable if
  // its own sync failed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OpError("remove", path, errno);
  return SyncDir(dir);
}

std::string RenameFile(const std::string& dir, const std::string& from, const std::string& to) {
  if (::rename(Join(dir, from).c_str(), Join(dir, to).c_str()) != 0) {
    return OpError("rename", Join(dir, from), errno);
  }
  return SyncDir(dir);
}

std::string SetAside(const std::string& dir, const std::string& name) {
  const std::string path = Join(dir, name);
  const std::string aside = path + ".bad";
  if (::rename(path.c_str(), aside.c_str()) != 0) return OpError("rename", path, errno);
  return SyncDir(dir);
}

std::string ListFiles(const std::string& dir, std::string_view suffix,
                      std::vector<std::string>& out) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OpError("open", dir, errno);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // A name that consists of the suffix alone is skipped too: with ".json", "a.json" is listed,
    // while ".json" and "a.json.tmp" are not.
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
    struct stat st {};
    // A file that vanished since readdir is skipped rather than failing the listing. Symbolic
    // links are not followed, so the next check drops them.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return "";
}

DirLock::~DirLock() { Release(); }

DirLock::DirLock(DirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void DirLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the lock
  fd_ = -1;
}

std::string DirLock::Acquire(const std::string& dir, DirLock& out, int64_t* holder) {
  if (holder != nullptr) *holder = 0;
  const std::string path = Join(dir, "lock");
  // Opened without O_TRUNC, because the file may hold the pid of a process that has the lock.
  // O_CLOEXEC matters as well: a descriptor inherited by an executed program would keep the lock
  // alive after this process is gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return OpError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK && holder != nullptr) {
      char buf[32] = {};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      int64_t pid = 0;
      // Parsing stops at the line break, so "4242\n" gives 4242; an empty or unreadable file
      // leaves 0.
      if (n > 0) std::from_chars(buf, buf + n, pid);
      *holder = pid;
    }
    ::close(fd);
    if (err == EWOULDBLOCK) return "lock " + path + ": held by another process";
    return OpError("lock", path, err);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Cut to zero first, so that a shorter pid leaves no digits of a longer one behind.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    int err = errno;
    ::close(fd);
    return OpError("write", path, err);
  }
  // `out` gives up a lock it held only now, so a failed attempt leaves it as it was.
  out.Release();
  out.fd_ = fd;
  return "";
}

}  // namespace driveferry::platform
