// Task records and Run: which implementation a record reaches, and in what
// order Run drives it.
#include "task/task.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "peers/peer.h"
#include "support/test_support.h"
#include "task/stats.h"

namespace driveferry::task {
namespace {

using driveferry::testing::LogCapture;

// A task that records the calls Run makes on it.
class RecordingTask : public Task {
 public:
  // The call list belongs to the caller and is held by reference, so it can still be read after
  // Run has let go of the task. It must outlive the task.
  RecordingTask(std::vector<std::string>& calls, bool init_result)
      : calls_(calls), init_result_(init_result) {}
  bool Error() override {
    // A call here stands for Run giving up on the task: the tests expect it after a throw, and not
    // after a plain Init failure.
    calls_.push_back("Error");
    return false;
  }
  void Excute() override { calls_.push_back("Excute"); }
  bool Init() override {
    calls_.push_back("Init");
    return init_result_;
  }

 private:
  std::vector<std::string>& calls_;
  bool init_result_;
};

// Keeps what one Run did: the calls in order, with "make" for the factory itself, and the address
// of the record each task was made for.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<const taskInfo*> made_for;
  bool init_result = true;

  // The returned factory points back at this Recorder, which must stay in place and alive while
  // Run uses it. It reads init_result when it is called, so a test sets that field before Run.
  TaskFactory Factory() {
    return [this](taskInfo& info) -> std::unique_ptr<Task> {
      made_for.push_back(&info);
      calls.push_back("make");
      return std::make_unique<RecordingTask>(calls, init_result);
    };
  }
};

// Connection and site are left at their defaults; a test that expects a report fills in apiInfo
// itself. The default id 7 is the number that the expected "[Task #7]" lines and the "?id=7"
// report target show.
taskInfo InfoOfType(std::string type, int64_t id = 7) {
  taskInfo info;
  info.sqlInfo.ID = id;
  info.sqlInfo.TaskType = std::move(type);
  return info;
}

TEST(TaskRunTest, EachKnownKindIsInitedThenExecuted) {
  for (std::string_view kind :
       {kUploadSingle, kUploadChunks, kUploadRegularRemote, kUploadLargeRemote}) {
    SCOPED_TRACE(kind);
    LogCapture log;
    Recorder rec;
    taskInfo info = InfoOfType(std::string(kind));
    EXPECT_TRUE(IsKnownKind(kind));
    info.Run(rec.Factory());
    // The whole list is compared, so a stray Error call or a second Init would fail here too.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"make", "Init", "Excute"}));
    ASSERT_EQ(rec.made_for.size(), 1u);
    // Compares addresses, not contents: the task must work on the very record Run was called on,
    // since a report made through a copy would leave that record unaware of it.
    EXPECT_EQ(rec.made_for[0], &info);
    EXPECT_TRUE(log.Lines().empty()) << "Run itself logs nothing";
  }
}

// A task that throws is reported failed, once, and Run returns: the thread
// goes on with its next task instead of the process ending.
TEST(TaskRunTest, ATaskThatThrowsIsReportedFailedAndRunReturns) {
  // The where argument picks the throwing place: 0 in Init, 1 and 2 in Excute. Each override calls
  // the base first, so the call that throws is still in the list.
  class Throwing : public RecordingTask {
   public:
    Throwing(std::vector<std::string>& calls, int where) : RecordingTask(calls, true), where_(where) {}
    bool Init() override {
      RecordingTask::Init();
      if (where_ == 0) throw std::bad_alloc();
      return true;
    }
    void Excute() override {
      RecordingTask::Excute();
      // The expected line for this case ends at "internal error", so the exception's own text must
      // stay out of the log.
      if (where_ == 1) throw std::runtime_error("secret-looking text");
      // An int does not derive from std::exception, so a handler for that type alone would let it
      // through and end the process.
      if (where_ == 2) throw 7;
    }

   private:
    int where_;
  };
  struct Case {
    const char* name;
    int where;
    std::vector<std::string> calls;
    // The one message expected. Only std::bad_alloc gets a reason appended; the other two cases
    // share the bare line.
    std::string line;
  } cases[] = {
      {"out of memory in Init", 0, {"Init", "Error"},
       "[Task #7][Error] Task ended by an internal error: out of memory"},
      {"an exception in Excute", 1, {"Init", "Excute", "Error"},
       "[Task #7][Error] Task ended by an internal error"},
      {"something that is no exception", 2, {"Init", "Excute", "Error"},
       "[Task #7][Error] Task ended by an internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::vector<std::string> calls;
    taskInfo info = InfoOfType(std::string(kUploadChunks));
    info.Run([&](taskInfo&) -> std::unique_ptr<Task> {
      return std::make_unique<Throwing>(calls, c.where);
    });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.line});
  }
  // A factory that throws made no task: the record is reported failed by
  // Run itself.
  std::mutex lock;
  testing::Peer peer;
  ASSERT_EQ(peer.error(), "");
  LogCapture log;
  taskInfo info = InfoOfType(std::string(kUploadChunks));
  // With no task there is no Error method to call, so the record needs a working connection for
  // its report to reach the peer.
  info.apiInfo = api::ApiInfo{testing::Peer::Token(), peer.ApiUrl(), "", &lock};
  info.Run([](taskInfo&) -> std::unique_ptr<Task> { throw std::bad_alloc(); });
  ASSERT_FALSE(log.Messages().empty());
  // Only the first message is pinned; sending the report may add lines after it.
  EXPECT_EQ(log.Messages()[0], "[Task #7][Error] Task ended by an internal error: out of memory");
  EXPECT_EQ(peer.Count("setSuccess"), 0u);
  const auto reports = peer.Requests("setError");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].target, "/api/setError?id=7");
  EXPECT_EQ(reports[0].outcome, "200");  // taken: the token matched
}

