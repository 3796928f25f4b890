// A task as the emulator's task server hands it out, with what the status
// document compares its upload with. The queue (state.h) holds these; the
// task file (task_file.h) is one way to make them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace driveferry::emulator {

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

}  // namespace driveferry::emulator
