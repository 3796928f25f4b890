// libFuzzer entry points, one per decoder the worker runs on outside input.
// Built once per target with -DFUZZ_TARGET_<NAME>; every input must come back
// as a value or an error text, never a crash, hang or leak. Inputs holding a
// marker secret check that error texts never echo what they decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "onedrive/client.h"
#include "platform/json.h"
#include "platform/url.h"
#include "startup.h"
#include "task/TaskAdapter.h"
#include "task/task.h"

namespace {

using namespace driveferry;

// Error texts name keys and offsets only; a value's text must never show up.
void CheckNoEcho(std::string_view input, const std::string& error) {
  constexpr std::string_view kMarker = "SECRETMARKER";
  if (input.find(kMarker) != std::string_view::npos &&
      error.find(kMarker) != std::string::npos) {
    std::abort();
  }
}

void Run(std::string_view in) {
#if defined(FUZZ_TARGET_TASK_LIST)
  std::vector<task::SingleTaskInfo> tasks;
  CheckNoEcho(in, platform::json::DecodeArray(in, tasks));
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
  onedrive::Client c;
  onedrive::Response r = c.praseResponse(std::string(in), 400);
  if (r.Success || r.Error.Error.Message.empty()) std::abort();  // a 400 is never success
#elif defined(FUZZ_TARGET_CONF_YAML)
  taskConfig conf;
  CheckNoEcho(in, conf.decode(in));
  // The configuration line shows the address and the two numbers, never the token.
  if (conf.APIURL.find("SECRETMARKER") == std::string::npos) CheckNoEcho(in, conf.Describe());
#elif defined(FUZZ_TARGET_URL)
  platform::WireUrl url;
  std::string error = platform::ParseUrl(in, url);
  CheckNoEcho(in, error);
  if (error.empty()) {
    // What goes on the wire parses again, and unchanged: encoding is idempotent.
    platform::WireUrl again;
    if (!platform::ParseUrl(url.Text(), again).empty() || again.Text() != url.Text()) std::abort();
    for (unsigned char ch : url.path) {
      if (ch <= 0x20 || ch >= 0x7f) std::abort();  // nothing unescaped reaches the wire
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
