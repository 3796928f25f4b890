// What the running worker is doing, for an operator at a shell: the
// supervisor keeps a small status file (in the state directory, or the
// unit's runtime directory) up to date every second, and `driveferry
// --status`, run in the worker's directory, reads it and prints every
// running upload with a progress bar, its rate and time left, and the last
// poll. The same view leads the service status (STATUS=) and gives the
// metrics file its per-upload gauges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "startup/config.h"
#include "task/progress.h"

namespace driveferry {

// A fresh status file is at most this old; an older one is a worker that
// is gone (killed, or stuck where not even the supervisor runs).
inline constexpr double kStatusFreshSeconds = 10;

// Where the status file of the worker that `conf` configures lies:
// stateDir/status, or $RUNTIME_DIRECTORY/status without a stateDir; empty
// when there is neither.
std::string StatusFilePath(const taskConfig& conf);

struct StatusData {
  int64_t pid = 0;
  std::string version;
  double written_unix = 0;
  double last_poll_unix = 0;  // 0: no poll answered yet
  int64_t running = 0;
  int64_t done = 0;
  int64_t failed = 0;
  std::vector<task::progress::View> uploads;  // the largest first
};

// The process's status now.
StatusData CollectStatus(const std::string& version);
// The file's text, and back. Parse returns the error text.
std::string RenderStatus(const StatusData& data);
std::string ParseStatus(const std::string& text, StatusData& out);
// Replaces the file at `path` (a temporary renamed over it, mode 0640).
std::string WriteStatusFile(const std::string& path, const StatusData& data);

// What --status prints for `data`, read at `now_unix`.
std::vector<std::string> FormatStatus(const StatusData& data, double now_unix);

// What leads STATUS=: the running uploads, the largest first ("uploading
// big.iso 42%, 11.20 MiB/s, 3 min 10 s left; ..."), at most two named, then
// "+N more"; empty with none running.
std::string UploadsLead(const std::vector<task::progress::View>& uploads);

// The per-upload gauges of the metrics file, for the uploads running now
// only (every other series of them is dropped).
void SetUploadGauges(const std::vector<task::progress::View>& uploads);

// --status: reads conf.yaml in the working directory, then the status file.
// 0 while a worker keeps it fresh; 69 when none does (no file, or a stale
// one); 78 when conf.yaml cannot be read.
int RunStatus();

}  // namespace driveferry
