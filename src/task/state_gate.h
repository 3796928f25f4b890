// The state directory's gate: a task whose record could not be removed
// after its report would be uploaded and reported again by the next start.
// While any such record stays, the worker threads take no new task; before
// every poll the removals are tried again, and polling goes on by itself
// once the directory takes them.
#pragma once

#include <cstdint>

namespace driveferry::task::state_gate {

// The record of task `taskId` is to go but could not.
void Hold(int64_t taskId);

// Before a poll: tries the held removals again; true when none is left.
bool MayTakeTasks();

// Forgets every held removal (tests).
void ResetForTesting();

}  // namespace driveferry::task::state_gate
