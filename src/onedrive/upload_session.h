// The whole life of one upload session as a small state machine: open the
// session, send a range, recover (ask the session where it stands, or open
// a new one when Graph let it go), settle (ask for the item once every byte
// may have gone in), cancel. A session kept across a restart enters the same
// machine at "ask where it stands", after checking what was kept as it
// checks a fresh reply. What follows each answer is the retry policy's word
// (onedrive/retry_policy.h); this file only carries it out.
//
// The machine keeps its journal through SessionJournal and cancels through
// a Canceller: the task layer provides both, so nothing here writes a file
// or knows the task server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onedrive/client.h"
#include "onedrive/quickxor.h"
#include "onedrive/retry_policy.h"
#include "onedrive/span.h"

namespace driveferry::onedrive {

// The first byte of the first of a session's `nextExpectedRanges`: the open
// form Personal sends ("26214400-") and the closed one of Business
// ("26214400-26542079"); none when the list is empty or does not parse.
std::optional<int64_t> FirstExpected(const std::vector<std::string>& ranges);

// What a session records for a restart, at the moments a restart depends
// on. Each call may fail to write; the upload goes on regardless.
class SessionJournal {
 public:
  virtual ~SessionJournal() = default;
  // The task's `sessions`th session is about to be asked for.
  virtual void Opening(int sessions) = 0;
  // It is open at `uploadURL`; no byte of it is in.
  virtual void Opened(const std::string& uploadURL, int sessions) = 0;
  // Graph took every byte below `next`; `hashState` is the QuickXorHash
  // state there (empty when the hash stands elsewhere).
  virtual void Took(int64_t next, const std::string& hashState) = 0;
  // A stop ends the upload: true when its state is on disk, so the session
  // stays open for the next start.
  virtual bool Pause() = 0;
};

// The answer to one cancel (a DELETE of the upload URL).
struct CancelAnswer {
  long status = 0;  // 0: no reply
  std::string retry_after;
};
using Canceller = std::function<CancelAnswer(const std::string& uploadURL)>;

// Cancels the session at `uploadURL` through `cancel`, sending again as the
// policy of `c` says (a lost reply, 429 and 5xx within the budget). Does
// nothing without a canceller or a URL.
void CancelSession(Client& c, const Canceller& cancel, const std::string& uploadURL);

// Cancels a session an earlier process kept, whose task ended before the
// session was taken up again: only where a fresh session reply's URL could
// lie (a refused host hears nothing).
void CancelKeptSession(Client& c, const Canceller& cancel, const std::string& uploadURL);

// Where a kept session stood when the process that sent it ended.
struct KeptStart {
  std::string upload_url;      // a secret: never logged
  int64_t next = 0;            // every byte below went in, as far as it knew
  std::string hash_state;      // QuickXorHash state at `next`; empty: none kept
  int sessions = 1;            // sessions the task had opened
  bool files_changed = false;  // the local files are not the ones it sent
  std::string changed_path;    // which one, when known
};

class UploadSession {
 public:
  UploadSession(Client& client, std::string itemPath, SpanSource& source, const RangePlan& plan,
                std::function<void(int64_t from, int64_t to)> progress);

  UploadSession& Journal(SessionJournal* journal) {
    journal_ = journal;
    return *this;
  }
  UploadSession& Cancel(Canceller cancel) {
    cancel_ = std::move(cancel);
    return *this;
  }
  // The local hash the stored item is judged by, instead of the machine's
  // own QuickXorHash of what it read (empty text: none to judge by).
  UploadSession& JudgedBy(std::function<std::string()> hash) {
    judge_ = std::move(hash);
    return *this;
  }

  // Opens a session for the item and sends the file.
  SessionResult Run();
  // Sends the file to a session opened elsewhere.
  SessionResult RunAt(const std::string& uploadURL);
  // Goes on with a session an earlier process kept.
  SessionResult Resume(const KeptStart& kept);

  // Once the task has been reported: cancels the session unless the upload
  // is done, committed, or kept for the next start.
  void Release();

 private:
  enum class State { kOpen, kSend, kRecover, kSettle, kRestart, kResumed, kEnd };

  SessionResult Loop(State state);
  // Asks for a session; the next state.
  State Open();
  // Sends the range at `from_`; the next state.
  State SendRange();
  // Waits `recover_wait_`, then asks the session where it stands.
  State Recover();
  // Asks for the item: whether the session committed what was sent.
  State Settle();
  // Opens a new session and starts again from byte 0.
  State Restart();
  // A kept session: Graph's word on where it stands, the hash brought up
  // to there from the file.
  State Resumed();
  // The kept session is gone: whether OneDrive holds the file already.
  State FoundStored(long gone, const std::string& message);
  // The file differs from what the kept session took: that session goes,
  // a new one starts from byte 0 when the policy allows.
  State FilesChanged();

  State End(SessionResult::End end, std::string error);
  // Graph expects byte `next` (at most one past the range sent last).
  State GoOn(int64_t next);
  // A range went in up to `to`: progress, journal, and the counts start afresh.
  void Took(int64_t from, int64_t to);
  // The hash starts at byte `from` of the source (the bytes before are in).
  void Digest(int64_t from);
  // Reads the file up to `to` into a fresh hash, checking on the way that
  // the bytes before the kept `verify_at_` are those the kept hash state
  // says. None when they are and the hash stands at `to`; else the state
  // that follows (the files changed, a read failed, a stop).
  std::optional<State> CatchUp(int64_t to);
  std::string LocalHash() const;

  Client& c_;
  std::string upload_url_;
  std::string item_path_;
  SpanSource& source_;
  const RangePlan& plan_;
  std::function<void(int64_t, int64_t)> progress_;
  SessionJournal* journal_ = nullptr;
  Canceller cancel_;
  std::function<std::string()> judge_;
  std::shared_ptr<QuickXorHash> hash_ = std::make_shared<QuickXorHash>();
  const int64_t total_;

  int64_t from_ = 0;  // the first byte of the range to send
  int64_t to_ = -1;   // the last byte of the range sent last
  int64_t taken_ = 0;  // every byte below went in
  int recoveries_ = 0;  // status requests without a wait since a range went in
  int waits_ = 0;       // waits for Graph since a range went in
  int sends_ = 0;       // sends of the range at from_
  int opened_ = 0;      // sessions the task has opened, earlier runs included

  // A kept session: where its hash state stands, and that state.
  int64_t verify_at_ = 0;
  std::string verify_state_;
  std::string changed_path_;  // the kept file that changed, when known
  // The session a new one replaces, while the task may still hold it.
  std::string held_url_;

  double recover_wait_ = 0;
  long recover_status_ = 0;
  bool recover_waits_ = false;  // a busy answer: wait before asking
  std::string why_;            // what a settle that finds no item reports
  bool settle_logs_range_ = true;
  bool settle_keeps_answer_ = false;  // no item: Graph's answer stands alone
  long gone_status_ = 0;  // the upload URL's 404 or 401 that sent us to settle
  bool resumed_ = false;  // the session gone is the one an earlier run kept
  SessionResult result_;
};

}  // namespace driveferry::onedrive
