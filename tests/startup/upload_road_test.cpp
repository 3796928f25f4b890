// The whole road of an upload task: the real worker loop polls the task
// server, the program's batch handler runs the task, the task reads its file
// from the site directory and puts it into Graph, and reports once; the
// emulator plays both peers.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "startup/worker_loop.h"
#include "task/TaskPool.h"
#include "task/upload_stage.h"

namespace driveferry::task {
namespace {

using namespace stage;

constexpr int64_t kMiB = 1024 * 1024;

// Worker loops on their own threads until stopped; the pause between polls
// ends early once the stop flag is set.
class Workers {
 public:
  Workers(Stage& s, int threads, const BatchHandler& handler) {
    api_ = s.Api();
    run_.tasks.graph = s.context.graph;
    run_.tasks.read_roots = s.context.read_roots;
    conf_.DURATION = 1;
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, &s, i, handler] {
        WorkerLoop(i, api_, s.site, conf_, handler, &stop_, nullptr, nullptr, &run_);
      });
    }
  }
  ~Workers() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  api::ApiInfo api_;
  RunState run_;
  taskConfig conf_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(UploadRoadTest, EveryKindFromDiskIntoOneDrive) {
  // A folder and a name with a blank and a letter outside ASCII.
  const std::string savePath = "My Docs";
  const std::string objname = "r\xC3\xA9sum\xC3\xA9 1.bin";
  const std::string wireItem = "/v1.0/me/drive/root:/My%20Docs/r%C3%A9sum%C3%A9%201.bin";
  struct Case {
    std::string type;
    const char* upload;  // the kind of request that carries the bytes
    const char* suffix;
  } cases[] = {
      {std::string(kUploadSingle), "content", ":/content"},
      {std::string(kUploadRegularRemote), "content", ":/content"},
      {std::string(kUploadChunks), "range", ":/createUploadSession"},
      {std::string(kUploadLargeRemote), "range", ":/createUploadSession"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Stage s;
    // The local file, where the kind says it lies; the task as the site
    // hands it out, every attribute key set.
    std::string content;
    Json task = {{"kind", c.type},
                 {"id", kTaskID},
                 {"task_name", "road task"},
                 {"objname", objname},
                 {"savePath", savePath}};
    if (c.type == kUploadSingle) {
      content = Bytes(200000, 1);
      s.dir.Write("public/uploads/" + savePath + "/" + objname, content);
    } else if (c.type == kUploadRegularRemote) {
      content = Bytes(150000, 2);
      task["originPath"] = s.dir.Write("remote dl/\xC3\xA4 b.bin", content);
    } else if (c.type == kUploadChunks) {
      Json chunks = Json::array();
      for (int i = 0; i < 3; ++i) {
        // On Graph's 320 KiB grid: one range per chunk file.
        std::string part = Bytes(i == 2 ? 1 : 327680 * static_cast<size_t>(i + 1), 3 + i);
        std::string name = "u1 c" + std::to_string(i);
        s.dir.Write("public/uploads/chunks/" + name + ".chunk", part);
        chunks.push_back(name);
        content += part;
      }
      task["chunks"] = chunks;
    } else {
      content = Bytes(10 * kMiB + 12345, 4);
      task["originPath"] = s.dir.Write("remote dl/large \xC3\xA4.bin", content);
    }
    ASSERT_EQ(s.peer.QueueTasks(Json::array({task})), "");
    {
      Workers workers(s, 1, RunBatch);
      ASSERT_TRUE(testing::WaitUntil([&] { return !s.Reports().empty(); }));
    }

    EXPECT_EQ(s.Reports(), (std::vector<std::pair<int64_t, bool>>{{kTaskID, true}}));
    EXPECT_EQ(s.peer.File(savePath + "/" + objname), content);
    // The site's own view: the item at the task's target matches its source.
    const Json status = s.peer.Status();
    ASSERT_EQ(status["tasks"].size(), 1u);
    EXPECT_EQ(status["tasks"][0]["state"], "succeeded");
    EXPECT_EQ(status["tasks"][0]["uploaded"]["matches_source"], true);
    EXPECT_TRUE(status["tasks"][0]["false_report"].is_null());
    auto first = s.GraphRequests();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].target, wireItem + c.suffix);
    size_t carriers = 0;
    for (const auto& r : first) carriers += r.kind == c.upload;
    EXPECT_EQ(carriers, c.type == kUploadSingle || c.type == kUploadRegularRemote ? 1u
                        : c.type == kUploadChunks                                 ? 3u
                                                                                  : 2u);
    EXPECT_EQ(s.peer.Count("cancel"), 0u);

    std::vector<std::string> lines = s.log.Messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[Info][Thread 0] New task: road task");
    for (const std::string& l : lines) {
      EXPECT_EQ(l.find("[Error]"), std::string::npos) << l;
      EXPECT_EQ(l.find("[ERROR]"), std::string::npos) << l;
    }
    // Every task-list request carried the task server's token.
    for (const auto& r : s.peer.Requests("getList")) {
      EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kTaskToken);
    }
  }
}

