// An in-process fake of the part of Microsoft Graph the worker uses: the
// whole-file PUT, upload sessions, their byte-range PUTs and their DELETE.
// Tests point a onedrive::Client (or the process-wide Graph base) at
// BaseUrl(), let it upload, then look at what arrived on the wire and which
// files the fake holds. Any request can instead be answered by a script
// (a status and body, a drop without reply, a stall, a cut reply).
//
// Routes, below BaseUrl() = "http://127.0.0.1:PORT/v1.0":
//   PUT  .../root:/PATH:/content         stores the body as file PATH (decoded);
//                                        201 with an item, 200 when PATH existed
//   POST .../root:/PATH:/createUploadSession
//                                        200 {"uploadUrl": UploadUrl(n), ...},
//                                        sessions numbered 1, 2, ...
//   PUT  /upload/<n>  (the upload URL)   one range, "Content-Range: bytes a-b/t";
//                                        202 {"nextExpectedRanges": ["b+1-"]} until
//                                        the last byte, then 201 with the item and
//                                        the file PATH holds the t bytes. A range
//                                        that does not start where the previous
//                                        one ended gets 416, a length that is not
//                                        b-a+1 gets 400, an unknown or cancelled
//                                        session 404, each with a Graph error body.
//   GET  /upload/<n>                     the session's state: 200 with
//                                        {"nextExpectedRanges": ["next-"]}; 404
//                                        once it completed or was cancelled
//   DELETE /upload/<n>                   cancels the session; 204
//   GET  .../root:/PATH                  the stored item (size as stored), or 404
// Anything else gets 404 with a Graph error body.
//
// Thread-safe: the server answers each connection on its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/scripted_server.h"
#include "support/wait.h"

namespace driveferry::testing {

class FakeGraph {
 public:
  enum class Kind { kContent, kSession, kRange, kCancel, kStatus, kItem, kOther };

  struct Request : RecordedRequest {
    Kind kind = Kind::kOther;
    bool scripted = false;  // answered by a script, not by the routes above
  };

  // Listens on an ephemeral port of 127.0.0.1.
  FakeGraph();
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  std::string BaseUrl() const;                  // "http://127.0.0.1:PORT/v1.0"
  std::string UploadUrl(int session) const;     // "http://127.0.0.1:PORT/upload/<n>"

  // The nth request of `kind` (1 for the first the fake receives) gets
  // `action` instead of its route; a scripted request stores nothing.
  void Script(Kind kind, size_t nth, Action action);
  // Every request of `kind` from the nth on gets `action` (until replaced
  // by another ScriptFrom of the same kind; Script entries win).
  void ScriptFrom(Kind kind, size_t nth, Action action);

  // Every request received so far, in arrival order, body included once it
  // was read (the server reads it before it replies).
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(Kind kind) const;
  size_t Count(Kind kind) const;
  int ConnectionCount() const { return server_.ConnectionCount(); }

  // Files by decoded path below "root:/" (e.g. "docs/a b.txt"): whole-file
  // PUTs that arrived whole, and sessions whose last range arrived.
  std::map<std::string, std::string> Files() const;
  std::optional<std::string> File(const std::string& path) const;

  // Polls `done` until it is true; false after `timeout`.
  static bool WaitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return testing::WaitUntil(done, timeout);
  }

  // Routed replies carry "Connection: close", so every request comes on a
  // fresh connection. libcurl silently sends a request again when a
  // kept-alive connection turns out closed, so tests that count the sends
  // of scripted drops need this; off by default.
  void CloseConnections(bool on);

  void ReleaseStalled() { server_.ReleaseStalled(); }
  ScriptedServer& server() { return server_; }

 private:
  struct Session {
    std::string path;
    int64_t next = 0;  // first byte not yet accepted
    bool cancelled = false;
    bool completed = false;
  };
  // What the route decided for one request, by the server's request index.
  struct Decision {
    Kind kind = Kind::kOther;
    bool scripted = false;
    bool handled = false;   // the route accepted it (stores its bytes)
    std::string path;       // kContent: the file
    int session = 0;        // kRange
    int64_t from = 0, to = -1, total = 0;
  };

  Action Handle(const RequestHead& head);
  Action Route(const RequestHead& head, Decision& d);

  mutable std::mutex mu_;
  std::map<Kind, size_t> seen_;
  std::map<std::pair<Kind, size_t>, Action> scripts_;
  std::map<Kind, std::pair<size_t, Action>> scripts_from_;
  std::map<size_t, Decision> decisions_;
  std::map<int, Session> sessions_;
  std::map<std::string, bool> names_;
  std::map<std::string, int64_t> stored_;  // item sizes by path
  bool close_connections_ = false;  // paths a whole-file PUT was accepted for
  ScriptedServer server_;  // last: stops (joins its threads) before the state goes
};

}  // namespace driveferry::testing
