#include "startup/config.h"

#include <utility>

#include "onedrive/client.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/url.h"

namespace driveferry {
namespace {

using conf::Range;
using conf::Row;
using conf::Type;

// The ceiling, 86400, of Duration, statsInterval, stopTimeout and graphRetry.
constexpr int64_t kOneDay = 24 * 60 * 60;
// More threads than this is a typo: each holds a connection to the task
// server and one to Graph, and they queue on one lock to poll.
constexpr int64_t kMaxThreads = 1024;

// The Duration row has no minimum, so a negative value arrives here unchanged and is warned about,
// not replaced.
std::string DurationWarning(const taskConfig& c) {
  if (c.DURATION > 0) return "";
  return "Duration is " + std::to_string(c.DURATION) +
         ": a busy queue is polled back to back, an empty or failing one every second or "
         "slower; set Duration (seconds) in conf.yaml";
}

// Sites on this machine may use plain http; anywhere else the token and the
// access tokens in every policy reply cross the network readable.
std::string ApiWarning(const taskConfig& c) {
  platform::WireUrl url;
  // An address that does not parse gets no warning here; this function speaks about plain http
  // alone.
  if (!platform::ParseUrl(c.APIURL, url).empty() || url.scheme != "http") return "";
  if (platform::CheckCredentialBase(c.APIURL).empty()) return "";
  // Cuts off a user name and password so that they stay out of the warning: "user:pw@host:80"
  // gives "host:80". Without an "@", rfind returns npos, npos + 1 wraps to 0, and the whole
  // authority is kept.
  std::string host = url.authority.substr(url.authority.rfind('@') + 1);
  return "api uses plain http to " + host +
         ", which is not this machine: the task server token and the access tokens of the "
         "storage policies travel in clear text; use https";
}

// Below a second nothing connects; beyond a day a number is a mistake.
constexpr Range kTimeoutRange = {.min = platform::http::kMinTimeoutSeconds,
                                 .max = platform::http::kMaxTimeoutSeconds,
                                 .below_is_default = true,
                                 .zero_is_default = true};

// The order of the rows is the order of the listing and of the range warnings. A row that names no
// default gets 0, an empty text or an empty list, so an absent taskNum decodes to 0. Bandwidth has
// a minimum but no ceiling: a negative value is raised to 0, which means no cap.
const Row<taskConfig> kRows[] = {
    {.name = "token", .field = &taskConfig::TOKEN, .type = Type::kText, .secret = true},
    {.name = "api", .field = &taskConfig::APIURL, .type = Type::kText, .warning = ApiWarning},
    {.name = "taskNum",
     .field = &taskConfig::TASKNUM,
     .type = Type::kInteger,
     .range = {.max = kMaxThreads}},
    {.name = "Duration",
     .field = &taskConfig::DURATION,
     .type = Type::kSeconds,
     .range = {.max = kOneDay},
     .warning = DurationWarning},
    {.name = "connectTimeout",
     .field = &taskConfig::connect_timeout,
     .type = Type::kSeconds,
     .number_default = 30,
     .range = kTimeoutRange},
    {.name = "stallTimeout",
     .field = &taskConfig::stall_timeout,
     .type = Type::kSeconds,
     .number_default = 120,
     .range = kTimeoutRange},
    {.name = "graph",
     .field = &taskConfig::graph,
     .type = Type::kText,
     .text_default = onedrive::kDefaultGraphBase},
    {.name = "statsInterval",
     .field = &taskConfig::stats_interval,
     .type = Type::kSeconds,
     .number_default = 300,
     .range = {.min = 0, .max = kOneDay}},
    {.name = "stopTimeout",
     .field = &taskConfig::stop_timeout,
     .type = Type::kSeconds,
     .number_default = 60,
     .range = {.min = 0, .max = kOneDay}},
    {.name = "graphRetry",
     .field = &taskConfig::graph_retry,
     .type = Type::kSeconds,
     .range = {.min = 0, .max = kOneDay}},
    {.name = "readRoots", .field = &taskConfig::read_roots, .type = Type::kTextList},
    {.name = "stateDir", .field = &taskConfig::state_dir, .type = Type::kText},
    {.name = "bandwidth",
     .field = &taskConfig::bandwidth,
     .type = Type::kBytes,
     .range = {.min = 0}},
    {.name = "metricsFile", .field = &taskConfig::metrics_file, .type = Type::kText},
};

// The whole of conf.yaml, or why not. Refuses a file beyond kMaxConfBytes
// before reading it, and one that grows beyond it while it is read.
ConfStatus ReadConf(const std::string& path, std::string& out) {
  platform::File file;
  std::string error = platform::File::Open(path, file);
  if (!error.empty()) {
    platform::Log("[ERROR] yamlFile.Get err   #" + error + " ");
    return ConfStatus::kUnreadable;
  }
  auto too_large = [](const std::string& size) {
    platform::Log("[ERROR] conf.yaml is " + size + ", more than the " +
                  std::to_string(kMaxConfBytes) + " bytes a configuration may hold");
    return ConfStatus::kTooLarge;
  };
  // A file of exactly kMaxConfBytes, 1048576 bytes, still passes, here and in the loop below.
  if (file.size() > kMaxConfBytes) return too_large(std::to_string(file.size()) + " bytes");
  out.clear();
  char buf[65536];
  while (true) {
    int64_t n = file.Read(buf, sizeof buf, &error);
    if (n < 0) {
      // Drops the part already read, so a failed read does not leave half a configuration in the
      // result.
      out.clear();
      platform::Log("[ERROR] yamlFile.Get err   #" + error + " ");
      return ConfStatus::kUnreadable;
    }
    if (n == 0) return ConfStatus::kOk;
    out.append(buf, static_cast<size_t>(n));
    // The size taken at opening may be out of date, so the total is tested after each piece. The
    // text can exceed the limit by one buffer, 65536 bytes, at most before it is dropped.
    if (static_cast<int64_t>(out.size()) > kMaxConfBytes) {
      out.clear();
      return too_large("still growing");
    }
  }
}

}  // namespace

std::span<const Row<taskConfig>> ConfTable() { return kRows; }

// A plain taskConfig holds zeros and empty texts; the table's defaults, such as 30 for
// connectTimeout, come in only through SetDefaults.
taskConfig DefaultConf() {
  taskConfig c;
  conf::SetDefaults(ConfTable(), c);
  return c;
}

std::string taskConfig::Decode(std::string_view text) {
  return conf::Decode(ConfTable(), text, *this);
}

// On a read failure the record is untouched. On a decode failure it already holds defaults and
// whichever keys did decode, so a caller must not use it unless the result is kOk.
ConfStatus LoadConf(taskConfig& conf, std::string* text) {
  std::string content;
  if (ConfStatus read = ReadConf("conf.yaml", content); read != ConfStatus::kOk) return read;
  if (std::string decodeError = conf.Decode(content); !decodeError.empty()) {
    platform::Log("[ERROR] " + DescribeConfError(content, decodeError));
    return ConfStatus::kInvalid;
  }
  // Moved out last, because the error line above still needs the content; on failure the caller's
  // text stays as it was.
  if (text != nullptr) *text = std::move(content);
  return ConfStatus::kOk;
}

// Folds the statuses into two fixed texts, so a file that is too large reads like an unreadable
// one. The detail is in the log line LoadConf has written; a caller that must tell the cases apart
// uses LoadConf itself.
std::string taskConfig::getConf(std::string* text) {
  switch (LoadConf(*this, text)) {
    case ConfStatus::kOk:
      return "";
    case ConfStatus::kUnreadable:
    case ConfStatus::kTooLarge:
      return "Cant not read config.yaml";
    case ConfStatus::kInvalid:
      break;
  }
  return "Cant not prase config.yaml";
}

std::string taskConfig::Describe() const {
  return "{" + APIURL + " " + std::to_string(TASKNUM) + " " + std::to_string(DURATION) + "}";
}

// A key written "duration: 5" shows why both kinds of warning are collected: the near miss names
// the line and the right spelling, and since DURATION kept its default 0, the row's own warning
// follows.
std::vector<std::string> SettleConf(std::string_view text, taskConfig& conf) {
  std::vector<std::string> warnings;
  const std::vector<std::string_view> known = conf::Names(ConfTable());
  for (const platform::yaml::Key& key : platform::yaml::TopLevelKeys(text)) {
    std::string near = conf::NearMiss(key.name, known);
    if (near.empty()) continue;
    warnings.push_back("conf.yaml line " + std::to_string(key.line) + ": key \"" + key.name +
                       "\" is ignored; keys match with their letter case, did you mean \"" +
                       near + "\"?");
  }
  for (std::string& warning : conf::Settle(ConfTable(), conf)) {
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

std::vector<platform::yaml::Key> UnknownConfKeys(std::string_view text) {
  const std::vector<std::string_view> known = conf::Names(ConfTable());
  std::vector<platform::yaml::Key> unknown;
  for (const platform::yaml::Key& key : platform::yaml::TopLevelKeys(text)) {
    // Near misses are left out because SettleConf already warns about them; each ignored key is
    // thus reported by one of the two.
    if (conf::Find(ConfTable(), key.name) == nullptr && conf::NearMiss(key.name, known).empty()) {
      unknown.push_back(key);
    }
  }
  return unknown;
}

std::vector<std::string> ConfListing(const taskConfig& conf) {
  return conf::Listing(ConfTable(), conf);
}

std::string DescribeConfError(std::string_view text, const std::string& decodeError) {
  std::string out = "Cant not prase config.yaml: ";
  // The decoder names the field in quotes; the value itself is never part
  // of its text.
  const std::string marker = "field \"";
  size_t at = decodeError.find(marker);
  if (at == std::string::npos) return out + decodeError;
  size_t start = at + marker.size();
  size_t end = decodeError.find('"', start);
  if (end == std::string::npos) return out + decodeError;
  const std::string key = decodeError.substr(start, end - start);
  const Row<taskConfig>* row = conf::Find(ConfTable(), key);
  if (row == nullptr) return out + decodeError;
  out += "key \"" + key + "\"";
  // Stays 0 when the key is not among the top-level keys, and the line number is then left out.
  int line = 0;
  for (const platform::yaml::Key& k : platform::yaml::TopLevelKeys(text)) {
    if (k.name == key) line = k.line;  // a repeated key: the last one counts
  }
  if (line > 0) out += " at line " + std::to_string(line);
  out += std::string(" must be ") + conf::Expected(row->type);
  out += " (" + decodeError + ")";
  return out;
}

std::string TransportFromConfig(const taskConfig& conf, api::TransportSettings& out,
                                onedrive::GraphSettings& graph) {
  api::TransportSettings settings;
  if (conf.connect_timeout > 0) settings.http.connect_timeout_seconds = conf.connect_timeout;
  if (conf.stall_timeout > 0) settings.http.stall_timeout_seconds = conf.stall_timeout;
  onedrive::GraphSettings graph_settings;
  graph_settings.http = settings.http;
  graph_settings.base = conf.graph.empty() ? onedrive::kDefaultGraphBase : conf.graph;
  if (std::string why = platform::CheckCredentialBase(graph_settings.base); !why.empty()) {
    return why;
  }
  graph_settings.retry_seconds = conf.graph_retry > 0 ? static_cast<double>(conf.graph_retry) : 0;
  out = std::move(settings);
  graph = std::move(graph_settings);
  return "";
}

std::string ReadRootsFromConfig(const taskConfig& conf, platform::ReadRoots& out) {
  return platform::ReadRoots::Make(conf.read_roots, out);
}

std::string JoinRoots(const platform::ReadRoots& roots) {
  std::string text;
  // The separator goes in front of each folder but the first; with no roots the result is empty.
  for (const std::string& dir : roots.dirs()) text += (text.empty() ? "" : ", ") + dir;
  return text;
}

}  // namespace driveferry
