// The running uploads as the operator sees them: the progress registry, the
// status file's round trip, what --status prints, what leads STATUS=, the
// per-upload gauges, and the probe's item names.
#include "startup/status_file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/metrics.h"
#include "startup/probe.h"
#include "support/temp_dir.h"
#include "task/progress.h"

namespace driveferry {
namespace {

using task::progress::Tracker;
using task::progress::View;

// The start is fixed at unix second 1000, so the running times printed in the tests below follow
// from the clock value they pass in. A rate of 0 with -1 seconds left describes an upload that has
// no measured speed yet.
View Upload(int64_t id, std::string name, int64_t bytes, int64_t total, double rate,
            double left) {
  View v;
  v.id = id;
  v.name = std::move(name);
  v.bytes = bytes;
  v.total = total;
  v.rate = rate;
  v.seconds_left = left;
  v.started_unix = 1000;
  return v;
}

// A tracker is listed from its construction to its destruction, which is why the checks sit in an
// inner block. The larger upload is built second yet expected first, so a list in order of
// creation would fail.
TEST(ProgressTest, TrackersListTheLargestFirstAndLeaveWhenDone) {
  {
    Tracker small(1, "small.bin", 100);
    Tracker big(2, "big.iso", 1000, 250);  // resumed at byte 250
    std::vector<View> now = task::progress::Running();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].name, "big.iso");
    EXPECT_EQ(now[0].bytes, 250);
    EXPECT_EQ(now[0].rate, 0) << "no range of this run yet";
    EXPECT_EQ(now[0].seconds_left, -1);
    // The pause puts measurable time between the tracker's start and the update, which the rate is
    // worked out from.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    big.Update(500);
    now = task::progress::Running();
    // The rate counts this run's bytes only: 250 in about 20 ms.
    EXPECT_EQ(now[0].bytes, 500);
    EXPECT_GT(now[0].rate, 0);
    // The remaining 1000 - 500 bytes are divided by the rate of the same snapshot, so the check
    // holds however long the sleep really took.
    EXPECT_NEAR(now[0].seconds_left, 500 / now[0].rate, 1e-6);
    big.Update(5000);  // never beyond the total
    EXPECT_EQ(task::progress::Running()[0].bytes, 1000);
  }
  // Both trackers were destroyed at the end of the block, and that alone must empty the registry.
  EXPECT_TRUE(task::progress::Running().empty());
}

