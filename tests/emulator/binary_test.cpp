// The program itself: the line it prints on start, and a clean exit on the
// stop signals even while a request is stalled.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Starts the emulator with `args`; its standard output comes through a pipe.
Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    std::string bin = DRIVEFERRY_EMULATOR_BIN;
    argv.push_back(bin.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fdopen(fds[0], "r")};
}

// The exit status, or -1 when the child is still running after `limit`.
int WaitExit(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

TEST(EmulatorProgram, PrintsWhereItListensAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child child = Spawn({"--discard", "--quiet", "--fault", "getList:1=stall"});
    ASSERT_GT(child.pid, 0);
    char line[256] = {0};
    ASSERT_NE(fgets(line, sizeof line, child.out), nullptr);
    std::string text = line;
    ASSERT_EQ(text.rfind("listening 127.0.0.1:", 0), 0u) << text;
    int port = std::stoi(text.substr(text.find(':') + 1));

    httplib::Client c("127.0.0.1", port);
    auto info = c.Get("/api/basicInfo", {{"Authorization", "Bearer emulator-token"}});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);

    // A request that is never answered must not hold up the exit.
    std::thread stalled([port] {
      httplib::Client s("127.0.0.1", port);
      s.set_read_timeout(60, 0);
      s.Get("/api/getList?num=1", {{"Authorization", "Bearer emulator-token"}});
    });
    for (int i = 0; i < 200; ++i) {  // until the stalled request has arrived
      auto st = c.Get("/_emulator/status");
      if (st && nlohmann::json::parse(st->body)["counters"]["requests"]["getList"] == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child.pid, sig);
    int status = WaitExit(child.pid, std::chrono::seconds(20));
    if (status == -1) kill(child.pid, SIGKILL);
    stalled.join();
    fclose(child.out);
    EXPECT_EQ(status, 0);
  }
}

TEST(EmulatorProgram, RefusesBadOptions) {
  Child child = Spawn({"--port", "x"});
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(WaitExit(child.pid, std::chrono::seconds(20)), 2);
  fclose(child.out);
}

}  // namespace
