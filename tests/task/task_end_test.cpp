// Every task ends in one "Done:" line after its report, naming the reason
// of a failure; the Uploaded line only when the task server took the
// success report.
#include "task/task_end.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/metrics.h"
#include "upload_stage.h"

namespace driveferry::task {
namespace {

using namespace stage;

// The task's lines as logged, the Done and Uploaded lines included.
std::vector<std::string> Ending(const Stage& s) {
  std::vector<std::string> out;
  for (const std::string& m : s.log.AllMessages()) {
    // The leading "] " ties the match to the end of the "[Task #42][Info]" style tag, so a message
    // that merely has "Done:" further inside its text is not counted. Matches keep their logged
    // order, which the success test relies on when it indexes them.
    if (m.find("] Done: ") != std::string::npos || m.find("] Uploaded ") != std::string::npos) {
      out.push_back(m);
    }
  }
  return out;
}

TEST(TaskEndLineTest, FailuresNameTheirReasonAfterTheReport) {
  struct Case {
    std::string name;
    std::string type;
    Json attr;
    std::function<void(Stage&)> arrange;
    // Matched as a prefix through rfind(want, 0), so a case can stop before text it does not pin,
    // such as whatever follows "Failed to open file,open ".
    std::string want;  // the Done line
  };
  const std::vector<Case> cases = {
      {"file missing", std::string(kUploadSingle), Attr({}), [](Stage&) {},
       "[Task #42][Error] Done: failed: Failed to open file,open "},
      {"policy request fails twice", std::string(kUploadSingle), Attr({}),
       [](Stage& s) { s.peer.ScriptFrom("getPolicy", 1, Answer(500, "oops")); },
       "[Task #42][Error] Done: failed: Failed to get policy #3 Info, abandoned"},
      {"failure report refused", std::string(kUploadSingle), Attr({}),
       [](Stage& s) { s.peer.ScriptFrom("setError", 1, Answer(500, "oops")); },
       "[Task #42][Error] Done: failed: Failed to open file,open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Stage for each case keeps log lines and call counts from carrying over; arrange has to
    // script the peer before Run starts the task.
    Stage s;
    c.arrange(s);
    s.Run(c.type, c.attr);
    std::vector<std::string> lines = s.log.AllMessages();
    // Must be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // The last line of the task, after the report's own lines.
    EXPECT_EQ(lines.back().rfind(c.want, 0), 0u) << lines.back();
    // Picked by the case's name, so this string and the table entry have to change together.
    const bool refused = c.name == "failure report refused";
    // Comparing two bools checks both directions: the note is present when the report was refused
    // and absent in the other cases.
    EXPECT_EQ(lines.back().find("(the failure report did not reach the task server)") !=
                  std::string::npos,
              refused)
        << lines.back();
    EXPECT_EQ(Ending(s).size(), 1u);
    EXPECT_EQ(s.peer.Count("setError"), 1u);
  }
}

TEST(TaskEndLineTest, SuccessLinesOnlyWhenTheReportWasTaken) {
  struct Case {
    std::string name;
    std::function<void(Stage&)> arrange;
    bool accepted;
    // Compared with the whole line in the else branch below; left empty and not read when accepted
    // is true.
    std::string want_failed;  // the start of the Done line when not accepted
  };
  const std::vector<Case> cases = {
      {"taken", [](Stage&) {}, true, ""},
      {"answered with an error",
       [](Stage& s) {
         // The HTTP status is 200 here, so the refusal shows only in the body, and its msg becomes
         // the tail of the Done line.
         s.peer.ScriptFrom("setSuccess", 1, Answer(200, R"({"error":true,"msg":"Task not found"})"));
       },
       false,
       "[Task #42][Error] Done: failed: uploaded, but the task server did not take the success "
       "report: Task not found"},
      {"no reply",
       [](Stage& s) { s.peer.ScriptFrom("setSuccess", 1, Answer(503, "down")); }, false,
       "[Task #42][Error] Done: failed: uploaded, but the task server did not take the success "
       "report: Failed to get respond, HTTP ERROR 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters outlive a Stage. Without the reset, the second "unreported" case would render 2
    // where the check below looks for 1.
    platform::metrics::ResetForTesting();
    Stage s;
    // Three bytes of content, in step with fsize 3 and the "3 bytes" in both success lines.
    s.dir.Write("public/uploads/docs/y.bin", "abc");
    c.arrange(s);
    s.Run(std::string(kUploadSingle), Attr({{"fsize", 3}}));
    std::vector<std::string> lines = Ending(s);
    if (c.accepted) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].rfind("[Task #42][Info] Uploaded 3 bytes in ", 0), 0u) << lines[0];
      // The elapsed time differs between runs, so only its shape is fixed: digits, a point and two
      // decimals.
      static const std::regex done(R"(^\[Task #42\]\[Info\] Done: success in \d+\.\d\d s \(3 bytes\)$)");
      EXPECT_TRUE(std::regex_match(lines[1], done)) << lines[1];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.want_failed);
    }
    // Ending drops other messages, so the full log is needed to show that nothing follows the Done
    // line.
    EXPECT_EQ(s.log.AllMessages().back(), lines.back()) << "the task's last line";
    const std::string outcome = c.accepted ? "success" : "unreported";
    EXPECT_NE(platform::metrics::Render().find(
                  "driveferry_tasks_total{kind=\"uploadSingleToOnedrive\",outcome=\"" + outcome +
                  "\"} 1"),
              std::string::npos)
        << platform::metrics::Render();
  }
}

}  // namespace
}  // namespace driveferry::task
