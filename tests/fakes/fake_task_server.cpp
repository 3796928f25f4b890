/*
 * Plays the task server over HTTP on a local port and keeps a record of what it was asked. A
 * pre-routing handler takes the requests before httplib looks for a route and passes them to
 * Handle, which records the request, checks the token, picks a reply and sits out its stall or
 * delay. The handler then turns that reply into the response and marks the request answered. Pool
 * threads and the test share the state under mu_, which is released while a request waits, so
 * tests can inspect or release stalled requests.
 */
#include "fakes/fake_task_server.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/text.h"

namespace driveferry::testing {

namespace {

constexpr const char* kApiPrefix = "/api/";

// "/api/getList?x=1" becomes "getList", while "/upload/abc" comes back whole. Nothing is decoded,
// so an escaped name is a different endpoint.
std::string EndpointOf(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  if (path.rfind(kApiPrefix, 0) == 0) return path.substr(std::string(kApiPrefix).size());
  return path;
}

// The value of `key` in the query of `target`, if present.
std::optional<std::string> QueryValue(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = target.substr(q + 1);
  size_t at = 0;
  // Ends because the last pair sets at to size + 1. An empty query or a trailing '&' gives one
  // more pass over an empty pair, which matches nothing.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    // Comparing with the '=' included keeps "id" from matching "idx=3". The first match wins and
    // its value is returned undecoded.
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseId(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    size_t used = 0;
    long long v = std::stoll(*text, &used);
    // stoll stops at the first character it cannot use, so "12x" would otherwise pass as 12. Text
    // without digits or out of range throws and ends in the catch below.
    if (used != text->size()) return std::nullopt;
    return static_cast<int64_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string RightTrimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

bool TaskServerRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

// Gives the first match, and "" for a missing header as well as an empty one; HasHeader tells the
// two apart.
std::string TaskServerRequest::Header(const std::string& name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.first, name)) return h.second;
  }
  return "";
}

// Carries an index rather than a reference because requests_ can grow, and move its elements,
// while this request waits.
struct FakeTaskServer::Handled {
  FakeReply reply;
  size_t index = 0;  // into requests_
  std::string endpoint;
};

FakeTaskServer::FakeTaskServer(std::string token)
    : token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {
  // Stalled and slow handlers each hold a pool thread; leave room for many.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // One request per connection: the server then never waits on idle
  // kept-alive connections when it stops.
  server_->set_keep_alive_max_count(1);
  // Returning Handled at the end stops httplib from routing further, so no routes need registering
  // and any method or path is answered here.
  server_->set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        std::multimap<std::string, std::string> headers(req.headers.begin(), req.headers.end());
        Handled h = Handle(req.method, req.target, headers);
        FakeReply& reply = h.reply;
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.cut_after) {
          size_t keep = std::min(*reply.cut_after, reply.body.size());
          // The full size is announced but the provider stops at keep. With a 10-byte body and
          // cut_after 4, the first call writes 4 bytes and the call at offset 4 returns false. The
          // body is captured by value because the provider runs after this handler has returned.
          res.set_content_provider(
              reply.body.size(), "text/plain",
              [body = reply.body, keep](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= keep) return false;  // drops the connection
                sink.write(body.data() + offset, std::min(length, keep - offset));
                return true;
              });
        } else if (!reply.body.empty()) {
          res.set_content(reply.body, "text/plain");
        }
        // Handle has released its own lock by now. The count drops before httplib writes the
        // response, so InFlight can reach 0 before the client has its reply.
        std::lock_guard<std::mutex> lock(mu_);
        requests_[h.index].answered = std::chrono::steady_clock::now();
        --in_flight_[h.endpoint];
        return httplib::Server::HandlerResponse::Handled;
      });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts; unwinding with a running, unjoined std::thread would
  // terminate the process.
  if (port_ <= 0) throw std::runtime_error("fake task server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs; make sure it does.
  WaitUntil([this] { return server_->is_running(); }, std::chrono::seconds(10));
}

FakeTaskServer::~FakeTaskServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that a handler between testing its condition and going to sleep cannot
    // miss the wake-up. Waiting handlers must be let go before stop and join, because the
    // listening thread ends only after its pool threads finish.
    stopping_ = true;
  }
  released_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeTaskServer::base() const { return root() + "/api"; }
std::string FakeTaskServer::root() const { return "http://127.0.0.1:" + std::to_string(port_); }

api::ApiInfo FakeTaskServer::Api(std::mutex* lock) const {
  return api::ApiInfo{token_, base(), "", lock};
}

void FakeTaskServer::Push(const std::string& endpoint, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  pushed_[endpoint].push_back(std::move(reply));
}

// Stays in force until replaced, unlike a pushed reply, which is used once.
void FakeTaskServer::Set(const std::string& endpoint, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  standing_[endpoint] = std::move(reply);
}

void FakeTaskServer::QueueTaskList(std::string body) {
  FakeReply reply;
  reply.body = std::move(body);
  Push("getList", std::move(reply));
}

void FakeTaskServer::QueueTasks(const std::vector<std::string>& records) {
  std::string body = "[";
  // The records are joined as they are, without parsing, so a test can send malformed ones. An
  // empty vector gives "[]", which differs from the built-in "none".
  for (size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
  QueueTaskList(body + "]");
}

// Used only by the built-in "getPolicy" answer; a pushed or standing reply for that endpoint hides
// it.
void FakeTaskServer::SetPolicy(int64_t id, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  policies_[id] = std::move(body);
}

void FakeTaskServer::SetBasicInfo(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  basic_info_ = std::move(body);
}

void FakeTaskServer::SetSuccessReply(std::string body) {
  FakeReply reply;
  reply.body = std::move(body);
  Set("setSuccess", std::move(reply));
}

void FakeTaskServer::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A counter rather than a flag: it frees the requests stalled now, and one that stalls later
    // waits for the next Release without anything to reset.
    ++release_generation_;
  }
  released_cv_.notify_all();
}

