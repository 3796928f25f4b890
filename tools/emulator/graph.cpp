#include "emulator/graph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

namespace driveferry::emulator {
namespace fs = std::filesystem;
namespace {

// Lives inside the drive directory, so JoinSegments refuses it as the first segment of an item
// path; deeper down the same name is an ordinary folder.
constexpr const char* kPartialDir = ".emulator-partial";
constexpr size_t kSessionBodyLimit = 64 * 1024;
// How long a range waits for another range of its session to end.
constexpr std::chrono::seconds kBusyWait{5};

// Runs on decoded segments. A "/" found here can only have come from an encoded one, since the
// text was already split at the plain separators. Returns the error text, empty when the segment
// is fine.
std::string CheckSegment(std::string_view segment) {
  if (segment == "." || segment == "..") return "path segment \".\" or \"..\"";
  if (segment.find('\0') != std::string_view::npos) return "NUL byte in path";
  if (segment.find('/') != std::string_view::npos) return "encoded \"/\" in a path segment";
  return {};
}

// Joins checked, non-empty segments.
std::string JoinSegments(const std::vector<std::string>& segments, std::string& out) {
  // Built apart from `out`, which changes only on success. Empty segments are skipped, so
  // "/docs//a.txt" gives "docs/a.txt", and a path of nothing but slashes ends as "empty path".
  std::string joined;
  for (const auto& s : segments) {
    if (s.empty()) continue;
    if (auto err = CheckSegment(s); !err.empty()) return err;
    if (joined.empty() && s == kPartialDir) return "reserved path";
    if (!joined.empty()) joined += '/';
    joined += s;
  }
  if (joined.empty()) return "empty path";
  out = std::move(joined);
  return {};
}

// Keeps empty parts: "/a//b" gives "", "a", "", "b", and an empty text gives one empty part.
// ItemPath relies on this, because it finds the fixed segments by their index, counting the empty
// one before the leading slash.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    parts.emplace_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Takes plain decimal digits that fill the whole text: no sign, no spaces, and a value beyond 64
// bits is refused. `out` may already have been written when this returns false, as with "12x", so
// use it only after true.
bool ParseUnsigned(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// One generator serves all threads, hence the lock. Each digit uses four random bits, so the 32
// digits of a session id carry 128 bits.
std::string RandomHex(size_t digits) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789ABCDEF";
  std::lock_guard<std::mutex> lock(mu);
  std::string out;
  for (size_t i = 0; i < digits; ++i) out.push_back(hex[rng() & 15]);
  return out;
}

// UTC with the milliseconds fixed at 000. gmtime_r fills a local struct, so handlers on several
// threads don't share a result.
std::string IsoTimeIn(std::chrono::seconds ahead) {
  std::time_t t = std::time(nullptr) + ahead.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

void Reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// A refusal. The body of the request may still be unread, so the connection
// is closed after the reply.
// `extra` adds keys beside "error".
void Fail(const httplib::Request& req, httplib::Response& res, int status, std::string_view code,
          std::string_view message, const nlohmann::json& extra = nlohmann::json::object()) {
  // `extra` is copied first and "error" set afterwards, so an "error" key in `extra` would be
  // overwritten. PutRange uses `extra` to send nextExpectedRanges along with a 416.
  res.status = status;
  if (extra.empty()) {
    res.set_content(GraphError(code, message), "application/json");
  } else {
    nlohmann::json body = extra;
    body["error"] = {{"code", code}, {"message", message}};
    res.set_content(body.dump(), "application/json");
  }
  // Unread body bytes left on a connection kept open would be taken for the start of the next
  // request.
  if (Connection* conn = CurrentConnection(); conn != nullptr && HasBody(req)) {
    conn->CloseAfterReply(res);
  }
}

// Graph wants a declared length: no chunked bodies. False after answering.
bool DeclaredLength(const httplib::Request& req, httplib::Response& res, uint64_t& length) {
  // Transfer-Encoding is refused even when a Content-Length stands beside it. Callers compare
  // `length` with limits and with Content-Range before they read any of the body.
  if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) {
    Fail(req, res, 411, "lengthRequired", "A Content-Length header is required.");
    return false;
  }
  if (!ParseUnsigned(req.get_header_value("Content-Length"), length)) {
    Fail(req, res, 400, "invalidRequest", "Malformed Content-Length header.");
    return false;
  }
  return true;
}

// Both ends are inclusive, so a range holds to + 1 - from bytes. `to` is signed to leave room for
// the -1 of an empty file, for which the same sum gives 0.
struct ContentRange {
  uint64_t from = 0;
  int64_t to = 0;  // -1 for the single empty range of an empty file
  uint64_t total = 0;
};

// "bytes F-T/TOTAL". The empty file is "bytes 0--1/0".
bool ParseContentRange(std::string_view text, ContentRange& out) {
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return false;
  text.remove_prefix(kUnit.size());
  // The first dash is the separator even in "0--1/0", where the second one belongs to the "-1".
  // For "0-327679/1000000" the pieces are 0, 327679 and 1000000. A total of "*" fails in
  // ParseUnsigned.
  auto dash = text.find('-');
  auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  uint64_t from = 0, total = 0, to = 0;
  if (!ParseUnsigned(text.substr(0, dash), from) || !ParseUnsigned(text.substr(slash + 1), total)) {
    return false;
  }
  std::string_view to_text = text.substr(dash + 1, slash - dash - 1);
  if (to_text == "-1") {
    if (from != 0 || total != 0) return false;
    out = {0, -1, 0};
    return true;
  }
  // Since `to` must lie below the total, a total of 0 can only be expressed by the "-1" form
  // handled above.
  if (!ParseUnsigned(to_text, to) || from > to || to >= total) return false;
  out = {from, static_cast<int64_t>(to), total};
  return true;
}

// For "docs/a.txt" the name is "a.txt" and the parent path "/drive/root:/docs"; an item at the top
// has the parent "/drive/root:". The SHA-256 digest is sent in upper case, the quickXorHash as it
// comes.
nlohmann::json DriveItem(const std::string& id, const std::string& path, uint64_t size,
                         const std::string& sha256, const std::string& quick_xor) {
  std::string upper;
  for (char c : sha256) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  return {{"id", id},
          {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
          {"size", size},
          {"parentReference", {{"path", "/drive/root:" + (parent.empty() ? "" : "/" + parent)}}},
          {"file",
           {{"mimeType", "application/octet-stream"},
            {"hashes", {{"quickXorHash", quick_xor}, {"sha256Hash", upper}}}}}};
}

}  // namespace

// Matches the exact lower-case words and leaves `out` untouched for anything else, so a caller's
// default survives a false return.
bool ParseConflict(std::string_view text, Conflict& out) {
  if (text == "fail") {
    out = Conflict::kFail;
  } else if (text == "replace") {
    out = Conflict::kReplace;
  } else if (text == "rename") {
    out = Conflict::kRename;
  } else {
    return false;
  }
  return true;
}

// For paths given as plain text: a "%" is an ordinary character here, unlike in ItemPath, which
// decodes each segment before the same checks.
std::string NormalizeDrivePath(std::string_view plain, std::string& out) {
  return JoinSegments(Split(plain, '/'), out);
}

// "%2F" becomes 2 * 16 + 15 = 47, which is "/". A "%" without two hex digits after it fails the
// whole text and leaves `out` as it was. A "+" stays a plus, as it should in a path.
bool PercentDecode(std::string_view in, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      decoded.push_back(in[i]);
      continue;
    }
    int hi = i + 1 < in.size() ? hex(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? hex(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    decoded.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  out = std::move(decoded);
  return true;
}

// Where an item's bytes go while they arrive: a file in the partial
// directory, renamed into place when complete, or nothing in discard mode.
//
// Bytes are gathered into 1 MiB blocks, which a helper thread hashes and
// writes while the handler receives the next ones: the digest costs about as
// much as receiving, so doing both on one thread would halve the ingest rate.
// The helper lives only while blocks flow; Settle() waits for it and ends it.
class GraphStandIn::Sink {
 public:
  // Takes ownership of `fd` and of the file named `partial`: the destructor closes the one and
  // unlinks the other unless Finish has moved the file into place. An fd of -1 means discard mode,
  // where bytes are still counted and hashed.
  Sink(int fd, std::string partial) : fd_(fd), partial_(std::move(partial)) {}
  ~Sink() { Discard(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // A failed write shows up late: the helper stores blocks after this has returned, and the flag
  // is looked at only when a block fills up. The result of Settle is therefore the one that
  // decides whether all bytes were stored.
  bool Write(const char* data, size_t n) {
    size_ += n;
    block_.append(data, n);
    if (block_.size() < kBlockSize) return true;
    Push();
    return !failed();
  }

  // Waits until every byte written so far is hashed and stored, and ends
  // the helper. False when storing failed.
  bool Settle() {
    // The last block is usually shorter than 1 MiB and would otherwise stay in block_, missing
    // from both the file and the digests.
    if (!block_.empty()) Push();
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (helper_.joinable()) helper_.join();
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared so that a later Push can start a new helper; with the flag still set, that helper
    // would end as soon as it found the queue empty.
    closing_ = false;
    return !failed_;
  }

  // A point to come back to when the next range breaks off half-way.
  struct Mark {
    // Size and both digest states belong together: they describe exactly the first `size` bytes,
    // so hashing can go on from here without reading the file again.
    uint64_t size;
    Sha256 hash;
    QuickXorHash quick_xor;
  };
  Mark Checkpoint() {
    // The digests belong to the helper while it runs, so they may be copied only once it has
    // ended.
    Settle();
    return {size_, hash_, quick_xor_};
  }
  void Rewind(const Mark& mark) {
    Settle();
    // Both counters go back, because the helper writes at stored_ and not at the file's own
    // position. If a session held 327,680 bytes and the next range broke off after 100,000, both
    // return to 327,680 and the resent range overwrites the leftovers.
    size_ = stored_ = mark.size;
    hash_ = mark.hash;
    quick_xor_ = mark.quick_xor;
    // A storing error of the abandoned range must not condemn the session. The flag can be touched
    // without the lock here because Settle has joined the helper.
    failed_ = false;
    // What lies beyond the mark is overwritten by the next range, and cut
    // off by Finish in any case.
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(mark.size)) != 0) failed_ = true;
  }

  // Moves the bytes to `final_path` (nothing to move when discarding).
  // Returns the error text.
  std::string Finish(const fs::path& final_path) {
    // When this or the truncation below fails, fd_ and partial_ stay set and the destructor cleans
    // them up.
    if (!Settle()) return "cannot write the item";
    if (fd_ < 0) return {};
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    // The rename makes the item appear under its final name complete, replacing a file already
    // there. It fails, for instance, when a directory has that name, and then the partial file is
    // removed.
    if (!ec) fs::rename(partial_, final_path, ec);
    if (ec) {
      ::unlink(partial_.c_str());
      partial_.clear();
      return ec.message();
    }
    partial_.clear();
    return {};
  }

  // Can be called repeatedly, and after Finish: a closed fd_ is -1 and a moved file has an empty
  // partial_, so nothing is closed or unlinked twice. Settling comes first because the helper may
  // still be writing to fd_.
  void Discard() {
    Settle();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!partial_.empty()) ::unlink(partial_.c_str());
    partial_.clear();
  }

  uint64_t size() const { return size_; }
  // The digest of the bytes so far; call after Settle (Finish settles).
  std::string Hex() const { return hash_.Hex(); }
  std::string QuickXor() const { return quick_xor_.Base64Digest(); }

 private:
  static constexpr size_t kBlockSize = 1 << 20;
  // Bounds the memory of one upload: at most four blocks waiting, besides the one being gathered
  // and the one the helper is working on.
  static constexpr size_t kQueued = 4;

  bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }

