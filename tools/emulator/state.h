// Everything the emulator has seen: the task queue and its reports, the items
// stored through the Graph stand-in, counters per request kind and the faults
// that fired. Both servers write here; the status document reads it. One
// mutex guards it all: nothing here is on the byte path of an upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/task_record.h"

namespace driveferry::emulator {

// Request kinds, as counters and fault instructions name them.
inline constexpr const char* kRequestKinds[] = {
    "basicInfo", "getList", "getPolicy", "setSuccess",    "setError",
    "content",   "session", "range",     "sessionStatus", "cancel", "item", "deleteItem"};
bool IsRequestKind(std::string_view kind);
bool IsGraphKind(std::string_view kind);

// One item completed through the Graph stand-in.
struct StoredItem {
  std::string path;    // in the drive, segments joined by "/"
  std::string stored;  // the file on disk; empty in discard mode
  uint64_t size = 0;
  std::string sha256;
  std::string via;  // "content" or "session"
  std::string quick_xor;  // base64, as the driveItem reports it
};

class State {
 public:
  explicit State(std::vector<TaskRecord> tasks);

  // The origin of every time the emulator shows (status document, request log).
  std::chrono::steady_clock::time_point started() const { return started_; }

  // Changes to the storage policy `id` the task server hands out: a JSON
  // merge patch of its fields (null removes one). Replaces an earlier one.
  void SetPolicyPatch(int64_t id, nlohmann::json patch);
  std::optional<nlohmann::json> PolicyPatch(int64_t id) const;

  // Queues `tasks` behind those already queued.
  void AddTasks(std::vector<TaskRecord> tasks);
  // Up to `n` queued tasks, in file order; each task is handed out once,
  // unless a re-queue time is set: then a task handed out that long ago and
  // not reported yet comes again first, as a site hands out once more a
  // task it takes for stalled.
  std::vector<TaskRecord> HandOut(size_t n);
  // Seconds after which an unreported task is handed out again; 0: never.
  void SetRequeueAfter(double seconds);
  // A report for a task id as it came in the query; unknown ids are kept too.
  void RecordReport(const std::string& id_text, bool success);

  void RecordUpload(StoredItem item);
  // Upload sessions by number, from 1 in creation order (the status document
  // never shows their ids, which are the upload URLs' credentials).
  uint64_t SessionCreated(const std::string& path);
  void SessionCompleted(uint64_t number);
  void SessionCancelled(uint64_t number);
  void SessionExpired(uint64_t number);
  // A Graph request refused with 429 by the throttle.
  void CountThrottled();
  // A request to a session's upload URL ("range", "cancel", "status") as it
  // arrives; its outcome follows once it is answered. Returns the event's place.
  size_t SessionRequest(uint64_t number, std::string_view what);
  void SessionOutcome(uint64_t number, size_t event, std::string_view outcome);

  // Counts a request of `kind` and returns its ordinal, from 1.
  uint64_t CountRequest(std::string_view kind);
  void AddBodyBytes(uint64_t n);
  void RecordFault(std::string_view kind, uint64_t ordinal, const std::string& instruction);

  struct Transport {
    uint64_t connections = 0;
    uint64_t socket_bytes = 0;
  };
  nlohmann::json Status(const Transport& transport) const;
  // The counts of the status document without its lists: the same cost
  // whatever the number of tasks, for polling while a benchmark runs (the
  // whole document holds this lock for milliseconds when there are
  // thousands of tasks).
  nlohmann::json Summary(const Transport& transport) const;

 private:
  struct Task {
    TaskRecord record;
    bool handed_out = false;
    double handed_out_at = 0;  // the latest hand-out
    uint64_t hand_outs = 0;
    std::vector<std::string> reports;  // "success" / "error", in arrival order
    std::vector<double> reported_at;   // one per report
  };
  struct OtherReport {
    std::string id;
    std::string report;
  };
  struct SessionRecord {
    std::string path;
    std::string state = "open";  // "completed", "cancelled", "expired"
    std::vector<std::string> events;  // "range 202", "range reset", "cancel 204", ...
  };
  struct FiredFault {
    std::string kind;
    uint64_t ordinal;
    std::string instruction;
  };

  // Seconds since the state was made, on the monotonic clock: the times in
  // the status document are for measuring intervals, not for the calendar.
  double Now() const;
  nlohmann::json Counters(const Transport& transport) const;

  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::vector<Task> tasks_;
  size_t next_queued_ = 0;
  double requeue_after_ = 0;
  uint64_t handed_again_ = 0;  // hand-outs of a task handed out before
  size_t reported_ = 0;  // tasks with at least one report
  std::vector<OtherReport> other_reports_;
  std::vector<StoredItem> uploads_;             // in completion order
  std::map<std::string, size_t> latest_upload_;  // path -> index in uploads_
  std::map<std::string, uint64_t, std::less<>> requests_;
  std::map<int64_t, nlohmann::json> policy_patches_;
  std::vector<FiredFault> faults_;
  uint64_t body_bytes_ = 0;
  std::vector<SessionRecord> sessions_;  // session n at n - 1
  uint64_t sessions_completed_ = 0;
  uint64_t sessions_cancelled_ = 0;
  uint64_t sessions_expired_ = 0;
  uint64_t throttled_ = 0;
};

// The tasks of a status document as tab-separated lines, for shell scripts:
// id, kind, state, reports (comma-joined), stored size, stored SHA-256,
// source SHA-256, "yes"/"no" (stored matches source), task name; "-" where
// there is nothing. The first line, starting with "#", names the columns.
std::string StatusTable(const nlohmann::json& status);

}  // namespace driveferry::emulator
