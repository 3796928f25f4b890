// A datagram socket standing in for systemd's notification socket: the
// worker is given its path as NOTIFY_SOCKET, the test reads what it sends
// (READY=1, STATUS=, WATCHDOG=1, STOPPING=1, EXTEND_TIMEOUT_USEC=) with the
// time each message arrived.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace driveferry::testing {

class NotifySocket {
 public:
  using Clock = std::chrono::steady_clock;
  struct Message {
    Clock::time_point at;
    std::string text;
  };

  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // Every datagram that arrives within `d`.
  std::vector<std::string> Receive(std::chrono::milliseconds d) {
    std::vector<std::string> out;
    for (Message& m : ReceiveTimed(d, nullptr)) out.push_back(std::move(m.text));
    return out;
  }

  // Every datagram that arrives within `d`, with its arrival; ends early
  // once `done` says so (checked between datagrams, every 5 ms at most).
  std::vector<Message> ReceiveTimed(std::chrono::milliseconds d,
                                    const std::function<bool(const std::vector<Message>&)>& done) {
    std::vector<Message> out;
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
        continue;
      }
      if (done && done(out)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace driveferry::testing