  void Push() {
    std::unique_lock<std::mutex> lock(mu_);
    // Holds the handler back when the disk or the hashing is slower than the network. With no
    // helper running the queue is empty, so this can't wait for a thread that doesn't exist.
    cv_.wait(lock, [this] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(block_));
    block_ = std::string();
    // Write appends a whole chunk before it checks the size, so a block can end somewhat above 1
    // MiB; the spare 64 KiB avoids a reallocation for chunks up to that size.
    block_.reserve(kBlockSize + 64 * 1024);
    if (!helper_.joinable()) helper_ = std::thread([this] { Run(); });
    lock.unlock();
    cv_.notify_all();
  }

  void Run() {
    while (true) {
      std::string block;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
        // Reached with an empty queue only when closing_ is set, so blocks still queued at that
        // moment are processed before the helper ends.
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      // Wakes a Push that waits for room. Hashing and writing happen outside the lock, so the
      // handler can queue further blocks in the meantime.
      cv_.notify_all();
      hash_.Update(block.data(), block.size());
      quick_xor_.Update(block.data(), block.size());
      bool ok = fd_ < 0 || Store(block);
      if (!ok) {
        std::lock_guard<std::mutex> lock(mu_);
        // The loop goes on after a failure and keeps emptying the queue; if it stopped, Push would
        // wait forever on a full one. The flag stays set until Rewind.
        failed_ = true;
      }
    }
  }

