/*
 * Starts a program with posix_spawn and follows it through pid_ and status_: a pid without a
 * status means a child not yet reaped. Running() polls through Reap(), WaitExit() and Stop()
 * repeat that poll with WaitUntil, and Kill() ends in a blocking waitpid. An object can start
 * another program once the previous one has been reaped.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "support/wait.h"

extern char** environ;

namespace driveferry::testing {

std::string ChildProcess::Start(const std::vector<std::string>& argv, const std::string& cwd,
                                const std::string& stdout_path, const std::string& stderr_path,
                                const std::optional<std::vector<std::string>>& env) {
  if (argv.empty()) return "no program to start";
  if (Running()) return "already running";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added, so relative output paths below are resolved in
  // cwd.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(),
                       env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "cannot start " + argv[0] + ": " + std::strerror(rc);
  pid_ = pid;
  // Drops the status of an earlier child; with it still set, Running() would report the new one as
  // ended.
  status_.reset();
  return "";
}

// WNOHANG makes waitpid return 0 while the child runs, which leaves status_ empty. Once status_ is
// set, waitpid is not called again, since the system may reuse a reaped pid.
void ChildProcess::Reap() {
  int status = 0;
  if (pid_ > 0 && !status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
}

bool ChildProcess::Running() {
  Reap();
  return pid_ > 0 && !status_;
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  WaitUntil([this] { return !Running(); }, timeout, std::chrono::milliseconds(20));
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

bool ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return true;
  ::kill(pid_, SIGTERM);
  if (WaitUntil([this] { return !Running(); }, grace)) return true;
  Kill();
  return false;
}

void ChildProcess::Kill() {
  if (!Running()) return;
  ::kill(pid_, SIGKILL);
  // Blocks without a timeout, as SIGKILL cannot be caught or ignored.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = status;
}

}  // namespace driveferry::testing
