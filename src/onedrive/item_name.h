// Whether the driveItem Graph made sits where the task asked: under the
// asked name and, when the item says, in the asked folder. Graph has been
// seen to store a "+" as a blank and to decode a name twice; OneDrive names
// are case-insensitive, so letter case (and Unicode normalization) do not
// count as a difference.
#pragma once

#include <string>
#include <string_view>

namespace driveferry::onedrive {

// Empty when the driveItem `item` (JSON text) is named `name` and, when it
// has a parentReference.path, lies in `folder` (the drive path below the
// root, "/" between names); otherwise where Graph stored it ("docs/a b.txt").
// An item that does not decode or has no name is not judged here.
std::string StoredElsewhere(const std::string& item, std::string_view folder,
                            std::string_view name);

// `text` in Unicode Normalization Form C with its letter case folded; bytes
// that are not UTF-8 stay as they are.
std::string FoldName(std::string_view text);

// A drive path below the root as the request sends it: each name
// percent-encoded, "+" too (Graph may read a raw "+" as a blank).
std::string EscapeItemPath(std::string_view plain);

}  // namespace driveferry::onedrive
