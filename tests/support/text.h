// Text comparisons that tests of HTTP peers need (header names, tokens).
#pragma once

#include <string_view>

namespace driveferry::testing {

// ASCII letters compared without regard to case; other bytes exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);

}  // namespace driveferry::testing
