// The Graph stand-in: the parts of Microsoft Graph v1.0 that the worker uses,
// with Graph's documented rules enforced so that a worker which would fail
// against the real service fails here too.
//
//   PUT  /v1.0/me/drive/root:/PATH:/content              whole item (201, 200 replaced)
//   POST /v1.0/me/drive/root:/PATH:/createUploadSession  upload session (200)
//   GET  /v1.0/me/drive/root:/PATH                       the stored item (200)
//   DELETE /v1.0/me/drive/root:/PATH                     delete the item (204)
//   PUT    /_upload/ID   one byte range (202, or 201/200 with the item after the last)
//   GET    /_upload/ID   session status (nextExpectedRanges)
//   DELETE /_upload/ID   cancel (204)
//
// Items are stored under the drive directory at their percent-decoded paths;
// a path that could leave that directory is refused, never written.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/digest.h"
#include "emulator/faults.h"
#include "emulator/quickxor.h"
#include "emulator/state.h"
#include "emulator/tokens.h"

namespace driveferry::emulator {

// Graph's limits on the ranges of an upload session.
inline constexpr uint64_t kFragmentMultiple = 327'680;     // 320 KiB
inline constexpr uint64_t kFragmentLimit = 62'914'560;     // 60 MiB, exclusive
// The largest body a simple upload (one PUT of the content) may carry.
inline constexpr uint64_t kSimpleUploadLimit = 250'000'000;  // 250 MB, inclusive

// What happens when an upload completes on a path that holds an item.
enum class Conflict { kFail, kReplace, kRename };
// "fail", "replace", "rename"; false for anything else.
bool ParseConflict(std::string_view text, Conflict& out);

// Checks an item path given as plain text (as a task file names it) and joins
// its segments with "/". Empty segments are dropped ("a//b" is "a/b"); ".",
// "..", a NUL byte, and the emulator's own directory for partial uploads are
// refused. Returns the error text, empty on success.
std::string NormalizeDrivePath(std::string_view plain, std::string& out);

// Strict percent-decoding ("%" must start two hex digits); false otherwise.
bool PercentDecode(std::string_view in, std::string& out);

struct GraphOptions {
  std::string drive_dir;     // where items are stored; unused when discarding
  bool discard = false;      // count and hash, store nothing
  bool lenient = false;      // no 320 KiB multiple rule for ranges
  uint64_t simple_max = kSimpleUploadLimit;  // 0: no limit on a content PUT
  // Seconds a session lives after its creation and after each range it
  // took; 0: for ever.
  double session_ttl = 86'400;
  // OneDrive for Business: a second open session on a path is 409
  // nameAlreadyExists, a session request whose item names fileSize, size or
  // @odata.type is 400, and nextExpectedRanges close at the last byte.
  bool business = false;
  uint64_t quota = 0;           // bytes the drive may hold; 0: no limit
  // The host name upload URLs carry instead of Graph's, on the same port:
  // a client must not send Graph's token there. Empty: Graph's own.
  std::string upload_host;
  bool empty_session = false;   // accept a session for 0 bytes ("bytes 0--1/0")
  Conflict session_conflict = Conflict::kFail;  // a session's default
  int throttle = 0;  // requests per second per access token before 429; 0: none
};

class GraphStandIn {
 public:
  GraphStandIn(GraphOptions options, State& state, const AccessTokens& tokens);
  ~GraphStandIn();

  // Creates the drive directory. Returns the error text.
  std::string Prepare();

  void PutContent(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader, Exchange& ex);
  void CreateSession(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader, Exchange& ex);
  void PutRange(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader, Exchange& ex);
  void SessionStatus(const httplib::Request& req, httplib::Response& res);
  void CancelSession(const httplib::Request& req, httplib::Response& res);
  // GET of an item by path.
  void GetItem(const httplib::Request& req, httplib::Response& res);
  // DELETE of an item by path (graph_delete.cpp).
  void DeleteItem(const httplib::Request& req, httplib::Response& res);
  // Anything else under /v1.0.
  void Unsupported(const httplib::Request& req, httplib::Response& res);

  // Ends the session `req`'s upload URL names as if it had expired: every
  // request to it from now on is 404. Nothing when there is none.
  void ExpireSession(const httplib::Request& req);

  // The number of the session whose upload URL `req` addresses, also after
  // it ended; 0 for an address no session ever had.
  uint64_t SessionNumber(const httplib::Request& req) const;

 private:
  class Sink;
  struct Session;
  struct Item {
    std::string id;
    uint64_t size = 0;
    std::string sha256;
    std::string quick_xor;
  };
  // Where a completing upload goes: its path, and whether it replaces an item.
  struct Placement {
    std::string path;
    std::string id;
    bool replaces = false;
  };

  // False after answering 401: no access token, an unknown or an expired one.
  bool Authenticate(const httplib::Request& req, httplib::Response& res) const;
  // False after answering 507: `incoming` more bytes would not fit the quota.
  bool Fits(uint64_t incoming, const httplib::Request& req, httplib::Response& res) const;
  // True after answering 429: `token` made its allowance of requests in the
  // last second. Requests let through are counted.
  bool Throttled(const std::string& token, const httplib::Request& req, httplib::Response& res);
  // The drive path between "/v1.0/me/drive/root:" and ":/suffix" (the path to
  // the end, an optional ":" dropped, when `suffix` is empty); false after
  // answering 400.
  bool ItemPath(const httplib::Request& req, httplib::Response& res, std::string_view suffix,
                std::string& path);
  // Opens where an item's bytes go while they arrive. Returns the error text.
  std::string OpenSink(std::unique_ptr<Sink>& out);
  // Decides where an upload to `path` lands under `conflict`; false after
  // answering 409 (fail, and the path holds an item). Callers hold commit_mu_.
  bool Place(const std::string& path, Conflict conflict, const httplib::Request& req,
             httplib::Response& res, Placement& out);
  // Moves a finished sink into place, records the item and answers with it
  // (201 new, 200 replaced); false after answering. Callers hold commit_mu_.
  bool Commit(Sink& sink, const Placement& where, const char* via, httplib::Response& res);
  bool Occupied(const std::string& path) const;  // callers hold mu_
  // Moves `session`'s expiry a lifetime on from now (callers hold its lock
  // or have it to themselves).
  void Extend(Session& session) const;
  // The open session an upload URL names; an expired one ends here.
  std::shared_ptr<Session> FindSession(const httplib::Request& req);

  GraphOptions options_;
  State& state_;
  const AccessTokens& tokens_;
  std::string partial_dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // open sessions only
  std::map<std::string, uint64_t> numbers_;  // every session ever opened, by id
  std::map<std::string, Item> items_;        // every stored item, by path
  uint64_t used_ = 0;                        // their sizes summed
  // Serialises completing uploads: where one lands depends on what is stored.
  std::mutex commit_mu_;
  std::mutex throttle_mu_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> recent_;  // by token
};

}  // namespace driveferry::emulator