  // pwrite may take only part of a block or be interrupted by a signal, hence the loop. stored_
  // moves on only when the whole block is written.
  bool Store(const std::string& block) {
    size_t done = 0;
    while (done < block.size()) {
      ssize_t n = ::pwrite(fd_, block.data() + done, block.size() - done,
                           static_cast<off_t>(stored_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    stored_ += done;
    return true;
  }

  int fd_;
  std::string partial_;
  // Runs ahead of stored_ while blocks are gathered or queued; the two agree after a successful
  // Settle of a sink that has a file. In discard mode Store never runs and stored_ doesn't follow.
  uint64_t size_ = 0;  // bytes written by the handler
  std::string block_;  // the block being gathered

  // Shared with the helper: the queue and the flags under mu_; the digests
  // and stored_ belong to the helper while it runs, and to the handler after Settle.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  bool failed_ = false;
  std::thread helper_;
  Sha256 hash_;
  QuickXorHash quick_xor_;
  uint64_t stored_ = 0;
};

// Held by shared_ptr, so a handler can go on using a session that another request has just removed
// from sessions_. After taking `mu`, a handler has to check `gone` before it relies on the rest.
struct GraphStandIn::Session {
  std::string id;
  uint64_t number = 0;  // in the status document's session log
  std::string path;
  std::string token;  // of the request that opened it: its ranges count against it
  Conflict conflict = Conflict::kFail;
  int64_t file_size = -1;  // as the session request declared it, -1 when it did not
  std::string expiration;
  // Read by lookups under the stand-in's lock, moved on by ranges under the
  // session's: atomic.
  std::atomic<std::chrono::steady_clock::time_point> expires{
      std::chrono::steady_clock::time_point::max()};
  std::mutex mu;
  // While this is set, the range's handler uses `sink` without holding `mu`. Others may set `gone`
  // but must leave the sink alone; the handler drops it when the range ends.
  bool busy = false;  // a range is being received
  std::condition_variable idle;  // busy became false
  bool gone = false;  // completed, cancelled or expired
  // -1 until a range has passed its checks, then the total from its Content-Range, which later
  // ranges must repeat.
  int64_t total = -1;
  // The count of bytes accepted in whole ranges, and so the offset at which the next range must
  // start.
  uint64_t next = 0;
  std::unique_ptr<Sink> sink;
};

namespace {

// The size a session knows: from its first range, or as declared when it
// opened; -1 before either. Callers hold the session's lock.
template <typename S>
int64_t KnownTotal(const S& session) {
  return session.total >= 0 ? session.total : session.file_size;
}

}  // namespace

void GraphStandIn::Extend(Session& session) const {
  // With no lifetime set, the reply names a time 30 days ahead while `expires` keeps its far-off
  // default, so the session doesn't run out.
  const double ttl = options_.session_ttl > 0 ? options_.session_ttl : 30 * 86'400;
  // The text counts whole seconds, at least one. With a session_ttl of 0.5 it names a time one
  // second ahead, while `expires` below, on the steady clock, passes after half a second.
  session.expiration = IsoTimeIn(std::max(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double>(ttl)),
      std::chrono::seconds(1)));
  if (options_.session_ttl > 0) {
    session.expires = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(options_.session_ttl));
  }
}

namespace {

// What a session still wants, as its drive words it. OneDrive Personal
// leaves the range open ("N-"); OneDrive for Business answers as SharePoint
// does, closing it at the file's last byte once the size is known
// ("N-M"), and open only before the first range told it.
nlohmann::json ExpectedRanges(uint64_t next, int64_t total, bool business) {
  std::string range = std::to_string(next) + "-";
  if (business && total > 0 && next < static_cast<uint64_t>(total)) {
    range += std::to_string(total - 1);
  }
  return nlohmann::json::array({range});
}

void SessionGone(const httplib::Request& req, httplib::Response& res) {
  Fail(req, res, 404, "itemNotFound", "The upload session was not found.");
}

// Gives an empty string when the header is missing or of another scheme. The result is the key
// under which Throttled counts requests.
std::string BearerToken(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  return value.rfind(kScheme, 0) == 0 ? value.substr(kScheme.size()) : std::string();
}

// The session request's body: nothing, or {"item": {...}} with the optional
// "@microsoft.graph.conflictBehavior" and "fileSize"; other keys of the item
// (name, description) are taken and ignored, as are keys beside it. A
// Business drive refuses an item naming "fileSize" (documented as OneDrive
// Personal's only), "size" or "@odata.type". False after setting `error`.
bool ParseSessionBody(const std::string& body, bool business, std::optional<Conflict>& conflict,
                      int64_t& file_size, std::string& error) {
  // An empty body is valid and leaves `conflict` and `file_size` as the caller set them.
  if (body.empty()) return true;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = "The request body is not a JSON object.";
    return false;
  }
  if (!doc.contains("item")) return true;
  const auto& item = doc["item"];
  if (!item.is_object()) {
    error = "\"item\" must be an object.";
    return false;
  }
  if (business) {
    for (const char* key : {"fileSize", "size", "@odata.type"}) {
      if (item.contains(key)) {
        error = std::string("Invalid request: the property ") + key +
                " cannot be set on this drive's upload session.";
        return false;
      }
    }
  }
  if (auto it = item.find("@microsoft.graph.conflictBehavior"); it != item.end()) {
    Conflict c;
    if (!it->is_string() || !ParseConflict(it->get<std::string>(), c)) {
      error = "Invalid @microsoft.graph.conflictBehavior: use fail, replace or rename.";
      return false;
    }
    // Overrides a value the caller put there from the query string, so the body wins when both
    // name a behaviour.
    conflict = c;
  }
  if (auto it = item.find("fileSize"); it != item.end()) {
    // Refuses negative numbers, fractions and strings; zero passes here, and CreateSession decides
    // about it.
    if (!it->is_number_unsigned()) {
      error = "Invalid fileSize.";
      return false;
    }
    file_size = it->get<int64_t>();
  }
  return true;
}

}  // namespace

GraphStandIn::GraphStandIn(GraphOptions options, State& state, const AccessTokens& tokens)
    : options_(std::move(options)), state_(state), tokens_(tokens) {}

GraphStandIn::~GraphStandIn() = default;

// Makes the drive path absolute, so a later change of the working directory doesn't move it. The
// partial directory lies inside the drive because a rename works only within one file system.
// Returns the error text, empty on success.
std::string GraphStandIn::Prepare() {
  if (options_.discard) return {};
  std::error_code ec;
  fs::path drive = fs::absolute(options_.drive_dir, ec);
  if (!ec) fs::create_directories(drive / kPartialDir, ec);
  if (ec) return "drive directory " + options_.drive_dir + ": " + ec.message();
  options_.drive_dir = drive.lexically_normal().string();
  partial_dir_ = (drive / kPartialDir).string();
  return {};
}

bool GraphStandIn::Authenticate(const httplib::Request& req, httplib::Response& res) const {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // A missing header or another scheme keeps this verdict and gets the same 401 as a token that
  // isn't known; an expired token gets a message of its own.
  AccessTokens::Verdict verdict = AccessTokens::Verdict::kUnknown;
  if (value.rfind(kScheme, 0) == 0) verdict = tokens_.Check(value.substr(kScheme.size()));
  switch (verdict) {
    case AccessTokens::Verdict::kValid:
      return true;
    case AccessTokens::Verdict::kExpired:
      Fail(req, res, 401, "InvalidAuthenticationToken",
           "Lifetime validation failed, the token is expired.");
      return false;
    case AccessTokens::Verdict::kUnknown:
      break;
  }
  Fail(req, res, 401, "InvalidAuthenticationToken", "Access token validation failure.");
  return false;
}

bool GraphStandIn::Fits(uint64_t incoming, const httplib::Request& req,
                        httplib::Response& res) const {
  if (options_.quota == 0) return true;
  uint64_t used = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    used = used_;
  }
  // Written as a subtraction after the first test so that a huge `incoming` can't overflow a sum.
  // With a quota of 100 and 70 used, 40 more is refused since 70 > 60. Nothing is reserved here:
  // used_ changes in Commit.
  if (incoming <= options_.quota && used <= options_.quota - incoming) return true;
  Fail(req, res, 507, "quotaLimitReached", "Insufficient Space Available");
  return false;
}

