/*
 * Parses fault instructions of the form KIND:WHICH=ACTION and applies them to requests.
 * ParseFault() turns the text into a Fault, FaultList holds the faults in order, and an Exchange
 * picks at most one when its request is counted. From there the fault can act at three points:
 * Intercept() before the handler, ReadBody() while the body streams in, and Finish() once the
 * reply is ready. Each may abort the connection, and Outcome() then reads back what became of the
 * request. Waits go through the StopSignal or the connection, so that a shutdown or a release can
 * end them.
 */
#include "emulator/faults.h"

#include <charconv>
#include <chrono>

namespace driveferry::emulator {
namespace {

// Accepts digits only and the whole text: "12x" stops early at 'x', "-1" and "+1" are no unsigned
// number to from_chars, and a value beyond 64 bits comes back as an error.
bool ParseCount(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "256K", "1M", "3G" (powers of 1024) or a plain byte count.
bool ParseSize(std::string_view text, uint64_t& out) {
  uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k': case 'K': unit = 1ull << 10; break;
      case 'm': case 'M': unit = 1ull << 20; break;
      case 'g': case 'G': unit = 1ull << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  uint64_t n = 0;
  // Dividing the maximum avoids overflow in the check itself: 17179869183G still fits,
  // 17179869184G would be exactly 2^64 and is refused. A unit alone, such as "K", fails as an
  // empty count.
  if (!ParseCount(text, n) || n > std::numeric_limits<uint64_t>::max() / unit) return false;
  out = n * unit;
  return true;
}

// The range test also throws out "nan" and "inf", which from_chars accepts. A value below one day
// keeps the later conversion to milliseconds well within int64_t.
bool ParseSeconds(std::string_view text, double& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out < 86400;
}

// "*", "N", "N-M" or "N+".
bool ParseOrdinals(std::string_view text, uint64_t& first, uint64_t& last) {
  // Ordinals start at 1 and both ends are inclusive: "3" gives 3 to 3, "2-5" gives 2 to 5, "3+"
  // gives 3 to the maximum. "0" and "5-2" are refused.
  if (text == "*") {
    first = 1;
    last = std::numeric_limits<uint64_t>::max();
    return true;
  }
  if (!text.empty() && text.back() == '+') {
    last = std::numeric_limits<uint64_t>::max();
    return ParseCount(text.substr(0, text.size() - 1), first) && first >= 1;
  }
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!ParseCount(text, first) || first < 1) return false;
    last = first;
    return true;
  }
  return ParseCount(text.substr(0, dash), first) && ParseCount(text.substr(dash + 1), last) &&
         first >= 1 && first <= last;
}

// Items may repeat the same action, as "status:503,body:x" does with kReply twice. A different
// second action returns false and leaves the first in place.
bool SetAction(Fault& f, Fault::Action action) {
  if (f.action != Fault::Action::kNone && f.action != action) return false;
  f.action = action;
  return true;
}

std::string RawReply(const httplib::Response& res, bool has_body) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + ReasonPhrase(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (name != "Content-Length") out += name + ": " + value + "\r\n";
  }
  // The length is that of the complete body, even though Finish() sends only half of it; the
  // mismatch is what lets a client notice the cut.
  if (has_body) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

// Returns the error text, empty on success, and writes out only on success. For example
// "range:2=status:503,retry-after:5" gives kind "range", ordinals 2 to 2, a kReply action, status
// 503 and a Retry-After of "5".
std::string ParseFault(std::string_view text, Fault& out) {
  Fault f;
  f.text = std::string(text);
  auto eq = text.find('=');
  auto colon = text.find(':');
  // The colon must come before the first '=', because later colons belong to the actions:
  // "range=status:503" has no WHICH and is refused.
  if (eq == std::string_view::npos || colon == std::string_view::npos || colon > eq) {
    return "fault \"" + f.text + "\": expected KIND:WHICH=ACTION";
  }
  f.kind = std::string(text.substr(0, colon));
  if (!IsRequestKind(f.kind)) return "fault \"" + f.text + "\": unknown request kind \"" + f.kind + "\"";
  if (!ParseOrdinals(text.substr(colon + 1, eq - colon - 1), f.first, f.last)) {
    return "fault \"" + f.text + "\": WHICH must be N, N-M, N+ or *";
  }

  std::string_view rest = text.substr(eq + 1);
  if (rest.empty()) return "fault \"" + f.text + "\": no action";
  // Gathered over all items and reported after the loop, so a malformed item is named before any
  // clash between actions.
  bool conflict = false;
  while (!rest.empty()) {
    std::string_view item;
    if (rest.substr(0, 5) == "body:") {
      item = rest;  // the body takes the rest, commas and all
      rest = {};
    } else {
      auto comma = rest.find(',');
      item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    auto sep = item.find(':');
    std::string_view name = item.substr(0, sep);
    std::string_view value = sep == std::string_view::npos ? std::string_view{} : item.substr(sep + 1);
    uint64_t n = 0;
    if (name == "status") {
      if (!ParseCount(value, n) || n < 100 || n > 599) return "fault \"" + f.text + "\": bad status";
      f.status = static_cast<int>(n);
      conflict |= !SetAction(f, Fault::Action::kReply);
    } else if (name == "body") {
      f.body = std::string(value);
      conflict |= !SetAction(f, Fault::Action::kReply);
    } else if (name == "retry-after") {
      double seconds = 0;
      if (!ParseSeconds(value, seconds)) return "fault \"" + f.text + "\": bad retry-after";
      // The number is only checked; the header later carries the text as it was written.
      f.retry_after = std::string(value);
      conflict |= !SetAction(f, Fault::Action::kReply);
    } else if (name == "header") {
      // Only the first colon separates, so the value may contain more of them. It cannot contain a
      // comma, which has already ended the item.
      auto inner = value.find(':');
      if (inner == std::string_view::npos || inner == 0) {
        return "fault \"" + f.text + "\": header wants NAME:VALUE";
      }
      f.headers.emplace_back(std::string(value.substr(0, inner)), std::string(value.substr(inner + 1)));
      conflict |= !SetAction(f, Fault::Action::kReply);
    } else if (name == "reset" && sep == std::string_view::npos) {
      // Actions without a value insist on having no colon, so "reset:5" falls through to the
      // unknown action error.
      conflict |= !SetAction(f, Fault::Action::kReset);
    } else if (name == "stall" && sep == std::string_view::npos) {
      conflict |= !SetAction(f, Fault::Action::kStall);
    } else if (name == "cut" && sep == std::string_view::npos) {
      f.cut = true;
    } else if (name == "lose-reply" && sep == std::string_view::npos) {
      f.lose_reply = true;
    } else if (name == "corrupt" && sep == std::string_view::npos) {
      f.corrupt = true;
    } else if (name == "expire" && sep == std::string_view::npos) {
      f.expire_session = true;
    } else if (name == "after-body" && sep == std::string_view::npos) {
      f.after_body = true;
    } else if (name == "reset-after" || name == "stall-after") {
      if (!ParseSize(value, f.after_bytes)) return "fault \"" + f.text + "\": bad byte count";
      conflict |= !SetAction(f, name == "reset-after" ? Fault::Action::kResetAfter
                                                      : Fault::Action::kStallAfter);
    } else if (name == "delay") {
      if (!ParseSeconds(value, f.delay_seconds)) return "fault \"" + f.text + "\": bad delay";
    } else if (name == "delay-reply") {
      if (!ParseSeconds(value, f.reply_delay_seconds)) return "fault \"" + f.text + "\": bad delay";
    } else {
      return "fault \"" + f.text + "\": unknown action \"" + std::string(name) + "\"";
    }
  }
  // cut and lose-reply work on a finished reply, be it the normal answer or an injected one, hence
  // both actions count here.
  bool replies = f.action == Fault::Action::kNone || f.action == Fault::Action::kReply;
  // A delayed reply is the normal answer, late.
  bool late = f.reply_delay_seconds > 0;
  if (f.corrupt && ((f.kind != "content" && f.kind != "range") || f.action != Fault::Action::kNone)) {
    return "fault \"" + f.text + "\": corrupt is for content and range requests answered normally";
  }
  if (f.expire_session && ((f.kind != "range" && f.kind != "sessionStatus" && f.kind != "cancel") ||
                           f.action != Fault::Action::kNone)) {
    return "fault \"" + f.text + "\": expire is for requests to an upload URL answered normally";
  }
  if (f.after_body && f.action != Fault::Action::kReply) {
    return "fault \"" + f.text + "\": after-body is for a status or body reply";
  }
  // A cut reply is partly sent and a lost one not at all, so the two cannot be combined. A delayed
  // reply cannot go with an injected action, since Finish() applies the delay and is skipped when
  // Intercept() settles the request.
  if (conflict || ((f.cut || f.lose_reply) && !replies) || (f.cut && f.lose_reply) ||
      (late && f.action != Fault::Action::kNone)) {
    return "fault \"" + f.text + "\": actions that exclude each other";
  }
  if (f.action == Fault::Action::kReply && f.status == 0) {
    // A body alone replaces the content of a normal answer; a Retry-After
    // alone comes with the status that usually carries it.
    f.status = f.retry_after.empty() ? 200 : 503;
  }
  out = std::move(f);
  return {};
}

std::string GraphError(std::string_view code, std::string_view message) {
  // In nlohmann's initialiser lists, a list of pairs that each begin with a string becomes an
  // object, so this yields {"error":{"code":...,"message":...}}.
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// A transfer encoding counts as a body whatever its size, as no length is announced; otherwise a
// missing length or "0" means none.
bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  auto length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

void FaultList::Add(Fault fault, bool first) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.insert(first ? faults_.begin() : faults_.end(), std::move(fault));
}

// The first match wins, so the position chosen in Add() decides between overlapping faults. The
// result is a copy, which stays valid after the lock is released even if Add() then moves the
// stored faults.
std::optional<Fault> FaultList::Match(std::string_view kind, uint64_t ordinal) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& f : faults_) {
    if (f.kind == kind && ordinal >= f.first && ordinal <= f.last) return f;
  }
  return std::nullopt;
}

