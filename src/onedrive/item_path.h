// The rule for the path of a drive item below the root, as the task names it
// (a folder and a file name, plain text). Front ends on the way to Graph may
// collapse dot segments and empty ones, so a path holding one could land
// somewhere else than where its text says: such a path is refused before any
// request is made.
#pragma once

#include <string>
#include <string_view>

namespace driveferry::onedrive {

// Why the item `folder` + "/" + `name` cannot be sent, empty when it can.
// Every segment (split at "/", and at "\" which some front ends take for
// one) must be neither empty, "." nor "..", and hold no NUL byte; an empty
// `folder` alone is the drive's root. The texts name the rule and the
// attribute, never quote the path.
std::string CheckItemPath(std::string_view folder, std::string_view name);

}  // namespace driveferry::onedrive
