#include "task/run_context.h"

namespace driveferry::task {
namespace {

// Which run the calling thread's tasks belong to: a binding, not the run's
// state, which stays with the run.
thread_local const RunContext* bound_run = nullptr;

}  // namespace

const RunContext& BoundRun() {
  static const RunContext kNone;  // constant: the built-in defaults
  return bound_run != nullptr ? *bound_run : kNone;
}

RunBinding::RunBinding(const RunContext* run) : previous_(bound_run) { bound_run = run; }
RunBinding::~RunBinding() { bound_run = previous_; }

}  // namespace driveferry::task
