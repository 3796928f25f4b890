#include "task/session_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <atomic>

#include "platform/crash_point.h"
#include "platform/file.h"
#include "onedrive/span.h"
#include "platform/json.h"
#include "task/TaskAdapter.h"

namespace driveferry::task {
namespace {

namespace json = platform::json;

constexpr char kSuffix[] = ".session";
constexpr char kTempSuffix[] = ".session.tmp";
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

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string SessionStore::FileName(int64_t taskId) {
  return "task" + std::to_string(taskId) + kSuffix;
}

namespace {

const char* StageName(KeptStage stage) {
  switch (stage) {
    case KeptStage::kIntent:
      return "intent";
    case KeptStage::kSession:
      return "session";
    case KeptStage::kStored:
      return "stored";
  }
  return "";
}

}  // namespace

std::string EncodeKeptSession(const KeptSession& kept) {
  json::Value files = json::Value::array();
  for (const KeptFile& f : kept.files) {
    json::Value entry = {{"size", f.size},
                         {"mtimeNs", f.mtimeNs},
                         {"device", f.device},
                         {"inode", f.inode}};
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
  json::Value v = {{"version", 2},
                   {"stage", StageName(kept.stage)},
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

bool ReadInt(const json::Value& v, const char* key, int64_t& out) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

bool ReadUnsigned(const json::Value& v, const char* key, uint64_t& out) {
  auto it = v.find(key);
  if (it == v.end()) {
    out = 0;  // an older file: no identity kept
    return true;
  }
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

bool ReadText(const json::Value& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A hash state is the hex text QuickXorHash::State gives; anything longer
// than it can be is not.
constexpr size_t kMaxHashState = 1024;

}  // namespace

std::string DecodeKeptSession(std::string_view text, KeptSession& out) {
  out = KeptSession{};
  json::Value v;
  if (std::string error = json::Parse(text, v); !error.empty()) return error;
  if (!v.is_object()) return "state: not an object";
  int64_t version = 0;
  if (!ReadInt(v, "version", version) || (version != 1 && version != 2)) {
    return "state: unknown version";
  }
  out.stage = KeptStage::kSession;
  if (version == 2) {
    std::string stage;
    if (!ReadText(v, "stage", stage)) return "state: no stage";
    if (stage == "intent") {
      out.stage = KeptStage::kIntent;
    } else if (stage == "stored") {
      out.stage = KeptStage::kStored;
    } else if (stage != "session") {
      return "state: unknown stage";
    }
  }

  auto task = v.find("task");
  if (task == v.end() || !task->is_object()) return "state: no task record";
  {
    std::string error;
    json::ObjectReader r(*task, &error);
    DecodeJson(r, out.task);
    if (!error.empty()) return "state: task record: " + error;
    if (!out.task.IDValid || task->find("id") == task->end()) return "state: task record: no id";
  }
  if (!ReadInt(v, "policyId", out.policyId)) return "state: no policyId";
  const bool session = out.stage == KeptStage::kSession;
  if (!ReadText(v, "uploadUrl", out.uploadURL) || (session && out.uploadURL.empty())) {
    return "state: no uploadUrl";
  }
  if (!ReadInt(v, "total", out.total) || out.total < 0 || (session && out.total == 0) ||
      out.total > onedrive::kLargestFile) {
    return "state: no total";
  }
  if (!ReadInt(v, "rangeLength", out.rangeLength) || out.rangeLength < 0 ||
      out.rangeLength > onedrive::kRangeMax) {
    return "state: no rangeLength";
  }
  if (!ReadInt(v, "nextByte", out.nextByte) || out.nextByte < 0 || out.nextByte > out.total) {
    return "state: nextByte out of range";
  }
  if (!ReadText(v, "hashState", out.hashState) || out.hashState.size() > kMaxHashState) {
    return "state: no hashState";
  }
  int64_t sessions = 1;
  if (!ReadInt(v, "sessions", sessions) || sessions < 0 || sessions > 100 ||
      (session && sessions < 1)) {
    return "state: no sessions";
  }
  out.sessions = static_cast<int>(sessions);

  auto files = v.find("files");
  // A task is kept from the moment it is taken, before its files are
  // known: only a record that goes on with a session needs them.
  if (files == v.end() || !files->is_array() || (session && files->empty())) {
    return "state: no files";
  }
  if (files->size() > kMaxChunks) return "state: more files than a task may have";
  int64_t sum = 0;
  for (const json::Value& f : *files) {
    KeptFile kf;
    std::string hex;
    const bool named = f.is_object() && (ReadText(f, "path", kf.path) ||
                                         (ReadText(f, "pathHex", hex) && FromHex(hex, kf.path)));
    if (!named || kf.path.empty() || kf.path.find('\0') != std::string::npos ||
        !ReadInt(f, "size", kf.size) || kf.size < 0 || !ReadInt(f, "mtimeNs", kf.mtimeNs) ||
        !ReadUnsigned(f, "device", kf.device) || !ReadUnsigned(f, "inode", kf.inode)) {
      return "state: a file entry is incomplete";
    }
    // Each size is at most INT64_MAX: the sum is checked before it is made.
    if (kf.size > onedrive::kLargestFile - sum) return "state: the files add up to too much";
    sum += kf.size;
    out.files.push_back(std::move(kf));
  }
  if (!out.files.empty() && sum != out.total) return "state: the files do not add up to the total";
  return "";
}

bool StatKeptFile(const std::string& path, KeptFile& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.path = path;
  out.size = st.st_size;
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

std::string SessionStore::Untrusted(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "";  // Open words what is wrong with it
  if (st.st_uid != ::geteuid()) {
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not to this worker's uid " +
           std::to_string(::geteuid());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "others may write to it (mode " + OctalMode(st.st_mode) +
           "); it holds upload URLs: chmod 0700 it";
  }
  return "";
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

namespace {

// Why the state file at `path` is not to be believed: another user's, or
// open to others (it holds a secret); empty when it is this worker's own.
std::string Foreign(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "cannot be looked at";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to uid " + std::to_string(st.st_uid);
  if ((st.st_mode & 07777) != 0600) return "mode " + OctalMode(st.st_mode) + ", not 0600";
  return "";
}

}  // namespace

std::string SessionStore::ReadOne(const std::string& name, KeptSession& kept) const {
  const std::string path = dir_ + "/" + name;
  if (std::string why = Foreign(path); !why.empty()) return why;
  platform::FileStatus status = platform::StatPath(path);
  if (status.size > kMaxStateFile) return "larger than a state file can be";
  std::string text;
  if (std::string error = platform::ReadWholeFile(path, text); !error.empty()) return error;
  if (std::string error = DecodeKeptSession(text, kept); !error.empty()) return error;
  return "";
}

std::string SessionStore::Load(Loaded& out) const {
  out = Loaded{};
  std::vector<std::string> names;
  if (std::string error = platform::ListFiles(dir_, kSuffix, names); !error.empty()) return error;
  std::vector<std::string> temps;
  if (std::string error = platform::ListFiles(dir_, kTempSuffix, temps); !error.empty()) {
    return error;
  }
  // A temp whose rename a kill prevented: when it reads whole, it is newer
  // than the file beside it (or the task's only record), and takes its
  // place; cut short, it holds nothing a restart could use.
  for (const std::string& temp : temps) {
    const std::string name = temp.substr(0, temp.size() - (sizeof ".tmp" - 1));
    KeptSession kept;
    if (ReadOne(temp, kept).empty() && FileName(kept.task.ID) == name &&
        platform::RenameFile(dir_, temp, name).empty()) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      continue;
    }
    (void)platform::RemoveFile(dir_, temp);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    KeptSession kept;
    std::string error = ReadOne(name, kept);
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

TaskJournal::TaskJournal(const SessionStore* store, std::function<void(const std::string&)> log,
                         Clock now)
    : store_(store), log_(std::move(log)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void TaskJournal::Begin(KeptSession kept) { kept_ = std::move(kept); }

void TaskJournal::Planned(std::vector<KeptFile> files, int64_t total, int64_t rangeLength) {
  if (!on()) return;
  // A kept session goes on from its record: the session machine says when
  // it is replaced (Opening, Opened), and until then a kill must find it.
  if (kept_.stage == KeptStage::kSession) return;
  kept_.stage = KeptStage::kIntent;
  kept_.files = std::move(files);
  kept_.total = total;
  kept_.rangeLength = rangeLength;
  kept_.uploadURL.clear();
  kept_.nextByte = 0;
  kept_.hashState.clear();
}

void TaskJournal::Intend() {
  if (!on()) return;
  platform::CrashPoint(platform::kCrashBeforeIntent);
  kept_.stage = KeptStage::kIntent;
  Save();
}

void TaskJournal::Opening(int sessions) {
  if (!on()) return;
  kept_.sessions = sessions - 1;  // the one about to open is not yet
  Intend();
}

void TaskJournal::Opened(const std::string& uploadURL, int sessions) {
  if (!on()) return;
  kept_.stage = KeptStage::kSession;
  kept_.uploadURL = uploadURL;
  kept_.nextByte = 0;
  kept_.hashState.clear();
  kept_.sessions = sessions;
  // At once: a session only this process knows of would stay open after
  // a kill, and a restart would start over beside it.
  Save();
}

void TaskJournal::Took(int64_t next, const std::string& hashState) {
  if (!on()) return;
  kept_.nextByte = next;
  kept_.hashState = hashState;
  if (now_() - saved_ >= kSaveEvery) Save();
}

bool TaskJournal::Pause() {
  if (!on()) return false;
  return Save();
}

bool TaskJournal::Stored(int64_t total) {
  if (!on()) return false;
  kept_.stage = KeptStage::kStored;
  kept_.uploadURL.clear();  // committed: nothing to go on with, nothing to cancel
  kept_.total = total;
  kept_.nextByte = total;
  return Save();
}

std::string TaskJournal::Remove() {
  if (!on()) return "";
  return store_->Remove(kept_.task.ID);
}

bool TaskJournal::Save() {
  saved_ = now_();
  std::string error = store_->Save(kept_);
  if (!error.empty()) {
    if (!warned_ && log_) log_("[Warn] Could not keep the upload session for a restart: " + error);
    warned_ = true;
    return false;
  }
  return true;
}

}  // namespace driveferry::task
