// --check: what an operator runs after editing conf.yaml or the unit. One
// line per check on standard output ("ok   ", "warn ", "FAIL "), and the
// exit status of the first check that failed.
#pragma once

#include "startup/probe.h"

namespace driveferry {

// Reads conf.yaml from the working directory, asks the task server for the
// site information, looks at the storage root and asks Graph for anything.
// Takes no task. With a policy in `probe`, then uploads a probe file with
// that storage policy (startup/probe.h) once every check before passed.
int RunCheck(const ProbeOptions& probe = {});

}  // namespace driveferry
