// One Send's state as libcurl's callbacks see it (Transfer), and those
// callbacks: the body read and put back for a resend, every send counted
// (and libcurl's own resend refused where the request says), the time
// limits checked on progress (stop, deadline, reply deadline, stall), the
// reply's head and body taken in, redirects judged, and libcurl's
// informational text read for a GOAWAY. Internal to the HTTP layer.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http.h"
#include "platform/http_handle.h"

namespace driveferry::platform::http::detail {

struct TlsTrust;  // platform/http_tls.cpp

// State shared with libcurl's callbacks for one Send. It lives on Send's
// stack and must stay put while curl_easy_perform runs.
struct Transfer {
  const Body* body = nullptr;
  RateLimit* bandwidth = nullptr;  // Settings::bandwidth
  int64_t file_start = -1;  // file position when Send started
  int64_t sent = 0;         // body bytes handed to libcurl since the start
  std::string body_error;   // why the body could not be read
  bool body_threw = false;  // reading the body threw

  // Stall detection: when the byte counts last moved by kStallBytes.
  long stall_seconds = 0;
  curl_off_t checkpoint_bytes = 0;
  std::chrono::steady_clock::time_point checkpoint;
  bool stalled = false;
  // Running when the stop's abort came: ended by it. A request started
  // after the abort (a task's failure report, a session's cancel) is not.
  bool abortable = false;
  bool ends_at_stop = false;  // Request::ends_at_stop

  long deadline_seconds = 0;
  std::chrono::steady_clock::time_point started;
  bool past_deadline = false;
  // The reply's own deadline, counted from the body's last byte.
  long reply_deadline_seconds = 0;
  bool body_out = false;
  std::chrono::steady_clock::time_point body_out_at;
  bool past_reply_deadline = false;

  // The redirect rule, the address the current send went to, and why a
  // redirect was refused.
  Redirects redirects = Redirects::kAny;
  std::string origin;
  std::string current;
  std::string redirect_refused;
  bool stopped = false;

  int max_sends = 0;
  int sends = 0;
  bool resend_refused = false;
  // libcurl sent again (or was refused): the first send was on a kept connection.
  bool resent = false;
  // An at_most_once request on a kept HTTP/2 connection: its stream's id,
  // and the last stream id of a GOAWAY that came during the transfer. The
  // server never processed a stream above that id, so libcurl's resend of
  // it (on a new connection) is let through.
  long h2_stream = 0;
  long goaway_last_stream = -1;

  std::string* reply_body = nullptr;
  size_t reply_limit = 0;
  bool too_large = false;
  std::string* retry_after = nullptr;
  bool in_head = false;
  bool head_started = false;  // some reply head began (a status line arrived)
  long head_status = 0;
  long complete_heads = 0;  // reply heads, 1xx aside, that arrived whole

  TlsTrust* trust = nullptr;  // the CA certificates the peer is verified against
  std::string tls_error;      // why no TLS connection could be set up
};

// Runs `callback`; an exception it throws (memory running out, say) gives
// `failed`, the callback's way of ending the transfer, and sets `*threw`:
// no exception may unwind through libcurl's C frames, which would leave the
// handle in the middle of a transfer.
template <typename Result, typename Callback>
Result Caught(Result failed, const Callback& callback, bool* threw = nullptr) noexcept {
  try {
    return callback();
  } catch (...) {
    if (threw != nullptr) *threw = true;
    return failed;
  }
}

// The send buffer a new connection asks for (SO_SNDBUF), or 0 to leave it
// to the kernel's autotuning, from the host's limits: net.core.wmem_max (the
// most a socket may ask for; the kernel doubles what it is asked for, for
// its bookkeeping) and the largest autotuned buffer (net.ipv4.tcp_wmem's
// third field). What a connection keeps in flight is bounded by its send
// buffer, so on a path of 100 ms 4 MiB carries at most ~40 MB/s: the
// buffer is asked for only where that gives more than autotuning would.
int SendBufferFor(long core_wmem_max, long tcp_wmem_max);

// Sets on `h` every callback a request has, each seeing `t`, and opens the
// socket of a connection to a peer on another host with SendBufferFor the
// host's limits (read once).
void SetTransferCallbacks(EasyHandle& h, Transfer& t);
// Turns on libcurl's informational text for the transfer, read for a GOAWAY
// (ReadDebugText) and nothing else.
void SetDebugText(EasyHandle& h, Transfer& t);

}  // namespace driveferry::platform::http::detail
