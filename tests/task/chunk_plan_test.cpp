// Chunk planning: cut ranges of one large file, or one chunk per
// pre-uploaded chunk file. Planning sends nothing, so no server is needed.
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "task/TaskAdapter.h"

namespace driveferry::task {
namespace {

using driveferry::testing::TempDir;

constexpr int64_t kMiB = 1024 * 1024;

struct Range {
  int64_t from;
  int64_t to;
};

class ChunkPlanTest : public ::testing::Test {
 protected:
  ChunkPlanTest() {
    site_["basePath"] = dir_.path() + "/";
    info_.sqlInfo.ID = 7;
    info_.apiInfo.Lock = &lock_;
    info_.siteInfo = &site_;
  }

  OneDriveUpload Upload(std::string_view type) {
    return OneDriveUpload(info_, std::string(type), site_["basePath"]);
  }
  std::string ChunkPath(const std::string& name) const {
    return dir_.path() + "/public/uploads/chunks/" + name + ".chunk";
  }
  void WriteChunk(const std::string& name, size_t size) {
    dir_.Write("public/uploads/chunks/" + name + ".chunk", std::string(size, 'c'));
  }
  static std::vector<chunkFile> Entries(std::initializer_list<const char*> names) {
    std::vector<chunkFile> out;
    for (const char* n : names) {
      chunkFile f;
      f.ObjName = n;
      out.push_back(f);
    }
    return out;
  }

