// The worker's main job end to end: one task of each kind through the real
// binary and the emulator, and the emulator's own rules as the worker meets
// them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace driveferry::testing {
namespace {

using namespace std::chrono_literals;

TEST(UploadTest, FourKindsArriveWholeUnderTheirNames) {
  Scenario s;
  const std::string photo = "\xff\xd8\xff\xe0" + Bytes(48'000, 1) + "\xff\xd9";
  const int64_t single = s.AddSingle("Fotos 2024", "Strand in Nizza – été.jpg", photo);
  const int64_t remote = s.AddRemote("Dokumente", "Bericht Übersicht.pdf", Bytes(300'000, 2));
  std::vector<std::string> pieces;
  for (uint32_t i = 0; i < 5; ++i) pieces.push_back(Bytes(kFragment, 10 + i));
  const int64_t chunks = s.AddChunks("Videos", "Vidéo clip.mp4", pieces);
  // Two and a half cut ranges: 10, 10 and 5 MiB.
  const int64_t large = s.AddLarge("Archiv", "Großes Archiv.iso", Bytes(25 * kMiB, 3));
  ASSERT_TRUE(s.StartEmulator());
  WorkerConfig w;
  w.taskNum = 2;
  ASSERT_TRUE(s.StartWorker(w));
  ASSERT_TRUE(s.WaitForReports(120s));

  const nlohmann::json status = s.Status();
  for (int64_t id : {single, remote, chunks, large}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"success"});
  }
  auto via = [&](int64_t id) { return (*Scenario::Task(status, id))["uploaded"]["via"]; };
  EXPECT_EQ(via(single), "content");
  EXPECT_EQ(via(remote), "content");
  EXPECT_EQ(via(chunks), "session");
  EXPECT_EQ(via(large), "session");
  // One range per chunk file, three cut ranges.
  EXPECT_EQ(Scenario::Requests(status, "range"), 5u + 3u);
  EXPECT_EQ(status["sessions"]["completed"], 2);
  // Every range was taken at once: none carried a token to the upload URL
  // (401), none was off the 320 KiB grid, none out of order (416).
  for (const auto& session : status["session_log"]) {
    for (const auto& event : session["events"]) {
      EXPECT_TRUE(event == "range 202" || event == "range 201") << event;
    }
  }
  EXPECT_EQ((*Scenario::Task(status, single))["uploaded"]["path"], "Fotos 2024/Strand in Nizza – été.jpg");
  EXPECT_EQ(s.CountInLog("[Task #" + std::to_string(large) + "][Info] Chunk uploaded"), 3u);
  EXPECT_EQ(s.CountInLog("Complete:1.00"), 2u);
  s.CheckCommon();
}

}  // namespace
}  // namespace driveferry::testing
