/*
 * Runs the driveferry binary as a child process in a given directory and turns its log into text
 * that tests can compare. The constructor starts the child with its output sent to files there;
 * the readers go back to those files on each call, so they also work while the child runs.
 */
#include "e2e/worker_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"

extern char** environ;

namespace driveferry::testing {
namespace {

std::vector<std::string> CleanEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // systemd sets these for its services; inherited from the test's own surroundings, they could
    // change how the child behaves. Names in extra are dropped here so that each appears once.
    if (name == "NOTIFY_SOCKET" || name == "JOURNAL_STREAM" || name.rfind("WATCHDOG_", 0) == 0 ||
        extra.count(name) != 0) {
      continue;
    }
    env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

WorkerProcess::WorkerProcess(const std::string& dir, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env)
    : dir_(dir) {
  std::ofstream(dir + "/stderr.txt").close();
  std::vector<std::string> argv = {DRIVEFERRY_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  start_error_ = child_.Start(argv, dir, dir + "/stdout.txt", dir + "/stderr.txt",
                              CleanEnvironment(env));
}

void WorkerProcess::Signal(int sig) {
  if (child_.Running()) ::kill(child_.pid(), sig);
}

std::vector<std::string> WorkerProcess::StderrLines() const { return Lines(Stderr()); }

std::vector<std::string> WorkerProcess::Messages() const {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  for (const std::string& line : StderrLines()) {
    // A line without a timestamp fails the test but is still returned.
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    out.push_back(Message(line));
  }
  return out;
}

// Device and inode: appending keeps the id, a new file put in its place changes it. Empty if stat
// fails.
std::string WorkerProcess::StderrId() const {
  struct stat st {};
  if (::stat((dir_ + "/stderr.txt").c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string WorkerProcess::Read(const char* name) const {
  // No separator is added, so name must begin with a slash.
  return ReadFile(dir_ + name);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The stamp "2020/01/01 00:00:00 " is 20 characters; a shorter line comes back whole.
std::string Message(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

}  // namespace driveferry::testing
