// OneDriveUpload, the task implementation behind all four upload kinds:
// preparation (attributes, storage policy), the whole-file upload and the
// chunked upload through a Graph upload session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "onedrive/client.h"
#include "platform/json.h"
#include "onedrive/quickxor.h"
#include "task/run_context.h"
#include "task/session_store.h"
#include "task/task.h"
#include "task/task_kinds.h"

namespace driveferry::task {

// One pre-uploaded chunk file of the site.
struct chunkFile {
  int64_t ID = 0;
  int64_t User = 0;
  std::string CTX;
  std::string Time;
  std::string ObjName;
  int64_t ChunkID = 0;
  int64_t Sum = 0;
};

// The task's attributes: the JSON text inside its "attr" string.
struct oneDriveUploadAttr {
  std::string Fname;
  std::string Path;
  std::string Objname;
  std::string SavePath;
  uint64_t Fsize = 0;
  std::string PicInfo;
  int64_t PolicyID = 0;
  std::vector<chunkFile> Chunks;
  std::string OriginPath;
};

// The storage policy the task server returns for "getPolicy".
struct policy {
  int64_t ID = 0;
  std::string PolicyName;
  std::string PolicyType;
  std::string Server;
  std::string BucketName;
  int64_t BucketPrivate = 0;
  std::string URL;
  std::string AK;
  platform::json::Value SK;  // JSON text inside a JSON string
  std::string OpName;
  std::string OpPwd;
  std::string FileType;
  std::string MIMEType;
  uint64_t MaxSize = 0;
  int64_t AutoName = 0;
  std::string DirRule;
  std::string NameRule;
  int64_t OriginLink = 0;
};

// The OneDrive credential record: the JSON text inside the policy's "sk".
// The nested records are named only so they can be decoded.
struct OnedriveState {
  struct TokenData {
    std::string TokenType;
    std::string Scope;
    int64_t ExpiresIn = 0;
    int64_t ExtExpiresIn = 0;
    std::string AccessToken;
  };
  struct TokenRecord {
    int64_t Obtained = 0;
    TokenData Data;
  };
  std::string RedirectURI;
  TokenRecord Token;
};

void DecodeJson(platform::json::ObjectReader& r, chunkFile& out);
void DecodeJson(platform::json::ObjectReader& r, oneDriveUploadAttr& out);
void DecodeJson(platform::json::ObjectReader& r, policy& out);
void DecodeJson(platform::json::ObjectReader& r, OnedriveState::TokenData& out);
void DecodeJson(platform::json::ObjectReader& r, OnedriveState::TokenRecord& out);
void DecodeJson(platform::json::ObjectReader& r, OnedriveState& out);

// The length of every cut chunk but the last.
inline constexpr int64_t aria2ChunkSize = 10485760;
// The most chunk entries a task may list: 100,000 chunk files are more than
// OneDrive's largest file needs, and the list is refused before it is
// decoded.
inline constexpr size_t kMaxChunks = 100'000;

// What a task uploads: its local files in order (one for every kind but the
// chunk files), each opened and checked, and how the session cuts them.
struct UploadPlan {
  std::vector<onedrive::FilePart> parts;
  int64_t total = 0;
  bool perPart = false;  // one range per chunk file; else 10 MiB ranges
  bool openFailed = false;  // the large file did not open: its own line
};

class OneDriveUpload : public Task {
 public:
  OneDriveUpload(taskInfo& info, std::string type, std::string basePath)
      : Info(info), Type(std::move(type)), BasePath(std::move(basePath)) {}

  bool Error() override;
  void Excute() override;
  bool Init() override;

  // One task line: "[Task #ID]" directly followed by msg.
  void Log(const std::string& msg) const;

  void uploadRegularFile(onedrive::Client& c);
  void uploadChunks(onedrive::Client& c);
  // The plan of a chunked kind and the error text. Every file is opened
  // (and so checked) here, before any request to Graph.
  std::pair<UploadPlan, std::string> buildChunks();

  taskInfo& Info;
  int64_t Tried = 0;
  oneDriveUploadAttr Attr;
  policy Policy;
  std::string Type;
  std::string BasePath;

  // Tests set up the client Excute builds (their Graph peer, recorded waits).
  std::function<void(onedrive::Client&)> prepareClient;

  // A session an earlier run kept (the state directory) that this task goes
  // on with instead of opening one; null for a task from the queue.
  const KeptSession* Resume = nullptr;

 private:
  // Why the task's names cannot be used for its local paths or its item in
  // OneDrive; empty when they can.
  std::string refusal() const;
  // The row of the task's kind; for a type no row has (Run never makes a
  // task of one) a row that plans nothing it could send.
  const TaskKind& kind() const;
  // Where the task's files may be opened.
  const platform::ReadRoots& roots() const { return BoundRun().read_roots; }
  // The one PUT of a file up to 100 MiB; a 413 sends it through a session.
  void putWhole(onedrive::Client& c, onedrive::SpanSource& source);
  // A session over all of `source`, cut by `plan`: the session machine's,
  // with this task's journal and cancel; a kept session (Resume) goes on
  // there.
  void uploadSession(onedrive::Client& c, onedrive::SpanSource& source,
                     const onedrive::RangePlan& plan);
  // The files of `source` as the journal keeps them.
  static std::vector<KeptFile> keptFiles(const onedrive::SpanSource& source);
  // The first file of the kept session that `source` does not have as it
  // was; empty when all are unchanged.
  std::string changedFile(const onedrive::SpanSource& source) const;
  // Cancels the kept session when the task fails before the session
  // machine took it over.
  void cancelKept();
  // The session's cancel: a DELETE through the task's ApiInfo.
  onedrive::Canceller canceller();
  // The task's journal (made at first use).
  TaskJournal& journal();
  // Whether OneDrive holds this file at the task's path, by size and hash.
  bool storedWhole(onedrive::Client& c, const std::string& itemPath, onedrive::SpanSource& source,
                   const std::function<std::string()>& hash);
  // The QuickXorHash of what `source` sent, once all of it went out. With
  // `from`, the bytes before it are in `hash_` already.
  std::function<std::string()> hashOf(onedrive::SpanSource& source, int64_t from = 0);
  // Whether the driveItem Graph made (JSON text; empty: none to judge) is
  // under another name or folder than the task asked; if so the task
  // fails with a line naming where it is.
  bool storedElsewhere(const std::string& item);
  // The access token of the task's policy, asked for again (empty when
  // none came); registered as a secret.
  std::string freshToken();
  // The success report, with the task's bytes counted.
  void succeed(int64_t bytes);
  void stopped();
  // Drops the task's kept session once it has been reported.
  void forget();
  std::shared_ptr<onedrive::QuickXorHash> hash_ = std::make_shared<onedrive::QuickXorHash>();
  std::unique_ptr<TaskJournal> journal_;
  bool keptHandedOn_ = false;  // the session machine owns the kept session
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace driveferry::task
