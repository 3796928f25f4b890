/*
 * Runs an in-process emulator over a temporary directory and gives tests handles to steer it and
 * look into it. Small factories build fault values, and the script methods bind one to a request
 * kind and a span of request numbers before handing it to the emulator. What happened is read back
 * from three sources: the request log, the arrival counters in the summary, and the status
 * document, which lists tasks and uploads. The emulator starts in the constructor and stops in the
 * destructor, so faults and tasks are added while it runs.
 */
#include "peers/peer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace driveferry::testing {
namespace {

constexpr char kToken[] = "peer-task-token";
constexpr char kAccessToken[] = "peer-graph-access-token";

// The text is only the tail of a fault's label; Place later puts the kind and request numbers in
// front of it.
Fault Make(Fault::Action action, std::string text) {
  Fault f;
  f.action = action;
  f.text = std::move(text);
  return f;
}

}  // namespace

// The label carries the status alone, so two replies that differ only in body or headers read the
// same.
Fault Reply(int status, std::optional<std::string> body, Headers headers) {
  Fault f = Make(Fault::Action::kReply, "status:" + std::to_string(status));
  f.status = status;
  f.body = std::move(body);
  f.headers = std::move(headers);
  return f;
}

// Builds on Reply, so a 500 is labelled "after-body,status:500".
Fault ReplyAfterBody(int status, std::optional<std::string> body, Headers headers) {
  Fault f = Reply(status, std::move(body), std::move(headers));
  f.after_body = true;
  f.text = "after-body," + f.text;
  return f;
}

// A body shorter than the count is read whole before the fault strikes.
constexpr uint64_t kWholeBody = std::numeric_limits<uint64_t>::max();

Fault Drop() { return DropAfter(kWholeBody); }

Fault DropAfter(uint64_t bytes) {
  Fault f = Make(Fault::Action::kResetAfter, "reset-after:" + std::to_string(bytes));
  f.after_bytes = bytes;
  return f;
}

Fault Stall() { return StallAfter(kWholeBody); }

Fault StallAfter(uint64_t bytes) {
  Fault f = Make(Fault::Action::kStallAfter, "stall-after:" + std::to_string(bytes));
  f.after_bytes = bytes;
  return f;
}

// The action stays kNone and the flag alone carries the effect, so Place's rewriting of actions
// leaves it untouched.
Fault Cut() {
  Fault f = Make(Fault::Action::kNone, "cut");
  f.cut = true;
  return f;
}

Fault LoseReply() {
  Fault f = Make(Fault::Action::kNone, "lose-reply");
  f.lose_reply = true;
  return f;
}

// std::to_string writes six decimals: 0.5 gives "delay:0.500000".
Fault Delay(double seconds) {
  Fault f = Make(Fault::Action::kNone, "delay:" + std::to_string(seconds));
  f.delay_seconds = seconds;
  return f;
}

Fault DelayReply(double seconds) {
  Fault f = Make(Fault::Action::kNone, "delay-reply:" + std::to_string(seconds));
  f.reply_delay_seconds = seconds;
  return f;
}

Peer::Peer(const std::function<void(emulator::Options&)>& tweak) {
  std::filesystem::create_directories(SiteDir());
  emulator::Options o;
  o.port = 0;
  o.token = kToken;
  o.access_token = kAccessToken;
  o.site_dir = SiteDir();
  o.drive_dir = DriveDir();
  o.quiet = true;
  o.record_requests = true;
  o.tasks = nlohmann::json::array();
  // Runs after the defaults so that it can override them. Token(), AccessToken(), SiteDir() and
  // DriveDir() still return the defaults, whatever is changed here.
  if (tweak) tweak(o);
  emulator_ = std::make_unique<emulator::Emulator>(std::move(o));
  // A failed start does not throw; its result is kept in error_.
  error_ = emulator_->Start();
}

// Stopping in the destructor's body comes before the members are destroyed, so the temporary
// directory outlives the running emulator.
Peer::~Peer() { emulator_->Stop(); }

std::string Peer::BaseUrl() const { return emulator_->BaseUrl(); }
std::string Peer::ApiUrl() const { return BaseUrl() + "/api"; }
std::string Peer::GraphBase() const { return BaseUrl() + "/v1.0"; }
std::string Peer::UploadBaseUrl() const { return emulator_->UploadBaseUrl(); }
std::string Peer::UploadUrlPrefix() const { return UploadBaseUrl() + "/_upload/"; }
std::string Peer::Token() { return kToken; }
std::string Peer::AccessToken() { return kAccessToken; }
std::string Peer::SiteDir() const { return dir_.path() + "/site"; }
std::string Peer::DriveDir() const { return dir_.path() + "/drive"; }

std::string Peer::QueueTasks(const nlohmann::json& tasks) { return emulator_->AddTasks(tasks); }

