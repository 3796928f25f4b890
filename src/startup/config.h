// conf.yaml: the worker's configuration record, read once at start-up from
// the working directory, and what start-up and --check say about it. The
// keys are the rows of ConfTable() (config.cpp); a new key is a row there
// and a field here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "onedrive/graph_settings.h"
#include "platform/read_roots.h"
#include "platform/yaml.h"
#include "startup/conf_table.h"

namespace driveferry {

// Beyond this, conf.yaml is refused before it is read: a configuration of a
// dozen keys has no business being larger, and the decoder's memory grows
// with the text.
inline constexpr int64_t kMaxConfBytes = 1024 * 1024;

// conf.yaml. The first four keys are the worker's own; the others are
// optional settings. Fields hold zeros until Decode, which starts from the
// table's defaults; after SettleConf every integer is the value in use.
struct taskConfig {
  std::string TOKEN;          // "token"
  std::string APIURL;         // "api"
  int64_t TASKNUM = 0;        // "taskNum"
  int64_t DURATION = 0;       // "Duration", seconds
  int64_t connect_timeout = 0;  // "connectTimeout", seconds, default 30
  int64_t stall_timeout = 0;    // "stallTimeout", seconds, default 120
  std::string graph;            // "graph", default https://graph.microsoft.com/v1.0
  int64_t stats_interval = 0;   // "statsInterval", seconds between summary lines, default 300; 0: none
  int64_t stop_timeout = 0;     // "stopTimeout", seconds running tasks get after a stop, default 60
  int64_t graph_retry = 0;      // "graphRetry", seconds a task may wait for Graph; 0: none
  std::vector<std::string> read_roots = {};  // "readRoots": folders task files lie in; none: anywhere
  std::string state_dir = {};   // "stateDir", where session uploads are kept for a restart; empty: not kept
  int64_t bandwidth = 0;        // "bandwidth", bytes per second for all uploads together; 0: no cap
  std::string metrics_file = {};  // "metricsFile", the Prometheus text file; empty: none

  // Reads "conf.yaml" from the working directory (LoadConf). Returns the
  // error text: "Cant not read config.yaml" or "Cant not prase config.yaml";
  // empty on success. `text` receives the file's content when given.
  std::string getConf(std::string* text = nullptr);
  // Decodes YAML text into this record, starting from the defaults. Returns
  // the error text, which never quotes the text.
  std::string Decode(std::string_view text);
  // What the configuration log line shows: "{API TASKNUM DURATION}", never the token.
  std::string Describe() const;
};

// The rows of conf.yaml, in the order --check lists them.
std::span<const conf::Row<taskConfig>> ConfTable();
// A record holding every default.
taskConfig DefaultConf();

enum class ConfStatus {
  kOk,
  kUnreadable,  // missing, not a regular file, or a read error
  kTooLarge,    // beyond kMaxConfBytes
  kInvalid,     // no YAML mapping, or a value of the wrong type
};
// Reads and decodes "conf.yaml" from the working directory, logging each
// failure once: the read error, the size, or the key, line and expected type
// where the content is at fault. `text` receives the content when given.
ConfStatus LoadConf(taskConfig& conf, std::string* text = nullptr);

// Puts every integer key of a decoded record into its range and returns the
// warnings start-up logs (without their "[WARN] " tag): keys that differ
// from a known key only in letter case (ignored, so most likely a typo),
// then for each key in table order a value cut or replaced, and what the
// value in use warrants (a Duration of 0 or less; an api that sends the
// tokens in clear text off this machine).
std::vector<std::string> SettleConf(std::string_view text, taskConfig& conf);

// Keys that are neither known nor a near miss of a known key (--check).
std::vector<platform::yaml::Key> UnknownConfKeys(std::string_view text);

// "key: value" for each key (--check); the token shows only whether it is set.
std::vector<std::string> ConfListing(const taskConfig& conf);

// The text of the line logged for a conf.yaml that does not decode: the
// decoder's error, and for a key's value the key, its line and the type the
// key takes. Never quotes a value.
std::string DescribeConfError(std::string_view text, const std::string& decodeError);

// The settings requests go out with, from a settled record: the task
// server's (the timeouts) into `out`, Graph's (the timeouts, the Graph base
// and the retry budget) into `graph`. Returns the error text when the
// "graph" setting is refused (access tokens must not travel in clear text);
// both are then left as they were.
std::string TransportFromConfig(const taskConfig& conf, api::TransportSettings& out,
                                onedrive::GraphSettings& graph);

// The folders task files are opened beneath ("readRoots"), each opened now,
// into `out`. Returns the error text naming the entry that cannot serve.
std::string ReadRootsFromConfig(const taskConfig& conf, platform::ReadRoots& out);
// The roots in use, "A, B", for the lines that list them.
std::string JoinRoots(const platform::ReadRoots& roots);

}  // namespace driveferry
