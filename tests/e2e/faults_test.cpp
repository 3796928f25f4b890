// Every kind of fault the emulator can inject, on every kind of request the
// worker makes, each reaching the outcome the worker's rules give: a reply
// is never repeated (a 429 or 5xx ends the task as failed), a send without
// reply is repeated, a failed range is followed by the session's cancel, and
// every task gets at most one report.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace driveferry::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

int64_t SingleTask(Scenario& s) { return s.AddSingle("faults", "photo one.jpg", Bytes(200'000, 7)); }

// Three chunk files, so a fault on the second range comes after one success.
int64_t ChunkTask(Scenario& s) {
  return s.AddChunks("faults", "clip.mp4",
                     {Bytes(kFragment, 1), Bytes(kFragment, 2), Bytes(kFragment / 2, 3)});
}

// A large file cut into a 10 MiB range and a 1 MiB one.
int64_t LargeTask(Scenario& s) { return s.AddLarge("faults", "disk.iso", Bytes(11 * kMiB, 4)); }

class TaskServerFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TaskServerFaultTest, EachFaultEndsInTheReportTheRulesGive) {
  RunFaultCase(GetParam(), SingleTask);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskServerFaultTest,
    ::testing::ValuesIn(std::vector<FaultCase>{
      {"task list 500: polled again", {"getList:1=status:500"}, "success",
       {"[ERROR] Failed to get respond, HTTP ERROR 500"}},
      {"task list garbage: nothing handed out, polled again",
       {"getList:1=body:<html>oops</html>"}, "success",
       {"[ERROR] Failed to decode basic infomation,"}},
      {"task list reset", {"getList:1=reset"}, "success", {"[ERROR] Failed to send GET requetst"}},
      {"task list stalled: abandoned after the stall time", {"getList:1=stall"}, "success",
       {"[ERROR] Failed to send GET requetst"}, {}, 1},
      {"task list slow", {"getList:1=delay:1.5"}, "success"},
      {"policy 500 once: asked again", {"getPolicy:1=status:500"}, "success",
       {"Info, retring..."}, {{"getPolicy", 2}}},
      {"policy 500 twice: abandoned and reported",
       {"getPolicy:1-2=status:500"}, "error", {"Info, abandoned"},
       {{"getPolicy", 2}, {"content", 0}}},
      {"policy reset once", {"getPolicy:1=reset"}, "success", {}, {{"getPolicy", 2}}},
      {"policy not JSON", {"getPolicy:1=body:{\"id\": 1, \"sk\": "}, "error",
       {"[ERROR] Failed to decode policy infomation,"}, {{"content", 0}}},
      {"policy that is no object", {"getPolicy:1=body:[1,2]"}, "error",
       {"[ERROR] Failed to decode policy infomation,"}, {{"content", 0}}},
      // The task server takes a report at most once: a report that got no
      // good reply is not sent again, so the task stays without one.
      {"success report refused", {"setSuccess:1=status:500"}, "",
       {"[ERROR] Failed to get respond, HTTP ERROR 500"}, {{"setSuccess", 1}, {"setError", 0}}},
      // libcurl sends a request again on a new connection when a kept-alive
      // one breaks under it: both sends must fail for the report to be lost.
      {"success report reset", {"setSuccess:*=reset"}, "", {"Failed to send GET requetst"},
       {{"setError", 0}}},
      {"success report answered with an error message",
       {R"(setSuccess:1=body:{"error":true,"msg":"quota exceeded"})"}, "",
       {"][Error] quota exceeded"}, {{"setSuccess", 1}, {"setError", 0}}},
    }),
    ByName());

TEST(TaskServerReportFaultTest, FailureReportThatIsRefusedIsNotRepeated) {
  RunFaultCase({"error report refused", {"content:1=status:500", "setError:1=status:503"}, "",
       {"[Error] Upload Failed,"}, {{"setError", 1}, {"setSuccess", 0}}},
      SingleTask);
}

class WholeFileFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WholeFileFaultTest, RepliesFailTheTaskSendsWithoutReplyAreRepeated) {
  RunFaultCase(GetParam(), SingleTask);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeFileFaultTest,
    ::testing::ValuesIn(std::vector<FaultCase>{
      {"500 with a Graph error", {"content:1=status:500"}, "error",
       {"[Error] Upload Failed,fault instruction content:1=status:500"}, {{"content", 1}}},
      {"502 with an HTML body", {"content:1=status:502,body:<html><h1>Bad gateway</h1></html>"},
       "error", {"[Error] Upload Failed,HTTP ERROR 502"}, {{"content", 1}}},
      {"429 with Retry-After: a reply, not repeated", {"content:1=status:429,retry-after:1"},
       "error", {"[Error] Upload Failed,"}, {{"content", 1}}},
      {"503 with Retry-After", {"content:1=retry-after:1"}, "error", {"[Error] Upload Failed,"},
       {{"content", 1}}},
      // libcurl itself sends once more on a new connection when a kept-alive
      // one breaks under a request; the worker's own retry, after 5 s, comes
      // when that fails too.
      {"reset before the body: sent again after 5 s", {"content:1-2=reset"}, "success",
       {"PUT failed, retrying..."}, {{"content", 3}}},
      {"reset in the middle of the content", {"content:1-2=reset-after:64K"}, "success",
       {"PUT failed, retrying..."}, {{"content", 3}}},
      {"stall in the middle of the content", {"content:1=stall-after:64K"}, "success",
       {"PUT failed, retrying..."}, {{"content", 2}}, 1},
      {"reply cut short: the item is there", {"content:1=cut"}, "success", {}, {{"content", 1}}},
      {"slow reply", {"content:1=delay:1.5"}, "success", {}, {{"content", 1}}},
    }),
    ByName());

class SessionFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SessionFaultTest, RefusedSessionFailsTheTaskUnansweredOneIsAskedAgain) {
  RunFaultCase(GetParam(), ChunkTask);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionFaultTest,
    ::testing::ValuesIn(std::vector<FaultCase>{
      {"500 with a Graph error", {"session:1=status:500"}, "error",
       {"[Error] Failed to create upload session,fault instruction"},
       {{"session", 1}, {"range", 0}}},
      {"500 with an HTML body", {"session:1=status:500,body:<html>oops</html>"}, "error",
       {"[Error] Failed to create upload session,HTTP ERROR 500"}, {{"session", 1}, {"range", 0}}},
      {"503 with Retry-After", {"session:1=status:503,retry-after:2"}, "error", {},
       {{"session", 1}, {"range", 0}}},
      {"reset: asked again at once", {"session:1=reset"}, "success", {}, {{"session", 2}}},
      {"stalled: asked again after the stall time", {"session:1=stall"}, "success", {},
       {{"session", 2}}, 1},
      // The session exists, but its address never arrived whole.
      {"reply cut short", {"session:1=cut"}, "error", {"[Error] Failed to create upload session,"},
       {{"session", 1}, {"range", 0}}},
    }),
    ByName());

