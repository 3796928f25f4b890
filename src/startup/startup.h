// The program: the command line, then the worker's start-up (banner,
// conf.yaml, the shared task server connection, the site information, the
// worker threads under the supervisor) or one of the other modes.
#pragma once

#include <string>
#include <vector>

#include "startup/exit_status.h"
#include "startup/probe.h"

namespace driveferry {

// The command line: no argument runs the worker.
enum class Mode { kRun, kHelp, kVersion, kCheck, kStatus, kUsage };
// Without the program name. "--check" may be followed by "--policy ID" and
// then "--large", which go into `probe` when given.
Mode ParseArguments(const std::vector<std::string>& args, ProbeOptions* probe = nullptr);
std::string UsageText();
std::string VersionText();

// The program. Returns the exit status. Everything a run sets up belongs to
// that run: a second call reads conf.yaml afresh.
int Main(int argc, char** argv);
int Main();

}  // namespace driveferry
