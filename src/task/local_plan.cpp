// Local plans: which files a task's upload reads (below the storage root,
// or by full path, within readRoots), each opened and checked against the
// task's names and size before Graph hears of the task, and the identity
// the journal keeps of them, so a restart knows them again.
#include "task/local_plan.h"

#include "onedrive/item_path.h"
#include "platform/file.h"
#include "task/TaskAdapter.h"
#include "task/local_names.h"

namespace driveferry::task {

// A file whose size is not the one the task gives: an upload of it would be
// a prefix of the file, or a file the site does not know, reported done.
std::string NotFsize(const std::string& path, int64_t size, uint64_t fsize) {
  return path + " holds " + std::to_string(size) + " bytes, not the task's fsize " +
         std::to_string(fsize);
}

std::string AboveLargest(uint64_t size) {
  return "file size " + std::to_string(size) +
         " is above OneDrive's largest file (250 GB, 250000000000 bytes)";
}

std::string OneDriveUpload::refusal() const {
  // The kinds whose files lie below the storage root take names only;
  // the others name their file by a full path.
  const bool belowRoot = kind().names_below_root;
  if (std::string why = CheckLocalName(Attr.SavePath, "savePath", belowRoot); !why.empty()) return why;
  if (std::string why = CheckLocalName(Attr.Objname, "objname", belowRoot); !why.empty()) return why;
  if (std::string why = CheckLocalName(Attr.OriginPath, "originPath", false); !why.empty()) return why;
  if (kind().files == KindFiles::kChunkFiles) {
    for (size_t i = 0; i < Attr.Chunks.size(); ++i) {
      std::string why = CheckLocalName(Attr.Chunks[i].ObjName,
                                       "chunk " + std::to_string(i + 1) + " obj_name", true);
      if (!why.empty()) return why;
    }
  }
  return onedrive::CheckItemPath(Attr.SavePath, Attr.Objname);
}

std::pair<UploadPlan, std::string> OneDriveUpload::buildChunks() {
  UploadPlan plan;

  if (kind().files != KindFiles::kChunkFiles) {
    // One large file cut into ranges; "fsize" decides how many bytes go up.
    if (Attr.Fsize > static_cast<uint64_t>(onedrive::kLargestFile)) {
      return {std::move(plan), AboveLargest(Attr.Fsize)};
    }
    platform::File file;
    if (std::string error = roots().Open(Attr.OriginPath, file); !error.empty()) {
      plan.openFailed = true;
      return {std::move(plan), error};
    }
    if (file.size() != static_cast<int64_t>(Attr.Fsize)) {
      return {std::move(plan), NotFsize(Attr.OriginPath, file.size(), Attr.Fsize)};
    }
    plan.total = static_cast<int64_t>(Attr.Fsize);
    plan.parts.push_back({Attr.OriginPath, plan.total, file.identity()});
    return {std::move(plan), ""};
  }

  // The pre-uploaded chunk files, in list order, each as long as it is
  // when opened here.
  for (const chunkFile& entry : Attr.Chunks) {
    std::string path = BasePath + "public/uploads/chunks/" + entry.ObjName + ".chunk";
    platform::FileStatus status = platform::StatPath(path);
    if (!status.exists) {
      // Absence has its own wording; any other failure (a directory that may
      // not be searched) keeps the platform's text, which names the path.
      if (status.error.empty()) return {std::move(plan), "Chunk file " + path + " not exist"};
      return {std::move(plan), status.error};
    }
    platform::File file;
    if (std::string error = roots().Open(path, file); !error.empty()) {
      return {std::move(plan), error};
    }
    const int64_t size = file.RemainingSize();
    if (size < 0) return {std::move(plan), "cannot tell the size of " + path};
    plan.parts.push_back({path, size, file.identity()});
    plan.total += size;
    if (plan.total > onedrive::kLargestFile) {
      return {std::move(plan), AboveLargest(static_cast<uint64_t>(plan.total))};
    }
  }
  // Each range declares "fsize" as the total, so chunk files that add up to
  // anything else can never complete the session. Nothing is sent for such
  // a plan.
  if (static_cast<uint64_t>(plan.total) != Attr.Fsize) {
    return {std::move(plan), "chunk files add up to " + std::to_string(plan.total) +
                                 " bytes, not the file's " + std::to_string(Attr.Fsize)};
  }
  // On Graph's grid each chunk file is one range; otherwise 10 MiB ranges
  // run across them.
  plan.perPart = onedrive::RangePlan::OnGrid(plan.parts);
  return {std::move(plan), ""};
}

std::vector<KeptFile> OneDriveUpload::keptFiles(const onedrive::SpanSource& source) {
  std::vector<KeptFile> files;
  for (const onedrive::FilePart& part : source.parts()) {
    KeptFile f;
    if (part.identity) {
      f = KeptFile{part.path, part.identity->size, part.identity->mtime_ns, part.identity->device,
                   part.identity->inode};
    } else if (!StatKeptFile(part.path, f) || f.size != part.size) {
      f = KeptFile{part.path, part.size, -1, 0, 0};
    }
    files.push_back(std::move(f));
  }
  return files;
}

std::string OneDriveUpload::changedFile(const onedrive::SpanSource& source) const {
  const std::vector<KeptFile> now = keptFiles(source);
  const std::vector<KeptFile>& then = Resume->files;
  for (size_t i = 0; i < now.size() || i < then.size(); ++i) {
    if (i >= now.size() || i >= then.size()) return i < then.size() ? then[i].path : now[i].path;
    const KeptFile& a = now[i];
    const KeptFile& b = then[i];
    bool same = a.path == b.path && a.size == b.size && a.mtimeNs == b.mtimeNs;
    // A file of an older worker kept no identity: size and time decide.
    if (b.device != 0 || b.inode != 0) same = same && a.device == b.device && a.inode == b.inode;
    if (!same) return b.path;
  }
  return "";
}

}  // namespace driveferry::task
