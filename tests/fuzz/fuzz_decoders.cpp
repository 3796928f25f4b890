// libFuzzer entry points, one per decoder the worker runs on outside input.
// Built once per target with -DFUZZ_TARGET_<NAME>; every input must come back
// as a value or an error text, never a crash, hang or leak. Inputs holding a
// marker secret check that error texts never echo what they decode.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "onedrive/client.h"
#include "platform/json.h"
#include "platform/url.h"
#include "startup/config.h"
#include "task/TaskAdapter.h"
#include "task/session_store.h"
#include "task/task.h"

namespace {

using namespace driveferry;

// Error texts name keys and offsets only; a value's text must never show up.
[[maybe_unused]] void CheckNoEcho(std::string_view input, const std::string& error) {
  constexpr std::string_view kMarker = "SECRETMARKER";
  if (input.find(kMarker) != std::string_view::npos &&
      error.find(kMarker) != std::string::npos) {
    std::abort();
  }
}

[[maybe_unused]] void CheckFoldedKeys(const platform::json::Value& v, int depth) {
  if (depth > platform::json::kMaxDepth) std::abort();
  if (v.is_array()) {
    for (const auto& item : v) CheckFoldedKeys(item, depth + 1);
  } else if (v.is_object()) {
    std::set<std::string> folded;
    for (const auto& [key, item] : v.items()) {
      std::string f = key;
      for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!folded.insert(f).second) std::abort();
      CheckFoldedKeys(item, depth + 1);
    }
  }
}

