// driveferry-emulator: a task server and a Graph stand-in for local runs of
// the worker. Prints "listening ADDRESS:PORT" once it accepts connections and
// runs until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emulator/emulator.h"

int main(int argc, char** argv) {
  using driveferry::emulator::Emulator;
  using driveferry::emulator::Options;

  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  bool help = false;
  if (auto err = driveferry::emulator::ParseOptions(args, options, help); !err.empty()) {
    std::fprintf(stderr, "driveferry-emulator: %s (see --help)\n", err.c_str());
    return 2;
  }
  if (help) {
    std::fputs(driveferry::emulator::Usage().c_str(), stdout);
    return 0;
  }

  // The stop signals are taken by this thread alone, through sigwait; every
  // thread started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Emulator emulator(options);
  if (auto err = emulator.Start(); !err.empty()) {
    std::fprintf(stderr, "driveferry-emulator: %s\n", err.c_str());
    return 1;
  }
  std::string where = emulator.BaseUrl().substr(std::string("http://").size());
  std::fprintf(stdout, "listening %s\n", where.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "driveferry-emulator: %zu tasks; api %s%s; graph %s/v1.0\n",
               emulator.Status()["tasks"].size(), emulator.BaseUrl().c_str(),
               options.prefix.c_str(), emulator.BaseUrl().c_str());

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  emulator.Stop();
  std::fprintf(stderr, "driveferry-emulator: stopped by signal %d\n", signal_number);
  return 0;
}
