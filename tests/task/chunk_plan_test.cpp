// Chunk planning: cut ranges of one large file, or the pre-uploaded chunk
// files, one range each when they lie on Graph's grid. Planning sends
// nothing, so no server is needed.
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

// Every range of a plan, walked from the first byte.
std::vector<Range> Walk(const onedrive::RangePlan& plan) {
  std::vector<Range> out;
  for (int64_t from = 0; from < plan.total();) {
    const int64_t length = plan.Length(from);
    if (length <= 0) {
      ADD_FAILURE() << "no range at " << from;
      break;
    }
    out.push_back({from, from + length - 1});
    from += length;
  }
  return out;
}

bool operator==(const Range& a, const Range& b) { return a.from == b.from && a.to == b.to; }

TEST_F(ChunkPlanTest, LargeFileIsCutIntoTenMiBRangesByFsize) {
  struct Case {
    const char* name;
    int64_t fsize;
    std::vector<Range> want;
  } cases[] = {
      {"one byte under 10 MiB", 10 * kMiB - 1, {{0, 10 * kMiB - 2}}},
      {"exactly 10 MiB", 10 * kMiB, {{0, 10 * kMiB - 1}}},
      {"one byte over 10 MiB", 10 * kMiB + 1, {{0, 10 * kMiB - 1}, {10 * kMiB, 10 * kMiB}}},
      {"25 MiB",
       25 * kMiB,
       {{0, 10 * kMiB - 1}, {10 * kMiB, 20 * kMiB - 1}, {20 * kMiB, 25 * kMiB - 1}}},
  };
  const std::string large = dir_.Write("large.bin", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As long as the task says (sparse): the size planned is the file's.
    ASSERT_EQ(::truncate(large.c_str(), c.fsize), 0);
    OneDriveUpload up = Upload(kUploadLargeRemote);
    up.Attr.OriginPath = large;
    up.Attr.Fsize = static_cast<uint64_t>(c.fsize);
    auto [plan, error] = up.buildChunks();
    EXPECT_EQ(error, "");
    EXPECT_FALSE(plan.perPart);
    EXPECT_EQ(plan.total, c.fsize);
    ASSERT_EQ(plan.parts.size(), 1u);
    EXPECT_EQ(plan.parts[0].path, up.Attr.OriginPath);
    EXPECT_EQ(Walk(onedrive::RangePlan::Cut(plan.total)), c.want);
  }
}

// The plan is worked out range by range: a file of any size costs the same
// memory, and no range length or offset can turn negative.
TEST_F(ChunkPlanTest, CutPlanOfAHugeFileIsComputedAsItGoes) {
  const int64_t total = int64_t{1} << 50;
  onedrive::RangePlan plan = onedrive::RangePlan::Cut(total);
  EXPECT_EQ(plan.Length(0), 10 * kMiB);
  EXPECT_EQ(plan.Length(total - 10 * kMiB), 10 * kMiB);
  EXPECT_EQ(plan.Length(total - 5), 5);
  EXPECT_EQ(plan.Length(total - 1), 1);
}

