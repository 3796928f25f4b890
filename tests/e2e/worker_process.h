// The driveferry binary run by a test on its own, outside a scenario: in a
// directory of the test's choosing, with the arguments and environment it
// gives, standard output and error going to "stdout.txt" and "stderr.txt"
// there.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace driveferry::testing {

class WorkerProcess {
 public:
  // The environment is this process's without what would tell the worker
  // it runs under systemd (NOTIFY_SOCKET, JOURNAL_STREAM, WATCHDOG_*), plus
  // `env`. "stderr.txt" is made before the start, so a test can name its
  // inode beforehand (the start truncates the same file).
  explicit WorkerProcess(const std::string& dir, const std::vector<std::string>& args = {},
                         const std::map<std::string, std::string>& env = {});
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool started() const { return start_error_.empty(); }
  bool Running() { return child_.Running(); }
  pid_t pid() const { return child_.pid(); }
  // The exit status once it has ended by itself within `timeout`, or nothing.
  std::optional<int> WaitExit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return child_.WaitExit(timeout);
  }
  void Signal(int sig);
  void Kill() { child_.Kill(); }

  std::string Stdout() const { return Read("/stdout.txt"); }
  std::string Stderr() const { return Read("/stderr.txt"); }
  std::vector<std::string> StderrLines() const;
  // The log lines without their "YYYY/MM/DD HH:MM:SS " prefix, which is
  // checked on the way (a line without it is a test failure).
  std::vector<std::string> Messages() const;
  // "stderr.txt"'s device and inode as $JOURNAL_STREAM writes them.
  std::string StderrId() const;

 private:
  std::string Read(const char* name) const;

  std::string dir_;
  ChildProcess child_;
  std::string start_error_;
};

// The lines of `text`, without their line breaks.
std::vector<std::string> Lines(const std::string& text);
// The message of a log line: what follows "YYYY/MM/DD HH:MM:SS ".
std::string Message(const std::string& line);

}  // namespace driveferry::testing
