// The connection level: how many connections wait to be accepted, and the
// request log's timing fields.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "emulator_fixture.h"

namespace driveferry::emulator::testing {
namespace {

// A burst of connections that nobody accepts yet: every one of them must
// complete its handshake at once. With httplib's own backlog of 5 all but
// the first few would wait for a SYN retransmit, a second or more.
TEST(HttpServerBacklog, ABurstOfConnectionsIsQueuedWithoutAccepting) {
  StopSignal stop;
  HttpServer server(stop);
  const int port = server.BindAndListen("127.0.0.1", 0);
  ASSERT_GT(port, 0);

  constexpr int kBurst = 200;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  // Well under the first SYN retransmit (1 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int connected = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int error = -1;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
      ++connected;
    }
    ::close(fd);
  }
  EXPECT_EQ(connected, kBurst);
}

// Captures what the process writes to standard error while alive.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  std::string Text() {
    Restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

TEST_F(EmulatorTest, RequestLogGivesEachRequestItsStartAndEnd) {
  StderrCapture capture;
  Start(nlohmann::json::array(), [](Options& o) {
    o.quiet = false;
    Fault f;
    ASSERT_EQ(ParseFault("getList:1=delay:0.3", f), "");
    o.faults.push_back(f);
  });
  ASSERT_TRUE(TaskGet("getList?num=1"));
  std::string url = OpenSession("log.bin");
  ASSERT_TRUE(Client()->Get(url.c_str()));
  ASSERT_TRUE(Client()->Get("/_emulator/status"));
  emulator_->Stop();
  const std::string log = capture.Text();

  const std::regex line(
      R"(\[emulator\] (GET|POST|PUT|DELETE) (\S+) -> (\d{3}) start_us=(\d+) end_us=(\d+))");
  std::vector<std::smatch> lines;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    lines.push_back(*it);
  }
  ASSERT_EQ(lines.size(), 3u) << log;  // the status poll is not logged
  EXPECT_EQ(lines[0][2], "/api/getList");
  EXPECT_EQ(lines[1][2], "/v1.0/me/drive/root:/log.bin:/createUploadSession");
  EXPECT_EQ(lines[2][2], "/_upload/...");  // an upload URL is a credential
  // On one clock: each line's start comes after the previous line's start.
  int64_t previous_start = 0;
  for (const auto& m : lines) {
    SCOPED_TRACE(m[0].str());
    int64_t start = std::stoll(m[4]), end = std::stoll(m[5]);
    EXPECT_LE(start, end);
    EXPECT_GE(start, previous_start);
    previous_start = start;
  }
  // The delayed getList was in progress for its whole delay.
  EXPECT_GE(std::stoll(lines[0][5]) - std::stoll(lines[0][4]), 300'000);
  EXPECT_EQ(log.find(kAccessToken), std::string::npos);
}

}  // namespace
}  // namespace driveferry::emulator::testing
