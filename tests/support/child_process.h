// A program that a test starts, stops and reaps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace driveferry::testing {

// A program started with its standard output and error going to files.
// Stopped by its pid only: SIGTERM, then SIGKILL when it has not ended in
// time. Dropping it stops it, so no test leaves a process behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program's path; `env` its whole environment ("NAME=VALUE"
  // each), this process's when none is given. Returns the error text, empty
  // on success.
  std::string Start(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::string& stdout_path, const std::string& stderr_path,
                    const std::optional<std::vector<std::string>>& env = std::nullopt);
  pid_t pid() const { return pid_; }
  bool Running();
  // The exit status once it ended by itself within `timeout`; nothing while
  // it runs on, or when a signal ended it.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Whether it ended on SIGTERM within the grace time (false: it needed SIGKILL).
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // SIGKILL at once, then reaps it.
  void Kill();
  // The raw wait status once reaped.
  std::optional<int> status() const { return status_; }

 private:
  void Reap();

  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace driveferry::testing