Exchange::Exchange(std::string_view kind, State& state, const FaultList& faults,
                   const StopSignal& stop)
    : kind_(kind), state_(state), stop_(stop), releases_(stop.releases()) {
  // The release count is taken before the request counts as arrived: a
  // ReleaseStalled() that follows a count which shows this request ends its
  // stall, even one that has not begun to wait yet.
  uint64_t ordinal = state_.CountRequest(kind_);
  fault_ = faults.Match(kind_, ordinal);
  if (fault_) state_.RecordFault(kind_, ordinal, fault_->text);
  if (Connection* conn = CurrentConnection(); conn != nullptr) conn->NoteKind(kind_);
}

// Bodies streamed through a reader were noted chunk by chunk as they arrived; req.body is filled
// only for those the library read itself, so nothing is noted twice.
void Exchange::Done(const httplib::Request& req, const httplib::Response& res) const {
  Connection* conn = CurrentConnection();
  if (conn == nullptr || !conn->recording()) return;
  if (!req.body.empty()) conn->NoteBody(req.body.data(), req.body.size());
  conn->NoteOutcome(Outcome(res));
}

// True means the request is settled, by a reply in res or by an abort, and the handler must not
// run. False lets it proceed, which includes the faults that strike during or after the body.
bool Exchange::Intercept(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
  if (!fault_) return false;
  Connection* conn = CurrentConnection();
  if (fault_->delay_seconds > 0) {
    // Fractions survive down to the millisecond: 1.5 seconds becomes 1500.
    auto delay = std::chrono::milliseconds(static_cast<int64_t>(fault_->delay_seconds * 1000));
    if (stop_.WaitFor(delay)) {
      if (conn != nullptr) conn->Abort();
      return true;
    }
  }
  switch (fault_->action) {
    case Fault::Action::kReply:
      if (fault_->after_body && reader != nullptr && HasBody(req)) {
        // The body read and dropped; one that breaks off gets no reply.
        const bool whole = (*reader)([&](const char* data, size_t n) {
          state_.AddBodyBytes(n);
          if (conn != nullptr) conn->NoteBody(data, n);
          return true;
        });
        if (!whole) {
          if (conn != nullptr) conn->Abort();
          return true;
        }
      } else if (conn != nullptr && HasBody(req)) {
        // The body was not read: it must not be taken for the next request.
        conn->CloseAfterReply(res);
      }
      res.status = fault_->status;
      if (fault_->body) {
        // The type is guessed from the first character: '{' means JSON, anything else, an empty
        // body included, means HTML.
        res.set_content(*fault_->body, fault_->body->empty() || fault_->body->front() != '{'
                                           ? "text/html"
                                           : "application/json");
      } else if (IsGraphKind(kind_)) {
        res.set_content(GraphError("injectedFault", "fault instruction " + fault_->text),
                        "application/json");
      }
      if (!fault_->retry_after.empty()) res.set_header("Retry-After", fault_->retry_after);
      for (const auto& [name, value] : fault_->headers) {
        // Since set_header adds rather than replaces, erasing also means that of two given headers
        // with one name only the later is sent.
        res.headers.erase(name);  // a given Content-Type replaces the one above
        res.set_header(name, value);
      }
      return true;
    case Fault::Action::kReset:
      if (conn != nullptr) conn->Abort();
      return true;
    case Fault::Action::kStall:
      if (conn != nullptr) {
        // The release count from construction is passed on, so a release made since then is not
        // missed.
        conn->WaitUntilGone(releases_);
        conn->Abort();
      } else {
        stop_.Wait();
      }
      return true;
    // kNone, kResetAfter and kStallAfter end here: the handler runs, and ReadBody() carries out
    // the latter two.
    default:
      return false;
  }
}

