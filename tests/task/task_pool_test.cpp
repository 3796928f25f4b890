// The batch handler: which records of a task-list reply run, in what order,
// and the lines it writes about them.
#include "task/TaskPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "task/stats.h"

namespace driveferry::task {
namespace {

using driveferry::testing::LogCapture;

// What one test task saw of the world when it ran.
struct Seen {
  int64_t id = 0;
  std::string name;
  std::string type;
  std::mutex* lock = nullptr;
  const SiteInfo* site = nullptr;
  size_t log_lines_at_excute = 0;
};

class BatchTest : public ::testing::Test {
 protected:
  class SeeingTask : public Task {
   public:
    SeeingTask(BatchTest& t, taskInfo& info) : t_(t), info_(info) {}
    bool Error() override { return false; }
    bool Init() override { return t_.init_result_; }
    void Excute() override {
      t_.seen_.push_back(Seen{info_.sqlInfo.ID, info_.sqlInfo.TaskName, info_.sqlInfo.TaskType,
                              info_.apiInfo.Lock, info_.siteInfo, t_.log_.Lines().size()});
    }

   private:
    BatchTest& t_;
    taskInfo& info_;
  };

  void RunBatch(const std::string& reply, int64_t thread = 0) {
    api::ApiInfo api{"token", "http://127.0.0.1:1/api", "", &lock_};
    Init(reply, api, site_, thread,
         [this](taskInfo& info) { return std::make_unique<SeeingTask>(*this, info); });
  }

  static std::string Record(int64_t id, const std::string& name,
                            const std::string& type = std::string(kUploadSingle)) {
    return R"({"id":)" + std::to_string(id) + R"(,"task_name":")" + name + R"(","type":")" +
           type + R"(","attr":"{}"})";
  }

  // The log messages written since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> all = log_.Messages();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(taken_), all.end());
    taken_ = all.size();
    return fresh;
  }

  std::mutex lock_;
  SiteInfo site_{{"basePath", "/srv/site/"}};
  bool init_result_ = true;
  std::vector<Seen> seen_;
  LogCapture log_;
  size_t taken_ = 0;
};

constexpr const char* kDecodeLine = "[ERROR] Failed to decode basic infomation,  ";

TEST_F(BatchTest, EmptyListsRunNothingAndSayNothing) {
  for (const char* reply : {"[]", "null", " [ ] "}) {
    SCOPED_TRACE(reply);
    RunBatch(reply);
  }
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(BatchTest, ReplyThatIsNoArrayOfRecordsLogsOneLineAndRunsNothing) {
  for (const char* reply : {"", "none\n", "None", "{}", R"({"id":1})", "[{", "\"x\""}) {
    SCOPED_TRACE(reply);
    RunBatch(reply);
    std::vector<std::string> lines = Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(kDecodeLine, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string(kDecodeLine).size() + 1) << "the reason is missing";
    EXPECT_EQ(lines[0].back(), ' ');
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(BatchTest, RecordsRunInOrderEachAfterItsLine) {
  RunBatch("[" + Record(1, "first") + "," + Record(2, "second") + "]", 0);
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"[Info][Thread 0] New task: first",
                                                       "[Info][Thread 0] New task: second"}));
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].id, 1);
  EXPECT_EQ(seen_[1].id, 2);
  // The second line is written only once the first task has finished.
  EXPECT_EQ(seen_[0].log_lines_at_excute, 1u);
  EXPECT_EQ(seen_[1].log_lines_at_excute, 2u);
  // Every task refers to the one lock and the one site information.
  for (const Seen& s : seen_) {
    EXPECT_EQ(s.lock, &lock_);
    EXPECT_EQ(s.site, &site_);
  }
}

TEST_F(BatchTest, WrongTypedFieldIsOneFailureLineAndEveryRecordWithAnIdStillRuns) {
  RunBatch(R"([{"id":"5","task_name":"a","type":"uploadSingleToOnedrive"},)" + Record(6, "b") +
           R"(,{"id":7,"task_name":["c"],"type":"uploadSingleToOnedrive"}])");
  std::vector<std::string> lines = log_.Messages();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind(kDecodeLine, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[Info][Thread 0] New task: a");
  // Except a record whose id did not decode: run as task 0, it would report
  // another task's outcome.
  EXPECT_EQ(lines[2], "[Error] Task record whose \"id\" is no 64-bit integer, skipped: \"a\"");
  EXPECT_EQ(lines[3], "[Info][Thread 0] New task: b");
  EXPECT_EQ(lines[4], "[Info][Thread 0] New task: ");
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].id, 6);
  EXPECT_EQ(seen_[1].id, 7);
}

TEST_F(BatchTest, ElementsThatAreNoObjectsBecomeEmptyRecords) {
  // They have no kind, so nothing runs, but each is announced like any record.
  RunBatch("[1,null]");
  std::vector<std::string> lines = Take();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind(kDecodeLine, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[Info][Thread 0] New task: ");
  EXPECT_EQ(lines[2], "[Task #0][Error] Unknown task type \"\", skipped");
  EXPECT_EQ(lines[3], "[Info][Thread 0] New task: ");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(BatchTest, UnknownKindIsAnnouncedSkippedAndTheNextRuns) {
  RunBatch("[" + Record(1, "odd", "UploadSingleToOnedrive") + "," + Record(2, "fine") + "]");
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{
                "[Info][Thread 0] New task: odd",
                "[Task #1][Error] Unknown task type \"UploadSingleToOnedrive\", skipped",
                "[Info][Thread 0] New task: fine"}));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].id, 2);
}

TEST_F(BatchTest, InitFailureSkipsExcuteForEveryRecord) {
  init_result_ = false;
  RunBatch("[" + Record(1, "a") + "," + Record(2, "b") + "]");
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(log_.Lines().size(), 2u);
}

TEST_F(BatchTest, ThreadNumberIsPrintedAsPassed) {
  for (int64_t thread : {0, 1, 41, -1}) {
    SCOPED_TRACE(thread);
    RunBatch("[" + Record(1, "n") + "]", thread);
    EXPECT_EQ(Take(), std::vector<std::string>{"[Info][Thread " +
                                                       std::to_string(thread) + "] New task: n"});
  }
}

TEST_F(BatchTest, TaskNameCannotForgeALogLine) {
  RunBatch(R"([{"id":1,"task_name":"a\nb\u001b","type":"x"}])");
  std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("New task: a?b?\n"), std::string::npos) << lines[0];
}

// The process's counters: a record that never runs (an id that does not
// decode, a kind this worker does not handle) is not counted; every other
// one ends once, as done or failed, whichever way it leaves: also when no
// task was made for it or its task ended without a report.
TEST_F(BatchTest, EveryRecordThatRunsEndsOnceInTheCounters) {
  stats::ResetForTesting();
  api::ApiInfo api{"token", "http://127.0.0.1:1/api", "", &lock_};
  Init("[" + std::string(R"({"id":7.5,"task_name":"a","type":"uploadSingleToOnedrive"})") + "," +
           Record(8, "b", "deleteFile") + "," + Record(9, "c") + "," + Record(10, "d") + "]",
       api, site_, 0, [this](taskInfo& info) -> std::unique_ptr<Task> {
         if (info.sqlInfo.ID == 9) return nullptr;
         return std::make_unique<SeeingTask>(*this, info);
       });
  const stats::Snapshot got = stats::Get();
  EXPECT_EQ(got.running, 0);
  EXPECT_EQ(got.done, 0);
  EXPECT_EQ(got.failed, 2);  // 9, and 10, whose task made no report
  stats::ResetForTesting();
}

}  // namespace
}  // namespace driveferry::task
