/*
 * Turns upload sessions into JSON files and back, and decides when a running upload writes its
 * file. SessionStore saves, removes and loads files named after the task ID, while
 * DecodeKeptSession rejects a record whose fields do not fit together. SessionKeeper holds the
 * current state of one upload in memory and passes it to the store on opening, renewal and pause,
 * and at intervals in between. The process-wide store pointer is set separately and is not owned
 * here.
 */
#include "task/session_store.h"

#include <sys/stat.h>

#include <atomic>

#include "platform/file.h"
#include "platform/json.h"

namespace driveferry::task {
namespace {

namespace json = platform::json;

constexpr char kSuffix[] = ".session";
// A kept session is a few hundred bytes; anything far larger is no state
// file of ours, and is not read into memory.
constexpr int64_t kMaxStateFile = 1 << 20;

// Relies on dump() throwing for a string that is not valid UTF-8, which is its default behaviour.
bool IsUtf8(const std::string& text) {
  try {
    (void)json::Value(text).dump();
    return true;
  } catch (const json::Value::exception&) {
    return false;
  }
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // The bytes are read as unsigned so that one above 0x7f cannot give a negative index: 0xe9 gives
  // 14 and 9, hence "e9".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Accepts just what ToHex writes: an even number of lowercase digits. On a bad digit `out` may
// already hold the bytes before it, so use it only after true.
bool FromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string SessionStore::FileName(int64_t taskId) {
  return "task" + std::to_string(taskId) + kSuffix;
}

std::string EncodeKeptSession(const KeptSession& kept) {
  json::Value files = json::Value::array();
  for (const KeptFile& f : kept.files) {
    json::Value entry = {{"size", f.size}, {"mtimeNs", f.mtimeNs}};
    // Names of a site's storage need not be UTF-8, which JSON text must be:
    // such a path is kept as the hex of its bytes.
    if (IsUtf8(f.path)) {
      entry["path"] = f.path;
    } else {
      entry["pathHex"] = ToHex(f.path);
    }
    files.push_back(std::move(entry));
  }
  json::Value task = {{"id", kept.task.ID},         {"task_name", kept.task.TaskName},
                      {"attr", kept.task.Attr},     {"type", kept.task.TaskType},
                      {"status", kept.task.Status}, {"addtime", kept.task.Addtime}};
  // DecodeKeptSession accepts version 1 and nothing else, and looks these keys up by the same
  // names, so both functions have to change together.
  json::Value v = {{"version", 1},
                   {"task", task},
                   {"policyId", kept.policyId},
                   {"uploadUrl", kept.uploadURL},
                   {"files", files},
                   {"total", kept.total},
                   {"rangeLength", kept.rangeLength},
                   {"nextByte", kept.nextByte},
                   {"hashState", kept.hashState},
                   {"sessions", kept.sessions}};
  // Names in a site's storage need not be UTF-8: keep their bytes.
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

namespace {

// A missing key or a value of another type, a fraction included, returns false and leaves `out` as
// it was.
bool ReadInt(const json::Value& v, const char* key, int64_t& out) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool ReadText(const json::Value& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Returns an empty text on success. On an error `out` can be partly filled and must be discarded,
// as Load does.
std::string DecodeKeptSession(std::string_view text, KeptSession& out) {
  out = KeptSession{};
  json::Value v;
  if (std::string error = json::Parse(text, v); !error.empty()) return error;
  if (!v.is_object()) return "state: not an object";
  int64_t version = 0;
  if (!ReadInt(v, "version", version) || version != 1) return "state: unknown version";

  auto task = v.find("task");
  if (task == v.end() || !task->is_object()) return "state: no task record";
  {
    std::string error;
    json::ObjectReader r(*task, &error);
    DecodeJson(r, out.task);
    if (!error.empty()) return "state: task record: " + error;
    // IDValid also stays true for a record without an "id", so the missing key is tested
    // separately; otherwise the session would pass as task 0.
    if (!out.task.IDValid || task->find("id") == task->end()) return "state: task record: no id";
  }
  if (!ReadInt(v, "policyId", out.policyId)) return "state: no policyId";
  if (!ReadText(v, "uploadUrl", out.uploadURL) || out.uploadURL.empty()) return "state: no uploadUrl";
  if (!ReadInt(v, "total", out.total) || out.total <= 0) return "state: no total";
  if (!ReadInt(v, "rangeLength", out.rangeLength) || out.rangeLength < 0) {
    return "state: no rangeLength";
  }
  // nextByte may equal total: all bytes went in, but the file was still there.
  if (!ReadInt(v, "nextByte", out.nextByte) || out.nextByte < 0 || out.nextByte > out.total) {
    return "state: nextByte out of range";
  }
  // The key must be present but may be empty, as it is after Renewed.
  if (!ReadText(v, "hashState", out.hashState)) return "state: no hashState";
  int64_t sessions = 1;
  if (!ReadInt(v, "sessions", sessions) || sessions < 1 || sessions > 100) return "state: no sessions";
  out.sessions = static_cast<int>(sessions);

  auto files = v.find("files");
  if (files == v.end() || !files->is_array() || files->empty()) return "state: no files";
  int64_t sum = 0;
  for (const json::Value& f : *files) {
    KeptFile kf;
    std::string hex;
    // "pathHex" counts only when there is no "path" string, matching the two forms the encoder
    // writes.
    const bool named = f.is_object() && (ReadText(f, "path", kf.path) ||
                                         (ReadText(f, "pathHex", hex) && FromHex(hex, kf.path)));
    // A NUL byte is refused because c_str() users such as stat would see the path end there and
    // reach a different file.
    if (!named || kf.path.empty() ||
        kf.path.find('\0') != std::string::npos || !ReadInt(f, "size", kf.size) || kf.size < 0 ||
        !ReadInt(f, "mtimeNs", kf.mtimeNs)) {
      return "state: a file entry is incomplete";
    }
    sum += kf.size;
    out.files.push_back(std::move(kf));
  }
  // Files of 300 and 700 bytes need a total of 1000; otherwise nextByte could not be mapped to a
  // place in the files.
  if (sum != out.total) return "state: the files do not add up to the total";
  return "";
}

// Follows symbolic links and accepts regular files only; `out` is untouched on false. A time of 5
// s and 7 ns becomes 5000000007.
bool StatKeptFile(const std::string& path, KeptFile& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.path = path;
  out.size = st.st_size;
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return true;
}

// `out` changes only once the lock is held, so a failed Open leaves it as it was.
std::string SessionStore::Open(const std::string& dir, SessionStore& out, int64_t* holder) {
  platform::DirLock lock;
  if (std::string error = platform::DirLock::Acquire(dir, lock, holder); !error.empty()) {
    return error;
  }
  out.dir_ = dir;
  out.lock_ = std::move(lock);
  return "";
}

std::string SessionStore::Save(const KeptSession& kept) const {
  return platform::WriteFileAtomic(dir_, FileName(kept.task.ID), EncodeKeptSession(kept));
}

std::string SessionStore::Remove(int64_t taskId) const {
  return platform::RemoveFile(dir_, FileName(taskId));
}

// Only a failure to list the directory fails the whole load; a bad file is set aside and the loop
// goes on with the others.
std::string SessionStore::Load(Loaded& out) const {
  out = Loaded{};
  std::vector<std::string> names;
  if (std::string error = platform::ListFiles(dir_, kSuffix, names); !error.empty()) return error;
  for (const std::string& name : names) {
    const std::string path = dir_ + "/" + name;
    std::string text;
    std::string error;
    platform::FileStatus status = platform::StatPath(path);
    // The size is looked at before reading, so an oversized file costs no memory.
    if (status.size > kMaxStateFile) {
      error = "larger than a state file can be";
    } else {
      error = platform::ReadWholeFile(path, text);
    }
    KeptSession kept;
    if (error.empty()) error = DecodeKeptSession(text, kept);
    // Save and Remove derive the name from the ID. If task7.session held task 9, ending that task
    // would remove task9.session and leave this file to be resumed again.
    if (error.empty() && FileName(kept.task.ID) != name) error = "state: named for another task";
    if (!error.empty()) {
      platform::SetAside(dir_, name);
      out.setAside.push_back(name + ": " + error);
      continue;
    }
    out.sessions.push_back(std::move(kept));
  }
  return "";
}

namespace {
// The release store pairs with the acquire load: a thread that sees the pointer also sees the
// store fully set up.
std::atomic<const SessionStore*> g_store{nullptr};
}  // namespace

const SessionStore* KeptSessionStore() { return g_store.load(std::memory_order_acquire); }
void SetKeptSessionStore(const SessionStore* store) {
  g_store.store(store, std::memory_order_release);
}

SessionKeeper::SessionKeeper(const SessionStore* store,
                             std::function<void(const std::string&)> log, Clock now)
    : store_(store), log_(std::move(log)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// `next` and `hashState` override what `kept` carries. The file is written at once, so a restart
// soon after opening already finds the session.
void SessionKeeper::Opened(KeptSession kept, int64_t next, std::string hashState) {
  if (!on()) return;
  kept_ = std::move(kept);
  kept_.nextByte = next;
  kept_.hashState = std::move(hashState);
  Save();
}

// Memory is updated on every call, the file only when kSaveEvery has passed since the last
// attempt. After a write at 0 s, a call at 3 s stays in memory and one at 6 s writes. A crash in
// between leaves an older, lower nextByte on disk.
void SessionKeeper::Took(int64_t next, std::string hashState) {
  if (!on()) return;
  kept_.nextByte = next;
  kept_.hashState = std::move(hashState);
  dirty_ = true;
  if (now_() - saved_ >= kSaveEvery) Save();
}

void SessionKeeper::Renewed(const std::string& uploadURL) {
  if (!on()) return;
  kept_.uploadURL = uploadURL;
  // Position and hash go back together, since a hash state is only valid for the byte offset it
  // was taken at.
  kept_.nextByte = 0;
  kept_.hashState.clear();
  ++kept_.sessions;
  // At once: the old URL is dead, and a resume from it would start over
  // while this session stayed open.
  Save();
}

// Ignores the interval. False, also without a store, means the latest position is not known to be
// on disk.
bool SessionKeeper::Pause() {
  if (!on()) return false;
  return Save();
}

bool SessionKeeper::Save() {
  // Stamped before the write, so a failing disk is tried again after the interval and not on every
  // accepted range.
  saved_ = now_();
  std::string error = store_->Save(kept_);
  if (!error.empty()) {
    if (!warned_ && log_) log_("[Warn] Could not keep the upload session for a restart: " + error);
    // Never reset, so a later failure stays silent even if writes succeeded in between.
    warned_ = true;
    return false;
  }
  dirty_ = false;
  return true;
}

}  // namespace driveferry::task
