// Which road a file takes to OneDrive by its size: an empty file of any kind
// is one PUT with an empty body (Graph opens no session for 0 bytes).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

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

}  // namespace
}  // namespace driveferry::testing
