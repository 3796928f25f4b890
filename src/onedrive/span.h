// The bytes of one upload: the concatenation of one or more local files
// (a single file, or the chunk files a site stored), sent as request bodies
// straight from the files, and the plan of byte ranges over them, worked out
// range by range so that no plan of the whole file is ever held.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/http.h"
#include "platform/read_roots.h"

namespace driveferry::onedrive {

// OneDrive's largest file: 250 GB.
inline constexpr int64_t kLargestFile = 250'000'000'000;
// Files above this go through an upload session rather than one PUT.
inline constexpr int64_t kSimpleUploadMax = 100 * 1024 * 1024;
// Graph's grid: every range of a session but the last is a multiple of this.
inline constexpr int64_t kRangeGrid = 327'680;
// Every range of a session stays below this.
inline constexpr int64_t kRangeMax = 60 * 1024 * 1024;
// The length of every cut range but the last (32 grid steps).
inline constexpr int64_t kCutRange = 10'485'760;
// The length of every range but the last when one whole file goes through a
// session: the most grid steps below kRangeMax (191, 59.7 MiB). The ranges
// stream from the file, so their length costs no memory, while every range
// ends in a wait for its reply with nothing on the wire: on loopback a
// 1 GiB file in 10 MiB ranges (103 of them) ran 1.35 times as long as one
// PUT of it; in ranges of this length (18), 0.95 times.
inline constexpr int64_t kWholeRange = 191 * kRangeGrid;
static_assert(kWholeRange < kRangeMax && kWholeRange + kRangeGrid >= kRangeMax,
              "the longest range on the grid below Graph's limit");

// The text of a read that found its file no longer the one planned.
inline constexpr char kFileChanged[] = "file changed during the upload";

struct FilePart {
  FilePart() = default;
  FilePart(std::string p, int64_t s, std::optional<platform::FileIdentity> id = std::nullopt)
      : path(std::move(p)), size(s), identity(id) {}

  std::string path;
  int64_t size = 0;
  // The file as it was when the task planned it; absent: as it is when the
  // source first opens it.
  std::optional<platform::FileIdentity> identity;
};

// Reads a window [from, from + length) of the concatenation of `parts` as a
// request body. One file is open at a time, and stays open from one window
// to the next while they read it, each read a pread at its offset. Every
// read is checked: a file whose inode, size or modification time is no longer
// the one of its part, when it is opened or after any read from it (or whose
// path names another file or none, at a window's start and after the part's
// last byte), fails the read ("file changed during the upload: PATH"), as does a file that ends
// before its part ("read PATH: unexpected end of file"); either aborts the
// request short of its declared length.
// Each byte of the concatenation is handed to the digest exactly once, in
// order, the first time it is read, so a resent range costs no second pass.
class SpanSource : public platform::http::BodySource {
 public:
  // Files open beneath `roots` when given (it must outlive the source).
  explicit SpanSource(std::vector<FilePart> parts, const platform::ReadRoots* roots = nullptr);

  int64_t total() const { return total_; }
  const std::vector<FilePart>& parts() const { return parts_; }
  const platform::ReadRoots* roots() const { return roots_; }

  // The next body: `length` bytes from `from`.
  void Window(int64_t from, int64_t length);
  // Opens the file the window begins in (or checks the one open), so that a
  // file that is gone, unreadable or changed fails its range before a byte
  // of the request goes out. False with `error` set ("open PATH: reason").
  bool Open(std::string* error) { return Position(at_, error); }
  int64_t Read(char* buffer, size_t n, std::string* error) override;
  bool Rewind(int64_t offset) override;

  // Called with the bytes of the concatenation in order, each once, from
  // byte `from` on (an upload that goes on from an earlier run has the
  // bytes before it digested, and sent, already).
  void SetDigest(std::function<void(const char*, size_t)> digest, int64_t from = 0) {
    digest_ = std::move(digest);
    digested_ = from;
    reached_ = std::max(reached_, from);
  }
  // How far the digest has got: every byte below was handed to it.
  int64_t digested() const { return digested_; }
  // One past the furthest byte read so far: all bytes went out at least
  // once when this is total().
  int64_t reached() const { return reached_; }

 private:
  // Opens the file of the part holding `offset`, unless it is open.
  bool Position(int64_t offset, std::string* error);
  // Whether the open file (and, `by_path`, the file its path names now) is
  // still the one of part_; sets `error` and closes it if not.
  bool Unchanged(std::string* error, bool by_path = false);

  std::vector<FilePart> parts_;
  const platform::ReadRoots* roots_ = nullptr;
  std::vector<int64_t> starts_;  // offset of each part in the concatenation
  int64_t total_ = 0;
  int64_t from_ = 0;
  int64_t length_ = 0;
  int64_t at_ = 0;  // next offset to read, in the concatenation
  size_t part_ = 0;
  bool positioned_ = false;
  platform::File file_;
  std::function<void(const char*, size_t)> digest_;
  int64_t digested_ = 0;
  int64_t reached_ = 0;
};

// The ranges of a session, one at a time. On the grid, one range per part;
// otherwise cut ranges of `range` bytes (kCutRange unless told) over the
// concatenation.
class RangePlan {
 public:
  // Whether `parts` can go up one range each: every part but the last a
  // positive multiple of the grid, every part non-empty and below kRangeMax.
  static bool OnGrid(const std::vector<FilePart>& parts);

  // `range` is a positive multiple of the grid below kRangeMax.
  static RangePlan Cut(int64_t total, int64_t range = kCutRange);
  static RangePlan PerPart(const std::vector<FilePart>& parts);

  // The length of the range starting at `from` (0 <= from < total).
  int64_t Length(int64_t from) const;
  int64_t total() const { return total_; }
  // The length of every cut range but the last; 0 for a plan of one range
  // per part.
  int64_t cutLength() const { return ends_.empty() ? range_ : 0; }

 private:
  int64_t total_ = 0;
  int64_t range_ = kCutRange;  // when cut
  std::vector<int64_t> ends_;  // per part: one past its last byte; empty when cut
};

// Whether a driveItem (the JSON text of a final reply or an item request)
// is the file that was sent: `size` bytes and, when both sides have one, the
// QuickXorHash `hash`. Empty when it is; otherwise what differs.
std::string CompareItem(const std::string& item, int64_t size, const std::string& hash);
// The item's file.hashes.quickXorHash, empty when it has none.
std::string StoredQuickXorHash(const std::string& item);
// Whether `text` is a driveItem with a size (a reply cut short is not).
bool HoldsItem(const std::string& text);

}  // namespace driveferry::onedrive
