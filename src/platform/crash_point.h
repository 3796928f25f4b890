// Named moments at which a test may have the process killed: the restart
// tests end a run with SIGKILL exactly between two steps whose order the
// state directory's promises rest on (a journal write and its rename, the
// report and the removal of its record), which no kill from outside can hit
// reliably.
//
// Off unless the environment names a moment: DRIVEFERRY_CRASH_AT=NAME or
// NAME@N (the Nth time the process reaches NAME, counted from 1). The
// variable is read once; a point that is not named costs one relaxed load.
#pragma once

#include <string_view>

namespace driveferry::platform {

// The moments the worker marks.
inline constexpr std::string_view kCrashBeforeIntent = "before-intent";    // before a task's first journal write
inline constexpr std::string_view kCrashJournalRename = "journal-rename";  // a journal file written, not yet renamed
inline constexpr std::string_view kCrashMidRange = "mid-range";            // half of a range's body read
inline constexpr std::string_view kCrashBeforeReport = "before-report";    // stored, the report not yet sent
inline constexpr std::string_view kCrashAfterReport = "after-report";      // reported, the record not yet removed

// Kills the process with SIGKILL when `name` is the moment the environment
// names and this is its Nth arrival; otherwise returns at once.
void CrashPoint(std::string_view name);

}  // namespace driveferry::platform
