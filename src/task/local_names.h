// The rule for names a task record contributes to local paths: a folder and
// file name below the site's upload directory, a chunk file's name, a full
// path. The task server is trusted with the names of the site's own files,
// not with paths that climb out of the storage root or are cut short.
#pragma once

#include <string>
#include <string_view>

namespace driveferry::task {

// Why `text` (the attribute `what`) cannot become part of a local path, empty
// when it can. No text may hold a NUL byte, which would end the path early
// ("secret.txt\0.part" opens "secret.txt"). A name joined below the storage
// root (`below_root`) may also hold no ".." segment and may not start with
// "/". The texts name the attribute and the rule, never quote the name.
std::string CheckLocalName(std::string_view text, std::string_view what, bool below_root);

}  // namespace driveferry::task
