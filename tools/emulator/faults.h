// Fault instructions: what to do instead of, or in the middle of, the normal
// answer to the Nth request of a kind. Written "KIND:WHICH=ACTION[,ACTION...]",
// for instance "range:2=status:500", "content:*=reset",
// "range:3=status:503,retry-after:1", "content:1=reset-after:256K".
//
// Every handler runs inside an Exchange, which counts the request, picks the
// first instruction that matches it and carries it out around the handler.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/http_server.h"
#include "emulator/state.h"

namespace driveferry::emulator {

struct Fault {
  enum class Action {
    kNone,        // answer normally (after the delay; cut may still apply)
    kReply,       // answer with `status`, `body`, `retry_after` instead
    kReset,       // drop the connection without a reply
    kStall,       // accept and never answer
    kResetAfter,  // read `after_bytes` of the body, then drop the connection
    kStallAfter,  // read `after_bytes` of the body, then never answer
  };

  std::string kind;
  uint64_t first = 1;  // ordinals this applies to, from 1, both inclusive
  uint64_t last = std::numeric_limits<uint64_t>::max();
  Action action = Action::kNone;
  int status = 0;
  std::optional<std::string> body;
  std::string retry_after;
  // Further header lines of a kReply answer, as given ("header:NAME:VALUE").
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t after_bytes = 0;
  double delay_seconds = 0;
  double reply_delay_seconds = 0;  // the work is done at once, the reply comes this late
  bool cut = false;  // send only part of the reply, then close
  bool lose_reply = false;  // do the work, then drop the connection unanswered
  bool corrupt = false;  // take the body with its first byte altered (content, range)
  // The session the request's upload URL names dies (expires) before the
  // request is served, which then finds it gone: 404, and every later
  // request to it too ("expire"; range, sessionStatus and cancel).
  bool expire_session = false;
  // A kReply answer sent once the request's body was read whole, as a
  // service answers what it received ("after-body"); off: at once.
  bool after_body = false;
  std::string text;  // the instruction as written
};

// Parses one instruction. Returns the error text, empty on success.
std::string ParseFault(std::string_view text, Fault& out);

// The instructions in force: those given at start, and those added while
// the emulator runs. The first that matches a request applies. Thread-safe.
class FaultList {
 public:
  explicit FaultList(std::vector<Fault> faults = {}) : faults_(std::move(faults)) {}
  // After those in force, or before them all (`first`).
  void Add(Fault fault, bool first = false);
  std::optional<Fault> Match(std::string_view kind, uint64_t ordinal) const;

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
};

// Per-request fault handling. Made by the wrapper around each handler.
class Exchange {
 public:
  Exchange(std::string_view kind, State& state, const FaultList& faults,
           const StopSignal& stop);

  // Runs before the handler. True when the fault answered (or dropped) the
  // request and the handler must not run. `reader` reads the body of a
  // request that has one, for a reply that comes after it.
  bool Intercept(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader* reader = nullptr);
  // Runs after the handler, on the reply it built.
  void Finish(httplib::Response& res);

  // Reads the request body into `sink`, counting the bytes and firing a fault
  // set to strike in the middle of the body. False when the body did not
  // arrive whole: the connection is then dropped, unless it was `sink` that
  // said no, in which case the handler's reply is sent and the connection closed.
  bool ReadBody(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader,
                const std::function<bool(const char*, size_t)>& sink);

  const std::string& kind() const { return kind_; }
  // The matched fault ends the request's upload session before it is served.
  bool ExpiresSession() const { return fault_ && fault_->expire_session; }

  // What the client got, once the exchange is over: the status ("202"),
  // "202 cut" when the reply broke off, "202 lost" when the work was done
  // but the reply dropped, "reset" when there was neither.
  std::string Outcome(const httplib::Response& res) const;
  // Once the exchange is over: tells the request recorder its body (when
  // httplib read it rather than ReadBody) and its outcome.
  void Done(const httplib::Request& req, const httplib::Response& res) const;

 private:
  std::string kind_;
  State& state_;
  const StopSignal& stop_;
  uint64_t releases_;  // the stop signal's release count as the request arrived
  std::optional<Fault> fault_;
  bool cut_sent_ = false;
  bool lost_ = false;
};

// A Graph error body: {"error":{"code":..,"message":..}}.
std::string GraphError(std::string_view code, std::string_view message);

// True when the request announces a body (a length above 0, or chunks).
bool HasBody(const httplib::Request& req);

}  // namespace driveferry::emulator
