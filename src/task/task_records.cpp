// The task's records: decoding the attributes, chunk entries, storage
// policy and credential record the task server hands out, fetching the
// policy (Init) and fetching it again for a fresh access token. Every
// secret that decodes is registered before anything can log it.
#include "platform/json.h"
#include "platform/log.h"
#include "task/TaskAdapter.h"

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

static_assert(aria2ChunkSize == onedrive::kCutRange, "cut ranges are 10 MiB, on Graph's grid");

bool OneDriveUpload::Init() {
  // An empty policy reply is answered by starting over; Tried bounds that to
  // two policy requests per task.
  for (;;) {
    if (Tried > 1) {
      Log("[ERROR] Failed to get policy #" + std::to_string(Attr.PolicyID) + " Info, abandoned");
      return Error();
    }
    if (Attr.Fname.empty()) {
      // A chunk list is counted before it is decoded: decoded, each entry
      // costs hundreds of bytes.
      if (Info.sqlInfo.Attr.is_string() &&
          platform::json::CountArrayEntries(Info.sqlInfo.Attr.get_ref<const std::string&>(),
                                            "chunks", kMaxChunks) > kMaxChunks) {
        Log("[Error] Task refused,the chunk list holds more than " + std::to_string(kMaxChunks) +
            " entries, the most a task may have");
        return Error();
      }
      // An "attr" that is not a string at all fails here like text that
      // does not decode.
      std::string error = platform::json::DecodeEmbedded(Info.sqlInfo.Attr, Attr);
      if (!error.empty()) {
        Log("[ERROR] Failed to decode task infomation,  " + error);
        return Error();
      }
    }
    if (std::string why = refusal(); !why.empty()) {
      Log("[Error] Task refused," + why);
      return Error();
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

std::string OneDriveUpload::freshToken() {
  // The task server holds the OneDrive credentials and renews them; the
  // policy carries the token it has now.
  std::string reply = Info.apiInfo.GetPolicy(Attr.PolicyID);
  if (reply.empty()) return "";
  policy fresh;
  std::string error = platform::json::Decode(reply, fresh);
  platform::RegisterSecret(fresh.AK);
  if (fresh.SK.is_string()) platform::RegisterSecret(fresh.SK.get_ref<const std::string&>());
  if (!error.empty()) return "";
  OnedriveState state;
  (void)platform::json::DecodeEmbedded(fresh.SK, state);
  platform::RegisterSecret(state.Token.Data.AccessToken);
  return state.Token.Data.AccessToken;
}

}  // namespace driveferry::task
