// The task file: the emulator's queue, written by hand as a JSON list of
// tasks in a form much shorter than the task records it hands out. Loading it
// fills in what the records need (attribute record, sizes, the local path of
// remote downloads) and puts single files where the worker will look for them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/task_record.h"

namespace driveferry::emulator {

// The four kinds the worker serves. Other kinds are handed out unchanged.
inline constexpr const char* kSingle = "uploadSingleToOnedrive";
inline constexpr const char* kChunks = "uploadChunksToOnedrive";
inline constexpr const char* kRemoteRegular = "UploadRegularRemoteDownloadFileToOnedrive";
inline constexpr const char* kRemoteLarge = "UploadLargeRemoteDownloadFileToOnedrive";

// Builds the records of a parsed task file (a JSON array, or an object with
// a "tasks" array). `site_dir` is the site's storage root. Returns the error
// text, empty on success; on failure `out` is left empty.
std::string BuildTasks(const nlohmann::json& doc, const std::string& site_dir,
                       std::vector<TaskRecord>& out);

// Reads and builds a task file. Returns the error text.
std::string LoadTaskFile(const std::string& path, const std::string& site_dir,
                         std::vector<TaskRecord>& out);

}  // namespace driveferry::emulator
