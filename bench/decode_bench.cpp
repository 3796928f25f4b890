// How long the decoders take on large outside input: a task list of one
// million empty records, and a Graph error body of about 1 MB; and what the
// log's secret redaction costs per byte. Prints one row per input: its size,
// the best of a few runs, and MB/s.
//   cmake --build build-bench --target decode_bench && build-bench/bench/decode_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "onedrive/client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "task/task.h"

namespace {

using namespace driveferry;

double BestSeconds(int runs, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void Row(const char* name, const std::string& input, double seconds) {
  std::printf("%-34s %10zu bytes %9.3f s %9.1f MB/s\n", name, input.size(), seconds,
              static_cast<double>(input.size()) / 1e6 / seconds);
}

}  // namespace

int main() {
  const int runs = 3;

  std::string records = "[";
  for (int i = 0; i < 1000000; ++i) records += i == 0 ? "{}" : ",{}";
  records += "]";
  size_t decoded = 0;
  double t = BestSeconds(runs, [&] {
    std::vector<task::SingleTaskInfo> tasks;
    (void)platform::json::DecodeArray(records, tasks);
    decoded = tasks.size();
  });
  Row("task list, 1,000,000 empty records", records, t);
  if (decoded != 1000000) std::printf("  decoded %zu records\n", decoded);

  // An error body whose message is 1 MB of text, and one whose inner error
  // nests objects a few levels deep, as Graph's do, many times over.
  std::string message = R"({"error":{"code":"invalidRequest","message":")" +
                        std::string(1000000, 'm') + R"("}})";
  onedrive::Client client;
  t = BestSeconds(runs, [&] { (void)client.praseResponse(message, 400); });
  Row("Graph error, 1 MB message", message, t);

  std::string inner = R"({"error":{"code":"a","message":"b","innerError":{"date":"x","request-id":"y"},"details":[)";
  std::string details;
  while (details.size() < 1000000) details += details.empty() ? "{}" : ",{}";
  std::string wide = inner + details + "]}}";
  t = BestSeconds(runs, [&] { (void)client.praseResponse(wide, 400); });
  Row("Graph error, 1 MB of empty details", wide, t);

  // What every log line pays for redaction: 1 MB of ordinary log text
  // scanned with no secret, then with the most secrets kept, none matching
  // (access tokens are about 1,500 bytes; these start like log words do).
  std::string text;
  while (text.size() < 1000000) text += "[Task #42][Error] Upload Failed,Name already exists. ";
  t = BestSeconds(runs, [&] { (void)platform::Redact(text); });
  Row("redact 1 MB, no secret", text, t);
  for (size_t i = 0; i < platform::kMaxSecrets; ++i) {
    platform::RegisterSecret("[Task #" + std::to_string(i) + std::string(1500, 's'));
  }
  t = BestSeconds(runs, [&] { (void)platform::Redact(text); });
  Row("redact 1 MB, 1024 secrets", text, t);
  platform::RegisterSecret("Name already exists.");
  t = BestSeconds(runs, [&] { (void)platform::Redact(text); });
  Row("redact 1 MB, 1025 secrets, 5% hit", text, t);
  return 0;
}
