// The site's files are not the worker's: they may change between the task's
// planning and its sending, be shorter than the task says, be missing, or be
// folders. Whatever happens, the worker reports a success only for an upload
// that is whole, and it never writes to the site.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace driveferry::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string ChunkPath(const Scenario& s, int64_t id, int i) {
  return s.site() + "/public/uploads/chunks/t" + std::to_string(id) + "-" + std::to_string(i) +
         ".chunk";
}
std::string SourcePath(const Scenario& s, int64_t id, const std::string& objname) {
  return s.root() + "/src/" + std::to_string(id) + "/" + objname;
}

void Truncate(const std::string& path, uint64_t size) { fs::resize_file(path, size); }
void Grow(const std::string& path) {
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(50'000, 'g');
}
void Remove(const std::string& path) { fs::remove(path); }
void MakeDirectory(const std::string& path) {
  fs::remove(path);
  fs::create_directory(path);
}
// Another file of the same size and time takes the name.
void Replace(const std::string& path) {
  const auto size = fs::file_size(path);
  const auto time = fs::last_write_time(path);
  const std::string other = path + ".new";
  std::ofstream(other, std::ios::binary) << std::string(size, 'r');
  fs::last_write_time(other, time);
  fs::rename(other, path);
}
// The same bytes rewritten in place: only the time tells.
void Rewrite(const std::string& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::ofstream(path, std::ios::binary | std::ios::in) << bytes;
}

struct Change {
  std::string name;
  std::function<void(const std::string&)> change;
  std::string want;
  std::string log;
};

// The first range is held back for a few seconds; meanwhile the file of a
// later chunk changes. The plan is made by then: the session exists and its
// first range has arrived.
void ChangeWhileTheFirstRangeWaits(const Change& c, bool chunk_files) {
  SCOPED_TRACE(c.name);
  Scenario s;
  int64_t id = 0;
  std::string path;
  if (chunk_files) {
    id = s.AddChunks("changed", "clip.mp4",
                     {Bytes(kFragment, 1), Bytes(kFragment, 2), Bytes(kFragment, 3)});
    path = ChunkPath(s, id, 1);
  } else {
    id = s.AddLarge("changed", "disk.iso", Bytes(12 * kMiB, 4));
    path = SourcePath(s, id, "disk.iso");
  }
  ASSERT_TRUE(s.StartEmulator({.faults = {"range:1=delay:3"}, .lenient = false, .port = 0}));
  WorkerConfig w;
  w.taskNum = 1;
  ASSERT_TRUE(s.StartWorker(w));
  ASSERT_TRUE(s.WaitFor([](const Json& st) { return Scenario::Requests(st, "range") >= 1; }, 30s));
  c.change(path);
  s.Touched(path);
  EXPECT_TRUE(s.WaitForReports(60s));
  EXPECT_TRUE(s.WaitForLog(c.log, 10s)) << c.log;
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{c.want});
  EXPECT_EQ(Scenario::Requests(status, "cancel"), c.want == "error" ? 1u : 0u);
  s.CheckCommon();
}

// A file is recorded (inode, size, time) when the task is planned; any
// change after that fails the task and cancels its session, so that the
// upload is never a mix of two versions reported as done.
const char kChanged[] = "[Error] Failed to upload chunk,file changed during the upload: ";

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class ChangedChunkFileTest : public ::testing::TestWithParam<Change> {};

