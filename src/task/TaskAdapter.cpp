// OneDriveUpload: from a task record to a file in OneDrive.
//
// Every path through a task ends in exactly one report to the task server:
// SetSuccess once the upload went through, or a task line followed by Error
// at the first step that failed. Files are opened one at a time and closed
// by the operation that opened them; nothing of a file is held in memory but
// the one cut chunk the client buffers while it sends it.
#include "task/TaskAdapter.h"

#include <optional>

#include "platform/file.h"
#include "platform/log.h"
#include "platform/stop.h"
#include "platform/url.h"
#include "task/LogText.h"
#include "task/stats.h"

namespace driveferry::task {

void DecodeJson(platform::json::ObjectReader& r, chunkFile& out) {
  r.Read("id", out.ID);
  r.Read("user", out.User);
  r.Read("ctx", out.CTX);
  r.Read("time", out.Time);
  r.Read("obj_name", out.ObjName);
  r.Read("chunk_id", out.ChunkID);
  r.Read("sum", out.Sum);
}

void DecodeJson(platform::json::ObjectReader& r, oneDriveUploadAttr& out) {
  r.Read("fname", out.Fname);
  r.Read("path", out.Path);
  r.Read("objname", out.Objname);
  r.Read("savePath", out.SavePath);
  r.Read("fsize", out.Fsize);
  r.Read("picInfo", out.PicInfo);
  r.Read("policyId", out.PolicyID);
  r.Read("chunks", out.Chunks);
  r.Read("originPath", out.OriginPath);
}

void DecodeJson(platform::json::ObjectReader& r, policy& out) {
  r.Read("id", out.ID);
  r.Read("policy_name", out.PolicyName);
  r.Read("policy_type", out.PolicyType);
  r.Read("server", out.Server);
  r.Read("bucketname", out.BucketName);
  r.Read("bucket_private", out.BucketPrivate);
  r.Read("url", out.URL);
  r.Read("ak", out.AK);
  r.Read("sk", out.SK);
  r.Read("op_name", out.OpName);
  r.Read("op_pwd", out.OpPwd);
  r.Read("file_type", out.FileType);
  r.Read("mimetype", out.MIMEType);
  r.Read("max_size", out.MaxSize);
  r.Read("autoname", out.AutoName);
  r.Read("dirrule", out.DirRule);
  r.Read("namerule", out.NameRule);
  r.Read("origin_link", out.OriginLink);
}

void DecodeJson(platform::json::ObjectReader& r, OnedriveState::TokenData& out) {
  r.Read("token_type", out.TokenType);
  r.Read("scope", out.Scope);
  r.Read("expires_in", out.ExpiresIn);
  r.Read("ext_expires_in", out.ExtExpiresIn);
  r.Read("access_token", out.AccessToken);
}

void DecodeJson(platform::json::ObjectReader& r, OnedriveState::TokenRecord& out) {
  r.Read("obtained", out.Obtained);
  r.Read("data", out.Data);
}

void DecodeJson(platform::json::ObjectReader& r, OnedriveState& out) {
  r.Read("redirect_uri", out.RedirectURI);
  r.Read("token", out.Token);
}

namespace {

// The item's path below the drive root. The names are the site's plain text,
// joined as they stand (no separator added, removed or collapsed), and
// escaped for the URL: a "#", "?" or "%" in a name is part of the name, not
// the start of a fragment, a query or an escape.
std::string GraphItemPath(const std::string& savePath, const std::string& objname) {
  return "/me/drive/root:/" + platform::EscapePath(savePath) + "/" + platform::EscapePath(objname);
}

// Why an upload session that took every planned range is still without its
// file, or the empty text when it has it.
std::string StillExpected(bool nothingSent, const std::string& lastReply) {
  if (nothingSent) return "no chunk to upload";
  onedrive::uploadSessionResponse session;
  (void)platform::json::Decode(lastReply, session);
  if (session.NextExpectedRanges.empty()) return "";
  return "the upload session still expects bytes " + session.NextExpectedRanges.front();
}

}  // namespace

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
  Info.apiInfo.SetError(Info.sqlInfo.ID);
  stats::TaskFailed();
  return false;
}

