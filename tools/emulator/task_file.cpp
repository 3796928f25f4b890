/*
 * Turns a task file into the records the queue takes. LoadTaskFile parses the text, and BuildTasks
 * runs one TaskBuilder per entry, gives out missing ids and refuses duplicates. Errors travel as
 * strings, empty meaning success, and the first one ends the load. Building also touches the disk:
 * a single task's file may be copied below the site directory, and copies made before a later
 * entry fails stay there.
 */
#include "emulator/task_file.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "emulator/digest.h"
#include "emulator/graph.h"

namespace driveferry::emulator {
namespace fs = std::filesystem;
namespace {

// An entry with a key outside this set is refused, so a key newly read in Build must be added here
// too.
const std::set<std::string> kKeys = {"kind",    "id",       "task_name", "file",   "chunks",
                                     "savePath", "objname", "fsize",     "policyId", "status",
                                     "addtime", "fname",    "picInfo",   "originPath", "attr"};

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Digest of the files' contents one after another; absent when one is missing.
std::optional<SourceDigest> DigestOf(const std::vector<std::string>& paths) {
  // The same hashers run through all paths, so order counts: chunks holding "ab" and "cd" give the
  // digest of "abcd".
  Sha256 hash;
  QuickXorHash quick_xor;
  unsigned long long size = 0;
  for (const auto& p : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || !HashFile(p, hash, size, &quick_xor)) return std::nullopt;
  }
  return SourceDigest{size, hash.Hex(), quick_xor.Base64Digest()};
}

// Builds one record from one entry. It keeps references to the entry and the site directory, so
// both must outlive it.
class TaskBuilder {
 public:
  TaskBuilder(const nlohmann::json& entry, const std::string& site_dir, size_t index)
      : e_(entry), site_(site_dir), where_("task " + std::to_string(index + 1)) {}

  // On an error `out` may be half filled; BuildTasks then drops it.
  std::string Build(int64_t default_id, TaskRecord& out) {
    if (!e_.is_object()) return where_ + ": not an object";
    for (const auto& [key, value] : e_.items()) {
      if (!kKeys.count(key)) return where_ + ": unknown key \"" + key + "\"";
    }
    std::string err;
    std::string file, save_path = "emulator", objname, origin;
    // Text leaves its variable alone when the key is absent, so the initial values above are the
    // defaults.
    if (!Text("kind", kind_, err) || !Text("file", file, err) || !Text("savePath", save_path, err) ||
        !Text("objname", objname, err) || !Text("originPath", origin, err)) {
      return err;
    }
    if (kind_.empty()) return where_ + ": \"kind\" is required";
    if (objname.empty() && !file.empty()) objname = fs::path(file).filename().string();
    if (objname.empty() && !e_.contains("attr")) return where_ + ": \"objname\" or \"file\" is required";

    nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
    std::vector<std::string> source_paths;
    std::string addtime = Now();
    if (!Text("addtime", addtime, err)) return err;

    if (kind_ == kSingle) {
      // The worker reads BasePath + "public/uploads/" + savePath + "/" + objname.
      std::string local = site_ + "/public/uploads/" + save_path + "/" + objname;
      // Without "file" the object is expected at `local` already; if it isn't there, the record
      // has no source digest.
      if (!file.empty()) {
        std::error_code ec;
        if (!fs::exists(file, ec)) return where_ + ": file " + file + " does not exist";
        // copy_file fails when both names lead to the same file, so one already in place is
        // skipped.
        if (!fs::exists(local, ec) || !fs::equivalent(file, local, ec)) {
          fs::create_directories(fs::path(local).parent_path(), ec);
          // Skipped after a failed create_directories, so that its error is the one reported.
          if (!ec) fs::copy_file(file, local, fs::copy_options::overwrite_existing, ec);
          if (ec) return where_ + ": cannot copy " + file + " to " + local + ": " + ec.message();
        }
      }
      source_paths.push_back(local);
    } else if (kind_ == kRemoteRegular || kind_ == kRemoteLarge) {
      if (origin.empty()) {
        if (file.empty()) return where_ + ": \"file\" or \"originPath\" is required";
        std::error_code ec;
        // Relative names count from the working directory: in /work, "a/../b.bin" becomes
        // /work/b.bin.
        origin = fs::absolute(file, ec).lexically_normal().string();
      }
      source_paths.push_back(origin);
    } else if (kind_ == kChunks) {
      if (!e_.contains("chunks") || !e_["chunks"].is_array()) {
        return where_ + ": \"chunks\" must be a list of chunk names";
      }
      const auto& names = e_["chunks"];
      for (size_t i = 0; i < names.size(); ++i) {
        if (!names[i].is_string()) return where_ + ": chunk names must be strings";
        std::string name = names[i].get<std::string>();
        source_paths.push_back(site_ + "/public/uploads/chunks/" + name + ".chunk");
        // "id" counts from 1 and "chunk_id" from 0: the second of three chunks gets 2, 1 and a
        // "sum" of 3.
        chunks.push_back({{"id", i + 1},
                          {"user", 1},
                          {"ctx", ""},
                          {"time", addtime},
                          {"obj_name", name},
                          {"chunk_id", i},
                          {"sum", names.size()}});
      }
    } else if (!file.empty()) {
      source_paths.push_back(file);
    }

    out.source = source_paths.empty() ? std::nullopt : DigestOf(source_paths);
    // "fsize" changes only the size in the generated attribute record: for a 10-byte file with
    // "fsize" 99 the record says 99 while `source` keeps 10.
    uint64_t fsize = out.source ? out.source->size : 0;
    if (e_.contains("fsize")) {
      if (!e_["fsize"].is_number_unsigned()) return where_ + ": \"fsize\" must be a non-negative integer";
      fsize = e_["fsize"].get<uint64_t>();
    }

    out.id = default_id;
    int64_t policy_id = 1;
    if (!Integer("id", out.id, err) || !Integer("policyId", policy_id, err)) return err;
    out.kind = kind_;
    out.task_name = objname.empty() ? kind_ : objname;
    out.status = "pending";
    out.addtime = addtime;
    std::string fname = objname, pic_info;
    if (!Text("task_name", out.task_name, err) || !Text("status", out.status, err) ||
        !Text("fname", fname, err) || !Text("picInfo", pic_info, err)) {
      return err;
    }

    if (e_.contains("attr")) {
      // Handed out verbatim, for tasks the worker must refuse.
      const auto& attr = e_["attr"];
      // A string goes out as it stands, so it need not be valid JSON; other values are serialised.
      out.attr_text = attr.is_string() ? attr.get<std::string>() : attr.dump();
    } else {
      nlohmann::ordered_json attr = {{"fname", fname},         {"path", save_path},
                                     {"objname", objname},     {"savePath", save_path},
                                     {"fsize", fsize},         {"picInfo", pic_info},
                                     {"policyId", policy_id},  {"chunks", chunks}};
      if (kind_ == kRemoteRegular || kind_ == kRemoteLarge) attr["originPath"] = origin;
      out.attr_text = attr.dump();
    }
    if (!objname.empty()) {
      std::string target;
      // A path that cannot be normalised leaves the target empty; the task is still accepted.
      if (NormalizeDrivePath(save_path + "/" + objname, target).empty()) out.target = target;
    }
    return {};
  }

