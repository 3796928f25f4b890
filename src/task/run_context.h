// What the tasks of one run share besides their task server connection
// (ApiInfo) and the site: Graph's settings, the folders task files may be
// read beneath, and the run's storage gate. Start-up fills one per run; each
// worker loop binds it to its thread for the tasks it runs. A task is
// reached from the loop through the batch handler and the resume step,
// whose calls carry the connection, the site and the thread number; the
// binding hands it the rest without putting Graph's settings on the task
// server's connection.
#pragma once

#include "onedrive/graph_settings.h"
#include "platform/read_roots.h"

namespace driveferry::task {

class StorageGate;

struct RunContext {
  onedrive::GraphSettings graph;
  // Where tasks may read their files ("readRoots"); none: anywhere.
  platform::ReadRoots read_roots;
  StorageGate* storage = nullptr;  // null: no gate (always open)
};

// The context bound to the calling thread; outside any binding, one with
// the built-in defaults and no gate.
const RunContext& BoundRun();

// Binds `run` to the calling thread for this object's life; the binding
// before it comes back after. `run` must outlive it.
class RunBinding {
 public:
  explicit RunBinding(const RunContext* run);
  ~RunBinding();
  RunBinding(const RunBinding&) = delete;
  RunBinding& operator=(const RunBinding&) = delete;

 private:
  const RunContext* previous_;
};

}  // namespace driveferry::task