void OneDriveUpload::Uploaded(int64_t bytes) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const double mib_per_s = seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0;
  Log("[Info] Uploaded " + std::to_string(bytes) + " bytes in " + platform::FormatFixed2(seconds) +
      " s (" + platform::FormatFixed2(mib_per_s) + " MiB/s)");
  stats::TaskSucceeded(bytes);
}

bool OneDriveUpload::Init() {
  // An empty policy reply is answered by starting over; Tried bounds that to
  // two policy requests per task.
  for (;;) {
    if (Tried > 1) {
      Log("[ERROR] Failed to get policy #" + std::to_string(Attr.PolicyID) + " Info, abandoned");
      return Error();
    }
    if (Attr.Fname.empty()) {
      // An "attr" that is not a string at all fails here like text that
      // does not decode.
      std::string error = platform::json::DecodeEmbedded(Info.sqlInfo.Attr, Attr);
      if (!error.empty()) {
        Log("[ERROR] Failed to decode task infomation,  " + error);
        return Error();
      }
    }
    std::string reply = Info.apiInfo.GetPolicy(Attr.PolicyID);
    if (reply.empty()) {
      ++Tried;
      Log("[ERROR] Failed to get policy #" + std::to_string(Attr.PolicyID) + " Info, retring...");
      continue;
    }
    // The decoder's error texts name keys, never values: the policy carries
    // the OneDrive credentials.
    std::string error = platform::json::Decode(reply, Policy);
    platform::RegisterSecret(Policy.AK);  // whatever decoded never reaches the log
    if (Policy.SK.is_string()) platform::RegisterSecret(Policy.SK.get_ref<const std::string&>());
    if (!error.empty()) {
      Log("[ERROR] Failed to decode policy infomation,  " + error);
      return Error();
    }
    return true;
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
  c.Init();
  if (prepareClient) prepareClient(c);

  if (Type == kUploadSingle || Type == kUploadRegularRemote) {
    uploadRegularFile(c);
  } else if (Type == kUploadChunks || Type == kUploadLargeRemote) {
    uploadChunks(c);
  }
}

void OneDriveUpload::uploadRegularFile(onedrive::Client& c) {
  const std::string localPath =
      Type == kUploadRegularRemote
          ? Attr.OriginPath
          : BasePath + "public/uploads/" + Attr.SavePath + "/" + Attr.Objname;
  platform::File file;
  std::string error = platform::File::Open(localPath, file);
  if (!error.empty()) {
    Log("[Error] Failed to open file," + error);
    Error();
    return;
  }

  const std::string graphPath = GraphItemPath(Attr.SavePath, Attr.Objname) + ":/content";
  const int64_t size = file.RemainingSize();
  error = c.PutFile(graphPath, file);
  if (!error.empty()) {
    Log(platform::AbortRequested() ? "[Error] Stopped before the upload finished"
                                   : "[Error] Upload Failed," + error);
    Error();
  } else {
    std::string msg = Info.apiInfo.SetSuccess(Info.sqlInfo.ID);
    if (!msg.empty()) Log("[Error] " + msg);
    Uploaded(size);
  }
  file.Close();
}

std::pair<std::vector<Chunk>, std::string> OneDriveUpload::buildChunks() {
  std::vector<Chunk> plan;

  if (Type != kUploadChunks) {
    // Cut ranges of one large file; "fsize" alone decides, the file itself
    // is first touched when its chunks are sent.
    // The size test is unsigned, the end test signed, so that a size beyond
    // the signed range still ends after one chunk instead of wrapping.
    const uint64_t fsize = Attr.Fsize;
    int64_t offset = 0;
    do {
      int64_t length = aria2ChunkSize;
      if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(aria2ChunkSize) > fsize) {
        length = static_cast<int64_t>(fsize - static_cast<uint64_t>(offset));
      }
      plan.push_back(Chunk{1, offset, offset + length - 1, Attr.OriginPath});
      offset += length;
    } while (offset < static_cast<int64_t>(fsize));
    return {std::move(plan), ""};
  }

  // One chunk per pre-uploaded chunk file, in list order, each as long as
  // its file.
  int64_t offset = 0;
  for (const chunkFile& entry : Attr.Chunks) {
    std::string path = BasePath + "public/uploads/chunks/" + entry.ObjName + ".chunk";
    platform::FileStatus status = platform::StatPath(path);
    if (!status.exists) {
      // Absence has its own wording; any other failure (a directory that may
      // not be searched) keeps the platform's text, which names the path.
      if (status.error.empty()) return {std::move(plan), "Chunk file " + path + " not exist"};
      return {std::move(plan), status.error};
    }
    plan.push_back(Chunk{0, offset, offset + status.size - 1, path});
    offset += status.size;
  }
  // Each range declares "fsize" as the total, so chunk files that add up to
  // anything else can never complete the session: fewer bytes leave it
  // waiting after the last range, which would be reported as done although
  // OneDrive never made the file. Nothing is sent for such a plan.
  if (static_cast<uint64_t>(offset) != Attr.Fsize) {
    return {std::move(plan), "chunk files add up to " + std::to_string(offset) +
                                 " bytes, not the file's " + std::to_string(Attr.Fsize)};
  }
  return {std::move(plan), ""};
}

