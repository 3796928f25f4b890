// The packaged example conf.yaml's placeholders. A worker started on the
// untouched example can only fail, and would be restarted without end:
// start-up and --check name what is still a placeholder and end with the
// configuration's exit status (78), which the unit does not restart.
#pragma once

#include <string>

#include "startup/config.h"

namespace driveferry {

inline constexpr char kExampleToken[] = "change-me";
inline constexpr char kExampleHost[] = "files.example.org";

// The keys that still hold the example's values, worded for the log
// ("token is still the example's \"change-me\""...); empty when none does.
std::string PlaceholderProblem(const taskConfig& conf);

}  // namespace driveferry
