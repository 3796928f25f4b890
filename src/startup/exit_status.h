// The worker's exit statuses (sysexits.h): what a service manager or a
// script can act on.
#pragma once

namespace driveferry {

inline constexpr int kExitOk = 0;            // also: stopped by a signal, at any point
inline constexpr int kExitUsage = 64;        // unknown command-line argument
inline constexpr int kExitUnavailable = 69;  // task server unreachable or answering an error
inline constexpr int kExitSoftware = 70;     // worker threads did not end after a stop
inline constexpr int kExitCantCreate = 73;   // the state directory cannot be used
inline constexpr int kExitTempFail = 75;     // another process holds the state directory
inline constexpr int kExitNoPerm = 77;       // token refused; storage not readable (--check)
inline constexpr int kExitConfig = 78;       // conf.yaml unreadable or invalid

}  // namespace driveferry
