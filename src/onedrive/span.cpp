#include "onedrive/span.h"

#include <algorithm>

#include "platform/crash_point.h"
#include "platform/json.h"

namespace driveferry::onedrive {

SpanSource::SpanSource(std::vector<FilePart> parts, const platform::ReadRoots* roots)
    : parts_(std::move(parts)), roots_(roots) {
  starts_.reserve(parts_.size());
  for (const FilePart& p : parts_) {
    starts_.push_back(total_);
    total_ += p.size;
  }
}

void SpanSource::Window(int64_t from, int64_t length) {
  from_ = from;
  length_ = length;
  at_ = from;
  // The file stays open, but the next read must pass through Position, which checks its path
  // again.
  positioned_ = false;
}

bool SpanSource::Rewind(int64_t offset) {
  // An offset equal to the length is allowed; the next Read then returns 0.
  if (offset < 0 || offset > length_) return false;
  at_ = from_ + offset;
  positioned_ = false;
  return true;
}

bool SpanSource::Position(int64_t offset, std::string* error) {
  // The part holding `offset`: the last one starting at or before it that
  // is not empty.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  // Parts of 10, 0 and 5 bytes start at 0, 10 and 10: for offset 10, upper_bound passes both tens
  // and the index is 2, skipping the empty part. Stepping back needs at least one part.
  size_t index = static_cast<size_t>(it - starts_.begin()) - 1;
  while (index + 1 < parts_.size() && starts_[index] + parts_[index].size <= offset) ++index;
  if (!file_.is_open() || index != part_) {
    file_.Close();
    part_ = index;
    const std::string& path = parts_[index].path;
    std::string e = roots_ != nullptr ? roots_->Open(path, file_) : platform::File::Open(path, file_);
    if (!e.empty()) {
      *error = e;
      return false;
    }
    std::optional<platform::FileIdentity>& planned = parts_[index].identity;
    // Kept in the part, so a later reopening is held to the file seen first.
    if (!planned) planned = file_.identity();
  }
  if (!Unchanged(error, true)) return false;
  positioned_ = true;
  return true;
}

bool SpanSource::Unchanged(std::string* error, bool by_path) {
  platform::FileIdentity now;
  // A failed Restat counts as a change. The identity is set by now, as Position fills it in before
  // the first check.
  bool same = file_.Restat(&now) && now == *parts_[part_].identity;
  // The descriptor reads the planned file to its end even once another took
  // its name: the name is looked at too, since the site now holds that other.
  if (same && by_path) same = platform::StatPath(parts_[part_].path).identity == now;
  if (!same) {
    *error = std::string(kFileChanged) + ": " + parts_[part_].path;
    file_.Close();
    return false;
  }
  return true;
}

int64_t SpanSource::Read(char* buffer, size_t n, std::string* error) {
  const int64_t end = from_ + length_;
  if (at_ >= end || n == 0) return 0;
  if (!positioned_ && !Position(at_, error)) return -1;
  const int64_t part_end = starts_[part_] + parts_[part_].size;
  if (at_ >= part_end) {
    if (!Position(at_, error)) return -1;
  }
  const int64_t want =
      std::min<int64_t>({static_cast<int64_t>(n), end - at_, starts_[part_] + parts_[part_].size - at_});
  int64_t got = file_.ReadAt(at_ - starts_[part_], buffer, static_cast<size_t>(want), error);
  if (got < 0) return -1;
  // After the read, so that bytes written while it ran are noticed too;
  // after the part's last byte, its name as well.
  const bool part_done = at_ + got >= starts_[part_] + parts_[part_].size;
  if (!Unchanged(error, part_done)) return -1;
  if (got == 0) {
    *error = "read " + parts_[part_].path + ": unexpected end of file";
    return -1;
  }
  if (digest_ && at_ + got > digested_ && at_ <= digested_) {
    const int64_t skip = digested_ - at_;
    digest_(buffer + skip, static_cast<size_t>(got - skip));
    digested_ = at_ + got;
  }
  const int64_t half = from_ + length_ / 2;
  if (at_ < half && at_ + got >= half) platform::CrashPoint(platform::kCrashMidRange);
  at_ += got;
  reached_ = std::max(reached_, at_);
  if (at_ >= starts_[part_] + parts_[part_].size) positioned_ = false;
  if (at_ >= end) positioned_ = false;
  return got;
}

bool RangePlan::OnGrid(const std::vector<FilePart>& parts) {
  if (parts.empty()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const int64_t size = parts[i].size;
    if (size <= 0 || size >= kRangeMax) return false;
    if (i + 1 < parts.size() && size % kRangeGrid != 0) return false;
  }
  return true;
}

RangePlan RangePlan::Cut(int64_t total, int64_t range) {
  RangePlan plan;
  plan.total_ = total;
  plan.range_ = range;
  return plan;
}

RangePlan RangePlan::PerPart(const std::vector<FilePart>& parts) {
  RangePlan plan;
  for (const FilePart& p : parts) {
    plan.total_ += p.size;
    plan.ends_.push_back(plan.total_);
  }
  return plan;
}

int64_t RangePlan::Length(int64_t from) const {
  if (ends_.empty()) return std::min(range_, total_ - from);
  // An offset equal to an end belongs to the next part: with ends 10 and 15, from 10 gives 5, and
  // from 12 gives the remaining 3.
  auto it = std::upper_bound(ends_.begin(), ends_.end(), from);
  if (it == ends_.end()) return 0;
  return *it - from;
}

bool HoldsItem(const std::string& text) {
  platform::json::Value v;
  if (!platform::json::Parse(text, v).empty() || !v.is_object()) return false;
  auto it = v.find("size");
  return it != v.end() && it->is_number_integer();
}

static std::string StoredQuickXorHash(const platform::json::Value& item) {
  if (!item.is_object()) return "";
  if (auto file = item.find("file"); file != item.end() && file->is_object()) {
    if (auto hashes = file->find("hashes"); hashes != file->end() && hashes->is_object()) {
      if (auto q = hashes->find("quickXorHash"); q != hashes->end() && q->is_string()) {
        return q->get<std::string>();
      }
    }
  }
  return "";
}

std::string StoredQuickXorHash(const std::string& item) {
  platform::json::Value v;
  if (!platform::json::Parse(item, v).empty()) return "";
  return StoredQuickXorHash(v);
}

std::string CompareItem(const std::string& item, int64_t size, const std::string& hash) {
  platform::json::Value v;
  if (!platform::json::Parse(item, v).empty() || !v.is_object()) return "the reply holds no item";
  auto it = v.find("size");
  if (it == v.end() || !it->is_number_integer()) return "the item reports no size";
  const int64_t stored = it->get<int64_t>();
  if (stored != size) {
    return "size " + std::to_string(stored) + " where " + std::to_string(size) + " were sent";
  }
  const std::string theirs = StoredQuickXorHash(v);
  // A hash missing on either side is no difference; the size alone then decides.
  if (!theirs.empty() && !hash.empty() && theirs != hash) {
    return "quickXorHash " + theirs.substr(0, 64) + " where " + hash + " was sent";
  }
  return "";
}

}  // namespace driveferry::onedrive