TEST(ProgressTest, DurationsAsLinesShowThem) {
  struct Case {
    double seconds;
    std::string want;
  };
  // 724 s is 12 * 60 + 4 and 11100 s is 3 * 3600 + 5 * 60; the smaller unit is padded to two
  // digits. A negative time means unknown and gives a question mark.
  for (const Case& c : {Case{9.4, "9 s"}, Case{724, "12 min 04 s"}, Case{11100, "3 h 05 min"},
                        Case{-1, "?"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(task::progress::Duration(c.seconds), c.want);
  }
}

TEST(StatusFileTest, WrittenAndReadBackWithNamesThatHoldBlanks) {
  StatusData d;
  d.pid = 4242;
  d.version = "driveferry 1.0 (abc123)";
  // Fractions of a second, so that a renderer rounding to whole seconds would fail the comparisons
  // below.
  d.written_unix = 1767225600.25;
  d.last_poll_unix = 1767225598.5;
  d.running = 2;
  d.done = 7;
  d.failed = 1;
  // The first name must come back unchanged, with its blank and its letter outside ASCII; the
  // second holds a line break, which would split a line-based record.
  d.uploads = {Upload(4, "Großes Archiv.iso", 10485760, 26214400, 2097152, 7.5),
               Upload(9, "a\nb.bin", 0, 100, 0, -1)};
  testing::TempDir dir;
  const std::string path = dir.path() + "/status";
  ASSERT_EQ(WriteStatusFile(path, d), "");
  StatusData back;
  std::string text = RenderStatus(d);
  // The parser takes the rendered text itself. Like the writer, it returns an error text that is
  // empty on success.
  ASSERT_EQ(ParseStatus(text, back), "");
  EXPECT_EQ(back.pid, 4242);
  EXPECT_EQ(back.version, d.version);
  EXPECT_DOUBLE_EQ(back.written_unix, d.written_unix);
  EXPECT_DOUBLE_EQ(back.last_poll_unix, d.last_poll_unix);
  EXPECT_EQ(back.done, 7);
  ASSERT_EQ(back.uploads.size(), 2u);
  EXPECT_EQ(back.uploads[0].name, "Großes Archiv.iso");
  EXPECT_EQ(back.uploads[0].bytes, 10485760);
  EXPECT_DOUBLE_EQ(back.uploads[0].seconds_left, 7.5);
  // A line break in a name cannot make a line of its own.
  EXPECT_EQ(back.uploads[1].name, "a?b.bin");
  EXPECT_NE(ParseStatus("something else\n", back), "");
}

TEST(StatusFileTest, StatusPrintsABarPerUploadAndTheLastPoll) {
  StatusData d;
  d.pid = 4242;
  d.version = "driveferry 1.0 (abc123)";
  // Both times are read against the 2001 passed to FormatStatus: written 1 s ago, last poll 4 s
  // ago. The uploads began at 1000, so they have run 1001 s, or 16 min 41 s.
  d.written_unix = 2000;
  d.last_poll_unix = 1997;
  d.running = 2;
  d.done = 7;
  d.failed = 1;
  d.uploads = {Upload(4, "Großes Archiv.iso", 13107200, 26214400, 4194304, 3.1),
               Upload(9, "b.bin", 0, 100, 0, -1)};
  // The bar has 30 cells: 13107200 of 26214400 bytes is half, so 15 are filled. 4194304 bytes a
  // second is 4.00 MiB/s. Without a rate, "starting" takes the place of speed and time left.
  const std::vector<std::string> want = {
      "driveferry 1.0 (abc123): pid 4242, status of 1 s ago",
      "tasks: running 2, done 7, failed 1; last poll answered 4 s ago",
      "task #4  Großes Archiv.iso",
      "  [###############...............] 50%  13107200 of 26214400 bytes  4.00 MiB/s  3 s left  "
      "(running 16 min 41 s)",
      "task #9  b.bin",
      "  [..............................] 0%  0 of 100 bytes  starting  (running 16 min 41 s)",
  };
  EXPECT_EQ(FormatStatus(d, 2001), want);
  d.uploads.clear();
  // Zero means that no poll has been answered yet, so the line says "never" and not an age of 2001
  // s.
  d.last_poll_unix = 0;
  EXPECT_EQ(FormatStatus(d, 2001).back(), "no upload running");
  EXPECT_EQ(FormatStatus(d, 2001)[1], "tasks: running 2, done 7, failed 1; last poll answered never");
}

TEST(StatusFileTest, ServiceStatusLeadsWithTheLargestUploads) {
  struct Case {
    std::string name;
    std::vector<View> uploads;
    std::string want;
  };
  // At most two uploads are named and the rest are counted. A lead that isn't empty ends in "; "
  // so that more text can follow it, while no uploads give no text at all. 1 of 200 bytes is half
  // a percent and still shows as 0%.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"one under way", {Upload(4, "big.iso", 50, 100, 1048576, 190)},
       "uploading big.iso 50%, 1.00 MiB/s, 3 min 10 s left; "},
      {"one starting", {Upload(4, "big.iso", 0, 100, 0, -1)}, "uploading big.iso 0%; "},
      {"three", {Upload(1, "a", 1, 300, 0, -1), Upload(2, "b", 1, 200, 0, -1), Upload(3, "c", 1, 100, 0, -1)},
       "uploading a 0%; b 0%; +1 more; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UploadsLead(c.uploads), c.want);
  }
}

TEST(StatusFileTest, GaugesOnlyForTheUploadsRunningNow) {
  // The metrics outlive a single test, so they are cleared here and again at the end to keep
  // series from leaking between tests.
  platform::metrics::ResetForTesting();
  SetUploadGauges({Upload(4, "big.iso", 50, 100, 10, 5), Upload(5, "c.bin", 1, 2, 0, -1)});
  std::string text = platform::metrics::Render();
  EXPECT_NE(text.find("driveferry_upload_progress_bytes{task=\"4\",name=\"big.iso\"} 50\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("driveferry_upload_size_bytes{task=\"5\",name=\"c.bin\"} 2\n"),
            std::string::npos);
  // The second call leaves out task 4. Setting the gauges replaces the whole set, so its series
  // must vanish and not stay at the last value.
  SetUploadGauges({Upload(5, "c.bin", 2, 2, 1, 0)});
  text = platform::metrics::Render();
  EXPECT_EQ(text.find("task=\"4\""), std::string::npos) << "an ended upload's series goes";
  EXPECT_NE(text.find("driveferry_upload_progress_bytes{task=\"5\",name=\"c.bin\"} 2\n"),
            std::string::npos);
  platform::metrics::ResetForTesting();
}

TEST(StatusFileTest, PathInTheStateDirectory) {
  taskConfig conf;
  conf.state_dir = "/var/lib/driveferry-b";
  EXPECT_EQ(StatusFilePath(conf), "/var/lib/driveferry-b/status");
}

TEST(ProbeNameTest, HostAndUtcTime) {
  struct Case {
    std::string host;
    bool large;
    std::string want;
  };
  // 1767225600 is midnight UTC on 1 January 2026. The blank and the slash are dropped from the
  // host while dots and hyphens stay, and an empty host becomes "host" so that the name never
  // starts with the hyphen.
  for (const Case& c : {Case{"web-1.example.org", false, "web-1.example.org-20260101T000000Z.txt"},
                        Case{"we b/1", true, "web1-20260101T000000Z-large.bin"},
                        Case{"", false, "host-20260101T000000Z.txt"}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ProbeName(c.host, 1767225600, c.large), c.want);
  }
}

}  // namespace
}  // namespace driveferry