// Every task Run starts ends once in the process's counters, however it
// ends: its first report counts, a later one neither reports nor counts,
// and one that ended with neither counts as failed.
TEST(TaskRunTest, EveryStartedTaskEndsOnceInTheCounters) {
  // Ends the task from inside Excute by running the case's function on the record Run passed to
  // the factory. A throw from that function therefore leaves through Excute as well.
  class Ending : public RecordingTask {
   public:
    Ending(std::vector<std::string>& calls, taskInfo& info, std::function<void(taskInfo&)> end)
        : RecordingTask(calls, true), info_(info), end_(std::move(end)) {}
    void Excute() override {
      RecordingTask::Excute();
      end_(info_);
    }

   private:
    taskInfo& info_;
    std::function<void(taskInfo&)> end_;
  };
  struct Case {
    const char* name;
    std::function<void(taskInfo&)> end;
    // Expected counter values. A pause leaves both at 0, while a task that simply returns without
    // reporting gives failed 1 although the server hears nothing.
    int64_t done, failed;
    std::vector<std::string> reports;  // the kinds the task server got
  } cases[] = {
      {"succeeded", [](taskInfo& i) { i.ReportSuccess(5); }, 1, 0, {"setSuccess"}},
      {"failed", [](taskInfo& i) { i.ReportFailure(); }, 0, 1, {"setError"}},
      {"paused by a stop", [](taskInfo& i) { i.EndPaused(); }, 0, 0, {}},
      {"failed after its success",
       [](taskInfo& i) {
         i.ReportSuccess(5);
         i.ReportFailure();
       },
       1, 0, {"setSuccess"}},
      {"paused after its failure",
       [](taskInfo& i) {
         i.ReportFailure();
         i.EndPaused();
       },
       0, 1, {"setError"}},
      {"ended without a report", [](taskInfo&) {}, 0, 1, {}},
      {"threw after its success",
       [](taskInfo& i) {
         i.ReportSuccess(5);
         throw std::runtime_error("late");
       },
       1, 0, {"setSuccess"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex lock;
    testing::Peer peer;
    ASSERT_EQ(peer.error(), "");
    LogCapture log;
    std::vector<std::string> calls;
    taskInfo info = InfoOfType(std::string(kUploadSingle));
    info.apiInfo = api::ApiInfo{testing::Peer::Token(), peer.ApiUrl(), "", &lock};
    // The counters belong to the whole process, so without this reset each case would add to the
    // one before and the exact values below would not hold.
    stats::ResetForTesting();
    info.Run([&](taskInfo& i) -> std::unique_ptr<Task> {
      return std::make_unique<Ending>(calls, i, c.end);
    });
    const stats::Snapshot got = stats::Get();
    EXPECT_EQ(got.running, 0);
    EXPECT_EQ(got.done, c.done);
    EXPECT_EQ(got.failed, c.failed);
    std::vector<std::string> reports;
    for (const testing::PeerRequest& r : peer.Requests()) {
      // Other kinds of request are ignored, but order and repeats are kept, so a second report
      // after the first would show up as an extra entry.
      if (r.kind == "setSuccess" || r.kind == "setError") reports.push_back(r.kind);
    }
    EXPECT_EQ(reports, c.reports);
  }
  stats::ResetForTesting();
}

TEST(TaskRunTest, InitFailureEndsTheTask) {
  Recorder rec;
  rec.init_result = false;
  taskInfo info = InfoOfType(std::string(kUploadChunks));
  info.Run(rec.Factory());
  // A false return from Init is an ordinary ending: Run calls neither Excute nor Error after it.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"make", "Init"}));
}

TEST(TaskRunTest, OtherTypesAreLoggedAndSkipped) {
  struct Case {
    std::string type;
    std::string shown;  // how the type appears in the line
  };
  const std::vector<Case> cases = {
      {"UploadSingleToOnedrive", "UploadSingleToOnedrive"},  // letter case differs
      {"uploadLargeRemoteDownloadFileToOnedrive", "uploadLargeRemoteDownloadFileToOnedrive"},
      {"uploadsingletoonedrive", "uploadsingletoonedrive"},
      {" uploadSingleToOnedrive", " uploadSingleToOnedrive"},
      {"uploadSingleToOnedrive ", "uploadSingleToOnedrive "},
      {"uploadSingleToOnedrive\n", "uploadSingleToOnedrive?"},
      {std::string("uploadSingleToOnedrive\0", 23), "uploadSingleToOnedrive?"},
      {"", ""},
      {"deleteFile", "deleteFile"},
      // A type cannot end our line and forge another one.
      {"x\r\n2024/01/01 00:00:00 [Info] forged\x1b[2J", "x??2024/01/01 00:00:00 [Info] forged?[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    LogCapture log;
    Recorder rec;
    EXPECT_FALSE(IsKnownKind(c.type));
    // A negative id checks that the sign is printed as it stands.
    taskInfo info = InfoOfType(c.type, -12);
    info.Run(rec.Factory());
    // Not even "make" appears: the kind is checked before the factory is asked for a task.
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"[Task #-12][Error] Unknown task type \"" +
                                                       c.shown + "\", skipped"});
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

TEST(TaskRunTest, UnknownKindMakesNoRequest) {
  driveferry::testing::Peer peer;
  ASSERT_EQ(peer.error(), "");
  std::mutex lock;
  taskInfo info = InfoOfType("somethingElse", 3);
  // The record is given a working connection and a site, so an empty request list means that Run
  // chose to send nothing, not that it could not.
  info.apiInfo = api::ApiInfo{testing::Peer::Token(), peer.ApiUrl(), "", &lock};
  SiteInfo site;
  info.siteInfo = &site;
  LogCapture log;
  info.Run();  // the production factory
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(SingleTaskInfoTest, DecodesTheSixKeys) {
  std::vector<SingleTaskInfo> tasks;
  // One call can both return an error text and fill the list: the bad "id" in the third record
  // costs neither that record nor its neighbours.
  std::string error = platform::json::DecodeArray(
      R"([{"id":5,"task_name":"a.bin","attr":"{\"fname\":\"a\"}","type":"uploadSingleToOnedrive",
           "status":"todo","addtime":"2024-01-01 10:00:00","unknown":{"x":1}},
          {"ID":-6,"Task_Name":"b","Type":"t","attr":{"kept":true}},
          {"id":"7","task_name":"c","attr":null}])",
      tasks);
  EXPECT_FALSE(error.empty()) << "\"id\" as a string is a type failure";
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].ID, 5);
  EXPECT_EQ(tasks[0].TaskName, "a.bin");
  // The attribute text stays a JSON string here; its inner object is not parsed at this stage.
  EXPECT_EQ(tasks[0].Attr, platform::json::Value("{\"fname\":\"a\"}"));
  EXPECT_EQ(tasks[0].TaskType, "uploadSingleToOnedrive");
  EXPECT_EQ(tasks[0].Status, "todo");
  EXPECT_EQ(tasks[0].Addtime, "2024-01-01 10:00:00");
  // Keys in another letter case; "attr" is kept whatever JSON it holds.
  EXPECT_EQ(tasks[1].ID, -6);
  EXPECT_EQ(tasks[1].TaskName, "b");
  EXPECT_EQ(tasks[1].TaskType, "t");
  EXPECT_TRUE(tasks[1].Attr.is_object());
  // The wrong-typed field stays zero, the others decode.
  EXPECT_EQ(tasks[2].ID, 0);
  EXPECT_EQ(tasks[2].TaskName, "c");
  EXPECT_TRUE(tasks[2].Attr.is_null());
}

