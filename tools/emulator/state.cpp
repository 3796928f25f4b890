/*
 * Keeps the emulator's records in memory and turns them into JSON and a text table. Tasks stay in
 * one vector for good, and a cursor parts those handed out from those still queued; uploads,
 * sessions and fired faults are append-only lists addressed by index or number. Request handling
 * adds to these under one mutex, and the status document joins them: a task's target path leads to
 * the latest upload there, which is compared with the task's source to judge its last report. The
 * mutex is not recursive, so helpers that run under it must not lock it again.
 */
#include "emulator/state.h"

#include <algorithm>
#include <charconv>

namespace driveferry::emulator {

// One side is a string_view, so == compares the characters and not the pointers.
bool IsRequestKind(std::string_view kind) {
  return std::any_of(std::begin(kRequestKinds), std::end(kRequestKinds),
                     [&](const char* k) { return kind == k; });
}

// The kinds left out (basicInfo, getList, getPolicy, setSuccess, setError) are the task server's.
// This list is separate from kRequestKinds, so a new Graph kind has to be added to both.
bool IsGraphKind(std::string_view kind) {
  return kind == "content" || kind == "session" || kind == "range" || kind == "sessionStatus" ||
         kind == "cancel" || kind == "item" || kind == "deleteItem";
}

State::State(std::vector<TaskRecord> tasks) {
  // The values are matched to Task's fields by position. A field inserted in the middle of Task
  // shifts them here and in AddTasks.
  for (auto& t : tasks) tasks_.push_back(Task{std::move(t), false, 0, 0, {}, {}});
  // Starting each kind at 0 makes the counters list it even when no such request ever came.
  for (const char* kind : kRequestKinds) requests_[kind] = 0;
}

// Reads only the constant start time, so it may be called with or without mu_ held.
double State::Now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void State::SetPolicyPatch(int64_t id, nlohmann::json patch) {
  std::lock_guard<std::mutex> lock(mu_);
  // The new patch takes the old one's place and is not merged into it: after {"a":1} and then
  // {"b":2}, only {"b":2} is left.
  policy_patches_[id] = std::move(patch);
}

std::optional<nlohmann::json> State::PolicyPatch(int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = policy_patches_.find(id);
  if (it == policy_patches_.end()) return std::nullopt;
  // Returns a copy, which the caller can go on using after the lock is released and the stored
  // patch is replaced.
  return it->second;
}

void State::AddTasks(std::vector<TaskRecord> tasks) {
  std::lock_guard<std::mutex> lock(mu_);
  // Appending leaves the tasks below next_queued_ in place, so the cursor stays right. Ids are not
  // compared with those present; of two tasks with one id, RecordReport finds the first.
  for (auto& t : tasks) tasks_.push_back(Task{std::move(t), false, 0, 0, {}, {}});
}

void State::SetRequeueAfter(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  requeue_after_ = seconds;
}

// Overdue tasks come first, then fresh ones fill what is left of n. With a re-queue time of 30, A
// and B handed out at 0 and only B reported, a call for 2 at time 40 returns A and then the next
// queued task.
std::vector<TaskRecord> State::HandOut(size_t n) {
  // Read before the lock, so another thread may store a slightly later hand-out time first. The
  // difference below is then negative, which counts as not yet due.
  const double now = Now();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<TaskRecord> out;
  if (requeue_after_ > 0) {
    for (size_t i = 0; i < next_queued_ && out.size() < n; ++i) {
      Task& t = tasks_[i];
      // Any report, success or error, ends the re-queuing of a task.
      if (!t.reports.empty() || now - t.handed_out_at < requeue_after_) continue;
      // Restarts the wait, so the task comes again only after another full interval without a
      // report.
      t.handed_out_at = now;
      ++t.hand_outs;
      ++handed_again_;
      out.push_back(t.record);
    }
  }
  while (out.size() < n && next_queued_ < tasks_.size()) {
    // Moving the cursor under the lock is what keeps two callers from getting the same fresh task.
    // When the queue runs dry the result is shorter than n, or empty.
    Task& t = tasks_[next_queued_++];
    t.handed_out = true;
    t.handed_out_at = now;
    t.hand_outs = 1;
    out.push_back(t.record);
  }
  return out;
}

void State::RecordReport(const std::string& id_text, bool success) {
  const char* report = success ? "success" : "error";
  int64_t id = 0;
  // The whole text has to be a number. An empty id, "12x" or a number too large for int64_t goes
  // to other_reports_ as it came.
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  bool parsed = ec == std::errc() && end == id_text.data() + id_text.size() && !id_text.empty();
  const double now = Now();
  std::lock_guard<std::mutex> lock(mu_);
  if (parsed) {
    for (auto& t : tasks_) {
      if (t.record.id == id) {
        // Has to come before the push: it counts tasks, not reports, so a second report for the
        // same task adds nothing.
        if (t.reports.empty()) ++reported_;
        // Whether the task was handed out is not checked; a queued task takes a report too. The
        // two vectors must grow together, one time per report.
        t.reports.push_back(report);
        t.reported_at.push_back(now);
        return;
      }
    }
  }
  other_reports_.push_back({id_text, report});
}

void State::RecordUpload(StoredItem item) {
  std::lock_guard<std::mutex> lock(mu_);
  // Both lines depend on this order: size() is the index the item is about to get, and item.path
  // is gone once the item has been moved. A later upload to the same path redirects the map, while
  // the earlier one stays in the list.
  latest_upload_[item.path] = uploads_.size();
  uploads_.push_back(std::move(item));
}

uint64_t State::SessionCreated(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.push_back(SessionRecord{path, "open", {}});
  // The size after the push is the number, so the first session is 1. Records are never removed,
  // which keeps numbers valid.
  return sessions_.size();
}

void State::SessionCompleted(uint64_t number) {
  std::lock_guard<std::mutex> lock(mu_);
  // Call just one of the three closing methods, once per session: Status gets the open count by
  // subtracting their totals. The total grows even for an unknown number; the range check only
  // protects the index, where 0 - 1 would wrap around.
  ++sessions_completed_;
  if (number >= 1 && number <= sessions_.size()) sessions_[number - 1].state = "completed";
}

void State::SessionCancelled(uint64_t number) {
  std::lock_guard<std::mutex> lock(mu_);
  ++sessions_cancelled_;
  if (number >= 1 && number <= sessions_.size()) sessions_[number - 1].state = "cancelled";
}

void State::SessionExpired(uint64_t number) {
  std::lock_guard<std::mutex> lock(mu_);
  ++sessions_expired_;
  if (number >= 1 && number <= sessions_.size()) sessions_[number - 1].state = "expired";
}

void State::CountThrottled() {
  std::lock_guard<std::mutex> lock(mu_);
  ++throttled_;
}

// Opens an event as "range pending", to be closed by SessionOutcome with the place returned here.
// An unknown session gives 0, which is also a valid place, but SessionOutcome checks the number
// again and ignores it.
size_t State::SessionRequest(uint64_t number, std::string_view what) {
  std::lock_guard<std::mutex> lock(mu_);
  if (number < 1 || number > sessions_.size()) return 0;
  auto& events = sessions_[number - 1].events;
  events.push_back(std::string(what) + " pending");
  // A place and not a reference, because other requests to the session may make the vector
  // reallocate before the answer is known.
  return events.size() - 1;
}

void State::SessionOutcome(uint64_t number, size_t event, std::string_view outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  if (number < 1 || number > sessions_.size()) return;
  auto& events = sessions_[number - 1].events;
  if (event >= events.size()) return;
  std::string& text = events[event];
  // Keeps the text up to and including the first space and replaces the rest: "range pending" with
  // outcome "202" becomes "range 202". The request word itself must therefore hold no space. A
  // second outcome overwrites the first.
  text = text.substr(0, text.find(' ') + 1) + std::string(outcome);
}

uint64_t State::CountRequest(std::string_view kind) {
  std::lock_guard<std::mutex> lock(mu_);
  // The map's transparent comparator allows a lookup by string_view without building a string; one
  // is made only for a kind not seen before.
  auto it = requests_.find(kind);
  if (it == requests_.end()) it = requests_.emplace(std::string(kind), 0).first;
  return ++it->second;
}

void State::AddBodyBytes(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  body_bytes_ += n;
}

void State::RecordFault(std::string_view kind, uint64_t ordinal, const std::string& instruction) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back({std::string(kind), ordinal, instruction});
}

