// Which road a file takes to OneDrive by its size and shape: an empty file
// of any kind is one PUT with an empty body (Graph opens no session for 0
// bytes), a large whole file goes through a session, and chunk files off
// Graph's grid are sent in ranges on it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "support/bytes.h"

namespace driveferry::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(GraphRoutingTest, EmptyFilesOfEveryKindAreOneEmptyPut) {
  Scenario s;
  std::vector<int64_t> ids;
  ids.push_back(s.AddSingle("empty", "single.bin", ""));
  ids.push_back(s.AddRemote("empty", "remote.bin", ""));
  ids.push_back(s.AddChunks("empty", "chunks.bin", {""}));
  ids.push_back(s.AddLarge("empty", "large.bin", ""));
  ASSERT_TRUE(s.StartEmulator());
  WorkerConfig w;
  w.taskNum = 1;
  ASSERT_TRUE(s.StartWorker(w));
  EXPECT_TRUE(s.WaitForReports(60s));
  const Json status = s.Status();
  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"success"});
    const Json* t = Scenario::Task(status, id);
    ASSERT_NE(t, nullptr);
    ASSERT_FALSE((*t)["uploaded"].is_null()) << "nothing stored under the name";
  }
  EXPECT_EQ(Scenario::Requests(status, "session"), 0u);
  EXPECT_EQ(Scenario::Requests(status, "range"), 0u);
  EXPECT_EQ(Scenario::Requests(status, "content"), ids.size());
  s.CheckCommon();
}

// Chunk files of 4 MiB are off Graph's 320 KiB grid: they go up in 10 MiB
// ranges that run across them, which Graph (and the strict emulator) takes.
TEST(GraphRoutingTest, ChunkFilesOffTheGridGoUpInRangesAcrossThem) {
  constexpr size_t kMiB = 1024 * 1024;
  Scenario s;
  const int64_t id = s.AddChunks("grid", "clip.mp4",
                                 {Bytes(4 * kMiB, 1), Bytes(4 * kMiB, 2), Bytes(4 * kMiB, 3),
                                  Bytes(kMiB, 4)});
  ASSERT_TRUE(s.StartEmulator());
  WorkerConfig w;
  w.taskNum = 1;
  ASSERT_TRUE(s.StartWorker(w));
  EXPECT_TRUE(s.WaitForReports(60s));
  EXPECT_TRUE(s.WaitForLog("From:10485760 To:13631487 Total:13631488 Complete:1.00", 10s));
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"success"});
  EXPECT_EQ(Scenario::Requests(status, "range"), 2u);
  s.CheckCommon();
}

// A whole file above 100 MiB goes through a session, not one PUT.
TEST(GraphRoutingTest, WholeFileAbove100MiBGoesThroughASession) {
  Scenario s;
  const int64_t id = s.AddRemote("big", "disk.iso", Bytes(100 * 1024 * 1024 + 1, 5));
  ASSERT_TRUE(s.StartEmulator());
  WorkerConfig w;
  w.taskNum = 1;
  ASSERT_TRUE(s.StartWorker(w));
  EXPECT_TRUE(s.WaitForReports(120s));
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"success"});
  EXPECT_EQ(Scenario::Requests(status, "content"), 0u);
  EXPECT_EQ(Scenario::Requests(status, "session"), 1u);
  // In ranges of 62,586,880 bytes, the longest on Graph's grid below 60 MiB.
  EXPECT_EQ(Scenario::Requests(status, "range"), 2u);
  EXPECT_TRUE(s.WaitForLog("From:62586880 To:104857600 Total:104857601 Complete:1.00", 10s));
  s.CheckCommon();
}

}  // namespace
}  // namespace driveferry::testing
