// The one directory the worker writes to, when it is given one: small state
// files that let an upload survive a restart. Every write is atomic (a temp
// file, fsync, rename, fsync of the directory), so a kill at any moment
// leaves either the old file or the new one, never a mix. Files are created
// with mode 0600: they hold secrets (upload URLs).
//
// Nothing here logs; failures come back as error texts that name the path
// and the reason, never the content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace driveferry::platform {

// Writes all of `data` to `fd`, through short writes and interruptions;
// false (errno set) when a write failed.
bool WriteAll(int fd, std::string_view data);

// Replaces `dir`/`name` by `content`, atomically and durably.
std::string WriteFileAtomic(const std::string& dir, const std::string& name,
                            std::string_view content);

// Removes `dir`/`name`; a file already gone is no failure.
std::string RemoveFile(const std::string& dir, const std::string& name);

// Renames `dir`/`from` to `dir`/`to`, replacing it, durably.
std::string RenameFile(const std::string& dir, const std::string& from, const std::string& to);

// Renames `dir`/`name` to `dir`/`name`.bad (a later .bad of the same name is
// replaced), so a file that cannot be used is kept for a person to look at.
std::string SetAside(const std::string& dir, const std::string& name);

// The names of the regular files in `dir` that end in `suffix`, sorted.
std::string ListFiles(const std::string& dir, std::string_view suffix,
                      std::vector<std::string>& out);

// An exclusive lock on `dir`/lock, held for as long as the object lives (and
// by nobody else: two processes never share one state directory). The lock
// file holds the holder's pid, for the line that names it.
class DirLock {
 public:
  DirLock() = default;
  ~DirLock();
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Takes the lock. When another process holds it, fails and sets *holder
  // to that process's pid (0 when it cannot be told).
  static std::string Acquire(const std::string& dir, DirLock& out, int64_t* holder);

  bool held() const { return fd_ >= 0; }

 private:
  void Release();
  int fd_ = -1;
};

}  // namespace driveferry::platform
