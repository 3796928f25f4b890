#include "emulator/emulator.h"

#include <cstdio>
#include <filesystem>
#include <functional>

#include "emulator/task_file.h"

namespace driveferry::emulator {
namespace fs = std::filesystem;
namespace {

// Routes are regular expressions, so a literal prefix has to be escaped: "/api.v1" becomes
// "/api\.v1" and no longer matches "/apixv1".
std::string RegexEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The request log names upload sessions without their ids: an upload URL is
// all it takes to write into a session.
std::string LoggedPath(const std::string& path) {
  constexpr std::string_view kUpload = "/_upload/";
  if (path.rfind(kUpload, 0) == 0) return std::string(kUpload) + "...";
  return path;
}

}  // namespace

// The faults are read from options_, not from the parameter, which has been moved from by then.
// This relies on options_ being declared before faults_.
Emulator::Emulator(Options options)
    : options_(std::move(options)), faults_(options_.faults) {
  if (options_.record_requests) http_.EnableRecording();
}

void Emulator::AddFault(Fault fault, bool first) { faults_.Add(std::move(fault), first); }

void Emulator::SetPolicy(int64_t id, nlohmann::json patch) {
  // Before Start there is no state, and the patch is dropped silently.
  if (state_) state_->SetPolicyPatch(id, std::move(patch));
}

std::string Emulator::AddTasks(const nlohmann::json& tasks) {
  if (!state_) return "the emulator is not running";
  std::vector<TaskRecord> records;
  // Tasks are built into a local list first, so an error returns before the queue is touched.
  if (std::string err = BuildTasks(tasks, site_dir_, records); !err.empty()) return err;
  state_->AddTasks(std::move(records));
  return {};
}

// Destroying a thread that is still joinable would terminate the program, and the handlers use
// members that are about to go.
Emulator::~Emulator() { Stop(); }

std::string Emulator::BaseUrl() const {
  std::string host = options_.address.find(':') != std::string::npos
                         ? "[" + options_.address + "]"
                         : options_.address;
  return "http://" + host + ":" + std::to_string(port_);
}

std::string Emulator::UploadHost() const {
  return options_.upload_host.empty() ? UploadHostFor(options_.address) : options_.upload_host;
}

std::string Emulator::UploadBaseUrl() const {
  std::string host = UploadHost();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port_);
}