// Range faults on chunk files (streamed from the file) and on cut ranges
// (read into memory first): a resend must carry the same bytes either way.
std::vector<FaultCase> RangeCases(uint64_t ranges) {
  const std::string last = std::to_string(ranges);
  return {
      {"500 with a Graph error", {"range:2=status:500"}, "error",
       {"[Error] Failed to upload chunk,fault instruction range:2=status:500"},
       {{"range", 2}, {"cancel", 1}}},
      {"500 with an HTML body", {"range:2=status:500,body:<html>oops</html>"}, "error",
       {"[Error] Failed to upload chunk,HTTP ERROR 500"}, {{"range", 2}, {"cancel", 1}}},
      {"429 with Retry-After", {"range:2=status:429,retry-after:1"}, "error", {},
       {{"range", 2}, {"cancel", 1}}},
      {"503 with Retry-After", {"range:2=retry-after:1"}, "error", {},
       {{"range", 2}, {"cancel", 1}}},
      {"reset before the body: sent again", {"range:2=reset"}, "success", {}, {{"cancel", 0}}, 0,
       {{"range", ranges + 1}}},
      {"reset in the middle of the range", {"range:2=reset-after:100K"}, "success", {},
       {{"cancel", 0}}, 0, {{"range", ranges + 1}}},
      {"stalled before the body", {"range:2=stall"}, "success", {}, {{"cancel", 0}}, 1,
       {{"range", ranges + 1}}},
      {"stalled in the middle of the range", {"range:2=stall-after:100K"}, "success", {},
       {{"cancel", 0}}, 1, {{"range", ranges + 1}}},
      {"every send reset: six sends, then cancelled", {"range:*=reset"}, "error",
       {"[Error] Failed to upload chunk,PUT failed, reached the maximum number of attempts."},
       {{"cancel", 1}}, 0, {{"range", 6}}},
      {"reply cut short: the range was taken", {"range:1=cut"}, "success", {}, {{"cancel", 0}}},
      {"last reply cut short: the item is there", {"range:" + last + "=cut"}, "success", {},
       {{"cancel", 0}}},
  };
}

class RangeFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RangeFaultTest, ChunkFiles) { RunFaultCase(GetParam(), ChunkTask); }

INSTANTIATE_TEST_SUITE_P(ChunkFiles, RangeFaultTest, ::testing::ValuesIn(RangeCases(3)),
                         ByName());

class CutRangeFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CutRangeFaultTest, CutRanges) { RunFaultCase(GetParam(), LargeTask); }

INSTANTIATE_TEST_SUITE_P(CutRanges, CutRangeFaultTest, ::testing::ValuesIn(RangeCases(2)),
                         ByName());

}  // namespace
}  // namespace driveferry::testing
