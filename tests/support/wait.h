// Waiting for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>

namespace driveferry::testing {

// Polls `condition` every `interval` until it holds or `timeout` has passed;
// returns whether it held. The condition is checked once more at the
// deadline, so a slow machine never fails a wait that has just come true.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace driveferry::testing
