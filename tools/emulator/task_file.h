// The task file: the emulator's queue, written by hand as a JSON list of
// tasks in a form much shorter than the task records it hands out. Loading it
// fills in what the records need (attribute record, sizes, the local path of
// remote downloads) and puts single files where the worker will look for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace driveferry::emulator {

// The four kinds the worker serves. Other kinds are handed out unchanged.
inline constexpr const char* kSingle = "uploadSingleToOnedrive";
inline constexpr const char* kChunks = "uploadChunksToOnedrive";
inline constexpr const char* kRemoteRegular = "UploadRegularRemoteDownloadFileToOnedrive";
inline constexpr const char* kRemoteLarge = "UploadLargeRemoteDownloadFileToOnedrive";

struct SourceDigest {
  uint64_t size = 0;
  std::string sha256;
  std::string quick_xor;  // base64, as a driveItem of the same bytes reports it
};

// One task as the task server hands it out, plus what the status document
// compares the upload with.
struct TaskRecord {
  int64_t id = 0;
  std::string kind;       // "type"
  std::string task_name;  // "task_name"
  std::string attr_text;  // "attr": the attribute record as JSON text
  std::string status;     // "status"
  std::string addtime;    // "addtime"
  // Where in the drive the upload should land, as the Graph stand-in names
  // stored items (segments joined by "/"); empty when it cannot be told.
  std::string target;
  // The bytes the worker should upload; absent when a file is missing.
  std::optional<SourceDigest> source;

  nlohmann::json ToWire() const;
};

// Builds the records of a parsed task file (a JSON array, or an object with
// a "tasks" array). `site_dir` is the site's storage root. Returns the error
// text, empty on success; on failure `out` is left empty.
std::string BuildTasks(const nlohmann::json& doc, const std::string& site_dir,
                       std::vector<TaskRecord>& out);

// Reads and builds a task file. Returns the error text.
std::string LoadTaskFile(const std::string& path, const std::string& site_dir,
                         std::vector<TaskRecord>& out);

}  // namespace driveferry::emulator