// An unknown id gives an empty list. The status must hold "id" and "reports" for each task, as
// they are read unchecked.
std::vector<std::string> Peer::Reports(int64_t id) const {
  std::vector<std::string> out;
  const nlohmann::json status = Status();
  if (!status.contains("tasks")) return out;
  for (const auto& t : status["tasks"]) {
    if (t["id"] == id) {
      for (const auto& r : t["reports"]) out.push_back(r.get<std::string>());
    }
  }
  return out;
}

namespace {

// The kinds whose handlers read a body; on the others a fault that strikes
// in the body strikes at once.
bool ReadsBody(const std::string& kind) {
  return kind == "content" || kind == "session" || kind == "range";
}

// Takes the fault by value, so the changes stay out of the caller's copy. Script("range", 2,
// Cut()) ends up labelled "range:2=cut"; ScriptFrom with the same arguments gives "range:2+=cut".
void Place(emulator::Emulator& e, const std::string& kind, uint64_t first, uint64_t last,
           const std::string& which, Fault fault) {
  if (!ReadsBody(kind)) {
    if (fault.action == Fault::Action::kResetAfter) fault.action = Fault::Action::kReset;
    if (fault.action == Fault::Action::kStallAfter) fault.action = Fault::Action::kStall;
  }
  fault.kind = kind;
  fault.first = first;
  fault.last = last;
  fault.text = kind + ":" + which + "=" + fault.text;
  e.AddFault(std::move(fault), /*first=*/true);  // the latest script wins
}

}  // namespace

void Peer::SetPolicy(int64_t id, const nlohmann::json& patch) { emulator_->SetPolicy(id, patch); }

void Peer::Script(const std::string& kind, uint64_t nth, Fault fault) {
  Place(*emulator_, kind, nth, nth, std::to_string(nth), std::move(fault));
}

void Peer::ScriptFrom(const std::string& kind, uint64_t nth, Fault fault) {
  Place(*emulator_, kind, nth, std::numeric_limits<uint64_t>::max(),
        std::to_string(nth) + "+", std::move(fault));
}

void Peer::ReleaseStalled() { emulator_->ReleaseStalled(); }

void Peer::CloseConnections(bool on) { emulator_->CloseConnections(on); }

std::vector<PeerRequest> Peer::Requests() const { return emulator_->Requests(); }

std::vector<PeerRequest> Peer::Requests(const std::string& kind) const {
  std::vector<PeerRequest> out;
  for (auto& r : emulator_->Requests()) {
    if (r.kind == kind) out.push_back(std::move(r));
  }
  return out;
}

size_t Peer::Count(const std::string& kind) const {
  // The emulator's counters count a request as it arrives: a stalled one too.
  const nlohmann::json summary = emulator_->Summary();
  const auto counters = summary.find("counters");
  if (counters == summary.end() || !counters->contains("requests")) return 0;
  const nlohmann::json& requests = (*counters)["requests"];
  return requests.contains(kind) ? requests[kind].get<size_t>() : 0;
}

// The log is read before the counter, so a request arriving between the two reads still counts as
// in flight. With 3 arrived and 2 logged the result is 1; the comparison keeps the unsigned
// subtraction from wrapping.
size_t Peer::InFlight(const std::string& kind) const {
  const size_t answered = Requests(kind).size();
  const size_t arrived = Count(kind);
  return arrived > answered ? arrived - answered : 0;
}

size_t Peer::MaxInFlight(const std::string& kind) const {
  // +1 at each arrival, -1 at each answer; an answer at the very time of an
  // arrival comes first.
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> events;
  for (const auto& r : Requests(kind)) {
    events.emplace_back(r.arrived, 1);
    events.emplace_back(r.answered, -1);
  }
  // Pairs sort by time, then by step, which puts -1 before 1. Arrivals at 0 and 5 with answers at
  // 5 and 9 therefore peak at 1, not 2.
  std::sort(events.begin(), events.end());
  size_t now = 0, most = 0;
  for (const auto& [at, step] : events) {
    now = step > 0 ? now + 1 : now - 1;
    most = std::max(most, now);
  }
  return most;
}

uint64_t Peer::ConnectionCount() const { return emulator_->ConnectionCount(); }

// Gives nullopt when no upload has this path or its stored file cannot be opened. A stored file of
// zero bytes gives an empty string instead, so the two cases stay distinct.
std::optional<std::string> Peer::File(const std::string& path) const {
  const nlohmann::json status = Status();
  if (!status.contains("uploads")) return std::nullopt;
  std::string stored;
  for (const auto& u : status["uploads"]) {
    if (u["path"] == path) stored = u["stored"].get<std::string>();  // the latest wins
  }
  if (stored.empty()) return std::nullopt;
  std::ifstream in(stored, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

nlohmann::json Peer::Status() const { return emulator_->Status(); }

}  // namespace driveferry::testing