TEST(UploadRoadTest, TwoWorkersUploadAtOnceWhilePollingTakesTurns) {
  Stage s;
  // Long enough that a held upload is never given up before the release.
  s.settings.http.connect_timeout_seconds = 2;
  s.settings.http.stall_timeout_seconds = 60;
  s.context.graph.http = s.settings.http;

  const std::string a = Bytes(50000, 7), b = Bytes(60000, 8);
  s.dir.Write("public/uploads/docs/a.bin", a);
  s.dir.Write("public/uploads/docs/b.bin", b);
  ASSERT_EQ(s.peer.QueueTasks(Json::array({
                {{"kind", std::string(kUploadSingle)}, {"id", 1}, {"objname", "a.bin"},
                 {"savePath", "docs"}},
                {{"kind", std::string(kUploadSingle)}, {"id", 2}, {"objname", "b.bin"},
                 {"savePath", "docs"}},
            })),
            "");
  // Slow task-list replies (each poll hands out one task): two polls in
  // flight at once would show.
  s.peer.ScriptFrom("getList", 3, testing::Delay(0.02));
  s.peer.Script("getList", 1, testing::Delay(0.2));
  s.peer.Script("getList", 2, testing::Delay(0.2));
  // The first two uploads are held by Graph until released.
  s.peer.Script("content", 1, testing::Stall());
  s.peer.Script("content", 2, testing::Stall());

  {
    Workers workers(s, 2, [&s](const std::string& content, api::ApiInfo api, const SiteInfo& site,
                               int64_t thread) {
      Init(content, std::move(api), site, thread, s.Factory());
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return s.peer.Count("content") == 2; }));
    EXPECT_TRUE(s.Reports().empty());
    s.peer.ReleaseStalled();
    ASSERT_TRUE(testing::WaitUntil([&] { return s.Reports().size() == 2; }));
  }

  // Both uploads were held at the same time, one for each task: each
  // arrived before the other was let go.
  std::vector<testing::PeerRequest> held;
  for (auto& r : s.peer.Requests("content")) {
    if (r.outcome == "reset") held.push_back(std::move(r));
  }
  ASSERT_EQ(held.size(), 2u);
  EXPECT_NE(held[0].target, held[1].target);
  EXPECT_LT(held[0].arrived, held[1].answered);
  EXPECT_LT(held[1].arrived, held[0].answered);
  // One task-list request at a time.
  EXPECT_EQ(s.peer.MaxInFlight("getList"), 1u);
  EXPECT_GE(s.peer.Count("getList"), 2u);
  EXPECT_EQ(s.peer.File("docs/a.bin"), a);
  EXPECT_EQ(s.peer.File("docs/b.bin"), b);
  // Each held upload was resent once after its first wait.
  EXPECT_EQ(s.Waits(), (std::vector<int64_t>{5, 5}));
  auto reports = s.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].second && reports[1].second);
  EXPECT_NE(reports[0].first, reports[1].first);
  EXPECT_EQ(s.log.Count("New task:"), 2u);
  EXPECT_TRUE(s.log.Contains("[Info][Thread 0] New task: "));
  EXPECT_TRUE(s.log.Contains("[Info][Thread 1] New task: "));
}

}  // namespace
}  // namespace driveferry::task
