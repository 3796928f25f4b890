// A loopback port that refuses connections: bound, never listened on, so a
// request to it fails at once with "connection refused".
#pragma once

#include <string>

namespace driveferry::testing {

class DeadPort {
 public:
  DeadPort();
  ~DeadPort();
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace driveferry::testing
