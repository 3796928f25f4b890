/*
 * Checks a process-wide set of metrics: how it is rendered as Prometheus text and how that text is
 * written to a file. Describe gives a name its type and help, Add and Set change a value for one
 * set of labels, and Render and WriteFile put it all out. The state outlives a test, so the
 * fixture resets it before and after.
 */
#include "platform/metrics.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace driveferry::platform::metrics {
namespace {

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
};

TEST_F(MetricsTest, RendersTheTextFormatByNameThenLabels) {
  Describe("driveferry_tasks_total", "counter", "Tasks ended, by kind and outcome.");
  // Described but never given a value, so it must still be rendered, as 0.
  Describe("driveferry_uploads_running", "gauge", "Uploads running now.");
  Add("driveferry_tasks_total", {{"kind", "uploadSingleToOnedrive"}, {"outcome", "success"}});
  // The same labels again add to the same series, which ends at 2.
  Add("driveferry_tasks_total", {{"kind", "uploadSingleToOnedrive"}, {"outcome", "success"}});
  Add("driveferry_tasks_total", {{"kind", "a\"b\\c\nd"}, {"outcome", "failed"}}, 3);
  // Set without a Describe, so it is rendered as untyped and has no help line. It comes first in
  // the output because names are sorted, whatever the order of the calls.
  Set("driveferry_bytes_sent_total", {}, 1.5);
  EXPECT_EQ(Render(),
            "# TYPE driveferry_bytes_sent_total untyped\n"
            "driveferry_bytes_sent_total 1.5\n"
            "# HELP driveferry_tasks_total Tasks ended, by kind and outcome.\n"
            "# TYPE driveferry_tasks_total counter\n"
            "driveferry_tasks_total{kind=\"a\\\"b\\\\c\\nd\",outcome=\"failed\"} 3\n"
            "driveferry_tasks_total{kind=\"uploadSingleToOnedrive\",outcome=\"success\"} 2\n"
            "# HELP driveferry_uploads_running Uploads running now.\n"
            "# TYPE driveferry_uploads_running gauge\n"
            "driveferry_uploads_running 0\n");
}

TEST_F(MetricsTest, FileIsReplacedWholeAndReadableByAll) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/driveferry.prom";
  Set("driveferry_up", {}, 1);
  ::umask(077);
  // Under the umask set above, a newly created file would lose its group and other bits. The 0644
  // expected below shows that the mode does not depend on the umask.
  ASSERT_EQ(WriteFile(path), "");
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), Render());
  struct stat temp {};
  EXPECT_NE(::stat((path + ".tmp").c_str(), &temp), 0) << "no temporary left behind";

  // The directory does not exist, so the write fails on the temporary file, and the error has to
  // name that path.
  EXPECT_NE(WriteFile(dir.path() + "/missing/driveferry.prom").find("missing/driveferry.prom.tmp"),
            std::string::npos);
}

}  // namespace
}  // namespace driveferry::platform::metrics
