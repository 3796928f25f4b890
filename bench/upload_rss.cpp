// Peak memory of one upload task against an in-process stand-in for the task
// server and Graph that counts the bytes it receives and keeps none of them.
//
//   upload_rss whole   [MiB]   whole-file PUT ("UploadRegularRemoteDownloadFileToOnedrive")
//   upload_rss chunked [MiB]   10 MiB ranges ("UploadLargeRemoteDownloadFileToOnedrive")
//
// The file is a sparse file of the given size (default 1024 MiB), so the disk
// is not the limit. Run one mode per process: the peak (ru_maxrss) is the
// process's high-water mark.
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/api.h"
#include "onedrive/client.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "task/run_context.h"
#include "task/task.h"

namespace {

using namespace driveferry;

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

long CurrentRssKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Counts what arrives; the bodies are read in pieces and dropped.
struct DiscardingServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<int64_t> received{0};
  std::atomic<int> successes{0};
  std::atomic<int> errors{0};
  std::atomic<int> requests{0};
  int64_t total = 0;
  std::string policy;

  void Start() {
    server.Get("/getPolicy", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(policy, "application/json");
    });
    server.Get("/setSuccess", [this](const httplib::Request&, httplib::Response& res) {
      ++successes;
      res.set_content(R"({"error":false,"msg":""})", "application/json");
    });
    server.Get("/setError", [this](const httplib::Request&, httplib::Response& res) {
      ++errors;
      res.set_content(R"({"error":false,"msg":""})", "application/json");
    });
    server.Post(R"(/v1\.0/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(
          R"({"uploadUrl":"http://127.0.0.1:)" + std::to_string(port) + R"(/session/1"})",
          "application/json");
    });
    auto sink = [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
      ++requests;
      int64_t n = 0;
      reader([&](const char*, size_t len) {
        n += static_cast<int64_t>(len);
        return true;
      });
      int64_t sofar = received += n;
      bool last = req.path.rfind("/session/", 0) != 0 || sofar >= total;
      res.status = last ? 201 : 202;
      // The item of the last reply reports the bytes taken, which the
      // worker checks against what it sent.
      res.set_content(last ? R"({"id":"item","size":)" + std::to_string(sofar) + "}"
                           : std::string(R"({"nextExpectedRanges":[]})"),
                      "application/json");
    };
    server.Put(R"(/v1\.0/.*)", sink);
    server.Put(R"(/session/.*)", sink);
    server.set_keep_alive_timeout(1);  // so Stop does not wait out idle connections
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Bound already: connections queue until the accept loop runs.
  }
  void Stop() {
    server.stop();
    thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "whole";
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  if ((mode != "whole" && mode != "chunked") || mib < 0) {
    std::fprintf(stderr, "usage: upload_rss whole|chunked [MiB]\n");
    return 2;
  }
  const int64_t size = mib * 1024 * 1024;

  char dir[] = "/tmp/upload-rss-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/big.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0) return 1;
  ::close(fd);

  platform::http::GlobalInit();
  // One progress line per 10 MiB would bury the figures; failures still show.
  std::atomic<int> lines{0};
  platform::SetLogSink([&lines](std::string_view line) {
    ++lines;
    if (line.find("[Info]") == std::string_view::npos)
      std::fwrite(line.data(), 1, line.size(), stderr);
  });
  DiscardingServer fake;
  fake.total = size;
  fake.policy = R"({"id":1,"bucketname":"cid","ak":"secret",)"
                R"("sk":"{\"token\":{\"data\":{\"access_token\":\"token\"}}}"})";
  fake.Start();

  std::mutex lock;
  task::SiteInfo site{{"basePath", std::string(dir) + "/"}};
  task::taskInfo info;
  info.sqlInfo.ID = 1;
  info.sqlInfo.TaskType = mode == "whole" ? "UploadRegularRemoteDownloadFileToOnedrive"
                                          : "UploadLargeRemoteDownloadFileToOnedrive";
  platform::json::Value attr = {{"fname", "big.bin"}, {"objname", "big.bin"}, {"savePath", "bench"},
                                {"fsize", size},      {"policyId", 1},        {"originPath", path}};
  info.sqlInfo.Attr = attr.dump();
  info.apiInfo.APIURL = "http://127.0.0.1:" + std::to_string(fake.port);
  info.apiInfo.TOKEN = "t";
  info.apiInfo.Lock = &lock;
  task::RunContext run;
  run.graph.base = "http://127.0.0.1:" + std::to_string(fake.port) + "/v1.0";
  const task::RunBinding bound(&run);
  info.siteInfo = &site;

  const long current = CurrentRssKiB();
  const long before = PeakRssKiB();
  auto start = std::chrono::steady_clock::now();
  info.Run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = PeakRssKiB();
  fake.Stop();
  ::unlink(path.c_str());
  ::rmdir(dir);

  platform::SetLogSink(nullptr);
  std::printf(
      "mode=%s size=%lld MiB received=%lld bytes requests=%d success=%d error=%d "
      "log lines=%d\n",
      mode.c_str(), static_cast<long long>(mib), static_cast<long long>(fake.received.load()),
      fake.requests.load(), fake.successes.load(), fake.errors.load(), lines.load());
  std::printf(
      "rss before upload: %ld KiB (peak so far %ld KiB); peak after: %ld KiB; "
      "growth: %ld KiB; %.1f s\n",
      current, before, peak, peak - before, seconds);
  return fake.received.load() == size && fake.successes.load() == 1 ? 0 : 1;
}
