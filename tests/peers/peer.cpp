#include "peers/peer.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "support/wait.h"

namespace driveferry::testing {
namespace {

constexpr char kToken[] = "peer-task-token";
constexpr char kAccessToken[] = "peer-graph-access-token";

Fault Make(Fault::Action action, std::string text) {
  Fault f;
  f.action = action;
  f.text = std::move(text);
  return f;
}

}  // namespace

Fault Reply(int status, std::string body, Headers headers) {
  Fault f = Make(Fault::Action::kReply, "status:" + std::to_string(status));
  f.status = status;
  if (!body.empty()) f.body = std::move(body);
  f.headers = std::move(headers);
  return f;
}

Fault Drop() { return Make(Fault::Action::kReset, "reset"); }

Fault DropAfter(uint64_t bytes) {
  Fault f = Make(Fault::Action::kResetAfter, "reset-after:" + std::to_string(bytes));
  f.after_bytes = bytes;
  return f;
}

Fault Stall() { return Make(Fault::Action::kStall, "stall"); }

Fault StallAfter(uint64_t bytes) {
  Fault f = Make(Fault::Action::kStallAfter, "stall-after:" + std::to_string(bytes));
  f.after_bytes = bytes;
  return f;
}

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
  if (tweak) tweak(o);
  emulator_ = std::make_unique<emulator::Emulator>(std::move(o));
  error_ = emulator_->Start();
}

Peer::~Peer() { emulator_->Stop(); }

std::string Peer::BaseUrl() const { return emulator_->BaseUrl(); }
std::string Peer::ApiUrl() const { return BaseUrl() + "/api"; }
std::string Peer::GraphBase() const { return BaseUrl() + "/v1.0"; }
std::string Peer::UploadUrlPrefix() const { return BaseUrl() + "/_upload/"; }
std::string Peer::Token() { return kToken; }
std::string Peer::AccessToken() { return kAccessToken; }
std::string Peer::SiteDir() const { return dir_.path() + "/site"; }
std::string Peer::DriveDir() const { return dir_.path() + "/drive"; }

std::string Peer::QueueTasks(const nlohmann::json& tasks) { return emulator_->AddTasks(tasks); }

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

void Peer::Script(const std::string& kind, uint64_t nth, Fault fault) {
  fault.kind = kind;
  fault.first = fault.last = nth;
  fault.text = kind + ":" + std::to_string(nth) + "=" + fault.text;
  emulator_->AddFault(std::move(fault));
}

void Peer::ScriptFrom(const std::string& kind, uint64_t nth, Fault fault) {
  fault.kind = kind;
  fault.first = nth;
  fault.last = std::numeric_limits<uint64_t>::max();
  fault.text = kind + ":" + std::to_string(nth) + "+=" + fault.text;
  emulator_->AddFault(std::move(fault));
}

void Peer::ReleaseStalled() { emulator_->ReleaseStalled(); }

std::vector<RecordedRequest> Peer::Requests() const { return emulator_->Requests(); }

std::vector<RecordedRequest> Peer::Requests(const std::string& kind) const {
  std::vector<RecordedRequest> out;
  for (auto& r : emulator_->Requests()) {
    if (r.kind == kind) out.push_back(std::move(r));
  }
  return out;
}

bool Peer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return emulator_->Requests().size() >= n; }, timeout);
}

size_t Peer::Count(const std::string& kind) const {
  // The emulator's counters count a request as it arrives: a stalled one too.
  const nlohmann::json summary = emulator_->Summary();
  const auto counters = summary.find("counters");
  if (counters == summary.end() || !counters->contains("requests")) return 0;
  const nlohmann::json& requests = (*counters)["requests"];
  return requests.contains(kind) ? requests[kind].get<size_t>() : 0;
}

uint64_t Peer::ConnectionCount() const { return emulator_->ConnectionCount(); }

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