TEST_F(ChunkPlanTest, SizesAboveOneDrivesLargestFileFailBeforeAnything) {
  dir_.Write("large.bin", "");
  for (uint64_t fsize : {uint64_t{250'000'000'001}, uint64_t{1} << 50, uint64_t{1} << 63,
                         ~uint64_t{0}}) {
    SCOPED_TRACE(fsize);
    OneDriveUpload up = Upload(kUploadLargeRemote);
    up.Attr.OriginPath = dir_.path() + "/large.bin";
    up.Attr.Fsize = fsize;
    auto [plan, error] = up.buildChunks();
    EXPECT_EQ(error, "file size " + std::to_string(fsize) +
                         " is above OneDrive's largest file (250 GB, 250000000000 bytes)");
  }
  OneDriveUpload up = Upload(kUploadLargeRemote);
  up.Attr.OriginPath = dir_.path() + "/large.bin";
  up.Attr.Fsize = 250'000'000'000;
  ASSERT_EQ(::truncate(up.Attr.OriginPath.c_str(), 250'000'000'000), 0);
  EXPECT_EQ(up.buildChunks().second, "");
}

TEST_F(ChunkPlanTest, LargeFileThatCannotBeOpenedFailsThePlan) {
  OneDriveUpload up = Upload(kUploadLargeRemote);
  up.Attr.OriginPath = dir_.path() + "/not/there.bin";
  up.Attr.Fsize = 3;
  auto [plan, error] = up.buildChunks();
  EXPECT_NE(error.find(up.Attr.OriginPath), std::string::npos) << error;
}

TEST_F(ChunkPlanTest, AnyKindButChunkFilesPlansRanges) {
  // Only the exact kind "uploadChunksToOnedrive" plans chunk files.
  dir_.Write("x.bin", "abc");
  for (std::string type :
       {std::string("UploadChunksToOnedrive"), std::string(kUploadSingle), std::string("")}) {
    SCOPED_TRACE(type);
    OneDriveUpload up = Upload(type);
    up.Attr.Fsize = 3;
    up.Attr.OriginPath = dir_.path() + "/x.bin";
    up.Attr.Chunks = Entries({"a"});
    auto [plan, error] = up.buildChunks();
    EXPECT_EQ(error, "");
    ASSERT_EQ(plan.parts.size(), 1u);
    EXPECT_EQ(plan.parts[0].path, up.Attr.OriginPath);
    EXPECT_EQ(plan.total, 3);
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
  const std::vector<int64_t> sizes = {5, 3, 0};
  const std::vector<std::string> names = {"first", "second", "third"};
  ASSERT_EQ(plan.parts.size(), sizes.size());
  for (size_t i = 0; i < plan.parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan.parts[i].size, sizes[i]);
    EXPECT_EQ(plan.parts[i].path, ChunkPath(names[i]));
  }
  EXPECT_EQ(plan.total, 8);
  // 5 bytes is off Graph's grid: the 8 bytes go up as one cut range.
  EXPECT_FALSE(plan.perPart);
}

// Sites cut uploads into chunk files of 1, 2, 4, 5 or 8 MiB; only those on
// Graph's 320 KiB grid (and below 60 MiB) go up one range per file. Any
// other split goes up in 10 MiB ranges across the files.
TEST_F(ChunkPlanTest, ChunkFilesOnGraphsGridGoUpOneRangeEach) {
  constexpr int64_t kGrid = 327680;
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    bool onGrid;
  } cases[] = {
      {"1 MiB files", {kMiB, kMiB, 300}, false},
      {"2 MiB files", {2 * kMiB, 2 * kMiB, 7}, false},
      {"4 MiB files", {4 * kMiB, 4 * kMiB, 4 * kMiB}, false},
      {"5 MiB files", {5 * kMiB, 5 * kMiB, kMiB}, true},  // 5 MiB = 16 grid steps
      {"8 MiB files", {8 * kMiB, 8 * kMiB, 5}, false},
      {"10 MiB files", {10 * kMiB, 10 * kMiB, 1}, true},
      {"320 KiB multiples", {kGrid, 3 * kGrid, 7 * kGrid, 12345}, true},
      {"one file of any size", {12345}, true},
      {"the last may be anything", {kGrid, 1}, true},
      {"an empty file among them", {kGrid, 0, kGrid}, false},
      {"60 MiB is too long for one range", {192 * kGrid, 1}, false},
      {"just under 60 MiB", {191 * kGrid, 60 * kMiB - 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<onedrive::FilePart> parts;
    int64_t total = 0;
    for (int64_t size : c.sizes) {
      parts.push_back({"p", size});
      total += size;
    }
    EXPECT_EQ(onedrive::RangePlan::OnGrid(parts), c.onGrid);
    std::vector<Range> ranges = Walk(c.onGrid ? onedrive::RangePlan::PerPart(parts)
                                              : onedrive::RangePlan::Cut(total));
    // Whichever way, the ranges are what Graph takes: all but the last on
    // the grid, each below 60 MiB, together the whole file.
    int64_t next = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      SCOPED_TRACE(i);
      const int64_t length = ranges[i].to - ranges[i].from + 1;
      EXPECT_EQ(ranges[i].from, next);
      EXPECT_GT(length, 0);
      EXPECT_LT(length, 60 * kMiB);
      if (i + 1 < ranges.size()) {
        EXPECT_EQ(length % kGrid, 0);
      }
      next = ranges[i].to + 1;
    }
    EXPECT_EQ(next, total);
    if (c.onGrid) {
      EXPECT_EQ(ranges.size(), c.sizes.size());
    }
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
  EXPECT_TRUE(plan.parts.empty());
}

TEST_F(ChunkPlanTest, EmptyChunkListIsAnEmptyPlan) {
  OneDriveUpload up = Upload(kUploadChunks);
  up.Attr.Fsize = 0;
  auto [plan, error] = up.buildChunks();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(plan.parts.empty());
  EXPECT_EQ(plan.total, 0);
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
  ASSERT_EQ(plan.parts.size(), 1u);  // what was planned before; the caller drops it
  EXPECT_EQ(plan.parts[0].path, ChunkPath("one"));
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
  EXPECT_TRUE(plan.parts.empty());
}

}  // namespace
}  // namespace driveferry::task
