// How a task's Graph requests go out: the base address, how long one task
// may wait for Graph to recover, the HTTP limits. Start-up makes them once
// from conf.yaml ("graph", "graphRetry", the timeouts); each task's Graph
// client is set up from them (Client::Init). A value made here holds the
// built-in defaults.
#pragma once

#include <string>

#include "onedrive/client.h"
#include "platform/http.h"

namespace driveferry::onedrive {

struct GraphSettings {
  std::string base = kDefaultGraphBase;
  // The longest one task may wait for Graph to recover; 0: no retry.
  double retry_seconds = 0;
  platform::http::Settings http;
};

}  // namespace driveferry::onedrive