// A sliding window of one second for each token. Only admitted requests are recorded, so a client
// that keeps retrying while refused doesn't push its own release further away. With a limit of 2
// and requests at 0.0 s and 0.3 s, one at 0.5 s is refused and one at 1.0 s is admitted.
bool GraphStandIn::Throttled(const std::string& token, const httplib::Request& req,
                             httplib::Response& res) {
  if (options_.throttle <= 0) return false;
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  int64_t wait_seconds = 0;
  {
    std::lock_guard<std::mutex> lock(throttle_mu_);
    auto& recent = recent_[token];
    while (!recent.empty() && now - recent.front() >= std::chrono::seconds(1)) recent.pop_front();
    if (recent.size() < static_cast<size_t>(options_.throttle)) {
      recent.push_back(now);
      return false;
    }
    // Whole seconds until the oldest request leaves the window, at least one.
    auto until = recent.front() + std::chrono::seconds(1) - now;
    wait_seconds = std::max<int64_t>(
        1, std::chrono::ceil<std::chrono::seconds>(until).count());
  }
  state_.CountThrottled();
  Fail(req, res, 429, "activityLimitReached",
       "The request has been throttled. Retry after " + std::to_string(wait_seconds) +
           " seconds.");
  // Set after Fail, which fills in the status and the body; the header adds the same number in the
  // form clients read.
  res.set_header("Retry-After", std::to_string(wait_seconds));
  return true;
}