  TempDir dir_;
  SiteInfo site_;
  std::mutex lock_;
  taskInfo info_;
};

TEST_F(ChunkPlanTest, LargeFileIsCutIntoTenMiBRangesByFsizeAlone) {
  struct Case {
    const char* name;
    uint64_t fsize;
    std::vector<Range> want;
  } cases[] = {
      {"empty file: one empty chunk", 0, {{0, -1}}},
      {"one byte under 10 MiB", 10 * kMiB - 1, {{0, 10 * kMiB - 2}}},
      {"exactly 10 MiB", 10 * kMiB, {{0, 10 * kMiB - 1}}},
      {"one byte over 10 MiB", 10 * kMiB + 1, {{0, 10 * kMiB - 1}, {10 * kMiB, 10 * kMiB}}},
      {"25 MiB",
       25 * kMiB,
       {{0, 10 * kMiB - 1}, {10 * kMiB, 20 * kMiB - 1}, {20 * kMiB, 25 * kMiB - 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneDriveUpload up = Upload(kUploadLargeRemote);
    // The file does not exist: planning never looks at it.
    up.Attr.OriginPath = dir_.path() + "/not/there.bin";
    up.Attr.Fsize = c.fsize;
    auto [plan, error] = up.buildChunks();
    EXPECT_EQ(error, "");
    ASSERT_EQ(plan.size(), c.want.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(plan[i].Type, 1);
      EXPECT_EQ(plan[i].From, c.want[i].from);
      EXPECT_EQ(plan[i].To, c.want[i].to);
      EXPECT_EQ(plan[i].ChunkPath, up.Attr.OriginPath);
    }
  }
}

TEST_F(ChunkPlanTest, AnyKindButChunkFilesPlansRanges) {
  // Only the exact kind "uploadChunksToOnedrive" plans chunk files.
  for (std::string type :
       {std::string("UploadChunksToOnedrive"), std::string(kUploadSingle), std::string("")}) {
    SCOPED_TRACE(type);
    OneDriveUpload up = Upload(type);
    up.Attr.Fsize = 3;
    up.Attr.OriginPath = "/data/x.bin";
    up.Attr.Chunks = Entries({"a"});
    auto [plan, error] = up.buildChunks();
    EXPECT_EQ(error, "");
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].Type, 1);
    EXPECT_EQ(plan[0].To, 2);
  }
}

TEST_F(ChunkPlanTest, ChunkFilesFollowEachOtherBySize) {
  WriteChunk("first", 5);
  WriteChunk("second", 3);
  WriteChunk("third", 0);
  OneDriveUpload up = Upload(kUploadChunks);
  up.Attr.Fsize = 8;
  up.Attr.Chunks = Entries({"first", "second", "third"});
  auto [plan, error] = up.buildChunks();
  EXPECT_EQ(error, "");
  const std::vector<Range> want = {{0, 4}, {5, 7}, {8, 7}};
  const std::vector<std::string> names = {"first", "second", "third"};
  ASSERT_EQ(plan.size(), want.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan[i].Type, 0);
    EXPECT_EQ(plan[i].From, want[i].from);
    EXPECT_EQ(plan[i].To, want[i].to);
    EXPECT_EQ(plan[i].ChunkPath, ChunkPath(names[i]));
  }
}

TEST_F(ChunkPlanTest, ChunkPathIsPlainConcatenation) {
  // A base path without a trailing slash gets none added.
  site_["basePath"] = dir_.path();
  dir_.Write("public/uploads/chunks/x.chunk", "ab");  // not the one looked up
  std::string sibling = dir_.path() + "public/uploads/chunks/x.chunk";
  OneDriveUpload up = Upload(kUploadChunks);
  up.Attr.Chunks = Entries({"x"});
  auto [plan, error] = up.buildChunks();
  EXPECT_EQ(error, "Chunk file " + sibling + " not exist");
  EXPECT_TRUE(plan.empty());
}

TEST_F(ChunkPlanTest, EmptyChunkListIsAnEmptyPlan) {
  OneDriveUpload up = Upload(kUploadChunks);
  up.Attr.Fsize = 0;
  auto [plan, error] = up.buildChunks();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(plan.empty());
}

// Every range declares "fsize" as the total: chunk files that add up to
// less leave the session unfinished after the last range, to more overrun
// it. Either way no file comes of it, so the plan fails before any byte goes.
TEST_F(ChunkPlanTest, ChunkFilesThatDoNotAddUpToFsizeFailThePlan) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    uint64_t fsize;
    std::string error;
  } cases[] = {
      {"fewer bytes", {5, 3}, 12, "chunk files add up to 8 bytes, not the file's 12"},
      {"more bytes", {5, 3, 0}, 4, "chunk files add up to 8 bytes, not the file's 4"},
      {"bytes against fsize 0", {2, 3}, 0, "chunk files add up to 5 bytes, not the file's 0"},
      {"no chunk files for a file with bytes", {}, 10,
       "chunk files add up to 0 bytes, not the file's 10"},
      {"exactly fsize", {5, 3}, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      names.push_back(std::string(c.name).substr(0, 4) + std::to_string(i));
      WriteChunk(names.back(), c.sizes[i]);
    }
    OneDriveUpload up = Upload(kUploadChunks);
    up.Attr.Fsize = c.fsize;
    for (const std::string& name : names) {
      up.Attr.Chunks.push_back(chunkFile{});
      up.Attr.Chunks.back().ObjName = name;
    }
    auto [plan, error] = up.buildChunks();
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(ChunkPlanTest, MissingChunkFileEndsThePlanThere) {
  WriteChunk("one", 4);
  WriteChunk("three", 4);
  OneDriveUpload up = Upload(kUploadChunks);
  up.Attr.Chunks = Entries({"one", "two", "three"});
  auto [plan, error] = up.buildChunks();
  EXPECT_EQ(error, "Chunk file " + ChunkPath("two") + " not exist");
  ASSERT_EQ(plan.size(), 1u);  // what was planned before; the caller drops it
  EXPECT_EQ(plan[0].ChunkPath, ChunkPath("one"));
}

TEST_F(ChunkPlanTest, UnsearchableDirectoryFailsWithPathAndReason) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is not held back by directory permissions";
  WriteChunk("one", 4);
  std::string chunks = dir_.path() + "/public/uploads/chunks";
  ASSERT_EQ(::chmod(chunks.c_str(), 0600), 0);  // readable, not searchable
  OneDriveUpload up = Upload(kUploadChunks);
  up.Attr.Chunks = Entries({"one"});
  auto [plan, error] = up.buildChunks();
  ::chmod(chunks.c_str(), 0755);
  EXPECT_NE(error.find(ChunkPath("one")), std::string::npos) << error;
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  EXPECT_EQ(error.find("not exist"), std::string::npos) << error;
  EXPECT_TRUE(plan.empty());
}

}  // namespace
}  // namespace driveferry::task