// Runs after the handler, so whatever that stored or changed stands even when the client gets half
// a reply or none.
void Exchange::Finish(httplib::Response& res) {
  if (!fault_) return;
  Connection* conn = CurrentConnection();
  if (fault_->reply_delay_seconds > 0 && (conn == nullptr || !conn->aborted())) {
    auto delay = std::chrono::milliseconds(static_cast<int64_t>(fault_->reply_delay_seconds * 1000));
    if (stop_.WaitFor(delay) && conn != nullptr) conn->Abort();
  }
  if (!(fault_->cut || fault_->lose_reply)) return;
  if (conn == nullptr || conn->aborted()) return;
  if (fault_->lose_reply) {
    conn->Abort();
    lost_ = true;
    return;
  }
  // Half the body after complete headers; with no body, half the headers.
  std::string head = RawReply(res, !res.body.empty());
  // A 10-byte body goes out as full headers announcing 10 bytes followed by 5 of them.
  std::string partial = res.body.empty() ? head.substr(0, head.size() / 2)
                                         : head + res.body.substr(0, res.body.size() / 2);
  conn->SendRaw(partial);
  conn->Abort();
  cut_sent_ = true;
}

std::string Exchange::Outcome(const httplib::Response& res) const {
  // Cut and lost replies also abort the connection, so they are tested first; otherwise both would
  // be reported as "reset".
  if (cut_sent_) return std::to_string(res.status) + " cut";
  if (lost_) return std::to_string(res.status) + " lost";
  Connection* conn = CurrentConnection();
  if (conn != nullptr && conn->aborted()) return "reset";
  return std::to_string(res.status);
}