bool GraphStandIn::ItemPath(const httplib::Request& req, httplib::Response& res,
                            std::string_view suffix, std::string& path) {
  // Work on the target as sent, segment by segment: decoding it first would
  // turn an encoded "/" into a separator.
  std::string_view target = req.target;
  // Drops the query, which could contain slashes and would otherwise be split into segments.
  target = target.substr(0, target.find('?'));
  std::vector<std::string> segments;
  for (const auto& raw : Split(target, '/')) {
    std::string decoded;
    if (!PercentDecode(raw, decoded)) {
      Fail(req, res, 400, "invalidRequest", "Malformed percent-encoding in the path.");
      return false;
    }
    segments.push_back(std::move(decoded));
  }
  // "", "v1.0", "me", "drive", "root:", item segments..., "name:", suffix
  // or, without a suffix, "", "v1.0", "me", "drive", "root:", item segments..., "name[:]"
  const size_t tail = suffix.empty() ? 0 : 1;
  // "/v1.0/me/drive/root:/docs/a.txt:/content" splits into 8 segments: five fixed ones, "docs",
  // "a.txt:" and the suffix. The minimum of 6, or 7 with a suffix, guarantees at least one item
  // segment, so item.back() below is valid.
  bool shaped = segments.size() >= 6 + tail && segments[1] == "v1.0" && segments[2] == "me" &&
                segments[3] == "drive" && segments[4] == "root:";
  std::vector<std::string> item;
  if (shaped) item.assign(segments.begin() + 5, segments.end() - static_cast<ptrdiff_t>(tail));
  if (shaped && tail == 1) {
    // With a suffix the colon after the item name is required; without one it is optional. Either
    // way it is removed, as it isn't part of the name.
    shaped = segments.back() == suffix && !item.back().empty() && item.back().back() == ':';
    if (shaped) item.back().pop_back();
  } else if (shaped && !item.back().empty() && item.back().back() == ':') {
    item.back().pop_back();
  }
  // A ":" closing an inner segment would be another call on the item (":/content").
  for (size_t i = 0; shaped && i + 1 < item.size(); ++i) {
    shaped = item[i].empty() || item[i].back() != ':';
  }
  if (!shaped) {
    Fail(req, res, 400, "invalidRequest", "Unsupported item path.");
    return false;
  }
  if (auto err = JoinSegments(item, path); !err.empty()) {
    Fail(req, res, 400, "invalidRequest", "Invalid item path: " + err + ".");
    return false;
  }
  return true;
}

std::string GraphStandIn::OpenSink(std::unique_ptr<Sink>& out) {
  if (options_.discard) {
    out = std::make_unique<Sink>(-1, "");
    return {};
  }
  std::string partial = partial_dir_ + "/" + RandomHex(24);
  // O_EXCL makes the open fail if the random name is already taken, so two uploads can't end up
  // sharing one partial file.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  out = std::make_unique<Sink>(fd, partial);
  return {};
}

// The caller holds mu_, which guards items_. Files on disk count as well, so an upload meets a
// conflict with a file that has no entry in items_; in discard mode the map alone decides.
bool GraphStandIn::Occupied(const std::string& path) const {
  if (items_.count(path) != 0) return true;
  std::error_code ec;
  return !options_.discard && fs::exists(fs::path(options_.drive_dir) / path, ec);
}

// Chooses the final path and id, or answers 409 and returns false. mu_ is released on return, so
// the answer holds only while the caller keeps commit_mu_ until Commit is done.
bool GraphStandIn::Place(const std::string& path, Conflict conflict, const httplib::Request& req,
                         httplib::Response& res, Placement& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Occupied(path)) {
    out = {path, RandomHex(16), false};
    return true;
  }
  switch (conflict) {
    case Conflict::kFail:
      Fail(req, res, 409, "nameAlreadyExists",
           "The specified item name already exists.");
      return false;
    case Conflict::kReplace: {
      auto it = items_.find(path);
      // A replaced item keeps its id. A file that is on disk but not in items_ has none yet, so it
      // gets a new one, and the reply still says 200.
      out = {path, it != items_.end() ? it->second.id : RandomHex(16), true};
      return true;
    }
    case Conflict::kRename: {
      // "name.ext" becomes "name 1.ext", "name 2.ext", ...
      auto slash = path.rfind('/');
      std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
      std::string name = path.substr(dir.size());
      auto dot = name.rfind('.');
      // A leading dot starts a name and not an extension: ".profile" becomes ".profile 1". Only
      // the last dot counts, so "a.tar.gz" becomes "a.tar 1.gz".
      if (dot == 0 || dot == std::string::npos) dot = name.size();
      for (int n = 1;; ++n) {
        std::string candidate = dir + name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
        if (!Occupied(candidate)) {
          out = {candidate, RandomHex(16), false};
          return true;
        }
      }
    }
  }
  return false;
}

