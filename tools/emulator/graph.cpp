#include "emulator/graph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>

namespace driveferry::emulator {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPartialDir = ".emulator-partial";
constexpr size_t kSessionBodyLimit = 64 * 1024;
// How long a range waits for another range of its session to end.
constexpr std::chrono::seconds kBusyWait{5};

std::string CheckSegment(std::string_view segment) {
  if (segment == "." || segment == "..") return "path segment \".\" or \"..\"";
  if (segment.find('\0') != std::string_view::npos) return "NUL byte in path";
  if (segment.find('/') != std::string_view::npos) return "encoded \"/\" in a path segment";
  return {};
}

// Joins checked, non-empty segments.
std::string JoinSegments(const std::vector<std::string>& segments, std::string& out) {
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

bool ParseUnsigned(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string RandomHex(size_t digits) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789ABCDEF";
  std::lock_guard<std::mutex> lock(mu);
  std::string out;
  for (size_t i = 0; i < digits; ++i) out.push_back(hex[rng() & 15]);
  return out;
}

std::string IsoTimeIn(std::chrono::hours ahead) {
  std::time_t t = std::time(nullptr) + std::chrono::seconds(ahead).count();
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
void Fail(const httplib::Request& req, httplib::Response& res, int status, std::string_view code,
          std::string_view message) {
  res.status = status;
  res.set_content(GraphError(code, message), "application/json");
  if (Connection* conn = CurrentConnection(); conn != nullptr && HasBody(req)) {
    conn->CloseAfterReply(res);
  }
}

// Graph wants a declared length: no chunked bodies. False after answering.
bool DeclaredLength(const httplib::Request& req, httplib::Response& res, uint64_t& length) {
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
  if (!ParseUnsigned(to_text, to) || from > to || to >= total) return false;
  out = {from, static_cast<int64_t>(to), total};
  return true;
}

nlohmann::json DriveItem(const std::string& path, uint64_t size, const std::string& sha256) {
  std::string upper;
  for (char c : sha256) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  return {{"id", RandomHex(16)},
          {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
          {"size", size},
          {"parentReference", {{"path", "/drive/root:" + (parent.empty() ? "" : "/" + parent)}}},
          {"file", {{"mimeType", "application/octet-stream"}, {"hashes", {{"sha256Hash", upper}}}}}};
}

}  // namespace

std::string NormalizeDrivePath(std::string_view plain, std::string& out) {
  return JoinSegments(Split(plain, '/'), out);
}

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
  Sink(int fd, std::string partial) : fd_(fd), partial_(std::move(partial)) {}
  ~Sink() { Discard(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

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
    if (!block_.empty()) Push();
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (helper_.joinable()) helper_.join();
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = false;
    return !failed_;
  }

  // A point to come back to when the next range breaks off half-way.
  struct Mark {
    uint64_t size;
    Sha256 hash;
  };
  Mark Checkpoint() {
    Settle();
    return {size_, hash_};
  }
  void Rewind(const Mark& mark) {
    Settle();
    size_ = stored_ = mark.size;
    hash_ = mark.hash;
    failed_ = false;
    // What lies beyond the mark is overwritten by the next range, and cut
    // off by Finish in any case.
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(mark.size)) != 0) failed_ = true;
  }

  // Moves the bytes to `final_path` (nothing to move when discarding).
  // Returns the error text.
  std::string Finish(const fs::path& final_path) {
    if (!Settle()) return "cannot write the item";
    if (fd_ < 0) return {};
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (!ec) fs::rename(partial_, final_path, ec);
    if (ec) {
      ::unlink(partial_.c_str());
      partial_.clear();
      return ec.message();
    }
    partial_.clear();
    return {};
  }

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

 private:
  static constexpr size_t kBlockSize = 1 << 20;
  static constexpr size_t kQueued = 4;

  bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }

