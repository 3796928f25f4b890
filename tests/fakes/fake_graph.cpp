/*
 * Answers upload requests the way Graph would, from in-memory state, and works out afterwards
 * which files those uploads produced. Handle sees the head of a request, sorts it into a Kind,
 * counts it, and takes its answer from a matching script or else from Route. Route judges by
 * headers alone, so sizes and session progress follow what the client declared, not the bytes that
 * came. The bodies stay with server_; Files() joins them to decisions_ by request index and
 * replays them in order. mu_ guards the maps shared between the connection threads and the test.
 */
#include "fakes/fake_graph.h"

#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace driveferry::testing {
namespace {

constexpr std::string_view kBasePath = "/v1.0";
constexpr std::string_view kRoot = "/root:/";
constexpr std::string_view kContentSuffix = ":/content";
constexpr std::string_view kSessionSuffix = ":/createUploadSession";
constexpr std::string_view kUploadPrefix = "/upload/";

// Takes either letter case; -1 marks a character that is no hex digit, which lets DecodedPath
// leave a broken escape as it is.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The target's path without its query, escapes decoded (invalid ones kept).
std::string DecodedPath(std::string_view target) {
  // The query goes before decoding, so an escaped "%3F" in a file name stays part of the path.
  // Without a '?', find gives npos and the whole target is kept.
  target = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    // Both digits must exist and be valid: "a%20b" gives 2 * 16 + 0 = 32, a space, while "50%" or
    // "%zz" passes through unchanged.
    if (target[i] == '%' && i + 2 < target.size() && HexDigit(target[i + 1]) >= 0 &&
        HexDigit(target[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(target[i + 1]) * 16 + HexDigit(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

// The size test comes first because the subtraction is unsigned and would wrap for a string
// shorter than the suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// PATH of "/v1.0/.../root:/PATH<suffix>", or nothing.
std::optional<std::string> ItemPath(const std::string& path, std::string_view suffix) {
  if (path.rfind(kBasePath, 0) != 0 || !EndsWith(path, suffix)) return std::nullopt;
  size_t root = path.find(kRoot);
  if (root == std::string::npos) return std::nullopt;
  size_t begin = root + kRoot.size();
  size_t end = path.size() - suffix.size();
  // Prefix and suffix may share characters. In "/v1.0/root:/content" the prefix ends at 12 but
  // ":/content" starts at 10, so there is no item path between them.
  if (end < begin) return std::nullopt;
  return path.substr(begin, end - begin);
}

// n of "/upload/n", or 0.
int SessionNumber(const std::string& path) {
  if (path.rfind(kUploadPrefix, 0) != 0) return 0;
  std::string digits = path.substr(kUploadPrefix.size());
  // Digits only, so "/upload/abc" or "/upload/1/x" is no session. Sessions are numbered from 1,
  // which leaves 0 free to mean none.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(digits.c_str());
}

// Accepts an optional '-' and then digits only: no '+', no blanks, no lone '-'. On failure out
// keeps its old value, so callers can preset a default.
bool ParseInt(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = std::strtoll(std::string(text).c_str(), nullptr, 10);
  if (negative) out = -out;
  return true;
}

// "bytes a-b/t"; b may be negative ("bytes 0--1/0", the empty file).
bool ParseContentRange(std::string_view v, int64_t& from, int64_t& to, int64_t& total) {
  if (v.rfind("bytes ", 0) != 0) return false;
  v.remove_prefix(6);
  // The first dash is the separator and any later one is a sign. In "0--1/0" the dash is at 1 and
  // the slash at 4, so the middle text is "-1".
  size_t dash = v.find('-');
  size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  return ParseInt(v.substr(0, dash), from) && ParseInt(v.substr(dash + 1, slash - dash - 1), to) &&
         ParseInt(v.substr(slash + 1), total);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

scripted::Reply Json(int status, const nlohmann::json& body) {
  return scripted::Reply{status, {{"Content-Type", "application/json"}}, body.dump()};
}

scripted::Reply GraphError(int status, const std::string& code, const std::string& message) {
  return Json(status, {{"error", {{"code", code}, {"message", message}}}});
}

// The id is derived from the path, so repeated replies for one path carry the same id within a
// test run. Different paths may still share an id.
nlohmann::json Item(const std::string& path, int64_t size) {
  return {{"id", "item-" + std::to_string(std::hash<std::string>{}(path) % 100000)},
          {"name", BaseName(path)},
          {"size", size},
          {"file", nlohmann::json::object()}};
}

// The body arrived whole (a drop or a cut may leave it short).
bool Complete(const RecordedRequest& r) {
  // A chunked request declares no length to compare with, so it counts as whole.
  if (r.chunked) return true;
  // Without a Content-Length the expected size stays 0, and only an empty body passes.
  int64_t length = 0;
  std::optional<std::string> cl = r.Header("Content-Length");
  if (cl && !ParseInt(*cl, length)) return false;
  return static_cast<int64_t>(r.body.size()) == length;
}

}  // namespace

FakeGraph::FakeGraph() {
  // The handler keeps a pointer to this object, so the fake must stay at its address while the
  // server runs.
  server_.SetHandler([this](const RequestHead& head) { return Handle(head); });
}

std::string FakeGraph::BaseUrl() const { return server_.Url(kBasePath); }

// Does not check that the session exists. Route calls this while it holds mu_, so taking that lock
// here would deadlock.
std::string FakeGraph::UploadUrl(int session) const {
  return server_.Url(std::string(kUploadPrefix) + std::to_string(session));
}

// A second script for the same kind and number replaces the first. One set for a number that has
// already gone by never fires, because the counts only grow.
void FakeGraph::Script(Kind kind, size_t nth, Action action) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.insert_or_assign({kind, nth}, std::move(action));
}

void FakeGraph::ScriptFrom(Kind kind, size_t nth, Action action) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_from_.insert_or_assign(kind, std::make_pair(nth, std::move(action)));
}

void FakeGraph::CloseConnections(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  close_connections_ = on;
}

Action FakeGraph::Handle(const RequestHead& head) {
  std::string path = DecodedPath(head.target);
  // The kind starts as kOther, and a request that matches no branch below keeps it; such requests
  // are still counted and can be scripted.
  Decision d;
  if (head.method == "PUT" && ItemPath(path, kContentSuffix)) {
    d.kind = Kind::kContent;
  } else if (head.method == "POST" && ItemPath(path, kSessionSuffix)) {
    d.kind = Kind::kSession;
  } else if (head.method == "PUT" && SessionNumber(path) > 0) {
    d.kind = Kind::kRange;
  } else if (head.method == "DELETE" && SessionNumber(path) > 0) {
    d.kind = Kind::kCancel;
  } else if (head.method == "GET" && SessionNumber(path) > 0) {
    d.kind = Kind::kStatus;
  } else if (head.method == "GET" && ItemPath(path, "")) {
    d.kind = Kind::kItem;
  }

  std::lock_guard<std::mutex> lock(mu_);
  // Scripted requests count too, so numbers refer to arrivals of that kind, not to routed answers.
  size_t nth = ++seen_[d.kind];
  std::optional<Action> script;
  // The exact number is looked up first, which lets a single Script entry make an exception inside
  // a ScriptFrom range.
  if (auto it = scripts_.find({d.kind, nth}); it != scripts_.end()) {
    script = it->second;
  } else if (auto from = scripts_from_.find(d.kind);
             from != scripts_from_.end() && nth >= from->second.first) {
    script = from->second.second;
  }
  Action action = script ? *script : Route(head, d);
  // Only routed replies get the header; a scripted reply goes out exactly as the test wrote it.
  if (auto* reply = std::get_if<scripted::Reply>(&action); reply && !script && close_connections_) {
    reply->headers.emplace_back("Connection", "close");
  }
  d.scripted = script.has_value();
  // For a scripted request handled is still false here, so Files() skips its body and no session
  // has moved.
  decisions_[head.index] = d;
  return action;
}

// Runs under mu_.
Action FakeGraph::Route(const RequestHead& head, Decision& d) {
  std::string path = DecodedPath(head.target);
  switch (d.kind) {
    case Kind::kContent: {
      d.path = *ItemPath(path, kContentSuffix);
      d.handled = true;
      int64_t size = 0;
      // A missing or malformed length leaves 0, so the item of a chunked upload reports size 0
      // although Files() returns its whole body.
      if (auto cl = head.Header("Content-Length")) ParseInt(*cl, size);
      bool existed = names_.count(d.path) > 0;
      names_[d.path] = true;
      stored_[d.path] = size;
      return Json(existed ? 200 : 201, Item(d.path, size));
    }
    case Kind::kSession: {
      // Numbering by map size works only because sessions are never erased; removing one would
      // hand out a number already in use.
      int n = static_cast<int>(sessions_.size()) + 1;
      sessions_[n] = Session{*ItemPath(path, kSessionSuffix)};
      d.handled = true;
      return Json(200, {{"@odata.context",
                         "https://graph.microsoft.com/v1.0/$metadata#microsoft.graph.uploadSession"},
                        {"expirationDateTime", "2030-01-01T00:00:00Z"},
                        {"nextExpectedRanges", {"0-"}},
                        {"uploadUrl", UploadUrl(n)}});
    }
    case Kind::kRange: {
      auto it = sessions_.find(SessionNumber(path));
      if (it == sessions_.end() || it->second.cancelled || it->second.completed) {
        return GraphError(404, "itemNotFound", "The upload session was not found.");
      }
      Session& s = it->second;
      std::optional<std::string> range = head.Header("Content-Range");
      int64_t length = -1;
      std::optional<std::string> cl = head.Header("Content-Length");
      // The declared length must match the range, and the range must end inside the total. For the
      // empty file, "bytes 0--1/0", the length is -1 - 0 + 1 = 0 and -1 is below 0, so it passes.
      if (!range || !ParseContentRange(*range, d.from, d.to, d.total) || !cl ||
          !ParseInt(*cl, length) || length != d.to - d.from + 1 || d.to >= d.total) {
        return GraphError(400, "invalidRequest", "The Content-Range header is not valid.");
      }
      // Ranges must arrive in order and without gaps. A refused one leaves handled false and next
      // unchanged, so the client can go on from the right offset.
      if (d.from != s.next) {
        return GraphError(416, "invalidRange", "The uploaded fragment overlaps or skips bytes.");
      }
      d.session = it->first;
      d.handled = true;
      // After "bytes 0-4/10" next is 5 and the reply asks for "5-"; after "bytes 5-9/10" it is 10,
      // which equals the total and completes the session.
      s.next = d.to + 1;
      if (s.next < d.total) {
        return Json(202, {{"expirationDateTime", "2030-01-01T00:00:00Z"},
                          {"nextExpectedRanges", {std::to_string(s.next) + "-"}}});
      }
      s.completed = true;
      stored_[s.path] = d.total;
      return Json(201, Item(s.path, d.total));
    }
    case Kind::kStatus: {
      auto it = sessions_.find(SessionNumber(path));
      if (it == sessions_.end() || it->second.cancelled || it->second.completed) {
        return GraphError(404, "itemNotFound", "The upload session was not found.");
      }
      d.handled = true;
      return Json(200, {{"expirationDateTime", "2030-01-01T00:00:00Z"},
                        {"nextExpectedRanges", {std::to_string(it->second.next) + "-"}}});
    }
    case Kind::kItem: {
      auto it = stored_.find(*ItemPath(path, ""));
      if (it == stored_.end()) return GraphError(404, "itemNotFound", "The resource could not be found.");
      d.handled = true;
      return Json(200, Item(it->first, it->second));
    }
    case Kind::kCancel: {
      auto it = sessions_.find(SessionNumber(path));
      if (it == sessions_.end()) {
        return GraphError(404, "itemNotFound", "The upload session was not found.");
      }
      // Marked rather than erased, so session numbers stay unique and Files() can still look up
      // the path.
      it->second.cancelled = true;
      d.handled = true;
      return scripted::Reply{204, {}, ""};
    }
    case Kind::kOther:
      break;
  }
  return GraphError(404, "itemNotFound", "The resource could not be found.");
}

std::vector<FakeGraph::Request> FakeGraph::Requests() const {
  // Copied before mu_ is taken. A request without a recorded decision stays in the result as
  // kOther and unscripted.
  std::vector<RecordedRequest> recorded = server_.Requests();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Request> out;
  out.reserve(recorded.size());
  for (RecordedRequest& r : recorded) {
    Request q;
    // Moves only the base part into q; the index used for the lookup below is then read from q,
    // not from the moved-from r.
    static_cast<RecordedRequest&>(q) = std::move(r);
    if (auto it = decisions_.find(q.index); it != decisions_.end()) {
      q.kind = it->second.kind;
      q.scripted = it->second.scripted;
    }
    out.push_back(std::move(q));
  }
  return out;
}

std::vector<FakeGraph::Request> FakeGraph::Requests(Kind kind) const {
  std::vector<Request> out;
  for (Request& r : Requests()) {
    if (r.kind == kind) out.push_back(std::move(r));
  }
  return out;
}

size_t FakeGraph::Count(Kind kind) const { return Requests(kind).size(); }

std::map<std::string, std::string> FakeGraph::Files() const {
  std::vector<RecordedRequest> recorded = server_.Requests();
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::string> files;
  std::map<int, std::string> partial;  // session -> bytes so far
  for (const RecordedRequest& r : recorded) {
    auto it = decisions_.find(r.index);
    // Refused, scripted and cut-short requests add no bytes.
    if (it == decisions_.end() || !it->second.handled || !Complete(r)) continue;
    const Decision& d = it->second;
    if (d.kind == Kind::kContent) {
      files[d.path] = r.body;
    } else if (d.kind == Kind::kRange) {
      std::string& bytes = partial[d.session];
      // Sized to the full total on the first range, so each body can be written at its own offset.
      // With 0-4/10 and 5-9/10 the string has 10 bytes from the start and each range fills five.
      bytes.resize(static_cast<size_t>(d.total));
      bytes.replace(static_cast<size_t>(d.from), r.body.size(), r.body);
      // The file appears only with the range that reaches the total. For the empty file -1 + 1
      // equals 0, so it appears with no bytes. A later upload to the same path replaces it.
      if (d.to + 1 == d.total) files[sessions_.at(d.session).path] = bytes;
    }
  }
  return files;
}

// Rebuilds the whole map on each call. An empty file gives an empty string, a path that was not
// uploaded gives nothing.
std::optional<std::string> FakeGraph::File(const std::string& path) const {
  std::map<std::string, std::string> files = Files();
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

}  // namespace driveferry::testing
