// The program itself: the line it prints on start, and a clean exit on the
// stop signals even while a request is stalled.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using driveferry::testing::ChildProcess;
using driveferry::testing::TempDir;
using driveferry::testing::WaitUntil;

// Starts the emulator with `args`, its output going to files in `dir`.
std::string Spawn(ChildProcess& child, const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {DRIVEFERRY_EMULATOR_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return child.Start(argv, dir.path(), dir.path() + "/out", dir.path() + "/err");
}

// The first line of what the emulator printed, once there is one.
std::string FirstLine(const TempDir& dir) {
  std::string line;
  WaitUntil([&] {
    std::ifstream in(dir.path() + "/out");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t end = text.find('\n');
    if (end == std::string::npos) return false;
    line = text.substr(0, end);
    return true;
  });
  return line;
}

TEST(EmulatorProgram, PrintsWhereItListensAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir("driveferry-emu");
    ChildProcess child;
    ASSERT_EQ(Spawn(child, dir, {"--discard", "--quiet", "--fault", "getList:1=stall"}), "");
    std::string text = FirstLine(dir);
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
    kill(child.pid(), sig);
    std::optional<int> status = child.WaitExit(std::chrono::seconds(20));
    child.Kill();  // when it did not end by itself
    stalled.join();
    EXPECT_EQ(status, 0);
  }
}

TEST(EmulatorProgram, RefusesBadOptions) {
  TempDir dir("driveferry-emu");
  ChildProcess child;
  ASSERT_EQ(Spawn(child, dir, {"--port", "x"}), "");
  EXPECT_EQ(child.WaitExit(std::chrono::seconds(20)), 2);
}

}  // namespace