  void Push() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(block_));
    block_ = std::string();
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
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      cv_.notify_all();
      hash_.Update(block.data(), block.size());
      bool ok = fd_ < 0 || Store(block);
      if (!ok) {
        std::lock_guard<std::mutex> lock(mu_);
        failed_ = true;
      }
    }
  }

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
  uint64_t size_ = 0;  // bytes written by the handler
  std::string block_;  // the block being gathered

  // Shared with the helper: the queue and the flags under mu_; hash_ and
  // stored_ belong to the helper while it runs, and to the handler after Settle.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  bool failed_ = false;
  std::thread helper_;
  Sha256 hash_;
  uint64_t stored_ = 0;
};

struct GraphStandIn::Session {
  std::string id;
  uint64_t number = 0;  // in the status document's session log
  std::string path;
  std::string expiration;
  std::mutex mu;
  bool busy = false;  // a range is being received
  std::condition_variable idle;  // busy became false
  bool gone = false;  // completed or cancelled
  int64_t total = -1;
  uint64_t next = 0;
  std::unique_ptr<Sink> sink;
};

GraphStandIn::GraphStandIn(GraphOptions options, State& state)
    : options_(std::move(options)), state_(state) {}

GraphStandIn::~GraphStandIn() = default;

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

bool GraphStandIn::Authorized(const httplib::Request& req) const {
  return req.get_header_value("Authorization") == "Bearer " + options_.access_token;
}

bool GraphStandIn::ItemPath(const httplib::Request& req, httplib::Response& res,
                            std::string_view suffix, std::string& path) {
  // Work on the target as sent, segment by segment: decoding it first would
  // turn an encoded "/" into a separator.
  std::string_view target = req.target;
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
  bool shaped = segments.size() >= 7 && segments[1] == "v1.0" && segments[2] == "me" &&
                segments[3] == "drive" && segments[4] == "root:" && segments.back() == suffix &&
                !segments[segments.size() - 2].empty() && segments[segments.size() - 2].back() == ':';
  if (!shaped) {
    Fail(req, res, 400, "invalidRequest", "Unsupported item path.");
    return false;
  }
  std::vector<std::string> item(segments.begin() + 5, segments.end() - 1);
  item.back().pop_back();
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
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  out = std::make_unique<Sink>(fd, partial);
  return {};
}

bool GraphStandIn::Commit(Sink& sink, const std::string& path, const char* via,
                          httplib::Response& res, int status) {
  fs::path final_path = options_.discard ? fs::path() : fs::path(options_.drive_dir) / path;
  if (auto err = sink.Finish(final_path); !err.empty()) {
    res.status = 409;
    res.set_content(GraphError("nameAlreadyExists", "Cannot store the item: " + err),
                    "application/json");
    return false;
  }
  StoredItem item{path, final_path.string(), sink.size(), sink.Hex(), via};
  Reply(res, status, DriveItem(path, item.size, item.sha256));
  state_.RecordUpload(std::move(item));
  return true;
}

void GraphStandIn::PutContent(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader, Exchange& ex) {
  if (!Authorized(req)) {
    Fail(req, res, 401, "InvalidAuthenticationToken", "Access token validation failure.");
    return;
  }
  std::string path;
  uint64_t length = 0;
  if (!ItemPath(req, res, "content", path) || !DeclaredLength(req, res, length)) return;
  std::unique_ptr<Sink> sink;
  if (auto err = OpenSink(sink); !err.empty()) {
    Fail(req, res, 500, "generalException", "Cannot store the item.");
    return;
  }
  if (!ex.ReadBody(req, res, reader, [&](const char* d, size_t n) { return sink->Write(d, n); })) {
    Fail(req, res, 500, "generalException", "Cannot store the item.");
    return;
  }
  Commit(*sink, path, "content", res, 201);
}

