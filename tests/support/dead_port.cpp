/*
 * Binds a TCP socket to loopback with port 0, so the kernel picks a free port, then reads the
 * number back with getsockname. The descriptor stays open until destruction to hold the port.
 */
#include "support/dead_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace driveferry::testing {

DeadPort::DeadPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

DeadPort::~DeadPort() { ::close(fd_); }

}  // namespace driveferry::testing
