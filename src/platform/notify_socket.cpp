/*
 * Sends datagrams to the service manager's socket through one shared descriptor, opened by the
 * first send and kept from then on. A mutex covers the opening, the sends and the throttling of
 * the warning, while the drop counter is atomic so that it can be read without the lock.
 */
#include "platform/notify_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/log.h"

namespace driveferry::platform::notify {
namespace {

using Clock = std::chrono::steady_clock;

struct Socket {
  std::mutex mu;
  bool opened = false;  // tried to open, whatever came of it
  int fd = -1;
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  Clock::time_point last_warning{};
  bool warned = false;
};

Socket& TheSocket() {
  static Socket* socket = new Socket;  // never destroyed: threads notify at exit
  return *socket;
}

std::atomic<int64_t> dropped{0};

// Under s.mu.
void Open(Socket& s) {
  // Set before any check, so an unset or unusable address is settled once and later sends return
  // kNoSocket without looking at the environment again.
  s.opened = true;
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || env[0] == '\0') return;
  const size_t len = std::strlen(env);
  if ((env[0] != '/' && env[0] != '@') || len >= sizeof s.addr.sun_path) return;
  s.addr.sun_family = AF_UNIX;
  std::memcpy(s.addr.sun_path, env, len);
  if (env[0] == '@') s.addr.sun_path[0] = '\0';  // the abstract namespace
  // The length counts only the name's own bytes: in the abstract namespace every byte counts, so a
  // trailing zero would name a different socket.
  s.addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  s.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

}  // namespace

std::string DropWarning(int64_t count) {
  return "[WARN] Service manager notification dropped: the queue of NOTIFY_SOCKET is full (" +
         std::to_string(count) + " dropped so far); systemctl status may show an old status";
}

Sent Send(std::string_view message) {
  Socket& s = TheSocket();
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.opened) Open(s);
  if (s.fd < 0) return Sent::kNoSocket;
  ssize_t n;
  do {
    n = ::sendto(s.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&s.addr), s.addr_len);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return Sent::kSent;
  // Counted before the throttle, so a warning's figure includes the drops that were not logged:
  // after 1 logged and 40 silent drops, the next one says 42.
  const int64_t count = dropped.fetch_add(1) + 1;
  const Clock::time_point now = Clock::now();
  if (s.warned && now - s.last_warning < std::chrono::minutes(1)) return Sent::kDropped;
  s.warned = true;
  s.last_warning = now;
  lock.unlock();  // the log takes its own lock; never both
  Log(DropWarning(count));
  return Sent::kDropped;
}

int64_t Dropped() { return dropped.load(); }

}  // namespace driveferry::platform::notify
