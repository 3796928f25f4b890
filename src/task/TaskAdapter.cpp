// OneDriveUpload: from a task record to a file in OneDrive. This file holds
// the upload procedure (the whole-file PUT, or a session through the
// session machine), its journal and its one report; the records are in
// task_records.cpp, the local plans in local_plan.cpp.
//
// Every path through a task ends in exactly one report to the task server:
// SetSuccess once the upload went through, or a task line followed by Error
// at the first step that failed. Every local file is opened and checked
// before the first Graph request; while sending, one file is open at a time
// and every byte streams from it into the request, nothing of it held.
#include "task/TaskAdapter.h"

#include <cmath>

#include "onedrive/item_name.h"
#include "onedrive/item_path.h"
#include "onedrive/quickxor.h"
#include "platform/crash_point.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/stop.h"
#include "platform/url.h"
#include "task/local_names.h"
#include "task/local_plan.h"
#include "task/log_text.h"
#include "task/progress.h"
#include "onedrive/upload_session.h"
#include "task/stats.h"
#include "task/state_gate.h"
#include "task/storage_gate.h"
#include "task/task_end.h"

namespace driveferry::task {

namespace {

// The item's path below the drive root. The names are the site's plain text,
// joined as they stand (no separator added, removed or collapsed), and
// escaped for the URL: a "#", "?" or "%" in a name is part of the name, not
// the start of a fragment, a query or an escape.
// A "+" goes as "%2B": some Graph servers read a raw one as a blank.
std::string GraphItemPath(const std::string& savePath, const std::string& objname) {
  return "/me/drive/root:/" + onedrive::EscapeItemPath(savePath) + "/" +
         onedrive::EscapeItemPath(objname);
}

// The completed share of `total`, rounded down to the hundredth, so that
// "1.00" shows only once the last byte went in.
std::string Share(int64_t done, int64_t total) {
  if (total <= 0) return platform::FormatFixed2(std::nan(""));
  const int64_t hundredths =
      static_cast<int64_t>(static_cast<unsigned __int128>(done) * 100 / static_cast<uint64_t>(total));
  return platform::FormatFixed2(static_cast<double>(hundredths) / 100.0);
}

}  // namespace

const TaskKind& OneDriveUpload::kind() const {
  static constexpr TaskKind kNone{"", KindFiles::kOriginPath, KindPlan::kOneFile, false};
  const TaskKind* row = FindTaskKind(Type);
  return row != nullptr ? *row : kNone;
}

std::unique_ptr<Task> MakeOneDriveUpload(taskInfo& info) {
  std::string basePath;
  if (info.siteInfo != nullptr) {
    auto it = info.siteInfo->find("basePath");
    if (it != info.siteInfo->end()) basePath = it->second;
  }
  return std::make_unique<OneDriveUpload>(info, info.sqlInfo.TaskType, basePath);
}

// The messages carry outside text (paths from the task record, Graph's and
// the task server's messages); a control character in it must not be able to
// end the line and forge the next.
void OneDriveUpload::Log(const std::string& msg) const {
  platform::Log("[Task #" + std::to_string(Info.sqlInfo.ID) + "]" + Printable(msg));
}

bool OneDriveUpload::Error() {
  // A task is reported once: a failure after its report or its pause (it
  // threw after SetSuccess, say) changes nothing.
  if (Info.reported) return false;
  const TaskEnd end = TaskEnd::Begin();
  Info.ReportFailure();
  forget();
  Log(end.Failed(Type));
  // A kept session the task never got back to (its policy or its files
  // failed first) is cancelled, not left to hold the path.
  cancelKept();
  return false;
}

TaskJournal& OneDriveUpload::journal() {
  if (journal_ == nullptr) {
    journal_ = std::make_unique<TaskJournal>(KeptSessionStore(),
                                             [this](const std::string& line) { Log(line); });
    KeptSession record;
    record.stage = KeptStage::kIntent;
    record.task = Info.sqlInfo;
    record.sessions = 0;
    if (Resume != nullptr) record = *Resume;
    record.policyId = Attr.PolicyID;
    journal_->Begin(std::move(record));
  }
  return *journal_;
}

void OneDriveUpload::forget() {
  if (!journal().on()) return;
  if (std::string error = journal().Remove(); !error.empty()) {
    // Left in place, the record would have the next start upload and
    // report the task again: no task is taken until it can go.
    Log("[ERROR] Could not remove the record of the reported task, no new task is taken until "
        "the state directory is writable: " + error);
    state_gate::Hold(Info.sqlInfo.ID);
  }
}

void OneDriveUpload::Excute() {
  // A credential text that does not decode leaves the token empty; Graph's
  // refusal then ends the upload with a report.
  OnedriveState state;
  (void)platform::json::DecodeEmbedded(Policy.SK, state);
  platform::RegisterSecret(state.Token.Data.AccessToken);

  onedrive::Client c;
  c.ClientID = Policy.BucketName;
  c.ClientSecret = Policy.AK;
  c.AccessToken = state.Token.Data.AccessToken;
  c.Tried = 0;
  const onedrive::GraphSettings& graph = BoundRun().graph;
  c.Init(graph.base, graph.retry_seconds, graph.http);
  c.Note = [this](const std::string& line) { Log(line); };
  c.RefreshToken = [this] { return freshToken(); };
  c.OnWait = stats::AddGraphWait;
  if (prepareClient) prepareClient(c);

  if (Resume != nullptr && Resume->stage == KeptStage::kStored) {
    // Graph had taken the file and it passed every check; the report is
    // what the earlier run did not get to.
    Log("[Info] Stored in OneDrive before the restart; reporting it");
    succeed(Resume->total);
    return;
  }
  if (FindTaskKind(Type) == nullptr) return;  // nothing to send for it
  switch (kind().plan) {
    case KindPlan::kOneFile:
      uploadRegularFile(c);
      break;
    case KindPlan::kRanges:
      uploadChunks(c);
      break;
  }
}

bool OneDriveUpload::storedElsewhere(const std::string& item) {
  const std::string where = onedrive::StoredElsewhere(item, Attr.SavePath, Attr.Objname);
  if (where.empty()) return false;
  // The bytes are in OneDrive, but not where the site will look for them.
  Log("[Error] Upload Failed,Graph stored the file as " + where + ", not as " + Attr.SavePath +
      "/" + Attr.Objname);
  Error();
  return true;
}

void OneDriveUpload::succeed(int64_t bytes) {
  if (Info.reported) return;
  // Before the report: a restart after it reports the task without sending
  // a byte.
  journal().Stored(bytes);
  platform::CrashPoint(platform::kCrashBeforeReport);
  const TaskEnd end = TaskEnd::Begin();
  std::string msg = Info.ReportSuccess(bytes);
  if (!msg.empty()) Log("[Error] " + msg);
  platform::CrashPoint(platform::kCrashAfterReport);
  forget();
  // The task's time runs from its start: policy, planning and waits count.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const double mib_per_s = seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0;
  // The line says the task server has the report: only when it took it.
  const bool accepted = msg.empty() && end.Reported();
  if (accepted) {
    Log("[Info] Uploaded " + std::to_string(bytes) + " bytes in " +
        platform::FormatFixed2(seconds) + " s (" + platform::FormatFixed2(mib_per_s) + " MiB/s)");
  }
  Log(end.Succeeded(Type, accepted, seconds, bytes));
}

void OneDriveUpload::stopped() {
  Log(std::string("[Error] ") + onedrive::kStopped);
  Error();
}

bool OneDriveUpload::storedWhole(onedrive::Client& c, const std::string& itemPath,
                                 onedrive::SpanSource& source,
                                 const std::function<std::string()>& hash) {
  // Only the hash tells this file from an older item of the same size.
  const std::string local = hash ? hash() : std::string();
  if (local.empty()) return false;
  onedrive::Response item = c.apiGet(c.GraphURL + itemPath, true);
  return item.Status == 200 && !onedrive::StoredQuickXorHash(item.Body).empty() &&
         onedrive::CompareItem(item.Body, source.total(), local).empty();
}

std::function<std::string()> OneDriveUpload::hashOf(onedrive::SpanSource& source, int64_t from) {
  // Fed by the reads that fill the requests: the file is read once. From
  // byte 0 the hash starts afresh (a session after a refused whole PUT).
  if (from == 0) hash_ = std::make_shared<onedrive::QuickXorHash>();
  auto hash = hash_;
  source.SetDigest([hash](const char* data, size_t size) { hash->Update(data, size); }, from);
  return [hash, &source] {
    return source.digested() >= source.total() ? hash->Base64Digest() : std::string();
  };
}

void OneDriveUpload::uploadRegularFile(onedrive::Client& c) {
  const std::string localPath =
      kind().files == KindFiles::kOriginPath
          ? Attr.OriginPath
          : BasePath + "public/uploads/" + Attr.SavePath + "/" + Attr.Objname;
  // Opened (and so checked) before any request; its size then is the size
  // sent, and the file read later must still be this one.
  platform::File file;
  std::string error = roots().Open(localPath, file);
  if (!error.empty()) {
    Log("[Error] Failed to open file," + error);
    storage::RequestCheck();  // the whole storage root may be gone
    Error();
    return;
  }
  const int64_t size = file.RemainingSize();
  const platform::FileIdentity identity = file.identity();
  file.Close();
  if (size < 0) {
    Log("[Error] Failed to open file,cannot tell the size of " + localPath);
    Error();
    return;
  }
  if (static_cast<uint64_t>(size) != Attr.Fsize) {
    Log("[Error] Upload Failed," + NotFsize(localPath, size, Attr.Fsize));
    Error();
    return;
  }
  if (size > onedrive::kLargestFile) {
    Log("[Error] Upload Failed," + AboveLargest(static_cast<uint64_t>(size)));
    Error();
    return;
  }
  onedrive::SpanSource source({{localPath, size, identity}}, &roots());
  // A kept session goes on as one, whatever the file's size.
  const bool kept = Resume != nullptr && Resume->stage == KeptStage::kSession;
  if (size > onedrive::kSimpleUploadMax || kept) {
    uploadSession(c, source, onedrive::RangePlan::Cut(size, onedrive::kWholeRange));
    return;
  }
  putWhole(c, source);
}

void OneDriveUpload::putWhole(onedrive::Client& c, onedrive::SpanSource& source) {
  const std::string itemPath = GraphItemPath(Attr.SavePath, Attr.Objname);
  // A kill from here to the report sends the file again at the next start.
  journal().Planned(keptFiles(source), source.total(), 0);
  journal().Intend();
  std::function<std::string()> hash = hashOf(source);
  onedrive::Response res = c.PutSource(itemPath + ":/content", source);
  if (res.outcome == onedrive::Outcome::kStopped) {
    stopped();
    return;
  }
  if (res.Status == 413) {
    // Graph's simple upload has a size limit of its own; a session has not.
    uploadSession(c, source, onedrive::RangePlan::Cut(source.total(), onedrive::kWholeRange));
    return;
  }
  std::string error = res.Success ? std::string() : res.Error.Error.Message;
  if (!error.empty() && c.Tried > 0 && storedWhole(c, itemPath, source, hash)) {
    // A send whose reply was lost had stored the file before the repeat
    // that failed: OneDrive holds it, so the task is no failure.
    succeed(source.total());
    return;
  }
  if (!error.empty()) {
    Log("[Error] Upload Failed," + error);
    Error();
    return;
  }
  const std::string local = hash ? hash() : std::string();
  if (source.reached() < source.total()) {
    // The reply came before every byte went out: whatever it says was
    // stored, it is not this file.
    Log("[Error] Upload Failed,stored item differs from the file: " + std::string(onedrive::kEarlyReply));
    Error();
    return;
  }
  bool stop = false;
  std::string item;
  std::string differs = c.CheckStored(res.Body, itemPath, source.total(), local, &stop, &item);
  if (stop) {
    stopped();
    return;
  }
  if (!differs.empty()) {
    Log("[Error] Upload Failed,stored item differs from the file: " + differs);
    Error();
    return;
  }
  if (storedElsewhere(item)) return;
  succeed(source.total());
}

void OneDriveUpload::uploadChunks(onedrive::Client& c) {
  auto [plan, planError] = buildChunks();
  if (!planError.empty()) {
    Log((plan.openFailed ? "[Error] Failed to open file," : "[Error] Failed to upload chunks,") +
        planError);
    storage::RequestCheck();  // a file that did not open: the root may be gone
    Error();
    return;
  }
  onedrive::SpanSource source(std::move(plan.parts), &roots());
  // Graph opens no session for an empty file: it goes up as one empty PUT.
  if (plan.total == 0) {
    putWhole(c, source);
    return;
  }
  uploadSession(c, source,
                plan.perPart ? onedrive::RangePlan::PerPart(source.parts())
                             : onedrive::RangePlan::Cut(plan.total));
}

void OneDriveUpload::uploadSession(onedrive::Client& c, onedrive::SpanSource& source,
                                   const onedrive::RangePlan& plan) {
  const std::string itemPath = GraphItemPath(Attr.SavePath, Attr.Objname);
  const int64_t total = source.total();
  journal().Planned(keptFiles(source), total, plan.cutLength());
  const bool kept = Resume != nullptr && Resume->stage == KeptStage::kSession;
  progress::Tracker shown(Info.sqlInfo.ID, Attr.Objname, total, kept ? Resume->nextByte : 0);
  onedrive::UploadSession session(c, itemPath, source, plan, [&](int64_t from, int64_t to) {
    Log("[Info] Chunk uploaded, From:" + std::to_string(from) + " To:" + std::to_string(to) +
        " Total:" + std::to_string(total) + " Complete:" + Share(to + 1, total));
    shown.Update(to + 1);
  });
  session.Journal(&journal()).Cancel(canceller());
  onedrive::KeptStart start;
  if (Resume != nullptr) {
    start.sessions = Resume->sessions;
    if (Resume->stage == KeptStage::kSession) {
      start.upload_url = Resume->uploadURL;
      start.next = Resume->nextByte;
      start.hash_state = Resume->hashState;
      start.changed_path = changedFile(source);
      start.files_changed = !start.changed_path.empty();
    }
  }
  // From here the session machine owns the kept session: it goes on with
  // it, replaces it, or cancels it.
  keptHandedOn_ = true;
  onedrive::SessionResult result = session.Resume(start);

  using End = onedrive::SessionResult::End;
  switch (result.end) {
    case End::kDone:
      if (result.found) {
        Log("[Info] OneDrive holds the file as sent before the restart; nothing is sent again");
      }
      if (storedElsewhere(result.item)) break;
      succeed(total);
      break;
    case End::kDiffers:
      Log("[Error] Upload Failed,stored item differs from the file: " + result.error);
      Error();
      break;
    case End::kPaused:
      // The session outlives the process: the next start goes on where
      // Graph stands.
      Log("[Info] Paused at byte " + std::to_string(result.next) + " of " + std::to_string(total) +
          "; resumes at the next start");
      Info.EndPaused();
      break;
    case End::kStopped:
      stopped();
      break;
    case End::kNoSession:
      Log("[Error] Failed to create upload session," + result.error);
      Error();
      break;
    case End::kIncomplete:
      Log("[Error] Failed to upload chunks," + result.error);
      Error();
      break;
    case End::kFailed:
      Log("[Error] Failed to upload chunk," + result.error);
      Error();
      break;
  }
  // After the report: a session that failed or stopped is cancelled.
  session.Release();
}

onedrive::Canceller OneDriveUpload::canceller() {
  return [this](const std::string& url) {
    api::ApiInfo::CancelReply reply = Info.apiInfo.CancelUploadSessionOnce(url);
    return onedrive::CancelAnswer{reply.status, std::move(reply.retry_after)};
  };
}

void OneDriveUpload::cancelKept() {
  if (Resume == nullptr || keptHandedOn_ || Resume->stage != KeptStage::kSession) return;
  keptHandedOn_ = true;
  onedrive::Client c;
  const onedrive::GraphSettings& graph = BoundRun().graph;
  c.Init(graph.base, graph.retry_seconds, graph.http);
  c.Note = [this](const std::string& line) { Log(line); };
  if (prepareClient) prepareClient(c);
  onedrive::CancelKeptSession(c, canceller(), Resume->uploadURL);
}

}  // namespace driveferry::task
