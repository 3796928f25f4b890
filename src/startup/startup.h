// The program: the command line, then the worker's start-up (banner,
// conf.yaml, the shared task server connection, the site information, the
// worker threads under the supervisor) or one of the other modes.
#pragma once

#include <string>
#include <vector>

#include "startup/exit_status.h"

namespace driveferry {

// The command line: no argument runs the worker.
enum class Mode { kRun, kHelp, kVersion, kCheck, kUsage };
Mode ParseArguments(const std::vector<std::string>& args);  // without the program name
std::string UsageText();
std::string VersionText();

// The program. Returns the exit status. Everything a run sets up belongs to
// that run: a second call reads conf.yaml afresh.
int Main(int argc, char** argv);
int Main();

}  // namespace driveferry
