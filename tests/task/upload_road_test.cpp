// The whole road of an upload task: the real worker loop polls the fake task
// server, the batch handler runs the task, the task reads its file from the
// site directory and puts it into the fake Graph, and reports once.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "startup.h"
#include "task/TaskPool.h"
#include "upload_stage.h"

namespace driveferry::task {
namespace {

using namespace stage;
using testing::FakeTaskServer;
using Kind = testing::FakeGraph::Kind;

constexpr int64_t kMiB = 1024 * 1024;

// Worker loops on their own threads until stopped; the pause between polls
// ends early once the stop flag is set.
class Workers {
 public:
  Workers(Stage& s, int threads, const BatchHandler& handler) {
    api_ = s.server.Api(&s.lock);
    api_.settings = s.settings;
    conf_.DURATION = 1;
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, &s, i, handler] {
        WorkerLoop(i, api_, s.site, conf_, handler, &stop_);
      });
    }
  }
  ~Workers() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  api::ApiInfo api_;
  taskConfig conf_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The batch handler exactly as the program hands it to its worker threads.
BatchHandler ProgramHandler() {
  return [](const std::string& content, api::ApiInfo api, const SiteInfo& site, int64_t thread) {
    Init(content, std::move(api), site, thread);
  };
}

TEST(UploadRoadTest, EveryKindFromDiskIntoOneDrive) {
  // A folder and a name with a blank and a letter outside ASCII.
  const std::string savePath = "My Docs";
  const std::string objname = "r\xC3\xA9sum\xC3\xA9 1.bin";
  const std::string wireItem = "/v1.0/me/drive/root:/My%20Docs/r%C3%A9sum%C3%A9%201.bin";
  struct Case {
    std::string type;
    Kind upload;  // the request that carries the bytes
    const char* suffix;
  } cases[] = {
      {std::string(kUploadSingle), Kind::kContent, ":/content"},
      {std::string(kUploadRegularRemote), Kind::kContent, ":/content"},
      {std::string(kUploadChunks), Kind::kRange, ":/createUploadSession"},
      {std::string(kUploadLargeRemote), Kind::kRange, ":/createUploadSession"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Stage s;
    // The local file, where the kind says it lies.
    std::string content;
    Json fields = {{"objname", objname}, {"savePath", savePath}};
    if (c.type == kUploadSingle) {
      content = Bytes(200000, 1);
      s.dir.Write("public/uploads/" + savePath + "/" + objname, content);
    } else if (c.type == kUploadRegularRemote) {
      content = Bytes(150000, 2);
      fields["originPath"] = s.dir.Write("remote dl/\xC3\xA4 b.bin", content);
    } else if (c.type == kUploadChunks) {
      Json chunks = Json::array();
      for (int i = 0; i < 3; ++i) {
        // On Graph's 320 KiB grid: one range per chunk file.
        std::string part = Bytes(i == 2 ? 1 : 327680 * static_cast<size_t>(i + 1), 3 + i);
        std::string name = "u1 c" + std::to_string(i);
        s.dir.Write("public/uploads/chunks/" + name + ".chunk", part);
        chunks.push_back({{"obj_name", name}});
        content += part;
      }
      fields["chunks"] = chunks;
      fields["fsize"] = content.size();
    } else {
      content = Bytes(10 * kMiB + 12345, 4);
      fields["originPath"] = s.dir.Write("remote dl/large \xC3\xA4.bin", content);
      fields["fsize"] = content.size();
    }
    s.server.QueueTasks({FakeTaskServer::TaskRecord(
        kTaskID, c.type, Attr(fields).get<std::string>(), "road task")});
    {
      Workers workers(s, 1, ProgramHandler());
      ASSERT_TRUE(testing::WaitUntil([&] { return !s.server.Reports().empty(); }));
    }

    EXPECT_EQ(s.Reports(), (std::vector<std::pair<int64_t, bool>>{{kTaskID, true}}));
    EXPECT_EQ(s.graph.File(savePath + "/" + objname), content);
    auto first = s.graph.Requests();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].target, wireItem + c.suffix);
    size_t carriers = 0;
    for (const auto& r : first) carriers += r.kind == c.upload;
    EXPECT_EQ(carriers, c.type == kUploadSingle || c.type == kUploadRegularRemote ? 1u
                        : c.type == kUploadChunks                                 ? 3u
                                                                                  : 2u);
    EXPECT_EQ(s.graph.Count(Kind::kCancel), 0u);

    std::vector<std::string> lines = s.log.Messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[Info][Thread 0] New task: road task");
    for (const std::string& l : lines) {
      EXPECT_EQ(l.find("[Error]"), std::string::npos) << l;
      EXPECT_EQ(l.find("[ERROR]"), std::string::npos) << l;
    }
    // Every task-list request carried the task server's token.
    for (const auto& r : s.server.Requests("getList")) {
      EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kTaskToken);
    }
  }
}

TEST(UploadRoadTest, TwoWorkersUploadAtOnceWhilePollingTakesTurns) {
  Stage s;
  // Long enough that a held upload is never given up before the release.
  s.settings.http.connect_timeout_seconds = 2;
  s.settings.http.stall_timeout_seconds = 60;

  const std::string a = Bytes(50000, 7), b = Bytes(60000, 8);
  s.dir.Write("public/uploads/docs/a.bin", a);
  s.dir.Write("public/uploads/docs/b.bin", b);
  // Slow task-list replies: two polls in flight at once would show.
  for (auto [id, name] : {std::pair<int64_t, const char*>{1, "a.bin"}, {2, "b.bin"}}) {
    std::string record = FakeTaskServer::TaskRecord(
        id, std::string(kUploadSingle),
        Attr({{"objname", name}, {"fname", name}}).get<std::string>(), name);
    s.server.Push("getList",
                  TaskServerReply(200, "[" + record + "]", std::chrono::milliseconds(200)));
  }
  s.server.Set("getList", TaskServerReply(200, "none", std::chrono::milliseconds(20)));
  // The first two uploads are held by Graph until released.
  s.graph.Script(Kind::kContent, 1, testing::scripted::Stall{});
  s.graph.Script(Kind::kContent, 2, testing::scripted::Stall{});

  {
    Workers workers(s, 2, [&s](const std::string& content, api::ApiInfo api, const SiteInfo& site,
                               int64_t thread) {
      Init(content, std::move(api), site, thread, s.Factory());
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return s.graph.Count(Kind::kContent) == 2; }));
    // Both are held at the same time, one for each task.
    auto held = s.graph.Requests(Kind::kContent);
    EXPECT_NE(held[0].target, held[1].target);
    EXPECT_TRUE(s.server.Reports().empty());
    s.graph.ReleaseStalled();
    ASSERT_TRUE(testing::WaitUntil([&] { return s.server.Reports().size() == 2; }));
  }

  EXPECT_EQ(s.server.MaxInFlight("getList"), 1);
  EXPECT_GE(s.server.Count("getList"), 2u);
  EXPECT_EQ(s.graph.File("docs/a.bin"), a);
  EXPECT_EQ(s.graph.File("docs/b.bin"), b);
  // Each held upload was resent once after its first wait.
  EXPECT_EQ(s.Waits(), (std::vector<int64_t>{5, 5}));
  auto reports = s.server.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].success && reports[1].success);
  EXPECT_NE(reports[0].id, reports[1].id);
  EXPECT_EQ(s.log.Count("New task:"), 2u);
  EXPECT_TRUE(s.log.Contains("[Info][Thread 0] New task: "));
  EXPECT_TRUE(s.log.Contains("[Info][Thread 1] New task: "));
}

}  // namespace
}  // namespace driveferry::task
