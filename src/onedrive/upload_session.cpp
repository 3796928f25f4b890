// A session upload as a state machine: open, send a range, recover, settle,
// start again in a new session; what follows each answer is the retry
// policy's word. The ways in and out across a restart (resume, cancel) are
// in session_resume.cpp.
#include "onedrive/upload_session.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "onedrive/counters.h"
#include "platform/json.h"
#include "platform/stop.h"
#include "platform/url.h"

namespace driveferry::onedrive {
namespace {

bool Busy(long status) { return status == 429 || (status >= 500 && status <= 599); }

}  // namespace

std::optional<int64_t> FirstExpected(const std::vector<std::string>& ranges) {
  if (ranges.empty()) return std::nullopt;
  const std::string& first = ranges.front();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  if (ec != std::errc() || end == first.data() || end == first.data() + first.size() ||
      *end != '-' || value < 0) {
    return std::nullopt;
  }
  return value;
}

UploadSession::UploadSession(Client& client, std::string itemPath, SpanSource& source,
                             const RangePlan& plan, std::function<void(int64_t, int64_t)> progress)
    : c_(client),
      item_path_(std::move(itemPath)),
      source_(source),
      plan_(plan),
      progress_(std::move(progress)),
      total_(plan.total()) {}

SessionResult UploadSession::Run() {
  Digest(0);
  return Loop(State::kOpen);
}

SessionResult UploadSession::RunAt(const std::string& uploadURL) {
  upload_url_ = uploadURL;
  Digest(0);
  return Loop(State::kSend);
}
SessionResult UploadSession::Loop(State state) {
  while (state != State::kEnd) {
    switch (state) {
      case State::kOpen:
        state = Open();
        break;
      case State::kSend:
        state = SendRange();
        break;
      case State::kRecover:
        state = Recover();
        break;
      case State::kSettle:
        state = Settle();
        break;
      case State::kRestart:
        state = Restart();
        break;
      case State::kResumed:
        state = Resumed();
        break;
      case State::kEnd:
        break;
    }
  }
  using E = SessionResult::End;
  // A stop leaves the session open for the next start when its state is
  // kept; otherwise it goes, as after a failure.
  if (result_.end == E::kStopped && journal_ != nullptr && !upload_url_.empty() &&
      journal_->Pause()) {
    result_.end = E::kPaused;
  }
  result_.upload_url = upload_url_;
  result_.next = taken_;
  return result_;
}

void UploadSession::Release() {
  using E = SessionResult::End;
  switch (result_.end) {
    case E::kFailed:
    case E::kIncomplete:
    case E::kStopped:
    case E::kNoSession:
      // A new session may have replaced the first: the one in use goes.
      CancelSession(c_, cancel_, upload_url_);
      upload_url_.clear();
      return;
    case E::kDone:
    case E::kDiffers:  // committed: there is nothing left to cancel
    case E::kPaused:
      return;
  }
}

void UploadSession::Digest(int64_t from) {
  if (from == 0) hash_ = std::make_shared<QuickXorHash>();
  auto hash = hash_;
  source_.SetDigest([hash](const char* data, size_t size) { hash->Update(data, size); }, from);
}

std::string UploadSession::LocalHash() const {
  if (judge_) return judge_();
  return source_.digested() >= total_ ? hash_->Base64Digest() : std::string();
}

UploadSession::State UploadSession::Open() {
  using E = SessionResult::End;
  if (journal_ != nullptr) journal_->Opening(opened_ + 1);
  OpenedSession opened = c_.OpenSession(item_path_ + ":/createUploadSession");
  switch (opened.status) {
    case Status::kOk:
      break;
    case Status::kStopped:
      return End(E::kStopped, kStopped);
    case Status::kFailed: {
      Answer answer;
      answer.status = opened.reply_status;
      answer.code = opened.code;
      Attempt attempt;
      attempt.holds_session = !held_url_.empty();
      if (c_.Retry.Decide(Call::kSessionPost, answer, attempt).next == Next::kCancelHeld) {
        c_.Tell("[Info] Graph keeps the path for the task's earlier upload session; cancelling "
                "it and asking again");
        CancelSession(c_, cancel_, held_url_);
        held_url_.clear();
        return State::kOpen;
      }
      if (opened_ == 0 || why_.empty()) return End(E::kNoSession, opened.error);
      return End(E::kFailed, why_ + "; no new upload session: " + opened.error);
    }
  }
  upload_url_ = std::move(opened.upload_url);
  held_url_.clear();
  ++opened_;
  if (journal_ != nullptr) journal_->Opened(upload_url_, opened_);
  return State::kSend;
}

UploadSession::State UploadSession::End(SessionResult::End end, std::string error) {
  result_.end = end;
  result_.error = std::move(error);
  return State::kEnd;
}

void UploadSession::Took(int64_t from, int64_t to) {
  if (progress_) progress_(from, to);
  taken_ = to + 1;
  if (journal_ != nullptr) {
    // The hash goes with the state only where it stands at the same byte.
    const bool level = hash_->length() == static_cast<uint64_t>(to + 1);
    journal_->Took(to + 1, level ? hash_->State() : std::string());
  }
  recoveries_ = 0;
  waits_ = 0;
  sends_ = 0;
}

UploadSession::State UploadSession::SendRange() {
  using E = SessionResult::End;
  if (from_ >= total_) {
    // Every byte went in without a reply that carried the item.
    why_ = "the upload session took every byte but made no item";
    settle_logs_range_ = false;
    settle_keeps_answer_ = false;
    return State::kSettle;
  }
  // Once the stop's abort came no further range starts: the session is
  // kept for the next start, or cancelled and the task reported failed.
  if (platform::AbortRequested()) return End(E::kStopped, kStopped);
  const int64_t length = plan_.Length(from_);
  if (length <= 0) return End(E::kFailed, "no range planned at byte " + std::to_string(from_));
  to_ = from_ + length - 1;
  const bool last = to_ == total_ - 1;
  const Call call = last ? Call::kLastRange : Call::kRange;
  Response res = c_.PutRange(upload_url_, from_, to_, total_, source_, call);
  ++sends_;
  switch (res.outcome) {
    case Outcome::kStopped:
      return End(E::kStopped, kStopped);
    case Outcome::kRefused:
    case Outcome::kNotSent:
      // The attempt limit, a request that could not be built, or a body
      // that could not be read: nothing to recover from.
      return End(E::kFailed, res.Error.Error.Message);
    case Outcome::kNoReply:
    case Outcome::kReply:
      break;
  }

  if (res.outcome == Outcome::kReply && res.Status >= 200 && res.Status <= 299) {
    if (res.Status == 200 || res.Status == 201) {
      if (!last) return End(E::kFailed, "the upload session completed before its last range");
      if (source_.reached() < total_) return End(E::kDiffers, kEarlyReply);
      bool stopped = false;
      std::string differs =
          c_.CheckStored(res.Body, item_path_, total_, LocalHash(), &stopped, &result_.item);
      if (stopped) return End(E::kStopped, kStopped);
      if (!differs.empty()) return End(E::kDiffers, differs);
      if (progress_) progress_(from_, to_);
      return End(E::kDone, "");
    }
    if (res.Status == 202 && last) {
      uploadSessionResponse session;
      (void)platform::json::Decode(res.Body, session);
      if (!session.NextExpectedRanges.empty()) {
        return End(E::kIncomplete,
                   "the upload session still expects bytes " + session.NextExpectedRanges.front());
      }
      return End(E::kIncomplete, "the last range was taken but no item was made");
    }
    if (res.Status == 202) {
      // Graph may take only part of a range: its reply says where to go on.
      uploadSessionResponse session;
      (void)platform::json::Decode(res.Body, session);
      std::optional<int64_t> next = FirstExpected(session.NextExpectedRanges);
      if (next && *next <= from_ && sends_ >= c_.Retry.max_sends) {
        return End(E::kFailed, "Graph took none of the range at byte " + std::to_string(from_));
      }
      if (next && *next <= to_) return GoOn(*next);
    }
    // A 202, or another 2xx: taken as the range having gone in.
    Took(from_, to_);
    from_ = to_ + 1;
    return State::kSend;
  }

  Answer answer;
  answer.status = res.outcome == Outcome::kReply ? res.Status : 0;
  answer.retry_after = res.RetryAfter;
  answer.code = res.Error.Error.Code;
  Attempt attempt;
  attempt.tried = c_.Tried;
  attempt.sends = sends_;
  attempt.waits = waits_;
  const Decision d = c_.Retry.Decide(call, answer, attempt);
  why_ = res.Error.Error.Message;
  switch (d.next) {
    case Next::kAskSession:
      recover_wait_ = d.seconds;
      recover_status_ = answer.status;
      recover_waits_ = Busy(answer.status);
      return State::kRecover;
    case Next::kAskItem:
      settle_logs_range_ = true;
      // A 404 says the session is gone; a busy or failed answer may only
      // follow bytes that completed the item, and stands when there is none.
      settle_keeps_answer_ = answer.status != 404;
      gone_status_ = answer.status == 404 || answer.status == 401 ? answer.status : 0;
      return State::kSettle;
    case Next::kNewSession:
      gone_status_ = answer.status;
      return State::kRestart;
    case Next::kResend:
      return State::kSend;
    case Next::kReturn:
    case Next::kWait:
    case Next::kPause:
    case Next::kRefreshToken:
    case Next::kCancelHeld:
      break;
  }
  return End(E::kFailed, why_);
}

UploadSession::State UploadSession::Recover() {
  using E = SessionResult::End;
  if (recover_waits_) {
    bool stopped = false;
    if (!c_.WaitFor(recover_status_, recover_wait_, waits_ + 2, &stopped)) {
      return End(E::kStopped, kStopped);
    }
    ++waits_;
  } else if (++recoveries_ > c_.Retry.max_status_requests) {
    // Waits are bounded by the budget; only the status requests that
    // follow no wait (a lost reply, a 416) are bounded by count.
    return End(E::kFailed, why_);
  }
  // Ask the session where it stands and go on from there.
  Response status = c_.apiGet(upload_url_, false);
  if (status.outcome == Outcome::kStopped) return End(E::kStopped, kStopped);
  if (status.Status == 404 && source_.reached() >= total_) {
    // Every byte went out: the session being gone may mean it committed.
    why_ = status.Error.Error.Message;
    settle_logs_range_ = true;
    settle_keeps_answer_ = false;
    gone_status_ = 404;
    return State::kSettle;
  }
  if (status.Status != 200) {
    why_ = status.Error.Error.Message;
    Answer answer;
    answer.status = status.outcome == Outcome::kReply ? status.Status : 0;
    answer.code = status.Error.Error.Code;
    if (c_.Retry.Decide(Call::kSessionGet, answer, Attempt{}).next == Next::kNewSession) {
      gone_status_ = answer.status;
      return State::kRestart;
    }
    return End(E::kFailed, why_);
  }
  uploadSessionResponse session;
  (void)platform::json::Decode(status.Body, session);
  std::optional<int64_t> next = FirstExpected(session.NextExpectedRanges);
  if (!next) {
    if (session.NextExpectedRanges.empty()) {
      why_ = "the upload session expects no more bytes";
      settle_logs_range_ = true;
      settle_keeps_answer_ = false;
      return State::kSettle;
    }
    return End(E::kFailed, "the upload session's expected ranges do not parse");
  }
  if (*next > total_ || *next < 0) {
    return End(E::kFailed, "the upload session expects bytes outside the file");
  }
  return GoOn(*next);
}

UploadSession::State UploadSession::GoOn(int64_t next) {
  // Only the bytes Graph took show as progress.
  if (next > from_) {
    Took(from_, std::min(next, to_ + 1) - 1);
  }
  from_ = next;
  return State::kSend;
}

UploadSession::State UploadSession::Settle() {
  using E = SessionResult::End;
  // A session that is gone with no item for its bytes may start again in a
  // new one, as the policy allows.
  auto restart = [this] { return gone_status_ != 0 && c_.Retry.MayOpenNewSession(); };
  // Once every byte went out, the session being gone may mean it committed:
  // the item at its path decides. Before that (Graph answered the last
  // range before its body was read) no item can hold the file.
  if (source_.reached() < total_) {
    if (restart()) return State::kRestart;
    return End(E::kFailed, why_);
  }
  Response item = c_.apiGet(c_.GraphURL + item_path_, true);
  if (item.outcome == Outcome::kStopped) return End(E::kStopped, kStopped);
  if (item.Status != 200 && restart()) return State::kRestart;
  if (item.Status != 200) {
    if (settle_keeps_answer_) return End(E::kFailed, why_);
    return End(E::kFailed, why_ + "; the item is not in OneDrive: " + item.Error.Error.Message);
  }
  std::string differs = CompareItem(item.Body, total_, LocalHash());
  if (!differs.empty()) return End(E::kDiffers, differs);
  if (settle_logs_range_ && progress_) progress_(from_, to_);
  result_.item = std::move(item.Body);
  return End(E::kDone, "");
}

UploadSession::State UploadSession::Restart() {
  c_.Retry.UsedNewSession();
  counters::SessionRestarted();
  c_.Tell(resumed_ ? std::string("[Info] The upload session of the earlier run is gone; starting a "
                                 "new one")
                   : "[Info] The upload session is gone (Graph answered " +
                         std::to_string(gone_status_) +
                         "), opening a new one and starting again from byte 0");
  resumed_ = false;
  // Business may still hold the path for a session Graph no longer takes
  // ranges for (401): kept, to cancel should the new POST meet it.
  held_url_ = gone_status_ == 401 ? upload_url_ : std::string();
  upload_url_.clear();
  from_ = 0;
  to_ = -1;
  taken_ = 0;
  recoveries_ = 0;
  waits_ = 0;
  sends_ = 0;
  gone_status_ = 0;
  return State::kOpen;
}

}  // namespace driveferry::onedrive