void Run(std::string_view in) {
#if defined(FUZZ_TARGET_TASK_LIST)
  std::vector<task::SingleTaskInfo> tasks;
  CheckNoEcho(in, platform::json::DecodeArray(in, tasks));
  // A record that will run has the id the text gave it, never a stand-in 0
  // for an id that did not decode.
  for (const task::SingleTaskInfo& t : tasks) {
    if (!t.IDValid && t.ID != 0) std::abort();
  }
  // Of keys that differ only in letter case an object keeps one.
  platform::json::Value v;
  if (platform::json::Parse(in, v).empty()) CheckFoldedKeys(v, 0);
#elif defined(FUZZ_TARGET_ATTR)
  // "attr" arrives as JSON text inside a JSON string.
  task::oneDriveUploadAttr attr;
  CheckNoEcho(in, platform::json::DecodeEmbedded(platform::json::Value(std::string(in)), attr));
#elif defined(FUZZ_TARGET_POLICY)
  task::policy p;
  CheckNoEcho(in, platform::json::Decode(in, p));
#elif defined(FUZZ_TARGET_CREDENTIAL)
  task::OnedriveState state;
  CheckNoEcho(in, platform::json::Decode(in, state));
#elif defined(FUZZ_TARGET_SESSION_REPLY)
  onedrive::uploadSessionResponse session;
  CheckNoEcho(in, platform::json::Decode(in, session));
#elif defined(FUZZ_TARGET_GRAPH_ERROR)
  // Callers treat an empty error text as success: outside 2xx a reply must
  // carry one whatever its body holds ("HTTP ERROR N" when it says nothing).
  onedrive::Client c;
  const std::string body(in);
  for (long code : {400L, 429L, 503L}) {
    onedrive::Response r = c.praseResponse(body, code);
    if (r.Success || r.Error.Error.Message.empty() || r.Status != code) std::abort();
  }
  onedrive::Response ok = c.praseResponse(body, 202);
  if (!ok.Success || ok.ResString != body) std::abort();
#elif defined(FUZZ_TARGET_CONF_YAML)
  taskConfig conf;
  CheckNoEcho(in, conf.Decode(in));
  // The configuration line shows the address and the two numbers, never the token.
  if (conf.APIURL.find("SECRETMARKER") == std::string::npos) CheckNoEcho(in, conf.Describe());
  // Settled, every integer is in its range, whatever the text held.
  std::string error = conf.Decode(in);
  if (!error.empty()) {
    CheckNoEcho(in, DescribeConfError(in, error));
  } else {
    SettleConf(in, conf);
    if (conf.TASKNUM > 1024 || conf.DURATION > 86400 || conf.connect_timeout < 1 ||
        conf.connect_timeout > 86400 || conf.stall_timeout < 1 || conf.stall_timeout > 86400 ||
        conf.stats_interval < 0 || conf.stats_interval > 86400 || conf.stop_timeout < 0 ||
        conf.stop_timeout > 86400 || conf.graph_retry < 0 || conf.graph_retry > 86400) {
      std::abort();
    }
    // The listing shows whether a token is set, never the token.
    const std::string token_line = ConfListing(conf).at(0);
    if (token_line.rfind("token: (", 0) != 0) std::abort();
  }
#elif defined(FUZZ_TARGET_URL)
  CheckNoEcho(in, platform::CheckCredentialBase(in));
  platform::WireUrl url;
  std::string error = platform::ParseUrl(in, url);
  CheckNoEcho(in, error);
  if (error.empty()) {
    // What goes on the wire parses again into the same parts, and so the
    // same text: a validly encoded path is kept as written.
    const std::string wire = url.Text();
    platform::WireUrl again;
    if (!platform::ParseUrl(wire, again).empty()) std::abort();
    if (again.scheme != url.scheme || again.authority != url.authority ||
        again.path != url.path || again.query != url.query ||
        again.has_query != url.has_query || again.Text() != wire) {
      std::abort();
    }
    // The path is percent-encoded: no blank, control byte or non-ASCII byte
    // in it reaches the wire. (Authority and query are sent as written.)
    for (unsigned char ch : url.path) {
      if (ch <= 0x20 || ch >= 0x7f) std::abort();
    }
    if (wire.find('#') != std::string::npos) std::abort();  // the fragment is never sent
  }
#elif defined(FUZZ_TARGET_SESSION_STATE)
  // A state file is read back at start-up, and anyone who could write the
  // state directory could have written it: what decodes must hold every
  // promise a resume builds on, and write back as the same record.
  task::KeptSession kept;
  const std::string error = task::DecodeKeptSession(in, kept);
  CheckNoEcho(in, error);
  if (error.empty()) {
    if (kept.total < 0 || kept.total > onedrive::kLargestFile || kept.rangeLength < 0 ||
        kept.rangeLength > onedrive::kRangeMax || kept.nextByte < 0 ||
        kept.nextByte > kept.total || kept.sessions < 0 || !kept.task.IDValid) {
      std::abort();
    }
    if (kept.stage == task::KeptStage::kSession &&
        (kept.uploadURL.empty() || kept.files.empty() || kept.total == 0 || kept.sessions < 1)) {
      std::abort();
    }
    int64_t sum = 0;
    for (const task::KeptFile& f : kept.files) {
      if (f.path.empty() || f.path.find('\0') != std::string::npos || f.size < 0 ||
          __builtin_add_overflow(sum, f.size, &sum)) {
        std::abort();
      }
    }
    if (!kept.files.empty() && sum != kept.total) std::abort();

    task::KeptSession again;
    if (!task::DecodeKeptSession(task::EncodeKeptSession(kept), again).empty()) std::abort();
    const auto& a = kept.task;
    const auto& b = again.task;
    if (again.stage != kept.stage || b.ID != a.ID || b.TaskName != a.TaskName ||
        b.Attr != a.Attr || b.TaskType != a.TaskType || b.Status != a.Status ||
        b.Addtime != a.Addtime || again.policyId != kept.policyId ||
        again.uploadURL != kept.uploadURL || again.total != kept.total ||
        again.rangeLength != kept.rangeLength || again.nextByte != kept.nextByte ||
        again.hashState != kept.hashState || again.sessions != kept.sessions ||
        again.files.size() != kept.files.size()) {
      std::abort();
    }
    for (size_t i = 0; i < kept.files.size(); ++i) {
      const task::KeptFile& x = kept.files[i];
      const task::KeptFile& y = again.files[i];
      if (x.path != y.path || x.size != y.size || x.mtimeNs != y.mtimeNs ||
          x.device != y.device || x.inode != y.inode) {
        std::abort();
      }
    }
  }
#else
#error "define one FUZZ_TARGET_*"
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
