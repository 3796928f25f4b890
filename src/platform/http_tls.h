// The TLS state of the process, shared by every thread's connections: one
// store of CA certificates per CA setting, read once, against which every
// connection verifies its peer, and one share of TLS sessions, so a new
// connection to a host any thread has been to resumes its session. Internal
// to the HTTP layer.
#pragma once

#include <string>

#include "platform/http_handle.h"
#include "platform/http_transfer.h"

namespace driveferry::platform::http::detail {

// Once in GlobalInit, before any thread starts: reads $CURL_CA_BUNDLE and
// libcurl's built-in CA locations.
void InitTls();
// The options of one request that draw on the shared TLS state; `ca_file`
// as Client's (empty: the process's default).
void ApplyTls(EasyHandle& h, Transfer& t, const std::string& ca_file);

}  // namespace driveferry::platform::http::detail
