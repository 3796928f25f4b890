// HTTP over libcurl, the transport of every request the worker makes.
//
// A request ends in one of three outcomes, and the retry rules above this
// layer depend on telling them apart: it could not be built (the URL does not
// parse, or the body could not be read as declared), no reply arrived
// (connect, DNS, TLS, reset, stall), or a reply arrived with some status.
// Nothing carries over from one request to the next but pooled connections: each thread keeps one curl handle, reset before
// every request, so its kept-alive connections are reused. TLS sessions and
// the parsed CA certificates are the process's: a new connection of any
// thread to a host one thread has been to resumes that TLS session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/rate_limit.h"

namespace driveferry::platform::http {

// Timeouts are kept within these bounds: below a second nothing connects,
// and beyond a day a number is a mistake (and 10^10 seconds would overflow
// the clock's arithmetic).
inline constexpr long kMinTimeoutSeconds = 1;
inline constexpr long kMaxTimeoutSeconds = 24 * 60 * 60;
// A transfer that moves less than this many bytes in the stall time is
// abandoned as stalled: a peer that drips a byte now and then is no better
// than one that sends nothing.
inline constexpr long kStallBytes = 1024;
// What a reply body may hold unless the request says otherwise.
inline constexpr size_t kDefaultReplyLimit = 16 * 1024 * 1024;

// The limits of a client's transfers. Start-up makes them from conf.yaml
// (which keeps them within kMinTimeoutSeconds and kMaxTimeoutSeconds) and
// hands them to every client it builds; a value made here holds the defaults.
struct Settings {
  long connect_timeout_seconds = 30;
  // A transfer that moves less than kStallBytes in this long is abandoned as
  // "no reply" (or, after the reply's head, as a body cut short).
  long stall_timeout_seconds = 120;
  // The run's bandwidth cap and count of body bytes sent (rate_limit.h),
  // shared by every client of the run; null: no cap, nothing counted.
  RateLimit* bandwidth = nullptr;
};

// Once in main, before any thread starts.
void GlobalInit();

enum class Outcome { kNotBuilt, kNoReply, kReply };

// A body the caller produces while it is sent: read in order, and put back
// at an offset from the body's start when libcurl has to send it again.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `n` bytes; the count, 0 at the end, -1 on failure with `error` set.
  virtual int64_t Read(char* buffer, size_t n, std::string* error) = 0;
  // False when the body cannot start over at `offset`.
  virtual bool Rewind(int64_t offset) = 0;
};

// A request body. A memory body is not copied: it must outlive Send. A file
// body is read from the file's position at the time Send starts; when libcurl
// has to resend (a redirect, a kept-alive connection closed under it) the
// file is rewound to that position. Send leaves the file wherever sending
// stopped.
struct Body {
  enum class Kind { kNone, kMemory, kFile, kSource };
  Kind kind = Kind::kNone;
  std::string_view data;
  File* file = nullptr;
  BodySource* source = nullptr;
  // Declared length. Memory bodies always declare their size. A file body
  // without a length goes out with chunked transfer encoding.
  std::optional<int64_t> length;

  static Body None() { return {}; }
  static Body Memory(std::string_view bytes) {
    Body b;
    b.kind = Kind::kMemory;
    b.data = bytes;
    b.length = static_cast<int64_t>(bytes.size());
    return b;
  }
  static Body FromFile(File& f, std::optional<int64_t> declared_length) {
    Body b;
    b.kind = Kind::kFile;
    b.file = &f;
    b.length = declared_length;
    return b;
  }
  static Body FromSource(BodySource& s, int64_t declared_length) {
    Body b;
    b.kind = Kind::kSource;
    b.source = &s;
    b.length = declared_length;
    return b;
  }
};

struct Header {
  std::string name;
  std::string value;
};

// Which redirects a request follows. Never one from https to http.
enum class Redirects {
  kAny,         // to any address (at most 10)
  kSameOrigin,  // only to the same scheme, host and port
  kNone,        // none: the redirect is the reply
};