 private:
  // Returns false only for a value of the wrong type, null included; an absent key is fine.
  bool Text(const char* key, std::string& value, std::string& err) {
    if (!e_.contains(key)) return true;
    if (!e_[key].is_string()) {
      err = where_ + ": \"" + key + "\" must be a string";
      return false;
    }
    value = e_[key].get<std::string>();
    return true;
  }

  bool Integer(const char* key, int64_t& value, std::string& err) {
    if (!e_.contains(key)) return true;
    if (!e_[key].is_number_integer()) {
      err = where_ + ": \"" + key + "\" must be an integer";
      return false;
    }
    value = e_[key].get<int64_t>();
    return true;
  }

  const nlohmann::json& e_;
  const std::string& site_;
  std::string where_;
  std::string kind_;
};

}  // namespace

std::string BuildTasks(const nlohmann::json& doc, const std::string& site_dir,
                       std::vector<TaskRecord>& out) {
  out.clear();
  const nlohmann::json* list = &doc;
  if (doc.is_object() && doc.contains("tasks")) list = &doc["tasks"];
  if (!list->is_array()) return "the task file must hold a list of tasks, or {\"tasks\": [...]}";

  std::vector<TaskRecord> tasks;
  std::set<int64_t> ids;
  // Lowest id not yet used. With entries of id 2, none, none, the defaults become 1 and 3.
  int64_t next_id = 1;
  for (size_t i = 0; i < list->size(); ++i) {
    TaskRecord record;
    if (auto err = TaskBuilder((*list)[i], site_dir, i).Build(next_id, record); !err.empty()) {
      return err;
    }
    // Also hit when an explicit id repeats a default given earlier: an entry without an id gets 1,
    // and a later "id" of 1 is refused.
    if (!ids.insert(record.id).second) {
      return "task " + std::to_string(i + 1) + ": id " + std::to_string(record.id) + " is used twice";
    }
    while (ids.count(next_id)) ++next_id;
    tasks.push_back(std::move(record));
  }
  out = std::move(tasks);
  return {};
}

// An unreadable file or bad JSON returns before BuildTasks runs, so `out` then keeps what it held.
std::string LoadTaskFile(const std::string& path, const std::string& site_dir,
                         std::vector<TaskRecord>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read task file " + path;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON comes back as a discarded value, which is tested next.
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return "task file " + path + " is not valid JSON";
  return BuildTasks(doc, site_dir, out);
}

}  // namespace driveferry::emulator