// The early error returns come before the thread exists, and the late one joins it, so a failed
// Start leaves no listener behind.
std::string Emulator::Start() {
  std::error_code ec;
  fs::path site = options_.site_dir.empty() ? fs::current_path(ec) : fs::absolute(options_.site_dir, ec);
  if (ec) return "site directory: " + ec.message();
  // Normalising is purely textual and may leave a trailing slash: "/srv/./site/" becomes
  // "/srv/site/", then "/srv/site". The size check keeps the root "/" from shrinking to nothing.
  std::string site_dir = site.lexically_normal().string();
  while (site_dir.size() > 1 && site_dir.back() == '/') site_dir.pop_back();
  site_dir_ = site_dir;

  std::vector<TaskRecord> tasks;
  std::string err;
  // Tasks given directly win over a task file. With neither, the queue starts empty and AddTasks
  // can fill it later.
  if (options_.tasks) {
    err = BuildTasks(*options_.tasks, site_dir, tasks);
  } else if (!options_.task_file.empty()) {
    err = LoadTaskFile(options_.task_file, site_dir, tasks);
  }
  if (!err.empty()) return err;
  state_ = std::make_unique<State>(std::move(tasks));
  state_->SetRequeueAfter(options_.requeue_after);

  tokens_ = std::make_unique<AccessTokens>(options_.access_token, options_.token_ttl,
                                           options_.token_rotate);
  GraphOptions graph;
  graph.drive_dir = options_.drive_dir;
  graph.discard = options_.discard;
  graph.lenient = options_.lenient;
  graph.simple_max = options_.simple_max;
  graph.session_ttl = options_.session_ttl;
  graph.business = options_.business;
  graph.quota = options_.quota;
  // The resolved name is passed, not the raw option: with an empty one, CreateSession would build
  // upload URLs from the request's Host header.
  graph.upload_host = UploadHost();
  graph.empty_session = options_.empty_session;
  graph.session_conflict = options_.session_conflict;
  graph.throttle = options_.throttle;
  graph_ = std::make_unique<GraphStandIn>(std::move(graph), *state_, *tokens_);
  // Preparing the drive directory before binding means that a bad directory fails without opening
  // a port.
  if (err = graph_->Prepare(); !err.empty()) return err;

  port_ = http_.BindAndListen(options_.address, options_.port);
  if (port_ <= 0) {
    return options_.port == 0 ? "cannot listen on " + options_.address
                              : "cannot listen on " + options_.address + ":" +
                                    std::to_string(options_.port);
  }

  // Built only after binding, because BaseUrl needs the real port. The root gets exactly one
  // trailing slash: "/srv" becomes "/srv/", while "/" stays as it is.
  tasks_ = std::make_unique<TaskServer>(
      TaskServerOptions{options_.token, site_dir == "/" ? "/" : site_dir + "/",
                        BaseUrl() + "/v1.0"},
      *state_, *tokens_);
  // Routes are in place before the listener starts, and after graph_ and state_ exist, since Route
  // takes pointers and the start time from them.
  Route();
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs: wait for it, so that an
  // early Stop cannot leave the loop running forever.
  for (int waited_ms = 0; !http_.is_running(); ++waited_ms) {
    // Each round sleeps at least 1 ms, so giving up takes at least ten seconds.
    if (waited_ms == 10'000) {
      stop_.Raise();
      http_.stop();
      thread_.join();  // the listener gave up without ever running
      return "the server did not start";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// Can be called repeatedly: once joined, the thread is no longer joinable. The state is kept, so
// Status and Summary still work afterwards.
void Emulator::Stop() {
  if (!thread_.joinable()) return;
  // Raised before the join, because a request held by a stall would otherwise keep the server from
  // ending.
  stop_.Raise();
  http_.stop();
  thread_.join();
}

nlohmann::json Emulator::Status() const {
  if (!state_) return nlohmann::json::object();
  nlohmann::json status =
      state_->Status({http_.connections_accepted(), http_.socket_bytes_read()});
  AddTokenCounters(status["counters"]);
  return status;
}

nlohmann::json Emulator::Summary() const {
  if (!state_) return nlohmann::json::object();
  nlohmann::json summary =
      state_->Summary({http_.connections_accepted(), http_.socket_bytes_read()});
  AddTokenCounters(summary["counters"]);
  return summary;
}

// Uses tokens_ unchecked: both callers have checked state_, and Start creates the tokens right
// after it with no return in between.
void Emulator::AddTokenCounters(nlohmann::json& counters) const {
  counters["tokens_issued"] = tokens_->issued();
  counters["expired_tokens"] = tokens_->expired_refusals();
}

// httplib takes the first registered pattern that matches, so specific routes must come before the
// "/v1.0/" catch-alls, which would otherwise refuse every Graph call.
void Emulator::Route() {
  using httplib::ContentReader;
  using httplib::Request;
  using httplib::Response;

  // Every counted request runs inside an Exchange that applies its fault.
  auto with_body = [this](const char* kind, auto handler) {
    return [this, kind, handler](const Request& req, Response& res, const ContentReader& reader) {
      Exchange ex(kind, *state_, faults_, stop_);
      // When the fault has dealt with the request, handler and Finish are skipped, but Done still
      // records it.
      if (!ex.Intercept(req, res, &reader)) {
        handler(req, res, reader, ex);
        ex.Finish(res);
      }
      ex.Done(req, res);
    };
  };
  auto plain = [this](const char* kind, auto handler) {
    return [this, kind, handler](const Request& req, Response& res) {
      Exchange ex(kind, *state_, faults_, stop_);
      if (!ex.Intercept(req, res)) {
        handler(req, res);
        ex.Finish(res);
      }
      ex.Done(req, res);
    };
  };
  auto task = [this, plain](const char* kind, void (TaskServer::*method)(const Request&, Response&)) {
    return plain(kind, [this, method](const Request& req, Response& res) {
      // The token check runs inside the exchange, so a refused request still counts and can still
      // draw a fault. The get() is needed because unique_ptr has no "->*".
      if (tasks_->Authorized(req, res)) (tasks_.get()->*method)(req, res);
    });
  };
  auto report = [this, plain](const char* kind, bool success) {
    return plain(kind, [this, success](const Request& req, Response& res) {
      if (tasks_->Authorized(req, res)) tasks_->Report(req, res, success);
    });
  };

  const std::string prefix = RegexEscape(options_.prefix);
  http_.Get(prefix + "/basicInfo", task("basicInfo", &TaskServer::BasicInfo));
  http_.Get(prefix + "/getList", task("getList", &TaskServer::GetList));
  http_.Get(prefix + "/getPolicy", task("getPolicy", &TaskServer::GetPolicy));
  http_.Get(prefix + "/setSuccess", report("setSuccess", true));
  http_.Get(prefix + "/setError", report("setError", false));

  GraphStandIn* g = graph_.get();
  // "[\s\S]*" also matches line breaks, which "." does not: a name sent as "a%0Ab.txt" is decoded
  // before matching.
  http_.Put(R"(/v1\.0/me/drive/root:[\s\S]*:/content)",
            with_body("content", [g](auto& req, auto& res, auto& reader, auto& ex) {
              g->PutContent(req, res, reader, ex);
            }));
  http_.Post(R"(/v1\.0/me/drive/root:[\s\S]*:/createUploadSession)",
             with_body("session", [g](auto& req, auto& res, auto& reader, auto& ex) {
               g->CreateSession(req, res, reader, ex);
             }));
  // Requests to an upload URL also go into their session's log, with what
  // became of them, faults included.
  auto session_log = [this, g](const char* what, const Request& req, Response& res, Exchange& ex,
                               const std::function<void()>& run) {
    // Looked up before the handler runs. Numbers outlive their sessions, so requests to a finished
    // session are logged too; 0 means an unknown id, which is not logged.
    uint64_t number = g->SessionNumber(req);
    size_t event = number != 0 ? state_->SessionRequest(number, what) : 0;
    run();
    if (number != 0) state_->SessionOutcome(number, event, ex.Outcome(res));
  };
  http_.Put(R"(/_upload/[^/]+)", [this, g, session_log](const Request& req, Response& res,
                                                         const ContentReader& reader) {
    Exchange ex("range", *state_, faults_, stop_);
    session_log("range", req, res, ex, [&] {
      // This return leaves only the inner lambda: the session's outcome and Done below still
      // follow.
      if (ex.Intercept(req, res, &reader)) return;
      // Removes the session first, so that the lookup in PutRange fails and answers 404 by the
      // normal path.
      if (ex.ExpiresSession()) g->ExpireSession(req);
      g->PutRange(req, res, reader, ex);
      ex.Finish(res);
    });
    ex.Done(req, res);
  });
  // `kind` is the name fault instructions match, `what` the one in the session's log:
  // "sessionStatus" against "status".
  auto upload_url = [this, g, session_log](const char* kind, const char* what, auto handler) {
    return [this, g, kind, what, handler, session_log](const Request& req, Response& res) {
      Exchange ex(kind, *state_, faults_, stop_);
      session_log(what, req, res, ex, [&] {
        if (ex.Intercept(req, res)) return;
        if (ex.ExpiresSession()) g->ExpireSession(req);
        handler(req, res);
        ex.Finish(res);
      });
      ex.Done(req, res);
    };
  };
  http_.Get(R"(/_upload/[^/]+)", upload_url("sessionStatus", "status", [g](auto& req, auto& res) {
              g->SessionStatus(req, res);
            }));
  http_.Delete(R"(/_upload/[^/]+)", upload_url("cancel", "cancel", [g](auto& req, auto& res) {
                 g->CancelSession(req, res);
               }));

  // Also catches calls on an item, such as "root:/a.txt:/children"; ItemPath refuses those because
  // an inner segment ends in ":".
  http_.Get(R"(/v1\.0/me/drive/root:[\s\S]*)", plain("item", [g](auto& req, auto& res) {
              g->GetItem(req, res);
            }));
  http_.Delete(R"(/v1\.0/me/drive/root:[\s\S]*)", plain("deleteItem", [g](auto& req, auto& res) {
                 g->DeleteItem(req, res);
               }));

  // Anything else below /v1.0 gets a Graph-shaped refusal, uncounted.
  auto unsupported_body = [g](const Request& req, Response& res, const ContentReader&) {
    // The body is left unread, so the refusal also closes the connection; leftover bytes would
    // otherwise be taken for the next request.
    g->Unsupported(req, res);
  };
  auto unsupported = [g](const Request& req, Response& res) { g->Unsupported(req, res); };
  http_.Put(R"(/v1\.0/[\s\S]*)", unsupported_body);
  http_.Post(R"(/v1\.0/[\s\S]*)", unsupported_body);
  http_.Get(R"(/v1\.0/[\s\S]*)", unsupported);
  http_.Delete(R"(/v1\.0/[\s\S]*)", unsupported);

  // Registered without an Exchange, so polling neither counts as a request nor meets a fault. An
  // absent or unknown format gives the full JSON document.
  http_.Get("/_emulator/status", [this](const Request& req, Response& res) {
    const std::string format = req.get_param_value("format");
    if (format == "tsv") {
      res.set_content(StatusTable(Status()), "text/tab-separated-values");
    } else if (format == "summary") {
      res.set_content(Summary().dump(2), "application/json");
    } else {
      res.set_content(Status().dump(2), "application/json");
    }
  });

  if (!options_.quiet) {
    // One line per request, with when it started (its first byte arrived)
    // and ended (its reply was written), in microseconds on the monotonic
    // clock since the emulator started, the clock of the status document:
    //   [emulator] GET /api/getList -> 200 start_us=1520331 end_us=1520877
    const auto origin = state_->started();
    http_.set_logger([origin](const Request& req, const Response& res) {
      if (req.path.rfind("/_emulator/", 0) == 0) return;  // a poller would drown the log
      auto micros = [origin](std::chrono::steady_clock::time_point t) {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count());
      };
      const auto end = std::chrono::steady_clock::now();
      Connection* conn = CurrentConnection();
      // Without a current connection the start falls back to the end, and the line shows no
      // duration.
      const auto start = conn != nullptr ? conn->request_started() : end;
      std::string line = "[emulator] " + req.method + " " + LoggedPath(req.path) + " -> " +
                         std::to_string(res.status) + " start_us=" + micros(start) +
                         " end_us=" + micros(end) + "\n";
      // Written in a single call, so that lines from requests served at the same time do not mix.
      std::fwrite(line.data(), 1, line.size(), stderr);
    });
  }
}

}  // namespace driveferry::emulator
