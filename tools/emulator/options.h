// The emulator's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/faults.h"
#include "emulator/graph.h"

namespace driveferry::emulator {

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port, printed on start
  std::string prefix = "/api";  // the task server's endpoints sit below it
  std::string token = "emulator-token";                // the task server's bearer token
  std::string access_token = "emulator-access-token";  // the one Graph requests must carry
  std::string site_dir;   // the site's storage root; default: the working directory
  std::string drive_dir;  // where stored items go
  std::string task_file;
  // Tasks given in place of a task file (for tests that run the emulator in-process).
  std::optional<nlohmann::json> tasks;
  bool lenient = false;
  // Graph's rules, each with a way to relax it (see GraphOptions).
  uint64_t simple_max = kSimpleUploadLimit;
  double session_ttl = 86'400;  // from the session's creation and its latest range
  bool business = false;
  uint64_t quota = 0;        // bytes the drive holds at most; 0: no limit
  double token_ttl = 0;      // seconds an access token lives; 0: for ever
  // Every token handed out so far expires each this many seconds; 0: never.
  double token_rotate = 0;
  // The host name of upload URLs; empty: the listening address under
  // another name ("localhost" for 127.0.0.1), see UploadHostFor.
  std::string upload_host;
  bool empty_session = false;
  Conflict session_conflict = Conflict::kFail;
  int throttle = 0;
  double requeue_after = 0;  // seconds before an unreported task is handed out again; 0: never
  bool discard = false;
  bool quiet = false;
  std::vector<Fault> faults;
  // Keep every request as it came (Emulator::Requests); for tests, which
  // run the emulator in-process. No command-line flag: a long run would
  // keep every body in memory.
  bool record_requests = false;
};

// The host name upload URLs carry when none is given: the listening address
// under another name, so that they name a host other than Graph's, as
// Graph's own upload URLs do. "localhost" for a loopback address, "127.0.0.1"
// for "localhost"; any other address as it stands.
std::string UploadHostFor(const std::string& address);

// Parses the arguments (without the program name). Returns the error text;
// `help` is set when --help was given.
std::string ParseOptions(const std::vector<std::string>& args, Options& out, bool& help);

std::string Usage();

}  // namespace driveferry::emulator