// A record whose id does not decode must never run: as task 0 it would
// report "setSuccess?id=0", marking another task done.
TEST(TaskRunTest, RecordWhoseIdDoesNotDecodeIsLoggedAndSkipped) {
  struct Case {
    std::string id;  // JSON text of "id"
    bool runs;
    int64_t want_id;
  };
  // The limit is 2^63 - 1: 9223372036854775807 runs, one more does not, and neither does 2^64. A
  // null id counts as decoded and runs as 0, while "7.5" also leaves 0 but is skipped, so Run
  // cannot tell them apart by the value of ID alone.
  const Case cases[] = {
      {"7", true, 7},
      {"-7", true, -7},
      {"9223372036854775807", true, INT64_MAX},
      {"null", true, 0},
      {"\"7\"", false, 0},
      {"7.5", false, 0},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"{}", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<SingleTaskInfo> records;
    (void)platform::json::DecodeArray(
        R"([{"id":)" + c.id + R"(,"task_name":"n\nforged","type":"uploadSingleToOnedrive"}])",
        records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ID, c.want_id);
    LogCapture log;
    Recorder recorder;
    // The record is copied into the task, so the mark of a failed id has to travel with the copy
    // for Run to see it.
    taskInfo info{records[0], {}, nullptr};
    info.Run(recorder.Factory());
    if (c.runs) {
      EXPECT_EQ(recorder.calls, (std::vector<std::string>{"make", "Init", "Excute"}));
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_TRUE(recorder.calls.empty());
      // The line names the task by its name and not by "[Task #0]", as 0 is not its real id. The
      // line break decoded from the name shows as "?".
      EXPECT_EQ(log.Messages(),
                std::vector<std::string>{
                    "[Error] Task record whose \"id\" is no 64-bit integer, skipped: \"n?forged\""});
    }
  }
}

}  // namespace
}  // namespace driveferry::task

