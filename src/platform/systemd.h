// The service manager and the journal, for a worker run as a systemd unit:
// readiness, status and watchdog notifications, and whether standard error
// is connected to the journal. Everything here is a no-op outside systemd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace driveferry::platform::systemd {

// Sends one notification ("READY=1", "STATUS=...", "WATCHDOG=1",
// "STOPPING=1") to $NOTIFY_SOCKET. Returns false when there is no socket or
// the send failed; callers carry on either way. Never blocks: a message
// the socket's full queue cannot take is dropped and counted
// (platform/notify_socket.h).
bool Notify(std::string_view state);

// The watchdog interval the unit asks for (WatchdogSec=), in microseconds;
// 0 when the watchdog is off or meant for another process.
uint64_t WatchdogMicroseconds();

// The unit this process runs in ("driveferry.service"), from its control
// group; empty outside a service unit (a login session, a scope, a container
// without systemd).
std::string OwnServiceUnit();

// The stop timeout systemd gives `unit` (TimeoutStopSec=, drop-ins
// included), in microseconds, asked over the system bus; nothing when there
// is no bus to ask or the unit is unknown to it. Without limit: UINT64_MAX.
std::optional<uint64_t> UnitStopTimeoutMicroseconds(const std::string& unit);

// The release of the running systemd (252 for "252.19-1~deb12u1"), asked
// over the system bus; nothing without a bus.
std::optional<int> ManagerVersion();

// Whether standard error is the journal's stream: $JOURNAL_STREAM names the
// device and inode of file descriptor 2. Looked up once, on first use.
bool StderrIsJournal();

// The syslog priority prefix journald strips from a line of standard error:
// "<3>" for lines tagged [ERROR] or [Error], "<4>" for [WARN], "<6>" else.
// Only the tags that lead the message count, so a task's file name holding
// "[Error]" does not raise its line.
std::string_view PriorityPrefix(std::string_view message);

}  // namespace driveferry::platform::systemd