struct Request {
  std::string method;  // "GET", "DELETE", "POST", "PUT"
  std::string url;     // absolute; see ParseUrl for what is sent
  // Applied in order; a later header of the same name (any letter case)
  // replaces an earlier one.
  std::vector<Header> headers;
  Body body;
  // Sent on a new connection, never on a kept-alive one, and closed after it.
  // libcurl sends a request a second time by itself when a kept-alive
  // connection breaks before any byte of reply, which is wrong for a request
  // the server may already have acted on; on a new connection it never does.
  // Closing it keeps the thread's pool at the one connection it reuses.
  bool fresh_connection = false;
  // A request the server acts on each time it arrives (a report), which
  // must never reach it twice. It goes on the thread's kept connection to
  // its origin only when that connection is known alive: it delivered a
  // whole reply no more than kKeptAliveSeconds ago and stayed open, and
  // libcurl found nothing waiting on it (a peer's close) when it took it
  // up. On it, libcurl's own resend is refused (as with max_sends 1): a
  // connection that breaks under the request ends the Send with no reply
  // and `sends` 1. Over HTTP/2, where a GOAWAY names the last stream the
  // server may have processed, a request on a stream above it is known
  // unprocessed and goes once more, on a new connection. Otherwise it goes
  // as `fresh_connection`, where libcurl never resends.
  // Reply::reused_connection tells which way it went.
  bool at_most_once = false;
  // The most bytes the reply body may hold; a longer one ends the transfer
  // and the reply fails with "reply body larger than N bytes" (its body
  // dropped), so a hostile peer cannot make the process hold more.
  size_t reply_limit = kDefaultReplyLimit;
  // When above 0, the whole request (connect, send, reply) ends this many
  // seconds after it started, however slowly bytes still come. A reply
  // that has not arrived whole by then counts as none ("no reply").
  long deadline_seconds = 0;
  // When above 0, the same for the part after the body went out: the reply
  // arrives whole within this many seconds of the body's last byte, or the
  // request has no reply. For uploads, whose sending may take hours.
  long reply_deadline_seconds = 0;
  Redirects redirects = Redirects::kAny;
  // When above 0, the most times the request may go on the wire in this
  // Send, redirects not counted: libcurl sends a request again by itself
  // when a kept-alive connection turns out dead before any reply byte. With
  // 1, such a resend is refused and the Send ends with no reply, so that a
  // caller's own attempt count is the count on the wire.
  int max_sends = 0;
  // Ended as soon as the worker is stopping (platform::StopRequested()),
  // unless its reply has begun: for a request whose answer the stop no
  // longer needs, such as a poll for new work. Ends with `stopped` set.
  bool ends_at_stop = false;
};

struct Reply {
  Outcome outcome = Outcome::kNoReply;
  long status = 0;      // of the final reply, after redirects (kReply only)
  std::string body;     // as far as it was received (kReply only)
  // kNotBuilt / kNoReply: why. kReply: why the body is incomplete, empty when
  // it arrived whole. Never quotes headers or bodies, so no credential leaks.
  std::string error;
  // How many times the request went on the wire, redirects included.
  int sends = 0;
  // The transfer was ended because the worker is stopping
  // (platform::AbortRequested(), or StopRequested() for `ends_at_stop`).
  bool stopped = false;
  // The final reply's Retry-After value as sent, empty when it had none.
  std::string retry_after;
  // The request went on a connection kept from an earlier request, not on
  // one opened for it.
  bool reused_connection = false;
  // The HTTP version of the final reply: 11 or 20; 0 without a reply.
  int http_version = 0;
};

// How long after a kept connection's last whole reply an at_most_once
// request may still go on it. Servers close idle connections after seconds
// (5 s and 75 s are common defaults), so within this a close is not an idle
// close but a crash or a restart, and libcurl sees a close that has arrived.
inline constexpr double kKeptAliveSeconds = 1.0;

// Sends one request on the calling thread and waits for its end. A running
// transfer ends at its next progress check (about once a second) once
// platform::AbortRequested(): "transfer ended: the worker is stopping".
// Redirects are followed as the request says (a refused one ends the request
// with no reply, "redirect ... refused"); TLS peer and host are always verified.
// Sends "User-Agent: driveferry/1.0" unless the request sets its own, and an
// empty "Expect:" so PUTs do not wait for "100 Continue". Over TLS it offers
// HTTP/2 (ALPN) beside HTTP/1.1 and takes what the peer picks; plain http is
// HTTP/1.1. A thread's requests run one at a time, so it holds at most one
// connection per origin (a fresh_connection one is closed after its reply).
class Client {
 public:
  // The built-in limits (a default Settings).
  Client() = default;
  explicit Client(const Settings& settings) : settings_(settings) {}
  // `ca_file`: the CA certificates TLS peers are verified against, a file of
  // them or a directory of them named by subject hash (openssl rehash).
  // Empty: the process's own, $CURL_CA_BUNDLE when it is set and not empty,
  // else libcurl's built-in directory (Debian: /etc/ssl/certs), else its
  // bundle. Each is read once for the process, from the first TLS
  // connection that needs it on (a directory: each certificate when a chain
  // first needs it), and every connection of every thread verifies against
  // that one store.
  Client(const Settings& settings, std::string ca_file)
      : settings_(settings), ca_file_(std::move(ca_file)) {}
  Reply Send(const Request& request) const;
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::string ca_file_;
};

}  // namespace driveferry::platform::http
