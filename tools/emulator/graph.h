// The Graph stand-in: the parts of Microsoft Graph v1.0 that the worker uses,
// with Graph's documented rules enforced so that a worker which would fail
// against the real service fails here too.
//
//   PUT  /v1.0/me/drive/root:/PATH:/content              whole item (201)
//   POST /v1.0/me/drive/root:/PATH:/createUploadSession  upload session (200)
//   PUT    /_upload/ID   one byte range (202, or 201 with the item after the last)
//   GET    /_upload/ID   session status (nextExpectedRanges)
//   DELETE /_upload/ID   cancel (204)
//
// Items are stored under the drive directory at their percent-decoded paths;
// a path that could leave that directory is refused, never written.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/digest.h"
#include "emulator/faults.h"
#include "emulator/state.h"

namespace driveferry::emulator {

// Graph's limits on the ranges of an upload session.
inline constexpr uint64_t kFragmentMultiple = 327'680;     // 320 KiB
inline constexpr uint64_t kFragmentLimit = 62'914'560;     // 60 MiB, exclusive

// Checks an item path given as plain text (as a task file names it) and joins
// its segments with "/". Empty segments are dropped ("a//b" is "a/b"); ".",
// "..", a NUL byte, and the emulator's own directory for partial uploads are
// refused. Returns the error text, empty on success.
std::string NormalizeDrivePath(std::string_view plain, std::string& out);

// Strict percent-decoding ("%" must start two hex digits); false otherwise.
bool PercentDecode(std::string_view in, std::string& out);

struct GraphOptions {
  std::string drive_dir;     // where items are stored; unused when discarding
  std::string access_token;  // the bearer token Graph requests must carry
  bool discard = false;      // count and hash, store nothing
  bool lenient = false;      // no 320 KiB multiple rule for ranges
};

class GraphStandIn {
 public:
  GraphStandIn(GraphOptions options, State& state);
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
  // Anything else under /v1.0.
  void Unsupported(const httplib::Request& req, httplib::Response& res);

  // The number of the session whose upload URL `req` addresses, also after
  // it ended; 0 for an address no session ever had.
  uint64_t SessionNumber(const httplib::Request& req) const;

 private:
  class Sink;
  struct Session;

  bool Authorized(const httplib::Request& req) const;
  // The drive path between "/v1.0/me/drive/root:" and `suffix`; false after
  // answering 400.
  bool ItemPath(const httplib::Request& req, httplib::Response& res, std::string_view suffix,
                std::string& path);
  // Opens where an item's bytes go while they arrive. Returns the error text.
  std::string OpenSink(std::unique_ptr<Sink>& out);
  // Moves a finished sink to `path` and records the item; false after answering.
  bool Commit(Sink& sink, const std::string& path, const char* via, httplib::Response& res,
              int status);
  std::shared_ptr<Session> FindSession(const httplib::Request& req);

  GraphOptions options_;
  State& state_;
  std::string partial_dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // open sessions only
  std::map<std::string, uint64_t> numbers_;  // every session ever opened, by id
};

}  // namespace driveferry::emulator
