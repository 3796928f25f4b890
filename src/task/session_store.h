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

#include "onedrive/upload_session.h"
#include "platform/state_dir.h"
#include "task/task.h"

namespace driveferry::task {

// A local file of a kept upload, as it was when the upload planned it.
struct KeptFile {
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
  uint64_t device = 0;  // 0 and 0: not kept (a file of an older worker)
  uint64_t inode = 0;
};

// How far a kept task had got. Each record replaces the one before, so the
// last one written says what a restart does:
//   kIntent   the task was taken (its record, and from the moment before
//             its first request to Graph its files and policy): nothing of
//             it is in OneDrive that a restart could go on with, so the
//             task starts again;
//   kSession  an upload session is open: the restart asks Graph where it
//             stands and goes on;
//   kStored   Graph holds the file and it passed every check: the restart
//             reports it without sending a byte.
enum class KeptStage { kIntent, kSession, kStored };

struct KeptSession {
  KeptStage stage = KeptStage::kSession;
  SingleTaskInfo task;        // the task record as handed out
  int64_t policyId = 0;
  std::string uploadURL;      // a secret: never logged; kSession only
  std::vector<KeptFile> files;
  int64_t total = 0;          // bytes of the whole upload
  int64_t rangeLength = 0;    // length of every cut range but the last; 0: one per file
  int64_t nextByte = 0;       // every byte below went in, as far as this worker knows
  std::string hashState;      // QuickXorHash state at nextByte; empty when not kept
  int sessions = 1;           // sessions opened for the task so far
};

// The JSON text of a kept session, and back. Decoding checks every field a
// resume relies on, every number for its range; its error texts name the
// field, never a value. Files of the earlier format (no stage, no file
// identity) decode as kSession.
std::string EncodeKeptSession(const KeptSession& kept);
std::string DecodeKeptSession(std::string_view text, KeptSession& out);

// Size, modification time, device and inode of `path` now; false when they
// cannot be told.
bool StatKeptFile(const std::string& path, KeptFile& out);

class SessionStore {
 public:
  // Takes the state directory `dir` for this process (its lock). Fails when
  // the directory is unusable or another process holds it (*holder: its pid).
  static std::string Open(const std::string& dir, SessionStore& out, int64_t* holder);
  // Why `dir` cannot be trusted with upload URLs (it belongs to another
  // user, or others may write to it); empty when it can.
  static std::string Untrusted(const std::string& dir);

  bool open() const { return lock_.held(); }
  const std::string& dir() const { return dir_; }

  // Writes the session of task `kept.task.ID`, replacing any before.
  std::string Save(const KeptSession& kept) const;
  // Drops the session of `taskId`; none kept is no failure.
  std::string Remove(int64_t taskId) const;

  // The kept sessions, in file-name order. A file that does not decode, or
  // that another user owns or others may read, is set aside (renamed to
  // NAME.bad) and named in `setAside` with its reason. A complete temp file
  // that a kill left before its rename is the newest record of its task
  // and is used (and renamed into place); one cut short is dropped.
  struct Loaded {
    std::vector<KeptSession> sessions;
    std::vector<std::string> setAside;  // "NAME: reason"
  };
  std::string Load(Loaded& out) const;

  static std::string FileName(int64_t taskId);

 private:
  // Reads and checks the state file `name` of the directory.
  std::string ReadOne(const std::string& name, KeptSession& kept) const;

  std::string dir_;
  platform::DirLock lock_;
};

// The store of this process, set once at start-up before any worker thread
// runs (null: no state directory, sessions are not kept).
const SessionStore* KeptSessionStore();
void SetKeptSessionStore(const SessionStore* store);

// The journal of one task: its record in the store, written at the moments
// a restart depends on (the task taken, a session about to be opened, the
// session open, every few seconds of ranges, a pause, the file stored) and
// removed once the task is reported. A write that fails is logged once and
// the upload goes on: the journal helps the next start, it is never a
// reason to fail a transfer. With no store, does nothing.
class TaskJournal : public onedrive::SessionJournal {
 public:
  static constexpr std::chrono::seconds kSaveEvery{5};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  TaskJournal(const SessionStore* store, std::function<void(const std::string&)> log,
              Clock now = {});

  bool on() const { return store_ != nullptr; }
  int64_t next() const { return kept_.nextByte; }
  const KeptSession& kept() const { return kept_; }

  // Starts from the record `kept` (the task as taken, or as an earlier run
  // left it); writes nothing.
  void Begin(KeptSession kept);
  // The upload's files and plan are known: the intent, before Graph hears
  // of the task. A kept session's record stays as it is.
  void Planned(std::vector<KeptFile> files, int64_t total, int64_t rangeLength);
  // Written before the first request for the task's bytes (a whole PUT;
  // a session's is Opening).
  void Intend();
  // Graph holds the file: written before the report goes out. True when on
  // disk.
  bool Stored(int64_t total);
  // The task is reported: its record goes. False (logged) when it stays.
  std::string Remove();

  // onedrive::SessionJournal
  void Opening(int sessions) override;
  void Opened(const std::string& uploadURL, int sessions) override;
  void Took(int64_t next, const std::string& hashState) override;
  bool Pause() override;

 private:
  bool Save();

  const SessionStore* store_;
  std::function<void(const std::string&)> log_;
  Clock now_;
  KeptSession kept_;
  std::chrono::steady_clock::time_point saved_{};
  bool warned_ = false;
};

}  // namespace driveferry::task
