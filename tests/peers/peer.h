// The worker's peers for tests: the emulator (task server and Graph) run
// in-process on a free port of 127.0.0.1, over a scratch directory, with
// every request recorded. It is the one model of both services the tests
// use; what it answers follows Microsoft's Graph documentation, so a test
// that wants something else scripts it explicitly (Script, ScriptFrom).
// For bytes no HTTP service would send (a reply cut at a given length, raw
// header lines), tests use fakes/scripted_server.h instead.
//
//   testing::Peer peer;                         // started; ASSERT_EQ(peer.error(), "")
//   client.GraphURL = peer.GraphBase();         // "http://127.0.0.1:PORT/v1.0"
//   client.AccessToken = peer.AccessToken();    // Graph refuses others with 401
//   peer.Script("range", 2, testing::Reply(503, "", {{"Retry-After", "1"}}));
//   ... upload ...
//   EXPECT_EQ(peer.File("docs/a.bin"), content);
//   for (const auto& r : peer.Requests("range")) r.Header("Content-Range") ...
//
// Request kinds (the ordinals of Script count per kind, from 1):
//   Graph:        "content" (whole-file PUT), "session" (createUploadSession),
//                 "range" (PUT to an upload URL), "sessionStatus" (GET of it),
//                 "cancel" (DELETE of it), "item" (GET of an item), "deleteItem"
//                 (DELETE of an item)
//   task server:  "basicInfo", "getList", "getPolicy", "setSuccess", "setError"
//   anything else is recorded as "other" and cannot be scripted.
//
// What a test can ask (the faults are declared below):
//   replies in place of the normal answer   Reply(status, body, headers) (Reply(status):
//                                           Graph's error body); ReplyAfterBody(...) when
//                                           the reply must follow the whole upload (a 2xx
//                                           before the last byte is no answer to it)
//   no reply                                Drop(), DropAfter(n body bytes), Stall()
//                                           (until ReleaseStalled(), then dropped),
//                                           LoseReply() (the work done, then dropped)
//   a broken or late reply                  Cut() (half the normal reply), Delay(seconds)
//                                           (before the work), DelayReply(seconds) (after)
//   one request / every one from the nth    Script(kind, n, f) / ScriptFrom(kind, n, f);
//                                           the next one: n = Count(kind) + 1
//   what arrived                            Requests(), Requests(kind): target, headers as
//                                           sent, body, connection, kind, outcome ("202",
//                                           "reset", "202 cut", "202 lost"); Count(kind),
//                                           ConnectionCount(), InFlight(kind), MaxInFlight(kind)
//   what Graph holds                        File(drive path), e.g. File("docs/a b.txt")
//   the task server                         ApiUrl() (the worker's "api" setting), Token(),
//                                           QueueTasks(json) (the task file's form,
//                                           tools/emulator/README.md; local files relative
//                                           to SiteDir()), SetPolicy(id, patch) (a raw body:
//                                           Script "getPolicy"), Reports(id) (reports on
//                                           unknown ids: Status()["other_reports"])
//   upload URLs                             what CreateUploadSession returned; they carry a
//                                           secret id and start with UploadUrlPrefix()
// An ApiInfo is made by the test from ApiUrl() and Token(): tests/peers holds
// no worker code. A scripted drop always ends its connection;
// CloseConnections(true) closes every connection after its reply.
//
// Thread-safe: every call may come while the worker's threads talk to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "support/temp_dir.h"

