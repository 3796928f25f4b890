// The emulator as a whole: one HTTP server on one port carrying the task
// server below the prefix, the Graph stand-in below "/v1.0" and "/_upload/",
// and the status document at "/_emulator/status". The program runs one; the
// tests run one in-process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/graph.h"
#include "emulator/http_server.h"
#include "emulator/options.h"
#include "emulator/state.h"
#include "emulator/task_server.h"
#include "emulator/tokens.h"

namespace driveferry::emulator {

class Emulator {
 public:
  explicit Emulator(Options options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Loads the tasks, binds and starts serving on a thread of its own.
  // Returns the error text, empty on success.
  std::string Start();
  // Releases stalled requests, closes every connection and joins the server.
  void Stop();

  int port() const { return port_; }
  const std::string& address() const { return options_.address; }
  // "http://ADDRESS:PORT"
  std::string BaseUrl() const;
  // "http://UPLOAD-HOST:PORT": where upload URLs point (the same server
  // under another name).
  std::string UploadBaseUrl() const;
  // The host name in upload URLs.
  std::string UploadHost() const;
  nlohmann::json Status() const;
  nlohmann::json Summary() const;

  // While running (all thread-safe):
  // Adds a fault instruction after those in force, or before them all
  // (`first`); the first that matches a request applies. Ordinals count on
  // from the requests already served.
  void AddFault(Fault fault, bool first = false);
  // Ends every connection after its reply ("Connection: close"), so that
  // each request comes on a fresh one; off by default.
  void CloseConnections(bool on) { http_.CloseEachConnection(on); }
  // Adds tasks, in the task file's form, behind those queued (after Start).
  // Returns the error text; on error nothing is added.
  std::string AddTasks(const nlohmann::json& tasks);
  // Changes the storage policy `id` hands out (after Start): a JSON merge
  // patch of its fields, null removing one ({"policy_type": "s3"}).
  void SetPolicy(int64_t id, nlohmann::json patch);
  // Ends every stall under way ("stall", "stall-after"): each stalled
  // request is dropped without a reply. Later stalls hold again.
  void ReleaseStalled() { stop_.ReleaseStalled(); }
  // The requests served so far, in the order they ended; empty unless
  // Options::record_requests was set.
  std::vector<RecordedRequest> Requests() const { return http_.Requests(); }
  // Connections accepted so far.
  uint64_t ConnectionCount() const { return http_.connections_accepted(); }
  // The task server's storage root: where local task files are read.
  const std::string& site_dir() const { return site_dir_; }

 private:
  void Route();
  // "tokens_issued" (access tokens handed out in policies) and
  // "expired_tokens" (Graph requests refused for an expired one).
  void AddTokenCounters(nlohmann::json& counters) const;

  Options options_;
  FaultList faults_;
  std::string site_dir_;
  StopSignal stop_;
  HttpServer http_{stop_};
  std::unique_ptr<State> state_;
  std::unique_ptr<AccessTokens> tokens_;
  std::unique_ptr<TaskServer> tasks_;
  std::unique_ptr<GraphStandIn> graph_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace driveferry::emulator