// Passes the body to sink and returns true only if it was taken whole and no fault struck, or if
// there was none to read. After false, the connection has been aborted or, where the sink refused,
// will close after the reply in res.
bool Exchange::ReadBody(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader,
                        const std::function<bool(const char*, size_t)>& sink) {
  Connection* conn = CurrentConnection();
  bool mid_body = fault_ && (fault_->action == Fault::Action::kResetAfter ||
                                        fault_->action == Fault::Action::kStallAfter);
  uint64_t limit = mid_body ? fault_->after_bytes : std::numeric_limits<uint64_t>::max();
  uint64_t seen = 0;
  bool struck = false;
  bool sink_refused = false;
  bool whole = true;
  if (limit > 0 && HasBody(req)) {
    whole = reader([&](const char* data, size_t n) {
      // limit - seen cannot wrap, because reading stops as soon as the two are equal. With a limit
      // of 1000 and two chunks of 600, the sink gets 600 and then 400.
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, limit - seen));
      // Taken before seen grows, so that only the very first byte of the body is altered, never
      // one in each chunk.
      const bool first = seen == 0;
      seen += take;
      state_.AddBodyBytes(take);
      bool taken;
      // Records the bytes as the client sent them, ahead of any corruption.
      if (conn != nullptr) conn->NoteBody(data, take);
      if (first && take > 0 && fault_ && fault_->corrupt) {
        // What the service stores is not what was sent.
        std::string altered(data, take);
        altered[0] = static_cast<char>(altered[0] ^ 0x01);
        taken = sink(altered.data(), take);
      } else {
        taken = sink(data, take);
      }
      if (!taken) {
        // Kept apart from a broken transfer: a refusing sink leaves a reply to deliver, while a
        // client that broke off gets none.
        sink_refused = true;
        return false;
      }
      if (seen == limit) {
        struck = true;
        return false;
      }
      return true;
    });
  }
  // A body shorter than the fault's count is read whole, and the fault
  // strikes before the reply.
  if (mid_body) struck = true;
  if (struck) {
    if (fault_->action == Fault::Action::kStallAfter) {
      if (conn != nullptr) {
        conn->WaitUntilGone(releases_);
      } else {
        stop_.Wait();
      }
    }
    if (conn != nullptr) conn->Abort();
    return false;
  }
  if (!whole) {
    if (conn != nullptr) {
      if (sink_refused) {
        // Part of the body may still be unread, and on a reused connection it would be taken for
        // the next request.
        conn->CloseAfterReply(res);
      } else {
        conn->Abort();
      }
    }
    return false;
  }
  return true;
}

}  // namespace driveferry::emulator
