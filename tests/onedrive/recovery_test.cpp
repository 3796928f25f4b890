// How the client rides out Graph's faults, played through its send seam:
// which replies are retried within the "graphRetry" budget and after which
// wait, how a session goes on from the byte Graph expects, and how the item
// decides when the session is gone after the last range.
#include <gtest/gtest.h>

#include <algorithm>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "onedrive/client.h"
#include "onedrive/seam_graph.h"
#include "onedrive/span.h"
#include "platform/metrics.h"
#include "platform/stop.h"
#include "support/test_support.h"

namespace driveferry::onedrive {
namespace {

using Step = SeamGraph::Step;
using Do = SeamGraph::Step::Do;
using End = SessionResult::End;

// The message is pasted into the JSON as it stands, with nothing escaped, so a quote or backslash
// in it would break the body. The code is "x" throughout, which leaves the status and the message
// as the parts of an error reply a case can vary.
std::string ErrorBody(const std::string& message) {
  return R"({"error":{"code":"x","message":")" + message + R"("}})";
}
// An error reply scripted for one call. An empty retryAfter stands for a reply without that
// header, and the read of -1 sets no early end to the request body; a test that needs the reply to
// come sooner overwrites read afterwards.
Step Answer(long status, const std::string& message, const std::string& retryAfter = "") {
  return Step{Do::kReply, status, ErrorBody(message), retryAfter, -1};
}
// A reply with its body given verbatim, for answers that are no error object: an item as JSON, a
// 202 with its expected ranges, or an empty 204.
Step Body(long status, const std::string& body) { return Step{Do::kReply, status, body, "", -1}; }
// Lose and NoReply look the same to the client, which gets no reply in either case, but they leave
// Graph in different states. After Lose Graph holds the range, so the session goes on behind it;
// after NoReply it does not, and the range has to be sent again.
Step Lose() { return Step{Do::kLose, 0, "", "", -1}; }
// read is the number of body bytes taken before the connection goes: NoReply(4) cuts a 10-byte
// range off after its fourth byte.
Step NoReply(int64_t read = -1) { return Step{Do::kNoReply, 0, "", "", read}; }

// A client on the seam with its waits, lines and jitter under the test's
// control.
struct Seam {
  // Attach comes first, and the hooks set after it replace the real clock and random source. With
  // the jitter fixed at 0.5, a wait is its base plus half the window: Retry-After 2.5 on the first
  // wait gives 2.5 + 0.5 * 1 = 3.0. The lambdas keep a pointer to this object, so a Seam must stay
  // where it was built and not be copied or moved.
  explicit Seam(double budget) {
    graph.Attach(client);
    client.Retry.budget = budget;
    client.Retry.random = [] { return 0.5; };
    client.Retry.sleep = [this](double seconds) {
      // The wait is recorded before the stop is reported, so a wait that was broken off still
      // shows up in waits. Returning false is how a sleep says that a stop came.
      waits.push_back(seconds);
      return !stopInWait;
    };
    client.Note = [this](const std::string& line) { lines.push_back(line); };
  }

  // 30 bytes in three files of 10: one range per file.
  SessionResult Upload(const std::string& localHash = "") {
    // All 30 characters differ, so a range that is repeated, skipped or put in the wrong place
    // changes the stored content and not only its length.
    const std::string content = "0123456789abcdefghijKLMNOPQRST";
    std::vector<FilePart> parts;
    for (int i = 0; i < 3; ++i) {
      // Part i holds bytes 10 * i to 10 * i + 9 of the content: part1 is "abcdefghij", sent as
      // "PUT 10-19/30". Tests that check a resent body rely on this split.
      parts.push_back({dir.Write("part" + std::to_string(i), content.substr(i * 10, 10)), 10});
    }
    SpanSource source(parts);
    return client.SendSession(
        kSeamUpload, "/me/drive/root:/docs/a.bin", source, RangePlan::PerPart(parts),
        [localHash] { return localHash; },
        [this](int64_t from, int64_t to) {
          // Both ends are inclusive, as in a Content-Range, so a whole first part is reported as
          // "0-9" and 4 bytes of it as "0-3".
          progress.push_back(std::to_string(from) + "-" + std::to_string(to));
        });
  }

  // Only the kind of request and its range are kept. The URL is dropped, so a test that has to
  // tell one upload session from another must read graph.calls itself.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const SeamGraph::Call& c : graph.calls) out.push_back(c.what);
    return out;
  }