TEST_P(ChangedChunkFileTest, ChunkFileChangedBetweenPlanningAndSending) {
  ChangeWhileTheFirstRangeWaits(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedChunkFileTest,
    ::testing::ValuesIn(std::vector<Change>{
      {"shorter than planned", [](const std::string& p) { Truncate(p, kFragment / 2); }, "error",
       kChanged},
      {"grown", Grow, "error", kChanged},
      {"replaced by another of the same size and time", Replace, "error", kChanged},
      {"rewritten in place", Rewrite, "error", kChanged},
      // Each chunk file is opened when its bytes are first sent.
      {"removed", Remove, "error", "[Error] Failed to upload chunk,open "},
      {"a folder now", MakeDirectory, "error", ": is a directory"},
    }),
    ByName());

// The large file stays open from range to range: the descriptor sees what
// happens to the file, its path what happens to the name.
class ChangedLargeFileTest : public ::testing::TestWithParam<Change> {};

TEST_P(ChangedLargeFileTest, LargeFileChangedBetweenPlanningAndSending) {
  ChangeWhileTheFirstRangeWaits(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedLargeFileTest,
    ::testing::ValuesIn(std::vector<Change>{
      {"truncated", [](const std::string& p) { Truncate(p, 10 * kMiB + 5); }, "error", kChanged},
      {"grown", Grow, "error", kChanged},
      {"replaced by another of the same size and time", Replace, "error", kChanged},
      {"removed", Remove, "error", kChanged},
    }),
    ByName());

// The whole-file PUT declares the file's length when it starts; a file that
// shrinks while it is sent cannot give that many bytes, now or later.
TEST(LocalFilesTest, FileTruncatedWhileItIsSent) {
  Scenario s;
  // More than the socket buffers hold, so that most of it is still to be
  // read when the emulator, after its delay, starts taking the body.
  const int64_t id = s.AddSingle("changed", "big.bin", Bytes(48 * kMiB, 5));
  const std::string path = s.site() + "/public/uploads/changed/big.bin";
  ASSERT_TRUE(s.StartEmulator({.faults = {"content:1=delay:3"}, .lenient = false, .port = 0}));
  WorkerConfig w;
  w.taskNum = 1;
  ASSERT_TRUE(s.StartWorker(w));
  ASSERT_TRUE(s.WaitFor([](const Json& st) { return Scenario::Requests(st, "content") >= 1; }, 30s));
  Truncate(path, kMiB);
  s.Touched(path);
  EXPECT_TRUE(s.WaitForReports(60s)) << "the send is repeated on a file that stays short";
  const Json status = s.Status();
  EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"error"});
  EXPECT_EQ(s.CountInLog("PUT failed, retrying..."), 0u);
  EXPECT_TRUE(s.WaitForLog("[Error] Upload Failed,file changed during the upload: " + path, 10s));
  s.CheckCommon();
}

TEST(LocalFilesTest, ShorterThanTheTaskSays) {
  struct Case {
    std::string name;
    std::function<int64_t(Scenario&)> make;
    std::string log;
  };
  const std::vector<Case> cases = {
      // Graph would take every range and wait for bytes that never come.
      {"chunk files add up to less than fsize",
       [](Scenario& s) {
         return s.AddTask({{"kind", "uploadChunksToOnedrive"},
                           {"chunks", {"short-a", "short-b"}},
                           {"savePath", "short"},
                           {"objname", "chunks.bin"},
                           {"fsize", 3 * kFragment}});
       },
       "[Error] Failed to upload chunks,"},
      {"no chunk files at all",
       [](Scenario& s) {
         return s.AddTask({{"kind", "uploadChunksToOnedrive"},
                           {"chunks", Json::array()},
                           {"savePath", "short"},
                           {"objname", "nothing.bin"},
                           {"fsize", kFragment}});
       },
       "[Error] Failed to upload chunks,"},
      {"large file shorter than fsize",
       [](Scenario& s) {
         const std::string file = s.SourceFile("short/disk.iso", Bytes(11 * kMiB, 6));
         return s.AddTask({{"kind", "UploadLargeRemoteDownloadFileToOnedrive"},
                           {"file", file},
                           {"savePath", "short"},
                           {"objname", "disk.iso"},
                           {"fsize", 12 * kMiB}});
       },
       "disk.iso holds 11534336 bytes, not the task's fsize 12582912"},
      // Only the first fsize bytes would go up, reported as the file.
      {"large file longer than fsize",
       [](Scenario& s) {
         const std::string file = s.SourceFile("long/disk.iso", Bytes(11 * kMiB, 6));
         return s.AddTask({{"kind", "UploadLargeRemoteDownloadFileToOnedrive"},
                           {"file", file},
                           {"savePath", "long"},
                           {"objname", "disk.iso"},
                           {"fsize", 10 * kMiB}});
       },
       "disk.iso holds 11534336 bytes, not the task's fsize 10485760"},
      {"single file longer than fsize",
       [](Scenario& s) {
         s.UploadFile("long", "a.bin", Bytes(kFragment, 6));
         return s.AddTask({{"kind", "uploadSingleToOnedrive"},
                           {"savePath", "long"},
                           {"objname", "a.bin"},
                           {"fsize", kFragment - 1}});
       },
       "[Error] Upload Failed,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.ChunkFile("short-a", Bytes(kFragment, 7));
    s.ChunkFile("short-b", Bytes(kFragment, 8));
    const int64_t id = c.make(s);
    ASSERT_TRUE(s.StartEmulator());
    WorkerConfig w;
    w.taskNum = 1;
    ASSERT_TRUE(s.StartWorker(w));
    EXPECT_TRUE(s.WaitForReports(60s));
    EXPECT_TRUE(s.WaitForLog(c.log, 10s)) << c.log;
    const Json status = s.Status();
    EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"error"});
    EXPECT_TRUE(status["uploads"].empty());
    s.CheckCommon();
  }
}

