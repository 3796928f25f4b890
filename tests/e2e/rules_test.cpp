// Graph's rules, as the emulator enforces them, met by the worker: a refused
// access token, paths that would leave the drive, fragments off the 320 KiB
// grid, a range sent twice after its reply was lost (416); and replies lost
// on their way after the work was done.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace driveferry::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

int64_t SingleTask(Scenario& s) { return s.AddSingle("rules", "a.jpg", Bytes(100'000, 1)); }

int64_t ChunkTask(Scenario& s) {
  return s.AddChunks("rules", "b.bin", {Bytes(kFragment, 2), Bytes(kFragment, 3), Bytes(999, 4)});
}

// A policy whose credential record carries a token Graph does not know.
const std::string kStrangerPolicy =
    R"(getPolicy:*=body:{"id":1,"policy_type":"onedrive","sk":"{\"token\":{\"data\":{\"access_token\":\"not-the-token\"}}}"})";

TEST(GraphRulesTest, RefusalsFailTheTask) {
  RunFaultCase({"unknown access token on the content PUT", {kStrangerPolicy}, "error",
                {"[Error] Upload Failed,Access token validation failure."}, {{"content", 1}}},
               SingleTask);
  RunFaultCase({"unknown access token on the session", {kStrangerPolicy}, "error",
                {"[Error] Failed to create upload session,Access token validation failure."},
                {{"session", 1}, {"range", 0}}},
               ChunkTask);
  // Chunk files as a site may cut them: Graph takes every fragment but the
  // last only in multiples of 320 KiB, so files off that grid go up in
  // ranges that run across them.
  RunFaultCase({"chunk files off the 320 KiB grid", {}, "success",
                {"[Info] Chunk uploaded, From:0 To:199999 Total:200000 Complete:1.00"},
                {{"range", 1}, {"cancel", 0}}},
               [](Scenario& s) {
                 return s.AddChunks("rules", "c.bin", {Bytes(100'000, 5), Bytes(100'000, 6)});
               });
}

TEST(GraphRulesTest, PathsThatWouldLeaveTheDriveAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string save_path;
    std::string objname;
  };
  // (Names that only look like escapes, "%2e%2e" or "..%2Fx", are names:
  // they are stored under them, see the names tests.)
  const std::vector<Case> cases = {
      {"..", "escape.bin"},
      {"a/../..", "escape.bin"},
      {"a", ".."},
      {"a/..", "../escape.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save_path + " " + c.objname);
    for (const char* kind :
         {"UploadRegularRemoteDownloadFileToOnedrive", "UploadLargeRemoteDownloadFileToOnedrive"}) {
      SCOPED_TRACE(kind);
      Scenario s;
      const std::string file = s.SourceFile("source.bin", Bytes(5000, 7));
      const int64_t id =
          s.AddTask({{"kind", kind}, {"file", file}, {"savePath", c.save_path}, {"objname", c.objname}});
      ASSERT_TRUE(s.StartEmulator());
      WorkerConfig w;
      w.taskNum = 1;
      ASSERT_TRUE(s.StartWorker(w));
      EXPECT_TRUE(s.WaitForReports(60s));
      const Json status = s.Status();
      EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"error"});
      EXPECT_TRUE(status["uploads"].empty());
      EXPECT_EQ(Scenario::Requests(status, "range"), 0u);
      s.CheckCommon();
      // Nothing beside the drive, nothing in it.
      for (const auto& e : fs::recursive_directory_iterator(s.root())) {
        EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
      }
      for (const auto& e : fs::recursive_directory_iterator(s.drive())) {
        EXPECT_TRUE(e.is_directory()) << e.path();
      }
    }
  }
}

class LostReplyTest : public ::testing::TestWithParam<MadeCase> {};

TEST_P(LostReplyTest, WorkDoneButTheReplyLost) { RunFaultCase(GetParam(), GetParam().make); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LostReplyTest,
    ::testing::ValuesIn(std::vector<MadeCase>{
        {{"content stored, reply lost: sent again, stored again", {"content:1-2=lose-reply"},
          "success", {"PUT failed, retrying..."}, {}, 0, {{"content", 3}}},
         SingleTask},
        // The first session is left without a range; the second carries the upload.
        {{"session opened, reply lost: another is opened", {"session:1-2=lose-reply"},
          "success", {}, {{"cancel", 0}}, 0, {{"session", 3}}},
         ChunkTask},
        // The resend of a range Graph already took overlaps it: 416, and the
        // task ends as failed with its session cancelled.
        {{"range taken, reply lost: the resend is refused", {"range:2=lose-reply"}, "error",
          {"[Error] Failed to upload chunk,The fragment does not start at the next expected "
           "byte 655360."},
          {{"cancel", 1}}},
         ChunkTask},
        {{"policy sent, reply lost: asked again", {"getPolicy:1-2=lose-reply"}, "success", {},
          {}, 0, {{"getPolicy", 3}}},
         SingleTask},
    }),
    ByName());

// A report the task server took but whose reply was lost must not be
// repeated: the task server would hold two reports for one task.
TEST(LostReportReplyTest, ReportTakenButItsReplyLostIsNotRepeated) {
  for (const char* fault : {"setSuccess:1=lose-reply", "setSuccess:*=lose-reply"}) {
    RunFaultCase({fault, {fault}, "success", {"Failed to send GET requetst"}, {{"setError", 0}}},
                 SingleTask);
  }
  RunFaultCase({"failure report", {"content:1=status:500", "setError:*=lose-reply"}, "error",
                {"Failed to send GET requetst"}, {{"setSuccess", 0}}},
               SingleTask);
}

}  // namespace
}  // namespace driveferry::testing