namespace {

nlohmann::json ItemJson(const StoredItem& item) {
  return {{"path", item.path}, {"stored", item.stored}, {"size", item.size},
          {"sha256", item.sha256}, {"quickXorHash", item.quick_xor}, {"via", item.via}};
}

}  // namespace

// One lock spans the whole document, so its lists and totals describe the same moment.
nlohmann::json State::Status(const Transport& transport) const {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json tasks = nlohmann::json::array();
  uint64_t false_successes = 0;
  uint64_t false_failures = 0;
  for (const auto& t : tasks_) {
    // The state is worked out here and stored nowhere. The last report decides: "error" followed
    // by "success" shows as succeeded.
    std::string state = t.handed_out ? "handed-out" : "queued";
    if (!t.reports.empty()) state = t.reports.back() == "success" ? "succeeded" : "failed";
    nlohmann::json task = {{"id", t.record.id},
                           {"kind", t.record.kind},
                           {"task_name", t.record.task_name},
                           {"state", state},
                           {"reports", t.reports},
                           {"handed_out_at", nullptr},
                           {"reported_at", t.reported_at},
                           {"target", t.record.target},
                           {"source", nullptr},
                           {"uploaded", nullptr},
                           {"false_report", nullptr}};
    // Stays null for a queued task, since 0 would read as a hand-out at the very start.
    if (t.handed_out) task["handed_out_at"] = t.handed_out_at;
    task["hand_outs"] = t.hand_outs;
    if (t.record.source) {
      task["source"] = {{"size", t.record.source->size},
                        {"sha256", t.record.source->sha256},
                        {"quickXorHash", t.record.source->quick_xor}};
    }
    // A task without a target is not looked up and shows no upload.
    auto it = t.record.target.empty() ? latest_upload_.end() : latest_upload_.find(t.record.target);
    if (it != latest_upload_.end()) {
      const StoredItem& item = uploads_[it->second];
      nlohmann::json uploaded = ItemJson(item);
      // Needs the same size and the same SHA-256. Without a recorded source this is false, so a
      // reported success then counts as a false one.
      uploaded["matches_source"] = t.record.source && t.record.source->size == item.size &&
                                   t.record.source->sha256 == item.sha256;
      task["uploaded"] = std::move(uploaded);
    }
    // The last report against what the drive holds: a success without the
    // whole item, or a failure although the item is there, whole and right.
    const bool whole = !task["uploaded"].is_null() && task["uploaded"]["matches_source"].get<bool>();
    // Example: a 10-byte source, 8 bytes stored and a success reported give false_report
    // "success". Tasks without a report match neither branch and keep null.
    if (state == "succeeded" && !whole) {
      task["false_report"] = "success";
      ++false_successes;
    } else if (state == "failed" && whole) {
      task["false_report"] = "failure";
      ++false_failures;
    }
    tasks.push_back(std::move(task));
  }

  nlohmann::json others = nlohmann::json::array();
  for (const auto& r : other_reports_) others.push_back({{"id", r.id}, {"report", r.report}});
  nlohmann::json uploads = nlohmann::json::array();
  for (const auto& u : uploads_) uploads.push_back(ItemJson(u));
  nlohmann::json faults = nlohmann::json::array();
  for (const auto& f : faults_) {
    faults.push_back({{"kind", f.kind}, {"ordinal", f.ordinal}, {"instruction", f.instruction}});
  }
  nlohmann::json session_log = nlohmann::json::array();
  for (size_t i = 0; i < sessions_.size(); ++i) {
    const SessionRecord& s = sessions_[i];
    session_log.push_back(
        {{"number", i + 1}, {"path", s.path}, {"state", s.state}, {"events", s.events}});
  }

  // Each session is open or closed in one of three ways, so 3 created, 1 completed and 1 expired
  // leave 1 open.
  return {{"clock", Now()},
          {"tasks", std::move(tasks)},
          {"false_successes", false_successes},
          {"false_failures", false_failures},
          {"other_reports", std::move(others)},
          {"uploads", std::move(uploads)},
          {"sessions",
           {{"created", sessions_.size()},
            {"completed", sessions_completed_},
            {"cancelled", sessions_cancelled_},
            {"expired", sessions_expired_},
            {"open", sessions_.size() - sessions_completed_ - sessions_cancelled_ -
                         sessions_expired_}}},
          {"session_log", std::move(session_log)},
          {"faults", std::move(faults)},
          {"counters", Counters(transport)}};
}