bool OneDriveUpload::uploadSingleChunk(const Chunk& chunk, onedrive::Client& c,
                                       const std::string& uploadURL) {
  platform::File file;
  std::string error = platform::File::Open(chunk.ChunkPath, file);
  if (!error.empty()) {
    Log("[Error] Failed to open file," + error);
    return Error();
  }

  // A cut range is read through the reader into the client's buffer; a chunk
  // file is streamed from its first byte.
  std::optional<platform::BufferedReader> reader;
  if (chunk.Type == 1) {
    (void)file.Seek(chunk.From);
    reader.emplace(file, 4096);
  }
  auto [reply, uploadError] =
      c.UploadChunk(uploadURL, chunk.From, chunk.To, static_cast<int64_t>(Attr.Fsize), file,
                    reader ? &*reader : nullptr);
  reader.reset();
  file.Close();

  if (!uploadError.empty()) {
    Log(platform::AbortRequested() ? "[Error] Stopped before the upload finished"
                                   : "[Error] Failed to upload chunk," + uploadError);
    return Error();
  }
  lastChunkReply_ = std::move(reply);
  return true;
}

void OneDriveUpload::uploadChunks(onedrive::Client& c) {
  auto [uploadURL, error] =
      c.CreateUploadSession(GraphItemPath(Attr.SavePath, Attr.Objname) + ":/createUploadSession");
  if (!error.empty()) {
    Log("[Error] Failed to create upload session," + error);
    Error();
    return;
  }

  // Planned only once the session exists; a failed plan leaves the session
  // to expire on Graph's side.
  auto [plan, planError] = buildChunks();
  if (!planError.empty()) {
    Log("[Error] Failed to upload chunks," + planError);
    Error();
    return;
  }

  int64_t progress = 0;
  for (const Chunk& chunk : plan) {
    // After the stop's abort no further range starts: the session is
    // cancelled and the task reported failed.
    if (platform::AbortRequested()) {
      Log("[Error] Stopped before the upload finished");
      Error();
      Info.apiInfo.CancelUploadSession(uploadURL);
      return;
    }
    if (!uploadSingleChunk(chunk, c, uploadURL)) {
      Info.apiInfo.CancelUploadSession(uploadURL);
      return;
    }
    progress += chunk.To - chunk.From + 1;
    // A fraction of the whole in single precision, unclamped: 0/0 prints
    // "NaN", bytes against an "fsize" of 0 "+Inf".
    const float complete = static_cast<float>(progress) / static_cast<float>(Attr.Fsize);
    Log("[Info] Chunk uploaded, From:" + std::to_string(chunk.From) +
        " To:" + std::to_string(chunk.To) + " Total:" + std::to_string(Attr.Fsize) +
        " Complete:" + platform::FormatFixed2(complete));
  }

  // Graph answers the range that completes the file with the item. A last
  // range answered 202 with ranges still expected means the chunks fell
  // short of the size the session was given; an empty plan sent nothing.
  // Either way there is no file in OneDrive, and no success to report.
  if (std::string missing = StillExpected(plan.empty(), lastChunkReply_); !missing.empty()) {
    Log("[Error] Failed to upload chunks," + missing);
    Error();
    Info.apiInfo.CancelUploadSession(uploadURL);
    return;
  }

  std::string msg = Info.apiInfo.SetSuccess(Info.sqlInfo.ID);
  if (!msg.empty()) Log("[Error] " + msg);
  Uploaded(static_cast<int64_t>(Attr.Fsize));
}

}  // namespace driveferry::task
