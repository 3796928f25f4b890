// The ways into and out of a session that outlive one process: resuming a
// session an earlier run kept (its URL, its files and the bytes it sent
// checked first, then Graph asked where it stands), finding a session that
// committed before a kill, and cancelling. The rest of the machine is in
// upload_session.cpp.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "onedrive/counters.h"
#include "onedrive/upload_session.h"
#include "platform/json.h"
#include "platform/stop.h"
#include "platform/url.h"

namespace driveferry::onedrive {

void CancelSession(Client& c, const Canceller& cancel, const std::string& uploadURL) {
  if (!cancel || uploadURL.empty()) return;
  Attempt attempt;
  attempt.sends = 0;
  for (;;) {
    const CancelAnswer reply = cancel(uploadURL);
    ++attempt.sends;
    Answer answer;
    answer.status = reply.status;
    answer.retry_after = reply.retry_after;
    const Decision d = c.Retry.Decide(Call::kSessionDelete, answer, attempt);
    if (d.next == Next::kResend) continue;
    if (d.next != Next::kWait) return;
    bool stopped = false;
    if (!c.WaitFor(answer.status, d.seconds, attempt.sends + 1, &stopped)) return;
    ++attempt.waits;
  }
}

void CancelKeptSession(Client& c, const Canceller& cancel, const std::string& uploadURL) {
  if (!platform::CheckUploadUrl(uploadURL).empty()) return;
  CancelSession(c, cancel, uploadURL);
}

SessionResult UploadSession::Resume(const KeptStart& kept) {
  using E = SessionResult::End;
  opened_ = kept.sessions;
  c_.Retry.OpenedEarlier(kept.sessions);
  if (kept.upload_url.empty()) return Run();
  // A kept URL is read from disk: bytes go there only under the rule a
  // fresh session reply passes. Not cancelled either: a refused host hears
  // nothing from this worker.
  if (std::string why = platform::CheckUploadUrl(kept.upload_url); !why.empty()) {
    c_.Tell("[Warn] The kept upload session is not used: " + why);
    if (!c_.Retry.MayOpenNewSession()) {
      return Loop(End(E::kNoSession, "the kept upload session is not used: " + why));
    }
    c_.Retry.UsedNewSession();
    Digest(0);
    return Loop(State::kOpen);
  }
  upload_url_ = kept.upload_url;
  verify_at_ = std::clamp<int64_t>(kept.next, 0, total_);
  taken_ = verify_at_;
  verify_state_ = kept.hash_state;
  changed_path_ = kept.changed_path;
  if (kept.files_changed) return Loop(FilesChanged());
  return Loop(State::kResumed);
}

UploadSession::State UploadSession::FilesChanged() {
  using E = SessionResult::End;
  CancelSession(c_, cancel_, upload_url_);
  upload_url_.clear();
  // The bytes tell that a file changed, not which: with one file, it.
  std::string path = changed_path_;
  if (path.empty() && source_.parts().size() == 1) path = source_.parts().front().path;
  const std::string what =
      path.empty() ? std::string("a local file") : "local file " + path;
  if (!c_.Retry.MayOpenNewSession()) {
    return End(E::kIncomplete, what + " changed while the worker was stopped");
  }
  c_.Tell("[Info] The " + what + " changed while the worker was stopped; its upload session is "
          "cancelled and the upload starts again from byte 0");
  c_.Retry.UsedNewSession();
  counters::SessionRestarted();
  Digest(0);
  from_ = 0;
  to_ = -1;
  taken_ = 0;
  return State::kOpen;
}

std::optional<UploadSession::State> UploadSession::CatchUp(int64_t to) {
  using E = SessionResult::End;
  bool changed = false;
  bool stopped = false;
  std::string error;
  hash_ = std::make_shared<QuickXorHash>();
  SpanSource reader(source_.parts(), source_.roots());
  std::vector<char> buffer(256 * 1024);
  std::string at_to;
  // Feeds [from, upto) of the file to the hash.
  auto feed = [&](int64_t from, int64_t upto) {
    if (upto <= from) return true;
    reader.Window(from, upto - from);
    for (;;) {
      if (platform::AbortRequested()) {
        stopped = true;
        return false;
      }
      const int64_t got = reader.Read(buffer.data(), buffer.size(), &error);
      if (got == 0) return true;
      if (got < 0) return false;
      hash_->Update(buffer.data(), static_cast<size_t>(got));
    }
  };
  // The kept state is checked where it stands; the hash is carried on from
  // where Graph stands.
  auto mark = [&](int64_t at) {
    if (at == verify_at_ && !verify_state_.empty()) {
      QuickXorHash kept;
      if (!kept.Restore(verify_state_) || kept.State() != hash_->State()) changed = true;
    }
    if (at == to) at_to = hash_->State();
  };
  const int64_t first = std::min(to, verify_at_);
  const int64_t second = std::max(to, verify_at_);
  const bool read = feed(0, first) && (mark(first), feed(first, second));
  if (stopped) return End(E::kStopped, kStopped);
  if (!read) return End(E::kFailed, error);
  mark(second);
  if (changed) return FilesChanged();
  (void)hash_->Restore(at_to);
  return std::nullopt;
}

UploadSession::State UploadSession::Resumed() {
  using E = SessionResult::End;
  // Graph's word on where the session stands wins over the journal's:
  // ranges may have gone in after its last write.
  Response status = c_.apiGet(upload_url_, false);
  if (status.outcome == Outcome::kStopped) return End(E::kStopped, kStopped);
  const bool gone = status.outcome == Outcome::kReply && (status.Status == 404 || status.Status == 401);
  if (gone) return FoundStored(status.Status, status.Error.Error.Message);
  int64_t next = verify_at_;
  bool every_byte = false;
  if (status.outcome == Outcome::kReply && status.Status == 200) {
    uploadSessionResponse session;
    (void)platform::json::Decode(status.Body, session);
    if (std::optional<int64_t> first = FirstExpected(session.NextExpectedRanges)) {
      next = *first;
    } else if (session.NextExpectedRanges.empty()) {
      next = total_;  // every byte is in: the settle step asks for the item
      every_byte = true;
    }
  }
  // Any other answer: the next range meets it and recovers as in a run.
  if (next < 0 || next > total_) next = verify_at_;
  if (std::optional<State> end = CatchUp(next)) return *end;
  Digest(next);
  c_.Tell("[Info] Resuming the upload at byte " + std::to_string(next) + " of " +
          std::to_string(total_));
  from_ = next;
  to_ = next - 1;
  taken_ = next;
  if (every_byte) {
    why_ = "the upload session expects no more bytes";
    settle_logs_range_ = false;
    settle_keeps_answer_ = false;
    return State::kSettle;
  }
  return State::kSend;
}

UploadSession::State UploadSession::FoundStored(long gone, const std::string& message) {
  using E = SessionResult::End;
  // Graph answers 404 for a session that committed: the item at the path
  // tells whether it holds this file. Only an item of the file's size is
  // worth reading the file for.
  Response item = c_.apiGet(c_.GraphURL + item_path_, true);
  if (item.outcome == Outcome::kStopped) return End(E::kStopped, kStopped);
  if (item.Status == 200 && CompareItem(item.Body, total_, "").empty() &&
      !StoredQuickXorHash(item.Body).empty()) {
    if (std::optional<State> end = CatchUp(total_)) return *end;
    Digest(total_);
    if (CompareItem(item.Body, total_, LocalHash()).empty()) {
      upload_url_.clear();
      result_.item = std::move(item.Body);
      result_.found = true;
      return End(E::kDone, "");
    }
  }
  gone_status_ = gone;
  resumed_ = true;
  why_ = "the upload session of the earlier run is gone: " + message;
  if (c_.Retry.MayOpenNewSession()) {
    Digest(0);
    return State::kRestart;
  }
  upload_url_.clear();
  return End(E::kFailed, why_);
}

}  // namespace driveferry::onedrive