nlohmann::json State::Summary(const Transport& transport) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The cursor doubles as the number of tasks handed out at least once; repeats are counted apart
  // in handed_again.
  return {{"clock", Now()},
          {"tasks", tasks_.size()},
          {"handed_out", next_queued_},
          {"handed_again", handed_again_},
          {"reported", reported_},
          {"counters", Counters(transport)}};
}

// Callers hold mu_.
nlohmann::json State::Counters(const Transport& transport) const {
  // Taking mu_ here would deadlock, as Status and Summary already hold it. The connection and
  // socket figures come from the caller and are not guarded by it.
  nlohmann::json requests = nlohmann::json::object();
  for (const auto& [kind, count] : requests_) requests[kind] = count;
  return {{"requests", std::move(requests)},
          {"connections", transport.connections},
          {"bytes_received", body_bytes_},
          {"throttled", throttled_},
          {"socket_bytes_read", transport.socket_bytes}};
}

// Works on the finished document and not on State, so it needs no lock. It reads through const
// references, where operator[] adds no missing key: each task must have the keys Status writes,
// null where there is nothing.
std::string StatusTable(const nlohmann::json& status) {
  // Keeps each task on one line with a fixed number of columns: "a\tb" becomes "a b", and an empty
  // text becomes "-" so that no column vanishes when a script splits the line.
  auto field = [](std::string text) {
    for (char& c : text) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return text.empty() ? std::string("-") : text;
  };
  std::string out = "#id\tkind\tstate\treports\tsize\tsha256\tsource_sha256\tmatches\ttask_name\n";
  // A document without "tasks" gives the header line alone.
  for (const auto& t : status.value("tasks", nlohmann::json::array())) {
    std::string reports;
    for (const auto& r : t["reports"]) {
      if (!reports.empty()) reports += ',';
      reports += r.get<std::string>();
    }
    const auto& up = t["uploaded"];
    const auto& src = t["source"];
    // The matches column says "no" both for a differing upload and for none; the "-" in the size
    // column tells the two apart.
    out += std::to_string(t["id"].get<int64_t>()) + "\t" + field(t["kind"]) + "\t" + field(t["state"]) +
           "\t" + field(reports) + "\t" + (up.is_null() ? "-" : std::to_string(up["size"].get<uint64_t>())) +
           "\t" + (up.is_null() ? "-" : field(up["sha256"])) + "\t" +
           (src.is_null() ? "-" : field(src["sha256"])) + "\t" +
           (!up.is_null() && up["matches_source"].get<bool>() ? "yes" : "no") + "\t" +
           field(t["task_name"]) + "\n";
  }
  return out;
}

}  // namespace driveferry::emulator