FakeTaskServer::Handled FakeTaskServer::Handle(
    const std::string& method, const std::string& target,
    const std::multimap<std::string, std::string>& headers) {
  // A unique_lock because the waits below must unlock it; otherwise one stalled request would
  // block the whole fake.
  std::unique_lock<std::mutex> lock(mu_);
  Handled h;
  h.endpoint = EndpointOf(target);
  h.index = requests_.size();
  // This reference is good only until the lock is released in a wait, since another request may
  // then reallocate requests_. Use h.index afterwards.
  TaskServerRequest& rec = requests_.emplace_back();
  rec.method = method;
  rec.target = target;
  rec.endpoint = h.endpoint;
  rec.headers = headers;
  rec.arrived = std::chrono::steady_clock::now();
  // Counted before the token check, so refused requests show up in these figures too, and stalled
  // ones stay counted until they are let go.
  int now_in_flight = ++in_flight_[h.endpoint];
  max_in_flight_[h.endpoint] = std::max(max_in_flight_[h.endpoint], now_in_flight);

  const bool task_server_path = target.rfind(kApiPrefix, 0) == 0;
  if (task_server_path) {
    // The header parser drops trailing blanks, so "Bearer " arrives as "Bearer".
    const std::string want = RightTrimmed("Bearer " + token_);
    if (!rec.HasHeader("Authorization") || rec.Header("Authorization") != want) {
      h.reply.status = 403;
      // Returns before the reply lookup, so a refused request neither uses up a pushed reply nor
      // files a report.
      return h;
    }
    if (h.endpoint == "setSuccess" || h.endpoint == "setError") {
      // Filed before any stall or delay, so a test can see the report while its reply is still
      // held back. A missing or malformed id files nothing, but the request is answered as usual.
      if (auto id = ParseId(QueryValue(target, "id"))) {
        reports_.push_back(Report{*id, h.endpoint == "setSuccess"});
      }
    }
  }

  // An emptied queue keeps its map entry, so the emptiness test is what lets the standing reply
  // take over again.
  if (auto it = pushed_.find(h.endpoint); it != pushed_.end() && !it->second.empty()) {
    h.reply = std::move(it->second.front());
    it->second.pop_front();
  } else if (auto st = standing_.find(h.endpoint); st != standing_.end()) {
    h.reply = st->second;
  } else if (task_server_path && h.endpoint == "basicInfo") {
    h.reply.body = basic_info_;
  } else if (task_server_path && h.endpoint == "getList") {
    h.reply.body = "none";
  } else if (task_server_path && h.endpoint == "getPolicy") {
    auto id = ParseId(QueryValue(target, "id"));
    // An unusable id is treated like an unknown one, and both end in the 404.
    auto policy = id ? policies_.find(*id) : policies_.end();
    if (policy == policies_.end()) {
      h.reply.status = 404;
    } else {
      h.reply.body = policy->second;
    }
  } else if (task_server_path && (h.endpoint == "setSuccess" || h.endpoint == "setError")) {
    h.reply.body = R"({"error":false,"msg":""})";
  } else {
    h.reply.status = 404;
  }

  if (h.reply.stall) {
    const uint64_t generation = release_generation_;
    // The generation was read under the same lock, so a Release after that point is noticed even
    // if it comes before the thread sleeps.
    released_cv_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
    // The scripted reply is dropped whole, with its body, headers and cut, so a released request
    // gets a bare 503.
    h.reply = FakeReply{};
    h.reply.status = 503;
  } else if (h.reply.delay.count() > 0) {
    // Only shutdown shortens a delay; Release does not. A reply with both stall and delay set
    // takes the branch above and ignores the delay.
    released_cv_.wait_for(lock, h.reply.delay, [&] { return stopping_; });
  }
  return h;
}

// Returns a copy in arrival order. Requests still being handled are included, with answered at its
// default value.
std::vector<TaskServerRequest> FakeTaskServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<TaskServerRequest> FakeTaskServer::Requests(const std::string& endpoint) const {
  std::vector<TaskServerRequest> out;
  for (TaskServerRequest& r : Requests()) {
    if (r.endpoint == endpoint) out.push_back(std::move(r));
  }
  return out;
}

size_t FakeTaskServer::Count(const std::string& endpoint) const {
  return Requests(endpoint).size();
}

// A high-water mark that never goes down; an endpoint that was never requested gives 0.
int FakeTaskServer::MaxInFlight(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = max_in_flight_.find(endpoint);
  return it == max_in_flight_.end() ? 0 : it->second;
}

int FakeTaskServer::InFlight(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = in_flight_.find(endpoint);
  return it == in_flight_.end() ? 0 : it->second;
}

std::vector<Report> FakeTaskServer::Reports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reports_;
}

// attr is stored as a string value, so {"a":1} goes out with its quotes escaped and the reader has
// to parse it a second time.
std::string FakeTaskServer::TaskRecord(int64_t id, const std::string& type,
                                       const std::string& attr, const std::string& name) {
  nlohmann::json record = {{"id", id},         {"task_name", name},
                           {"attr", attr},     {"type", type},
                           {"status", "todo"}, {"addtime", "2024-01-01 00:00:00"}};
  return record.dump();
}

}  // namespace driveferry::testing