// A folder, or nothing, where the task names a file.
TEST(LocalFilesTest, FolderOrNothingWhereAFileWasExpected) {
  struct Case {
    std::string name;
    std::function<int64_t(Scenario&)> make;
    std::string log;
    uint64_t cancels;
  };
  const std::vector<Case> cases = {
      {"single upload is a folder",
       [](Scenario& s) {
         fs::create_directories(s.site() + "/public/uploads/odd/photo.jpg");
         return s.AddTask({{"kind", "uploadSingleToOnedrive"}, {"savePath", "odd"},
                           {"objname", "photo.jpg"}});
       },
       ": is a directory", 0},
      {"single upload is missing",
       [](Scenario& s) {
         return s.AddTask({{"kind", "uploadSingleToOnedrive"}, {"savePath", "odd"},
                           {"objname", "gone.jpg"}});
       },
       ": No such file or directory", 0},
      {"remote download is a folder",
       [](Scenario& s) {
         fs::create_directories(s.root() + "/src/folder.pdf");
         return s.AddTask({{"kind", "UploadRegularRemoteDownloadFileToOnedrive"},
                           {"originPath", s.root() + "/src/folder.pdf"}, {"savePath", "odd"},
                           {"objname", "folder.pdf"}});
       },
       ": is a directory", 0},
      {"chunk file is a folder",
       [](Scenario& s) {
         s.ChunkFile("fine", Bytes(kFragment, 9));
         const std::string folder = s.site() + "/public/uploads/chunks/folder.chunk";
         fs::create_directories(folder);
         // Planned by its size as a folder has one; the open refuses it.
         struct stat st {};
         ::stat(folder.c_str(), &st);
         return s.AddTask({{"kind", "uploadChunksToOnedrive"}, {"chunks", {"fine", "folder"}},
                           {"savePath", "odd"}, {"objname", "clip.mp4"},
                           {"fsize", kFragment + static_cast<uint64_t>(st.st_size)}});
       },
       // Every file is opened before the session: none is opened to cancel.
       ": is a directory", 0},
      {"large file is a folder",
       [](Scenario& s) {
         fs::create_directories(s.root() + "/src/disk.iso");
         return s.AddTask({{"kind", "UploadLargeRemoteDownloadFileToOnedrive"},
                           {"originPath", s.root() + "/src/disk.iso"}, {"savePath", "odd"},
                           {"objname", "disk.iso"}, {"fsize", 1000}});
       },
       ": is a directory", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    const int64_t id = c.make(s);
    ASSERT_TRUE(s.StartEmulator());
    WorkerConfig w;
    w.taskNum = 1;
    ASSERT_TRUE(s.StartWorker(w));
    EXPECT_TRUE(s.WaitForReports(60s));
    EXPECT_TRUE(s.WaitForLog(c.log, 10s)) << c.log;
    const Json status = s.Status();
    EXPECT_EQ(Scenario::Reports(status, id), std::vector<std::string>{"error"});
    EXPECT_TRUE(status["uploads"].empty());
    EXPECT_EQ(Scenario::Requests(status, "cancel"), c.cancels);
    s.CheckCommon();
  }
}

}  // namespace
}  // namespace driveferry::testing
