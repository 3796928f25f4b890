/*
 * Opens files beneath configured directories by holding a descriptor for each root and resolving
 * the rest of the path from there. Make opens the roots and probes once whether openat2 works.
 * Open picks roots by text prefix, then either lets the kernel refuse an escape or opens first and
 * compares the descriptor's real path with the root's. Copies share one unchanging root list, so
 * the descriptors close with the last copy.
 */
#include "platform/read_roots.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "platform/sys_error.h"

namespace driveferry::platform {

struct ReadRoots::Root {
  std::string dir;   // as configured, without trailing slashes ("/" stays "/")
  std::string real;  // its real path, for the /proc check
  int fd = -1;       // O_PATH descriptor of the directory

  Root() = default;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  // The source gives up its descriptor; otherwise a vector that grows would close it while the
  // moved root still uses it.
  Root(Root&& other) noexcept : dir(std::move(other.dir)), real(std::move(other.real)), fd(other.fd) {
    other.fd = -1;
  }
  ~Root() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOCTTY keeps a terminal
// from becoming the controlling one.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// glibc 2.36 has no wrapper for openat2; the system call is there since
// Linux 5.6. -1 with errno ENOSYS where it is not.
int OpenAt2(int dirfd, const char* path, int flags, uint64_t resolve) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
#else
  (void)dirfd;
  (void)path;
  (void)flags;
  (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}

// Where an open descriptor leads, by its /proc link.
std::string RealPathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  // readlink writes no terminating NUL, so the string is built from the length. A failure yields
  // "", which Beneath rejects for every root.
  ssize_t n = ::readlink(link, target, PATH_MAX);
  if (n <= 0) return "";
  return std::string(target, static_cast<size_t>(n));
}

// Compares text only and does not resolve "..". The match must end at a slash: "/data" covers
// "/data/a" but neither "/database/a" nor "/data" itself.
bool Beneath(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

}  // namespace

std::string ReadRoots::Make(const std::vector<std::string>& dirs, ReadRoots& out, Method method) {
  // Roots gather in a local list, so an early return closes those already opened.
  auto roots = std::make_shared<std::vector<Root>>();
  for (const std::string& given : dirs) {
    if (given.find('\0') != std::string::npos) return "a readRoots entry holds a NUL byte";
    if (given.empty() || given[0] != '/') {
      return "readRoots entry \"" + given + "\" is not an absolute path";
    }
    Root root;
    root.dir = given;
    while (root.dir.size() > 1 && root.dir.back() == '/') root.dir.pop_back();
    root.fd = ::open(root.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root.fd < 0) return "readRoots entry " + root.dir + ": " + Reason(errno);
    root.real = RealPathOf(root.fd);
    if (root.real.empty()) return "readRoots entry " + root.dir + ": cannot tell its real path";
    roots->push_back(std::move(root));
  }
  bool by_kernel = false;
  if (method == Method::kAuto && !roots->empty()) {
    // Seccomp filters and old kernels answer ENOSYS (or EPERM).
    int fd = OpenAt2(roots->front().fd, ".", O_PATH | O_CLOEXEC, RESOLVE_BENEATH);
    if (fd >= 0) {
      ::close(fd);
      // The answer for the first root decides for all of them.
      by_kernel = true;
    }
  }
  out.roots_ = std::move(roots);
  out.by_kernel_ = by_kernel;
  return "";
}

std::vector<std::string> ReadRoots::dirs() const {
  std::vector<std::string> out;
  if (roots_ == nullptr) return out;
  for (const Root& root : *roots_) out.push_back(root.dir);
  return out;
}

std::string ReadRoots::Open(const std::string& path, File& out) const {
  out.Close();
  if (empty()) return File::Open(path, out);
  if (path.find('\0') != std::string::npos) return "open: the path holds a NUL byte";
  std::string first_error;
  // Roots may nest: with "/a" and "/a/b", the path "/a/b/c" matches both, and a failure beneath
  // the first still leaves the second to try, in configured order.
  for (const Root& root : *roots_) {
    if (!Beneath(path, root.dir)) continue;
    // For root "/data", "/data//x" leaves "/x" here. The leading slashes must go as well, since
    // openat ignores its directory descriptor when given an absolute path.
    std::string rel = path.substr(root.dir == "/" ? 1 : root.dir.size() + 1);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty()) rel = ".";
    int fd;
    do {
      fd = by_kernel_ ? OpenAt2(root.fd, rel.c_str(), kOpenFlags,
                                RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)
                      : ::openat(root.fd, rel.c_str(), kOpenFlags);
      // openat2 answers EAGAIN when a rename raced the resolution.
    } while (fd < 0 && (errno == EINTR || (by_kernel_ && errno == EAGAIN)));
    // Without openat2 the file is already open at this point, so the check judges the descriptor
    // itself instead of resolving the path a second time.
    std::string error;
    if (fd < 0) {
      // EXDEV is the kernel's answer when resolution would leave the root under RESOLVE_BENEATH.
      error = errno == EXDEV ? "open " + path + ": leads outside readRoots"
                             : "open " + path + ": " + Reason(errno);
    } else if (!by_kernel_ && !Beneath(RealPathOf(fd), root.real)) {
      ::close(fd);
      error = "open " + path + ": leads outside readRoots";
    } else {
      return File::Adopt(fd, path, out);
    }
    if (first_error.empty()) first_error = error;
  }
  if (!first_error.empty()) return first_error;
  return "open " + path + ": not beneath any of readRoots";
}

}  // namespace driveferry::platform
