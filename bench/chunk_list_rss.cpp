// Peak memory of a task's chunk list, the one part of a task record whose
// size the task server sets: the attribute text is counted before it is
// decoded (platform::json::CountArrayEntries, as OneDriveUpload::Init does)
// and a list above kMaxChunks is refused undecoded. One row per run; run it
// once per case, since a process's peak only grows:
//   cmake --build build-bench --target chunk_list_rss
//   for c in at-cap above-cap above-cap-uncapped; do build-bench/bench/chunk_list_rss $c; done
// at-cap:             100,000 entries of a site's usual width (about 160 bytes), decoded
// above-cap:          600,000 short entries ({"obj_name":"N"}, 12 MiB of text), refused
// above-cap-uncapped: the same text decoded without the count, as before the cap
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/json.h"
#include "task/TaskAdapter.h"

namespace {

using namespace driveferry;

// VmHWM or VmRSS of this process, in MiB.
double StatusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return -1;
}

std::string Attr(size_t entries, bool wide) {
  std::string text = R"({"fname":"movie.mkv","objname":"movie.mkv","savePath":"videos","fsize":1,)"
                     R"("policyId":3,"chunks":[)";
  // Reserved, so that growing the text leaves no doubled buffer in the peak.
  text.reserve(entries * (wide ? 160 : 24) + 128);
  for (size_t i = 0; i < entries; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) text.append(",");
    if (wide) {
      text.append(R"({"id":)").append(n).append(R"(,"user":12,"ctx":"","time":"2024-05-01 10:00:00",)");
      text.append(R"("obj_name":"u12-5f3a9c1e7b2d4a60-)").append(n);
      text.append(R"(","chunk_id":)").append(n).append(R"(,"sum":100000})");
    } else {
      text.append(R"({"obj_name":")").append(n).append(R"("})");
    }
  }
  text.append("]}");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "at-cap";
  const bool at_cap = mode == "at-cap";
  const bool uncapped = mode == "above-cap-uncapped";
  if (!at_cap && !uncapped && mode != "above-cap") {
    std::fprintf(stderr, "usage: chunk_list_rss at-cap|above-cap|above-cap-uncapped\n");
    return 64;
  }
  // Above the cap: 600,000 short entries, 12 MiB of text, within what a
  // task-list reply may hold (16 MiB).
  const size_t entries = at_cap ? task::kMaxChunks : 600'000;
  const std::string text = Attr(entries, at_cap);
  const double before = StatusMiB("VmRSS:");

  size_t counted = 0;
  size_t decoded = 0;
  bool refused = false;
  if (!uncapped) {
    counted = platform::json::CountArrayEntries(text, "chunks", task::kMaxChunks);
    refused = counted > task::kMaxChunks;
  }
  if (!refused) {
    task::oneDriveUploadAttr attr;
    (void)platform::json::Decode(text, attr);
    decoded = attr.Chunks.size();
  }
  std::printf("%-20s %9zu entries %7.1f MiB text  %-8s peak %7.1f MiB (%7.1f MiB above the text)\n",
              mode.c_str(), entries, static_cast<double>(text.size()) / 1048576.0,
              refused ? "refused" : "decoded", StatusMiB("VmHWM:"), StatusMiB("VmHWM:") - before);
  if (!refused && decoded != entries) std::printf("  decoded %zu entries\n", decoded);
  return 0;
}
