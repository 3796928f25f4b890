// Upload sessions kept across a restart. With a state directory set, every
// running session upload has one small file there (task<ID>.session): what
// the task was, where its bytes go (the upload URL, a secret), which local
// files make it up as they were when it started, how far Graph has taken
// it and the hash of the bytes before that. Start-up resumes each kept
// session before the first poll; the file goes once the task is reported.
//
// The store writes nothing but its own directory and logs nothing; the
// caller words the lines. No error text holds a file's content.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/state_dir.h"
#include "task/task.h"

namespace driveferry::task {

// A local file of a kept session, as it was when the session opened.
struct KeptFile {
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
};

struct KeptSession {
  SingleTaskInfo task;        // the task record as handed out
  int64_t policyId = 0;
  std::string uploadURL;      // a secret: never logged
  std::vector<KeptFile> files;
  int64_t total = 0;          // bytes of the whole upload
  int64_t rangeLength = 0;    // length of every cut range but the last; 0: one per file
  int64_t nextByte = 0;       // every byte below went in, as far as this worker knows
  std::string hashState;      // QuickXorHash state at nextByte; empty when not kept
  int sessions = 1;           // sessions opened for the task so far
};

// The JSON text of a kept session, and back. Decoding checks every field a
// resume relies on; its error texts name the field, never a value.
std::string EncodeKeptSession(const KeptSession& kept);
std::string DecodeKeptSession(std::string_view text, KeptSession& out);

// Size and modification time of `path` now; false when it cannot be told.
bool StatKeptFile(const std::string& path, KeptFile& out);

class SessionStore {
 public:
  // Takes the state directory `dir` for this process (its lock). Fails when
  // the directory is unusable or another process holds it (*holder: its pid).
  static std::string Open(const std::string& dir, SessionStore& out, int64_t* holder);

  bool open() const { return lock_.held(); }
  const std::string& dir() const { return dir_; }

  // Writes the session of task `kept.task.ID`, replacing any before.
  std::string Save(const KeptSession& kept) const;
  // Drops the session of `taskId`; none kept is no failure.
  std::string Remove(int64_t taskId) const;

  // The kept sessions, in file-name order. A file that does not decode is
  // set aside (renamed to NAME.bad) and named in `setAside` with its reason.
  struct Loaded {
    std::vector<KeptSession> sessions;
    std::vector<std::string> setAside;  // "NAME: reason"
  };
  std::string Load(Loaded& out) const;

  static std::string FileName(int64_t taskId);

 private:
  std::string dir_;
  platform::DirLock lock_;
};

// The store of this process, set once at start-up before any worker thread
// runs (null: no state directory, sessions are not kept).
const SessionStore* KeptSessionStore();
void SetKeptSessionStore(const SessionStore* store);

// Keeps the file of one running session up to date: written when the
// session opens, after accepted ranges at most every kSaveEvery, and once
// more when a stop pauses the upload. A write that fails is logged once and
// the upload goes on: the state helps the next start, it is never a reason
// to fail a transfer. With no store, does nothing.
class SessionKeeper {
 public:
  static constexpr std::chrono::seconds kSaveEvery{5};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  SessionKeeper(const SessionStore* store, std::function<void(const std::string&)> log,
                Clock now = {});

  bool on() const { return store_ != nullptr; }
  int64_t next() const { return kept_.nextByte; }

  // The session is open; bytes below `next` went in (hash state at `next`,
  // or empty).
  void Opened(KeptSession kept, int64_t next, std::string hashState);
  // Graph took every byte below `next`.
  void Took(int64_t next, std::string hashState);
  // The session was replaced by a new one at `uploadURL`: from byte 0.
  void Renewed(const std::string& uploadURL);
  // Writes the state as it stands; true when it is on disk.
  bool Pause();

 private:
  bool Save();

  const SessionStore* store_;
  std::function<void(const std::string&)> log_;
  Clock now_;
  KeptSession kept_;
  std::chrono::steady_clock::time_point saved_{};
  bool dirty_ = false;
  bool warned_ = false;
};

}  // namespace driveferry::task
