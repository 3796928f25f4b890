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

UploadSession::UploadSession(Client& client, std::string uploadURL, std::string itemPath,
                             SpanSource& source, const RangePlan& plan,
                             std::function<std::string()> hash,
                             std::function<void(int64_t, int64_t)> progress)
    : c_(client),
      upload_url_(std::move(uploadURL)),
      item_path_(std::move(itemPath)),
      source_(source),
      plan_(plan),
      hash_(std::move(hash)),
      progress_(std::move(progress)),
      total_(plan.total()) {}

SessionResult UploadSession::Run() {
  State state = State::kSend;
  while (state != State::kEnd) {
    switch (state) {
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
      case State::kEnd:
        break;
    }
  }
  result_.upload_url = upload_url_;
  return result_;
}

UploadSession::State UploadSession::End(SessionResult::End end, std::string error) {
  result_.end = end;
  result_.error = std::move(error);
  return State::kEnd;
}

void UploadSession::Took(int64_t from, int64_t to) {
  if (progress_) progress_(from, to);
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
  // Once the stop's abort came no further range starts: the caller cancels
  // the session and reports the task failed.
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
  } else if (++recoveries_ > maxTry + 1) {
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
  auto restart = [this] {
    if (gone_status_ == 0) return false;
    Answer answer;
    answer.status = gone_status_;
    return c_.Retry.Decide(Call::kRange, answer, Attempt{}).next == Next::kNewSession;
  };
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
  using E = SessionResult::End;
  c_.Retry.UsedNewSession();
  c_.Tell("[Info] The upload session is gone (Graph answered " + std::to_string(gone_status_) +
          "), opening a new one and starting again from byte 0");
  OpenedSession opened = c_.OpenSession(item_path_ + ":/createUploadSession");
  switch (opened.status) {
    case Status::kOk:
      break;
    case Status::kStopped:
      return End(E::kStopped, kStopped);
    case Status::kFailed:
      return End(E::kFailed, why_ + "; no new upload session: " + opened.error);
  }
  upload_url_ = std::move(opened.upload_url);
  counters::SessionRestarted();
  if (on_new_session_) on_new_session_(upload_url_);
  from_ = 0;
  to_ = -1;
  recoveries_ = 0;
  waits_ = 0;
  sends_ = 0;
  gone_status_ = 0;
  return State::kSend;
}

}  // namespace driveferry::onedrive