// Call with commit_mu_ held and the result of a successful Place. The file is moved first, so an
// item that can't be stored leaves items_ and used_ as they were.
bool GraphStandIn::Commit(Sink& sink, const Placement& where, const char* via,
                          httplib::Response& res) {
  fs::path final_path = options_.discard ? fs::path() : fs::path(options_.drive_dir) / where.path;
  if (auto err = sink.Finish(final_path); !err.empty()) {
    res.status = 409;
    res.set_content(GraphError("nameAlreadyExists", "Cannot store the item: " + err),
                    "application/json");
    return false;
  }
  StoredItem item{where.path, final_path.string(), sink.size(), sink.Hex(), via, sink.QuickXor()};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, added] = items_.try_emplace(where.path);
    // A replaced item gives its bytes back: with 500 used, replacing 200 bytes by 300 leaves 600.
    if (!added) used_ -= it->second.size;
    it->second = Item{where.id, item.size, item.sha256, item.quick_xor};
    used_ += item.size;
  }
  // The reply must be built before RecordUpload below, which takes the item's strings away with
  // std::move.
  Reply(res, where.replaces ? 200 : 201,
        DriveItem(where.id, where.path, item.size, item.sha256, item.quick_xor));
  state_.RecordUpload(std::move(item));
  return true;
}

void GraphStandIn::PutContent(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader, Exchange& ex) {
  if (!Authenticate(req, res)) return;
  if (Throttled(BearerToken(req), req, res)) return;
  std::string path;
  uint64_t length = 0;
  if (!ItemPath(req, res, "content", path) || !DeclaredLength(req, res, length)) return;
  // A simple upload replaces an existing item unless told otherwise.
  Conflict conflict = Conflict::kReplace;
  if (req.has_param("@microsoft.graph.conflictBehavior") &&
      !ParseConflict(req.get_param_value("@microsoft.graph.conflictBehavior"), conflict)) {
    Fail(req, res, 400, "invalidRequest",
         "Invalid @microsoft.graph.conflictBehavior: use fail, replace or rename.");
    return;
  }
  if (options_.simple_max > 0 && length > options_.simple_max) {
    // Refused once the whole body has arrived, as the service does.
    if (ex.ReadBody(req, res, reader, [](const char*, size_t) { return true; })) {
      // Uses Reply and not Fail: the body has been read to its end, so the connection can carry
      // another request.
      Reply(res, 413, nlohmann::json::parse(GraphError(
                          "invalidRequest",
                          "The request body is larger than a simple upload takes (" +
                              std::to_string(options_.simple_max) +
                              " bytes); use an upload session.")));
    }
    return;
  }
  // Checked against the declared length before a partial file is opened or a body byte is read.
  if (!Fits(length, req, res)) return;
  std::unique_ptr<Sink> sink;
  if (auto err = OpenSink(sink); !err.empty()) {
    Fail(req, res, 500, "generalException", "Cannot store the item.");
    return;
  }
  // False for a broken body as well as for a failed write. On return the Sink's destructor removes
  // the partial file.
  if (!ex.ReadBody(req, res, reader, [&](const char* d, size_t n) { return sink->Write(d, n); })) {
    Fail(req, res, 500, "generalException", "Cannot store the item.");
    return;
  }
  // Taken only now that the body has arrived, so a slow client doesn't keep other uploads from
  // completing.
  std::lock_guard<std::mutex> commit(commit_mu_);
  Placement where;
  if (Place(path, conflict, req, res, where)) Commit(*sink, where, "content", res);
}