namespace driveferry::testing {

using emulator::Fault;
// (Not named RecordedRequest here: fakes/scripted_server.h has one of its own.)
using PeerRequest = emulator::RecordedRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What a scripted request gets instead of its normal answer. None of them
// does the request's work (stores bytes, creates a session) but Cut,
// LoseReply, Delay and DelayReply.
//
// `status`, `body` (absent: Graph's error body on a Graph kind, nothing on a
// task server kind; its Content-Type is JSON when it starts with "{") and
// further header lines (a given Content-Type replaces the one chosen).
Fault Reply(int status, std::optional<std::string> body = std::nullopt, Headers headers = {});
// As Reply, once the request's body has arrived whole: what a service that
// took the bytes answers (a reply before the last byte went out is no
// answer to this file).
Fault ReplyAfterBody(int status, std::optional<std::string> body = std::nullopt,
                     Headers headers = {});
// The request read whole (head and body), then the connection reset.
Fault Drop();
// `bytes` of the body read, then the connection reset.
Fault DropAfter(uint64_t bytes);
// The request read whole, then no reply until the client gives up,
// ReleaseStalled() or the end.
Fault Stall();
// `bytes` of the body read, then as Stall().
Fault StallAfter(uint64_t bytes);
// The normal reply, half sent, then the connection closed.
Fault Cut();
// The work done (bytes stored), then the connection reset unanswered.
Fault LoseReply();
// The normal answer after `seconds` (before the request is served).
Fault Delay(double seconds);
// The work done at once, its reply `seconds` late.
Fault DelayReply(double seconds);

class Peer {
 public:
  // Starts at once; `tweak` may change the options first (Graph's rules:
  // simple_max, business, quota, session_ttl, token_ttl, upload_host...).
  // Check error() after.
  explicit Peer(const std::function<void(emulator::Options&)>& tweak = nullptr);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Empty once started; why it did not start otherwise.
  const std::string& error() const { return error_; }

  std::string BaseUrl() const;          // "http://127.0.0.1:PORT"
  std::string ApiUrl() const;           // the task server: BaseUrl() + "/api"
  std::string GraphBase() const;        // BaseUrl() + "/v1.0"
  // Upload URLs name the same server under another host name, as Graph's
  // name a host other than Graph's: "http://localhost:PORT".
  std::string UploadBaseUrl() const;
  std::string UploadUrlPrefix() const;  // UploadBaseUrl() + "/_upload/"
  static std::string Token();           // the task server's bearer token
  static std::string AccessToken();     // the one Graph requests must carry

  std::string SiteDir() const;   // the site's storage root, for local task files
  std::string DriveDir() const;  // where the drive's items are stored

  // Queues tasks (the task file's form). Returns the error text.
  std::string QueueTasks(const nlohmann::json& tasks);
  // The reports on task `id`, in arrival order: "success" / "error".
  std::vector<std::string> Reports(int64_t id) const;
  // Changes the storage policy `id`: a JSON merge patch of its fields.
  void SetPolicy(int64_t id, const nlohmann::json& patch);

  // The `nth` request of `kind` (from 1, counting those already served)
  // gets `fault`. Of the scripts that match a request, the one given last
  // applies: a ScriptFrom replaces an earlier one, a Script after it makes
  // an exception.
  void Script(const std::string& kind, uint64_t nth, Fault fault);
  // Every request of `kind` from the `nth` on gets `fault`.
  void ScriptFrom(const std::string& kind, uint64_t nth, Fault fault);
  void ReleaseStalled();
  // Every reply carries "Connection: close" and ends its connection, so
  // that each request is one send: libcurl silently sends a request again
  // when a kept-alive connection it reuses is dropped before any reply,
  // which tests that count the sends of scripted drops must rule out.
  void CloseConnections(bool on);

  // The requests served so far, in the order they ended (a stalled one
  // shows once it ended); of one kind. Count counts them as they arrive.
  std::vector<PeerRequest> Requests() const;
  std::vector<PeerRequest> Requests(const std::string& kind) const;
  size_t Count(const std::string& kind) const;
  uint64_t ConnectionCount() const;
  // Requests of `kind` arrived and not yet answered.
  size_t InFlight(const std::string& kind) const;
  // The most requests of `kind` answered so far that were under way at
  // one time.
  size_t MaxInFlight(const std::string& kind) const;

  // The item stored at drive path `path` ("docs/a b.txt"), if an upload of
  // it completed.
  std::optional<std::string> File(const std::string& path) const;

  // The emulator's status document (tools/emulator/README.md).
  nlohmann::json Status() const;
  emulator::Emulator& emulator() { return *emulator_; }

 private:
  TempDir dir_{"driveferry-peer"};
  std::unique_ptr<emulator::Emulator> emulator_;
  std::string error_;
};

}  // namespace driveferry::testing
