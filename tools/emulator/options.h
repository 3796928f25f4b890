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
  double session_ttl = 86'400;
  bool business = false;
  bool empty_session = false;
  Conflict session_conflict = Conflict::kFail;
  int throttle = 0;
  bool discard = false;
  bool quiet = false;
  std::vector<Fault> faults;
  // Keep every request as it came (Emulator::Requests); for tests, which
  // run the emulator in-process. No command-line flag: a long run would
  // keep every body in memory.
  bool record_requests = false;
};

// Parses the arguments (without the program name). Returns the error text;
// `help` is set when --help was given.
std::string ParseOptions(const std::vector<std::string>& args, Options& out, bool& help);

std::string Usage();

}  // namespace driveferry::emulator