  testing::TempDir dir;
  SeamGraph graph;
  Client client;
  std::vector<double> waits;
  std::vector<std::string> lines;
  std::vector<std::string> progress;
  // Read when a wait takes place, not when the Seam is built, so a test may set it at any time
  // before the upload.
  bool stopInWait = false;
};

// The calls of an upload without faults. Cases where the last reply settles the outcome by itself
// expect the same list, since no session or item request may follow then.
const std::vector<std::string> kStraight = {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30"};

// Runs one upload per case and compares its end, error, requests and waits. Script numbers count
// requests of every kind, not ranges: in the 500 and 502 case call 1 is the first range, call 2
// the session request, and call 3 the first range again, which is why the second fault sits at 3.
TEST(SessionRecoveryTest, RepliesAgainstOutcomes) {
  struct Case {
    const char* name;
    double budget;
    std::map<size_t, Step> script;  // by call number, 1 for the first range
    End end;
    std::string error;
    std::vector<std::string> calls;
    std::vector<double> waits;
    // Left out by the cases that run their waits to the end; the one that sets it expects the
    // upload to end in kStopped with no request after the wait.
    bool stopInWait = false;
  };
  // A first range throttled nine times, more often than the attempt limit:
  // each wait is within the budget, so it goes on waiting; a tenth time is
  // one send too many for one range.
  std::map<size_t, Step> throttled;
  std::vector<std::string> throttledCalls;
  // Throttled ranges fall on odd calls because a session request follows each of them. Calls 1 to
  // 17 are nine refusals, call 18 is the last session request, and call 19 is the tenth send of
  // the range, which gets through.
  for (size_t n = 1; n <= 17; n += 2) {
    throttled[n] = Answer(429, "Throttled", "1");
    throttledCalls.insert(throttledCalls.end(), {"PUT 0-9/30", "GET session"});
  }
  throttledCalls.insert(throttledCalls.end(), {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30"});
  // With Retry-After 1 and a jitter of 0.5, the first six waits are 1 plus half of 1, 2, 4, 8, 16
  // and 32 seconds; the rest stay at 17. Together they make 88.5 seconds, far below the budget of
  // 600, so in the capped case it is the number of sends that ends the upload.
  const std::vector<double> kThrottledWaits = {1.5, 2, 3, 5, 9, 17, 17, 17, 17};
  std::map<size_t, Step> capped;
  std::vector<std::string> cappedCalls;
  // One step further than above: call 19, the tenth send, is refused as well. Neither a wait nor a
  // session request may follow it, so the list ends with a PUT and the nine waits are the same as
  // before.
  for (size_t n = 1; n <= 19; n += 2) {
    capped[n] = Answer(429, "Throttled", "1");
    cappedCalls.push_back("PUT 0-9/30");
    if (n < 19) cappedCalls.push_back("GET session");
  }
  // With a budget, a range is sent again only after the session was asked, as Graph may already
  // hold its bytes. With budget 0 a middle range without a reply is resent directly, and only the
  // last range leads to a question. The shared budget in numbers: of 3 seconds the first wait
  // takes 2 + 0.5, and the second would need 2 + 0.5 * 2 = 3 more, so it is refused and Graph's
  // second message is the error.
  const Case cases[] = {
      {"no fault", 0, {}, End::kDone, "", kStraight, {}},
      // Retry-After 1, and a jitter that doubles with every wait.
      {"a range throttled more often than the attempt limit", 600, throttled, End::kDone, "",
       throttledCalls, kThrottledWaits},
      {"a range sent ten times fails, whatever the budget", 600, capped, End::kFailed, "Throttled",
       cappedCalls, kThrottledWaits},
      // libcurl may send the last range once more by itself after its reply
      // was lost: a busy answer then is settled by the item.
      {"budget 0: the last range answered 429, no item: Graph's answer stands", 0,
       {{3, Answer(429, "Throttled", "1")}}, End::kFailed, "Throttled",
       {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30", "GET item"}, {}},
      {"budget 0: the last range answered 416, the item is of another size", 0,
       {{3, Answer(416, "Overlap")}, {4, Body(200, R"({"id":"1","size":29})")}}, End::kDiffers,
       "size 29 where 30 were sent", {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30", "GET item"},
       {}},
      // Without a budget every reply is final, as it always was.
      {"budget 0: a 503 fails the range", 0, {{2, Answer(503, "Service busy")}}, End::kFailed,
       "Service busy", {"PUT 0-9/30", "PUT 10-19/30"}, {}},
      {"budget 0: a range without reply is sent again at once", 0, {{2, NoReply(3)}}, End::kDone, "",
       {"PUT 0-9/30", "PUT 10-19/30", "PUT 10-19/30", "PUT 20-29/30"}, {}},
      {"503 waits its Retry-After, then asks where to go on", 60,
       {{2, Answer(503, "Service busy", "2.5")}}, End::kDone, "",
       {"PUT 0-9/30", "PUT 10-19/30", "GET session", "PUT 10-19/30", "PUT 20-29/30"}, {3.0}},
      // No wait is shorter than a second, whatever Retry-After says; the
      // jitter spreads it over the next second.
      {"429 with a fractional Retry-After", 60, {{1, Answer(429, "Throttled", "0.25")}}, End::kDone,
       "", {"PUT 0-9/30", "GET session", "PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30"}, {1.5}},
      {"Retry-After 0 is no hot loop", 60, {{1, Answer(503, "Busy", "0")}}, End::kDone,
       "", {"PUT 0-9/30", "GET session", "PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30"}, {1.5}},
      {"507: the drive is full, no retry", 60, {{2, Answer(507, "Insufficient storage")}},
       End::kFailed, "Insufficient storage", {"PUT 0-9/30", "PUT 10-19/30"}, {}},
      {"501 is not retried", 60, {{1, Answer(501, "Not implemented")}}, End::kFailed,
       "Not implemented", {"PUT 0-9/30"}, {}},
      {"509 counts as busy", 60, {{3, Answer(509, "Bandwidth", "1")}}, End::kDone, "",
       {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30", "GET session", "PUT 20-29/30"}, {1.5}},
      // A second, and half of a window that starts at a second and doubles.
      {"500 without Retry-After: jittered back-off", 60,
       {{1, Answer(500, "Oops")}, {3, Answer(502, "Bad gateway")}}, End::kDone, "",
       {"PUT 0-9/30", "GET session", "PUT 0-9/30", "GET session", "PUT 0-9/30", "PUT 10-19/30",
        "PUT 20-29/30"},
       {1.5, 2.0}},
      {"a wait beyond the budget fails with Graph's message", 3,
       {{1, Answer(503, "Try later", "5")}}, End::kFailed, "Try later", {"PUT 0-9/30"}, {}},
      {"the budget is shared by the waits of the task", 3,
       {{1, Answer(503, "Try later", "2")}, {3, Answer(503, "Still busy", "2")}}, End::kFailed,
       "Still busy", {"PUT 0-9/30", "GET session", "PUT 0-9/30"}, {2.5}},
      {"budget 0: a 401 from the upload URL fails", 0, {{1, Answer(401, "Token expired")}},
       End::kFailed, "Token expired", {"PUT 0-9/30"}, {}},
      {"403 is not retried", 60, {{1, Answer(403, "Denied")}}, End::kFailed, "Denied",
       {"PUT 0-9/30"}, {}},
      {"400 is not retried", 60, {{2, Answer(400, "Bad range")}}, End::kFailed, "Bad range",
       {"PUT 0-9/30", "PUT 10-19/30"}, {}},
      {"416: no wait, go on from the byte Graph expects", 60,
       {{2, Answer(416, "Overlap")}}, End::kDone, "",
       {"PUT 0-9/30", "PUT 10-19/30", "GET session", "PUT 10-19/30", "PUT 20-29/30"}, {}},
      {"budget 0: 416 fails", 0, {{2, Answer(416, "Overlap")}}, End::kFailed, "Overlap",
       {"PUT 0-9/30", "PUT 10-19/30"}, {}},
      // Graph took the range but the reply was lost: sending it again would
      // repeat bytes Graph has.
      {"a lost reply mid-way is not resent blindly", 60, {{2, Lose()}}, End::kDone, "",
       {"PUT 0-9/30", "PUT 10-19/30", "GET session", "PUT 20-29/30"}, {}},
      {"a range cut off mid-body is sent again whole", 60, {{2, NoReply(4)}}, End::kDone, "",
       {"PUT 0-9/30", "PUT 10-19/30", "GET session", "PUT 10-19/30", "PUT 20-29/30"}, {}},
      {"the session request answered 503 is retried", 60,
       {{1, NoReply()}, {2, Answer(503, "Busy", "1")}}, End::kDone, "",
       {"PUT 0-9/30", "GET session", "GET session", "PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30"},
       {1.5}},
      {"the session request answered 500 is retried too", 60,
       {{1, NoReply()}, {2, Answer(500, "Internal")}}, End::kDone, "",
       {"PUT 0-9/30", "GET session", "GET session", "PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30"},
       {1.5}},
      {"the session request answered 400 is not", 60, {{1, NoReply()}, {2, Answer(400, "Bad")}},
       End::kFailed, "Bad", {"PUT 0-9/30", "GET session"}, {}},
      // The last range: its reply lost, the session is gone, the item decides.
      {"budget 0: the last range's reply lost, the item is whole", 0, {{3, Lose()}}, End::kDone, "",
       {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30", "GET session", "GET item"}, {}},
      {"the last range's reply lost, the item is whole", 60, {{3, Lose()}}, End::kDone, "",
       {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30", "GET session", "GET item"}, {}},
      {"the last range lost before Graph took it is sent again", 0, {{3, NoReply()}}, End::kDone,
       "", {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30", "GET session", "PUT 20-29/30"}, {}},
      {"the last range answered 404 and no item", 0,
       {{3, Answer(404, "The upload session was not found.")}}, End::kFailed,
       "The upload session was not found.; the item is not in OneDrive: The resource could not "
       "be found.",
       {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30", "GET item"}, {}},
      {"the item found after a lost reply is of another size", 0,
       {{3, Lose()}, {5, Body(200, R"({"id":"1","size":29})")}}, End::kDiffers,
       "size 29 where 30 were sent",
       {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30", "GET session", "GET item"}, {}},
      {"the last reply cut short: the item is asked for", 0, {{3, Step{Do::kCut, 0, "", "", -1}}},
       End::kDone, "", {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30", "GET item"}, {}},
      {"the last range answered with an item of another size", 0,
       {{3, Body(201, R"({"id":"1","size":31})")}}, End::kDiffers,
       "size 31 where 30 were sent", kStraight, {}},
      {"the last range answered 202: no item, no success", 0,
       {{3, Body(202, R"({"nextExpectedRanges":[]})")}}, End::kIncomplete,
       "the last range was taken but no item was made", kStraight, {}},
      {"the last range answered 204: the item is asked for, and is not there", 0,
       {{3, Body(204, "")}}, End::kFailed,
       "the upload session took every byte but made no item; the item is not in OneDrive: The "
       "resource could not be found.",
       {"PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30", "GET item"}, {}},
      {"an item before the last range", 0, {{1, Body(201, R"({"size":30})")}},
       End::kFailed, "the upload session completed before its last range", {"PUT 0-9/30"}, {}},
      {"a stop ends the wait", 60, {{1, Answer(503, "Busy", "30")}}, End::kStopped,
       "Stopped before the upload finished", {"PUT 0-9/30"}, {30.5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Seam per case, because the budget already spent, the call numbers and the stored
    // bytes must not carry over to the next.
    Seam seam(c.budget);
    seam.stopInWait = c.stopInWait;
    for (const auto& [nth, step] : c.script) seam.graph.Script(nth, step);
    SessionResult result = seam.Upload();
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(seam.Calls(), c.calls);
    EXPECT_EQ(seam.waits, c.waits);
    // A line is written for a wait and for nothing else. Resends without a wait, as after a 416 or
    // a lost reply, must stay silent, and the stopped wait still has its line.
    EXPECT_EQ(seam.lines.size(), c.waits.size());
    // Checked for finished uploads only, since the failing cases stop at different ranges. The
    // progress list also shows that a range sent several times is reported once, when Graph has
    // taken it.
    if (c.end == End::kDone) {
      EXPECT_EQ(seam.graph.stored, "0123456789abcdefghijKLMNOPQRST");
      EXPECT_EQ(seam.progress, (std::vector<std::string>{"0-9", "10-19", "20-29"}));
    }
    // A resent range carries its whole body from its first byte.
    for (const SeamGraph::Call& call : seam.graph.calls) {
      // The size check limits this to sends recorded in full; a range cut off after 3 or 4 bytes
      // has no whole body to compare.
      if (call.what == "PUT 10-19/30" && call.body.size() == 10) {
        EXPECT_EQ(call.body, "abcdefghij");
      }
      // The token goes to Graph itself, for the item and for a new session. Requests to the upload
      // URL must go without it, as that URL carries its own authorization; this covers the ranges
      // and the session request alike.
      EXPECT_EQ(call.authorized, call.what == "GET item" || call.what == "POST") << call.what;
    }
  }
}

// Here the last field holds the number of bytes Graph keeps of the range: TakePart(7) on 10-19
// stores 10 to 16, and the next request has to start at 17.
Step TakePart(int64_t bytes) { return Step{Do::kTakePart, 0, "", "", bytes}; }

// A session that dies (404, or 401 from the upload host) starts again in a
// new one when there is a budget, at most twice; every later request goes
// to the new upload URL. A 202 that took part of a range: the next range
// starts where Graph says, and progress names only what it took.
TEST(SessionRecoveryTest, NewSessionsAndPartialRanges) {
  // Unlike the table before, these cases name the session of every upload request and list the
  // progress in full, failed uploads included, because a restart shows in both.
  struct Case {
    const char* name;
    double budget;
    std::map<size_t, Step> script;
    End end;
    std::string error;
    std::vector<std::string> calls;  // to upload URLs with the session's number
    std::vector<std::string> progress;
    int sessions;  // the session in use at the end
  };
  const Step gone = Answer(404, "The upload session was not found.");
  const Step expired = Answer(401, "The upload session token has expired.");
  // The same 404, but given before a byte of the range was read. Graph cannot have the whole file
  // then, so a new session is opened at once; after a 404 to a range that was read whole, the item
  // is looked for first.
  Step goneUnread = gone;
  goneUnread.read = 0;
  const std::vector<std::string> done = {"0-9", "10-19", "20-29"};
  // A new session knows nothing of the old one's bytes, so progress falls back and "0-9" appears
  // twice when the second range was refused. In the case of three deaths the POSTs are calls 2 and
  // 4, which puts the refused ranges at 1, 3 and 5. A range taken in part is finished up to its
  // own end, 4-9 and not 4-19, so the later ranges keep their bounds.
  const Case cases[] = {
      {"a range answered 404: a new session from byte 0", 60, {{2, gone}}, End::kDone, "",
       {"PUT 0-9/30 @1", "PUT 10-19/30 @1", "POST", "PUT 0-9/30 @2", "PUT 10-19/30 @2",
        "PUT 20-29/30 @2"},
       {"0-9", "0-9", "10-19", "20-29"}, 2},
      {"a range answered 401 by the upload host", 60, {{1, expired}}, End::kDone, "",
       {"PUT 0-9/30 @1", "POST", "PUT 0-9/30 @2", "PUT 10-19/30 @2", "PUT 20-29/30 @2"}, done, 2},
      {"budget 0: a 404 fails once, as Graph said", 0, {{2, gone}}, End::kFailed,
       "The upload session was not found.", {"PUT 0-9/30 @1", "PUT 10-19/30 @1"}, {"0-9"}, 1},
      {"the session asked after a lost reply is gone", 60, {{2, NoReply()}, {3, gone}}, End::kDone,
       "",
       {"PUT 0-9/30 @1", "PUT 10-19/30 @1", "GET session @1", "POST", "PUT 0-9/30 @2",
        "PUT 10-19/30 @2", "PUT 20-29/30 @2"},
       {"0-9", "0-9", "10-19", "20-29"}, 2},
      {"the last range answered 404 and no item: a new session", 60, {{3, gone}}, End::kDone, "",
       {"PUT 0-9/30 @1", "PUT 10-19/30 @1", "PUT 20-29/30 @1", "GET item", "POST", "PUT 0-9/30 @2",
        "PUT 10-19/30 @2", "PUT 20-29/30 @2"},
       {"0-9", "10-19", "0-9", "10-19", "20-29"}, 2},
      {"the last range answered 404 before its body went out: a new session at once", 60,
       {{3, goneUnread}}, End::kDone, "",
       {"PUT 0-9/30 @1", "PUT 10-19/30 @1", "PUT 20-29/30 @1", "POST", "PUT 0-9/30 @2",
        "PUT 10-19/30 @2", "PUT 20-29/30 @2"},
       {"0-9", "10-19", "0-9", "10-19", "20-29"}, 2},
      {"a third death is one too many", 60, {{1, gone}, {3, gone}, {5, gone}}, End::kFailed,
       "The upload session was not found.",
       {"PUT 0-9/30 @1", "POST", "PUT 0-9/30 @2", "POST", "PUT 0-9/30 @3"}, {}, 3},
      {"a 202 that took 4 bytes of the first range", 0, {{1, TakePart(4)}}, End::kDone, "",
       {"PUT 0-9/30 @1", "PUT 4-9/30 @1", "PUT 10-19/30 @1", "PUT 20-29/30 @1"},
       {"0-3", "4-9", "10-19", "20-29"}, 1},
      {"a 202 that took part of the second, with a budget", 60, {{2, TakePart(7)}}, End::kDone, "",
       {"PUT 0-9/30 @1", "PUT 10-19/30 @1", "PUT 17-19/30 @1", "PUT 20-29/30 @1"},
       {"0-9", "10-16", "17-19", "20-29"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seam seam(c.budget);
    for (const auto& [nth, step] : c.script) seam.graph.Script(nth, step);
    // The counters belong to the process, so without a reset the restarts of earlier cases would
    // add up and the exact number below would not match.
    platform::metrics::ResetForTesting();
    SessionResult result = seam.Upload();
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.error, c.error);
    // Every new session is counted for the operator's metrics.
    const auto restarts = std::count(c.calls.begin(), c.calls.end(), "POST");
    // The expected number comes from the case's own call list, one per POST. The line break in the
    // searched text closes the number, so that 2 does not match the start of 21.
    if (restarts > 0) {
      EXPECT_NE(platform::metrics::Render().find("driveferry_session_restarts_total " +
                                                 std::to_string(restarts) + "\n"),
                std::string::npos)
          << platform::metrics::Render();
    }
    std::vector<std::string> calls;
    for (const SeamGraph::Call& call : seam.graph.calls) {
      std::string what = call.what;
      // rfind with position 0 tests for a prefix. The first session uses kSeamUpload itself and a
      // later one adds its number, so a URL ending in "/2" becomes "@2". Item requests and POSTs
      // go to other URLs and keep their plain name.
      if (call.url.rfind(kSeamUpload, 0) == 0) {
        what += call.url == kSeamUpload ? " @1" : " @" + call.url.substr(call.url.rfind('/') + 1);
      }
      calls.push_back(what);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(seam.progress, c.progress);
    const std::string url =
        c.sessions == 1 ? kSeamUpload : std::string(kSeamUpload) + "/" + std::to_string(c.sessions);
    // The result names the session last used, also when the upload failed: after the third death
    // it is the URL ending in "/3".
    EXPECT_EQ(result.upload_url, url);
    if (c.end == End::kDone) {
      EXPECT_EQ(seam.graph.stored, "0123456789abcdefghijKLMNOPQRST");
    }
    // Neither a restart nor a partly taken range is waited for, so they use up none of the budget.
    // For restarts the budget matters only by being there: with 0 the first 404 is final.
    EXPECT_TRUE(seam.waits.empty());
  }
}

// The hashes are compared at the end, whether the item came in the last reply or was fetched after
// that reply was lost. An item without a hash cannot be checked and passes on its size.
TEST(SessionRecoveryTest, StoredHashMustMatchTheHashSent) {
  struct Case {
    const char* name;
    std::string stored;  // the item's quickXorHash, "" for none
    std::string sent;    // the worker's, "" when it has none
    End end;
    std::string error;
  } cases[] = {
      {"equal", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", End::kDone, ""},
      {"different", "BBBBBBBBBBBBBBBBBBBBBBBBBBB=", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", End::kDiffers,
       "quickXorHash BBBBBBBBBBBBBBBBBBBBBBBBBBB= where AAAAAAAAAAAAAAAAAAAAAAAAAAA= was sent"},
      {"the item carries none", "", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", End::kDone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool lost : {false, true}) {
      SCOPED_TRACE(lost ? "item asked for after a lost reply" : "item in the last reply");
      Seam seam(0);
      seam.graph.itemHash = c.stored;
      // Call 3 is the last range. Graph has taken it, so the session is gone and the client gets
      // the item, and with it the stored hash, by a request of its own.
      if (lost) seam.graph.Script(3, Lose());
      SessionResult result = seam.Upload(c.sent);
      EXPECT_EQ(result.end, c.end);
      EXPECT_EQ(result.error, c.error);
    }
  }
}

// A last range answered with an item before its bytes were all read: the
// item cannot hold the file, whatever its size says.
TEST(SessionRecoveryTest, ItemAnsweredBeforeEveryByteWentOutIsNoSuccess) {
  Seam seam(0);
  Step early = Body(201, R"({"id":"x","name":"a.bin","size":30})");
  // Only 4 of the last range's 10 bytes are read before the 201. The size of 30 in the reply
  // matches the file, so a check of the size alone would let this pass.
  early.read = 4;
  seam.graph.Script(3, early);
  SessionResult result = seam.Upload();
  EXPECT_EQ(result.end, End::kDiffers);
  EXPECT_EQ(result.error, kEarlyReply);
}

// Two different sums give the same wait: 1.5 from Retry-After plus 0.5 * 1, then the base second
// plus 0.5 * 2. Call 2 is the session request between them, which succeeds and is not counted as
// an attempt in the lines. The hook gets the same seconds the line shows, and waited() adds them
// up to 4.
TEST(SessionRecoveryTest, EveryWaitIsOneLineAndReachesOnWait) {
  Seam seam(60);
  std::vector<double> reported;
  seam.client.OnWait = [&reported](double seconds) { reported.push_back(seconds); };
  seam.graph.Script(1, Answer(503, "Busy", "1.5"));
  seam.graph.Script(3, Answer(500, "Oops"));
  EXPECT_EQ(seam.Upload().end, End::kDone);
  EXPECT_EQ(seam.lines, (std::vector<std::string>{
                            "[Info] Graph answered 503, waiting 2.0 s before attempt 2",
                            "[Info] Graph answered 500, waiting 2.0 s before attempt 3"}));
  EXPECT_EQ(reported, (std::vector<double>{2.0, 2.0}));
  EXPECT_DOUBLE_EQ(seam.client.Retry.waited(), 4.0);
}

// Whole-file PUT, session POST and item GET: one request each, retried in
// place with its whole body.
TEST(RequestRetryTest, RepliesAgainstOutcomes) {
  struct Case {
    const char* name;
    std::string request;  // "PUT", "POST", "GET"
    double budget;
    std::map<size_t, Step> script;
    // A GET that gets through ends in 404, since nothing was uploaded and the item does not exist;
    // for these cases that is the ordinary final answer after the retries.
    long status;  // of the outcome
    size_t sends;
    std::vector<double> waits;
  };
  const Case cases[] = {
      {"PUT, budget 0: 503 is final", "PUT", 0, {{1, Answer(503, "Busy", "1")}}, 503, 1, {}},
      {"PUT: 503 retried after Retry-After", "PUT", 60, {{1, Answer(503, "Busy", "1")}}, 201, 2, {1.5}},
      {"PUT: 500 retried", "PUT", 60, {{1, Answer(500, "Oops")}, {2, Answer(504, "Timeout")}}, 201, 3,
       {1.5, 2.0}},
      {"PUT: 507 is final", "PUT", 60, {{1, Answer(507, "Insufficient storage")}}, 507, 1, {}},
      {"PUT: Retry-After beyond the budget is final at once", "PUT", 60,
       {{1, Answer(503, "Busy", "120")}}, 503, 1, {}},
      {"PUT: 413 is final", "PUT", 60, {{1, Answer(413, "Too large")}}, 413, 1, {}},
      {"PUT: 409 is final", "PUT", 60, {{1, Answer(409, "Conflict")}}, 409, 1, {}},
      {"POST: 502 retried", "POST", 60, {{1, Answer(502, "Bad gateway")}}, 200, 2, {1.5}},
      {"POST, budget 0: 502 is final", "POST", 0, {{1, Answer(502, "Bad gateway")}}, 502, 1, {}},
      {"POST: 401 is final", "POST", 60, {{1, Answer(401, "Token expired")}}, 401, 1, {}},
      {"GET: 509 retried", "GET", 60, {{1, Answer(509, "Bandwidth")}}, 404, 2, {1.5}},
      {"GET: 500 retried", "GET", 60, {{1, Answer(500, "Oops")}}, 404, 2, {1.5}},
      {"GET: 502 and 504 retried", "GET", 60,
       {{1, Answer(502, "Bad gateway")}, {2, Answer(504, "Timeout")}}, 404, 3, {1.5, 2.0}},
      {"GET, budget 0: 500 is final", "GET", 0, {{1, Answer(500, "Oops")}}, 500, 1, {}},
      {"GET: 403 is final", "GET", 60, {{1, Answer(403, "Denied")}}, 403, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seam seam(c.budget);
    for (const auto& [nth, step] : c.script) seam.graph.Script(nth, step);
    Response res;
    if (c.request == "PUT") {
      // The declared 10 bytes are the exact length of "whole body". The source is read from the
      // start on each attempt, which the body check below proves for the failed sends too.
      SpanSource source({{seam.dir.Write("whole", "whole body"), 10}});
      res = seam.client.PutSource("/me/drive/root:/a.bin:/content", source);
    } else if (c.request == "POST") {
      res = seam.client.apiPost("/me/drive/root:/a.bin:/createUploadSession", R"({"item":{}})");
    } else {
      res = seam.client.apiGet(std::string(kSeamBase) + "/me/drive/root:/a.bin", true);
    }
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(seam.graph.calls.size(), c.sends);
    EXPECT_EQ(seam.waits, c.waits);
    for (const SeamGraph::Call& call : seam.graph.calls) {
      if (c.request == "PUT") {
        EXPECT_EQ(call.body, "whole body");
      } else if (c.request == "POST") {
        EXPECT_EQ(call.body, R"({"item":{}})");
      }
    }
  }
}

// An abort ends a transfer with no reply; the request is then not sent
// again, and the session driver reports the stop.
TEST(RequestRetryTest, AnAbortedTransferIsNotSentAgain) {
  // Both budgets are needed because a missing reply is handled differently: with 0 the range would
  // be resent at once, with 60 the session would be asked first. After an abort neither may
  // happen.
  for (double budget : {0.0, 60.0}) {
    SCOPED_TRACE(budget);
    Seam seam(budget);
    int sends = 0;
    // Replaces the transport that Attach put in, so the scripted Graph sees nothing and sends
    // counts every transfer the client tries, session requests included.
    seam.client.Transport = [&](const platform::http::Request&) {
      ++sends;
      platform::RequestAbort();
      platform::http::Reply r;
      r.outcome = platform::http::Outcome::kNoReply;
      r.error = "aborted";
      return r;
    };
    SessionResult result = seam.Upload();
    // The abort flag is global to the process. It has to stay up until Upload has returned, and be
    // cleared before the next round and the tests after it, which would otherwise stop too.
    platform::ResetStopForTesting();
    EXPECT_EQ(result.end, End::kStopped);
    EXPECT_EQ(result.error, "Stopped before the upload finished");
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(seam.client.Tried, 0);
  }
}

// RetryAfterSeconds returns -1 for a value it cannot use, which differs from 0, a valid "at once".
// A number must stand alone and fit a double: "2 s" has a rest, and 1e999 overflows. A date needs
// its GMT.
TEST(RequestRetryTest, RetryAfterValues) {
  char future[64];
  // A date 100 seconds ahead, written in UTC as HTTP dates are. It has whole seconds and the clock
  // moves on before it is parsed, so the table accepts 98 to 100.
  const std::time_t later = std::time(nullptr) + 100;
  std::tm tm{};
  gmtime_r(&later, &tm);
  std::strftime(future, sizeof future, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  struct Case {
    std::string value;
    double low, high;
  } cases[] = {
      {"2", 2, 2},
      {"0.25", 0.25, 0.25},
      {"0", 0, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 0},  // a date gone by: at once
      {future, 98, 100},
      {"", -1, -1},
      {"soon", -1, -1},
      {"-3", -1, -1},
      {"2 s", -1, -1},
      {"1e999", -1, -1},
      {"Sun, 06 Nov 1994 08:49:37", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const double got = RetryAfterSeconds(c.value);
    EXPECT_GE(got, c.low);
    EXPECT_LE(got, c.high);
  }
}

// The back-off waits a second and a jitter over a window that starts at a
// second, doubles, and stops at a minute.
TEST(RequestRetryTest, BackOffWindowDoublesUpToAMinute) {
  // The nine waits add up to about 252 seconds, so a budget of a million never cuts one short and
  // only the window shapes them.
  Seam seam(1e6);
  seam.client.Retry.random = [] { return 0.999; };
  // The seventh window would be 64 by doubling and is held at 60, so the longest wait here is 1 +
  // 0.999 * 60 = 60.94 seconds.
  const double windows[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int i = 0; i < 9; ++i) {
    bool stopped = false;
    // Attempts count from 1 for the first send, so the first retry is attempt 2. True means the
    // wait was made and the request may go out again; the empty Retry-After leaves the length to
    // the back-off.
    ASSERT_TRUE(seam.client.WaitToRetry(503, "", i + 2, &stopped));
    EXPECT_FALSE(stopped);
    EXPECT_DOUBLE_EQ(seam.waits.back(), 1 + 0.999 * windows[i]) << "attempt " << i + 2;
  }
  // Without a budget nothing is waited for.
  Seam none(0);
  bool stopped = false;
  // Refused although a Retry-After of one second is short: with budget 0 the answer is false
  // straight away, and the sleep hook is not called.
  EXPECT_FALSE(none.client.WaitToRetry(503, "1", 2, &stopped));
  EXPECT_TRUE(none.waits.empty());
}

}  // namespace
}  // namespace driveferry::onedrive
