// The datagram socket systemd reads notifications from ($NOTIFY_SOCKET).
// Sends never block: the signal-taking thread sends STOPPING=1 and the stop
// extensions, and a socket nobody reads (a full queue) must not keep it
// from the stop. A message that does not fit is dropped and counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace driveferry::platform::notify {

enum class Sent {
  kSent,
  kNoSocket,  // $NOTIFY_SOCKET unset, or no address this code can reach
  kDropped,   // the queue was full (or the send failed): counted
};

// Sends `message` to the socket $NOTIFY_SOCKET names (a path, or "@name" in
// the abstract namespace), without blocking. The socket is opened on first
// use and kept. A drop is logged at once as a [WARN] with the count of
// drops so far, then at most once a minute while drops go on.
Sent Send(std::string_view message);

// Messages dropped since start.
int64_t Dropped();

// The [WARN] text for `dropped` messages dropped so far.
std::string DropWarning(int64_t dropped);

}  // namespace driveferry::platform::notify