void GraphStandIn::CreateSession(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader, Exchange& ex) {
  if (!Authenticate(req, res)) return;
  if (Throttled(BearerToken(req), req, res)) return;
  std::string path;
  if (!ItemPath(req, res, "createUploadSession", path)) return;
  std::string body;
  bool ok = ex.ReadBody(req, res, reader, [&](const char* d, size_t n) {
    body.append(d, n);
    return body.size() <= kSessionBodyLimit;
  });
  if (!ok) {
    Fail(req, res, 413, "invalidRequest", "Request body too large.");
    return;
  }
  std::optional<Conflict> conflict;
  int64_t file_size = -1;
  std::string error;
  if (req.has_param("@microsoft.graph.conflictBehavior")) {
    Conflict c;
    if (!ParseConflict(req.get_param_value("@microsoft.graph.conflictBehavior"), c)) {
      Fail(req, res, 400, "invalidRequest",
           "Invalid @microsoft.graph.conflictBehavior: use fail, replace or rename.");
      return;
    }
    conflict = c;
  }
  if (!ParseSessionBody(body, options_.business, conflict, file_size, error)) {
    Fail(req, res, 400, "invalidRequest", error);
    return;
  }
  if (file_size == 0 && !options_.empty_session) {
    Fail(req, res, 400, "invalidRequest",
         "An upload session cannot be created for an empty file; upload it with a PUT.");
    return;
  }
  // Graph checks a declared size against the quota before opening a session.
  if (file_size > 0 && !Fits(static_cast<uint64_t>(file_size), req, res)) return;

  auto session = std::make_shared<Session>();
  session->id = RandomHex(32);
  session->path = path;
  session->token = BearerToken(req);
  session->conflict = conflict.value_or(options_.session_conflict);
  session->file_size = file_size;
  Extend(*session);
  if (auto err = OpenSink(session->sink); !err.empty()) {
    Fail(req, res, 500, "generalException", "Cannot open the upload session.");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (options_.business) {
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [id, other] : sessions_) {
        std::lock_guard<std::mutex> other_lock(other->mu);
        if (other->path == path && !other->gone && now < other->expires.load()) {
          // Business ties a session to the item it will become: until that
          // session completes, is cancelled or expires, another one for the
          // path is refused, whatever the conflict behaviour.
          Fail(req, res, 409, "nameAlreadyExists",
               "A file with this name is being uploaded in another upload session.");
          return;
        }
      }
    }
    session->number = state_.SessionCreated(path);
    sessions_[session->id] = session;
    numbers_[session->id] = session->number;
  }
  // Upload URLs live on a host of their own, as Graph's do: a client tells
  // by the host that Graph's token must not go there.
  std::string host = req.get_header_value("Host");
  if (!options_.upload_host.empty()) {
    host = (options_.upload_host.find(':') != std::string::npos ? "[" + options_.upload_host + "]"
                                                                 : options_.upload_host) +
           ":" + std::to_string(req.local_port);
  } else if (host.empty()) {
    host = req.local_addr + ":" + std::to_string(req.local_port);
  }
  Reply(res, 200,
        {{"@odata.context", "https://graph.microsoft.com/v1.0/$metadata#microsoft.graph.uploadSession"},
         {"uploadUrl", "http://" + host + "/_upload/" + session->id},
         {"expirationDateTime", session->expiration},
         {"nextExpectedRanges", {"0-"}}});
}

namespace {

// The session id in an upload URL's path, empty when it is none.
std::string UploadId(const httplib::Request& req) {
  std::string_view path = req.path;
  constexpr std::string_view kPrefix = "/_upload/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return {};
  return std::string(path.substr(kPrefix.size()));
}

}  // namespace

// Returns null for an unknown id and for a session whose time is up, which is ended on the spot:
// expiry takes effect when a request asks. The session can still be ended by another request after
// this returns, so callers check `gone` again under its lock.
std::shared_ptr<GraphStandIn::Session> GraphStandIn::FindSession(const httplib::Request& req) {
  std::string id = UploadId(req);
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    session = it->second;
    if (std::chrono::steady_clock::now() < session->expires.load()) return session;
    sessions_.erase(it);
  }
  std::lock_guard<std::mutex> lock(session->mu);
  if (!session->gone) {
    session->gone = true;
    // With a range still arriving, its handler is writing to the sink; PutRange's release() then
    // drops it.
    if (!session->busy) session->sink.reset();
    state_.SessionExpired(session->number);
  }
  return nullptr;
}

// Ends the session whatever time it has left; an unknown id is ignored. It is erased from the map
// first, so a later FindSession doesn't find it, and `gone` reaches the handlers that already hold
// it.
void GraphStandIn::ExpireSession(const httplib::Request& req) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(UploadId(req));
    if (it == sessions_.end()) return;
    session = it->second;
    sessions_.erase(it);
  }
  std::lock_guard<std::mutex> lock(session->mu);
  if (session->gone) return;
  session->gone = true;
  if (!session->busy) session->sink.reset();
  state_.SessionExpired(session->number);
}

// Returns 0 for an id that was never given out.
uint64_t GraphStandIn::SessionNumber(const httplib::Request& req) const {
  std::string id = UploadId(req);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = numbers_.find(id);
  return it == numbers_.end() ? 0 : it->second;
}

