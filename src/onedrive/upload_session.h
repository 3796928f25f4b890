// A session upload as a small state machine: send a range, recover (ask the
// session where it stands, or open a new one), settle (ask for the item once
// every byte may have gone in). What follows each answer is the retry
// policy's word (onedrive/retry_policy.h); this file only carries it out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "onedrive/client.h"
#include "onedrive/retry_policy.h"
#include "onedrive/span.h"

namespace driveferry::onedrive {

// The first byte of the first of a session's `nextExpectedRanges`
// ("26214400-" or "0-327679"); none when the list is empty or does not parse.
std::optional<int64_t> FirstExpected(const std::vector<std::string>& ranges);

class UploadSession {
 public:
  UploadSession(Client& client, std::string uploadURL, std::string itemPath, SpanSource& source,
                const RangePlan& plan, std::function<std::string()> hash,
                std::function<void(int64_t from, int64_t to)> progress);

  // Starts at byte `from` rather than 0: the bytes before it went in
  // earlier (a session kept across a restart).
  UploadSession& StartAt(int64_t from) {
    from_ = from;
    to_ = from - 1;
    return *this;
  }

  // Called with the upload URL of every new session the upload opens after
  // Graph let the first one go (its ranges start again from byte 0).
  UploadSession& OnNewSession(std::function<void(const std::string& uploadURL)> opened) {
    on_new_session_ = std::move(opened);
    return *this;
  }

  SessionResult Run();

 private:
  enum class State { kSend, kRecover, kSettle, kRestart, kEnd };

  // Sends the range at `from_`; the next state.
  State SendRange();
  // Waits `recover_wait_`, then asks the session where it stands.
  State Recover();
  // Asks for the item: whether the session committed what was sent.
  State Settle();
  // Opens a new session and starts again from byte 0.
  State Restart();

  State End(SessionResult::End end, std::string error);
  // Graph expects byte `next` (at most one past the range sent last).
  State GoOn(int64_t next);
  // A range went in up to `to`: progress, and the counts start afresh.
  void Took(int64_t from, int64_t to);
  std::string LocalHash() const { return hash_ ? hash_() : std::string(); }

  Client& c_;
  std::string upload_url_;
  std::string item_path_;
  SpanSource& source_;
  const RangePlan& plan_;
  std::function<std::string()> hash_;
  std::function<void(int64_t, int64_t)> progress_;
  std::function<void(const std::string&)> on_new_session_;
  const int64_t total_;

  int64_t from_ = 0;  // the first byte of the range to send
  int64_t to_ = -1;   // the last byte of the range sent last
  int recoveries_ = 0;  // status requests without a wait since a range went in
  int waits_ = 0;       // waits for Graph since a range went in
  int sends_ = 0;       // sends of the range at from_

  double recover_wait_ = 0;
  long recover_status_ = 0;
  bool recover_waits_ = false;  // a busy answer: wait before asking
  std::string why_;            // what a settle that finds no item reports
  bool settle_logs_range_ = true;
  bool settle_keeps_answer_ = false;  // no item: Graph's answer stands alone
  long gone_status_ = 0;  // the upload URL's 404 or 401 that sent us to settle
  SessionResult result_;
};

}  // namespace driveferry::onedrive