void GraphStandIn::CreateSession(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader, Exchange& ex) {
  if (!Authorized(req)) {
    Fail(req, res, 401, "InvalidAuthenticationToken", "Access token validation failure.");
    return;
  }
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
  if (!body.empty() && !nlohmann::json::accept(body)) {
    Fail(req, res, 400, "invalidRequest", "The request body is not JSON.");
    return;
  }

  auto session = std::make_shared<Session>();
  session->id = RandomHex(32);
  session->path = path;
  session->expiration = IsoTimeIn(std::chrono::hours(24));
  if (auto err = OpenSink(session->sink); !err.empty()) {
    Fail(req, res, 500, "generalException", "Cannot open the upload session.");
    return;
  }
  session->number = state_.SessionCreated(path);
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[session->id] = session;
    numbers_[session->id] = session->number;
  }
  std::string host = req.get_header_value("Host");
  if (host.empty()) host = req.local_addr + ":" + std::to_string(req.local_port);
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

std::shared_ptr<GraphStandIn::Session> GraphStandIn::FindSession(const httplib::Request& req) {
  std::string id = UploadId(req);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

uint64_t GraphStandIn::SessionNumber(const httplib::Request& req) const {
  std::string id = UploadId(req);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = numbers_.find(id);
  return it == numbers_.end() ? 0 : it->second;
}

void GraphStandIn::PutRange(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader, Exchange& ex) {
  auto session = FindSession(req);
  if (!session) {
    Fail(req, res, 404, "itemNotFound", "The upload session was not found.");
    return;
  }
  // The upload URL is its own credential; Graph refuses one sent alongside.
  if (req.has_header("Authorization")) {
    Fail(req, res, 401, "unauthenticated",
         "The upload URL must be used without an Authorization header.");
    return;
  }
  uint64_t length = 0;
  if (!DeclaredLength(req, res, length)) return;
  ContentRange range;
  if (!ParseContentRange(req.get_header_value("Content-Range"), range)) {
    Fail(req, res, 400, "invalidRequest", "Missing or malformed Content-Range header.");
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
    if (session->gone) {
      Fail(req, res, 404, "itemNotFound", "The upload session was not found.");
      return;
    }
    if (session->total >= 0 && static_cast<uint64_t>(session->total) != range.total) {
      Fail(req, res, 400, "invalidRequest", "The total size differs from earlier ranges.");
      return;
    }
    if (range.from != session->next) {
      Fail(req, res, 416, "invalidRange",
           "The fragment does not start at the next expected byte " +
               std::to_string(session->next) + ".");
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

  std::unique_ptr<Sink> finished;
  {
    std::lock_guard<std::mutex> lock(session->mu);
    session->busy = false;
    session->idle.notify_all();
    if (session->gone) {  // cancelled while the range arrived
      session->sink.reset();
      Fail(req, res, 404, "itemNotFound", "The upload session was not found.");
      return;
    }
    if (!ok) {
      session->sink->Rewind(mark);
      Fail(req, res, 500, "generalException", "Cannot store the fragment.");
      return;
    }
    session->next = range.from + length;
    if (!last) {
      Reply(res, 202, {{"expirationDateTime", session->expiration},
                       {"nextExpectedRanges", {std::to_string(session->next) + "-"}}});
      return;
    }
    session->gone = true;
    finished = std::move(session->sink);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(session->id);
  }
  state_.SessionCompleted(session->number);
  Commit(*finished, session->path, "session", res, 201);
}

void GraphStandIn::SessionStatus(const httplib::Request& req, httplib::Response& res) {
  auto session = FindSession(req);
  if (session) {
    std::lock_guard<std::mutex> lock(session->mu);
    if (!session->gone) {
      Reply(res, 200, {{"expirationDateTime", session->expiration},
                       {"nextExpectedRanges", {std::to_string(session->next) + "-"}}});
      return;
    }
  }
  Fail(req, res, 404, "itemNotFound", "The upload session was not found.");
}

void GraphStandIn::CancelSession(const httplib::Request& req, httplib::Response& res) {
  auto session = FindSession(req);
  if (session) {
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
  Fail(req, res, 404, "itemNotFound", "The upload session was not found.");
}

void GraphStandIn::Unsupported(const httplib::Request& req, httplib::Response& res) {
  Fail(req, res, 400, "invalidRequest", "Unsupported request.");
}

}  // namespace driveferry::emulator