void GraphStandIn::PutRange(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader, Exchange& ex) {
  auto session = FindSession(req);
  if (!session) return SessionGone(req, res);
  // The upload URL is its own credential; Graph refuses one sent alongside.
  if (req.has_header("Authorization")) {
    Fail(req, res, 401, "unauthenticated",
         "The upload URL must be used without an Authorization header.");
    return;
  }
  if (Throttled(session->token, req, res)) return;
  uint64_t length = 0;
  if (!DeclaredLength(req, res, length)) return;
  ContentRange range;
  if (!ParseContentRange(req.get_header_value("Content-Range"), range)) {
    Fail(req, res, 400, "invalidRequest", "Missing or malformed Content-Range header.");
    return;
  }
  if (range.to < 0 && !options_.empty_session) {
    Fail(req, res, 400, "invalidRequest",
         "An upload session cannot take an empty file; upload it with a PUT.");
    return;
  }
  uint64_t range_length = static_cast<uint64_t>(range.to + 1) - range.from;
  if (range_length != length) {
    Fail(req, res, 400, "invalidRequest", "Content-Range does not match Content-Length.");
    return;
  }
  bool last = static_cast<uint64_t>(range.to + 1) == range.total;

  Sink::Mark mark;
  {
    std::unique_lock<std::mutex> lock(session->mu);
    // A client that gave up on a range sends it again at once, often before
    // the abandoned one has been rolled back: give that a moment.
    session->idle.wait_for(lock, kBusyWait, [&] { return !session->busy || session->gone; });
    if (session->gone) return SessionGone(req, res);
    if (session->file_size >= 0 && static_cast<uint64_t>(session->file_size) != range.total) {
      Fail(req, res, 400, "invalidRequest",
           "The total size differs from the fileSize the session was created with.");
      return;
    }
    if (session->total >= 0 && static_cast<uint64_t>(session->total) != range.total) {
      Fail(req, res, 400, "invalidRequest", "The total size differs from earlier ranges.");
      return;
    }
    // The first range tells the size of a session that did not declare one.
    if (session->total < 0 && session->file_size < 0 && !Fits(range.total, req, res)) return;
    if (range.from != session->next) {
      // Bytes already taken, or a gap: the reply names the next byte wanted.
      Fail(req, res, 416, "invalidRange",
           "The fragment does not start at the next expected byte " +
               std::to_string(session->next) + ".",
           {{"nextExpectedRanges", ExpectedRanges(session->next, KnownTotal(*session),
                                                  options_.business)}});
      return;
    }
    if (length >= kFragmentLimit) {
      Fail(req, res, 400, "invalidRequest", "Fragments must be smaller than 60 MiB.");
      return;
    }
    if (!last && !options_.lenient && length % kFragmentMultiple != 0) {
      Fail(req, res, 400, "invalidRequest",
           "Fragments other than the last must be a multiple of 320 KiB (327,680 bytes).");
      return;
    }
    if (session->busy) {
      Fail(req, res, 409, "conflict", "Another fragment of this session is being received.");
      return;
    }
    session->busy = true;
    session->total = static_cast<int64_t>(range.total);
    mark = session->sink->Checkpoint();
  }

  bool ok = ex.ReadBody(req, res, reader,
                        [&](const char* d, size_t n) { return session->sink->Write(d, n); });
  // No helper thread waits between ranges: a session may sit idle for long.
  ok = session->sink->Settle() && ok;

  // Ends the range, under the session's lock: the session is free for the
  // next one. False when the session went away meanwhile (it was cancelled
  // or expired), after answering.
  auto release = [&] {
    session->busy = false;
    session->idle.notify_all();
    if (session->gone) {
      session->sink.reset();
      SessionGone(req, res);
      return false;
    }
    return true;
  };

  if (!ok || !last) {
    std::lock_guard<std::mutex> lock(session->mu);
    if (!release()) return;
    if (!ok) {
      session->sink->Rewind(mark);
      Fail(req, res, 500, "generalException", "Cannot store the fragment.");
      return;
    }
    session->next = range.from + length;
    Extend(*session);  // each range taken extends the session's life
    Reply(res, 202, {{"expirationDateTime", session->expiration},
                     {"nextExpectedRanges",
                      ExpectedRanges(session->next, session->total, options_.business)}});
    return;
  }

  // The last range completes the item, if its path lets it: a refusal leaves
  // the session where it was, without this range, so that it can be cancelled.
  std::lock_guard<std::mutex> commit(commit_mu_);
  Placement where;
  const bool placed = Place(session->path, session->conflict, req, res, where);
  std::unique_ptr<Sink> finished;
  {
    std::lock_guard<std::mutex> lock(session->mu);
    if (!release()) return;
    if (!placed) {
      session->sink->Rewind(mark);
      return;
    }
    session->next = range.from + length;
    session->gone = true;
    finished = std::move(session->sink);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(session->id);
  }
  state_.SessionCompleted(session->number);
  Commit(*finished, where, "session", res);
}

void GraphStandIn::SessionStatus(const httplib::Request& req, httplib::Response& res) {
  auto session = FindSession(req);
  if (session) {
    if (Throttled(session->token, req, res)) return;
    std::lock_guard<std::mutex> lock(session->mu);
    if (!session->gone) {
      Reply(res, 200, {{"expirationDateTime", session->expiration},
                       {"nextExpectedRanges", ExpectedRanges(session->next, KnownTotal(*session),
                                                             options_.business)}});
      return;
    }
  }
  SessionGone(req, res);
}

// Doesn't wait for a range still arriving: it marks the session gone and answers 204, and that
// range's handler then drops the sink and answers 404. If another request ended the session first,
// this one gets the 404.
void GraphStandIn::CancelSession(const httplib::Request& req, httplib::Response& res) {
  auto session = FindSession(req);
  if (session) {
    if (Throttled(session->token, req, res)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessions_.erase(session->id);
    }
    std::lock_guard<std::mutex> lock(session->mu);
    if (!session->gone) {
      session->gone = true;
      if (!session->busy) session->sink.reset();
      state_.SessionCancelled(session->number);
      res.status = 204;
      return;
    }
  }
  SessionGone(req, res);
}

void GraphStandIn::GetItem(const httplib::Request& req, httplib::Response& res) {
  if (!Authenticate(req, res)) return;
  if (Throttled(BearerToken(req), req, res)) return;
  std::string path;
  if (!ItemPath(req, res, "", path)) return;
  // Held until the reply is built, because `item` refers into the map and a Commit on another
  // thread could change it. The lookup goes by items_ alone and doesn't look at the disk.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(path);
  if (it == items_.end()) {
    Fail(req, res, 404, "itemNotFound", "The resource could not be found.");
    return;
  }
  const Item& item = it->second;
  Reply(res, 200, DriveItem(item.id, path, item.size, item.sha256, item.quick_xor));
}

void GraphStandIn::Unsupported(const httplib::Request& req, httplib::Response& res) {
  Fail(req, res, 400, "invalidRequest", "Unsupported request.");
}

}  // namespace driveferry::emulator