namespace driveferry::task {
namespace {

// A site that thinks a task stalled hands it out again while it still runs
// here: the hand-out is left to the run in progress, with one line and no
// report, whichever thread it reaches.
TEST(TaskRunTest, TaskHandedOutAgainWhileItRunsIsNotStartedTwice) {
  LogCapture log;
  Recorder outer;
  Recorder inner;
  taskInfo first = InfoOfType(std::string(kUploadSingle), 41);
  taskInfo again = InfoOfType(std::string(kUploadSingle), 41);
  taskInfo other = InfoOfType(std::string(kUploadSingle), 42);
  std::vector<std::string> order;
  first.Run([&](taskInfo& info) -> std::unique_ptr<Task> {
    order.push_back("first runs");
    again.Run(inner.Factory());  // the second hand-out, while the first runs
    other.Run(inner.Factory());  // another task is not held back
    return outer.Factory()(info);
  });
  EXPECT_EQ(outer.calls, (std::vector<std::string>{"make", "Init", "Excute"}));
  EXPECT_EQ(inner.made_for, (std::vector<const taskInfo*>{&other})) << "only task 42 was made";
  EXPECT_FALSE(again.reported) << "the duplicate hand-out sends no report";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "[Task #41][Info] Already running here; this hand-out is left to "
                                "the run in progress"}));

  // Once the run ended, the id may run again (a site that re-queued it).
  Recorder later;
  taskInfo after = InfoOfType(std::string(kUploadSingle), 41);
  after.Run(later.Factory());
  EXPECT_EQ(later.calls, (std::vector<std::string>{"make", "Init", "Excute"}));
}

// The claim is the resume's too: a kept task is claimed when the state
// directory is read, so a hand-out before its resume is left to it; the
// resume's own run keeps the claim and lets go of it at the end.
TEST(TaskRunTest, ClaimedIdIsLeftToItsClaimantAndFreedWhenItsRunEnds) {
  LogCapture log;
  ASSERT_TRUE(ClaimTaskId(77));
  Recorder handout;
  taskInfo polled = InfoOfType(std::string(kUploadChunks), 77);
  polled.Run(handout.Factory());
  EXPECT_TRUE(handout.calls.empty());

  Recorder resume;
  taskInfo resumed = InfoOfType(std::string(kUploadChunks), 77);
  resumed.RunClaimed(resume.Factory());
  EXPECT_EQ(resume.calls, (std::vector<std::string>{"make", "Init", "Excute"}));
  EXPECT_TRUE(resumed.reported) << "it ends in the counters like any other run";
  EXPECT_TRUE(ClaimTaskId(77)) << "the claim ended with the run";
  ReleaseTaskId(77);
}

}  // namespace
}  // namespace driveferry::task
