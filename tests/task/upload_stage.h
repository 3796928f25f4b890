// The stage the upload task tests play on: the emulator in-process as the
// task server (handing out a storage policy of the stage's own) and as
// Graph, a scratch site directory and the captured log. Its end checks that
// no secret of the task server or of the policy reached the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "onedrive/client.h"
#include "peers/peer.h"
#include "platform/http.h"
#include "support/test_support.h"
#include "task/TaskAdapter.h"
#include "task/run_context.h"

namespace driveferry::task::stage {

using Json = nlohmann::json;
using testing::Bytes;

inline constexpr char kTaskToken[] = "tasktoken-SECRET-7f3a";
inline constexpr char kAccessToken[] = "accesstoken-SECRET-91c2";
inline constexpr char kAK[] = "ak-SECRET-5d0e";
inline constexpr char kRefreshToken[] = "refresh-SECRET-0b77";
inline constexpr char kOpPwd[] = "oppwd-SECRET-c4d1";
inline constexpr char kBucket[] = "client-id-123";
inline constexpr int64_t kPolicyID = 3;
inline constexpr int64_t kTaskID = 42;

// The credential record as the policy's "sk" carries it.
inline std::string CredentialText(const std::string& accessToken = kAccessToken) {
  return Json{{"redirect_uri", "http://localhost/callback"},
              {"token",
               {{"obtained", 1700000000},
                {"data",
                 {{"token_type", "Bearer"},
                  {"scope", "Files.ReadWrite.All offline_access"},
                  {"expires_in", 3600},
                  {"ext_expires_in", 3600},
                  {"access_token", accessToken},
                  {"refresh_token", kRefreshToken}}}}}}
      .dump();
}

// A storage policy reply with every key; `sk` as given.
inline std::string PolicyText(const Json& sk = CredentialText()) {
  return Json{{"id", kPolicyID},     {"policy_name", "OneDrive"}, {"policy_type", "onedrive"},
              {"server", ""},        {"bucketname", kBucket},     {"bucket_private", 0},
              {"url", ""},           {"ak", kAK},                 {"sk", sk},
              {"op_name", "op"},     {"op_pwd", kOpPwd},          {"file_type", ""},
              {"mimetype", ""},      {"max_size", 0},             {"autoname", 1},
              {"dirrule", "{uid}"},  {"namerule", "{randomkey}"}, {"origin_link", 0}}
      .dump();
}

// An "attr" value: the attribute record as JSON text inside a JSON string.
inline Json Attr(const Json& fields) {
  Json attr = {{"fname", "y.bin"}, {"objname", "y.bin"}, {"savePath", "docs"},
               {"policyId", kPolicyID}};
  if (!fields.is_null()) attr.update(fields);
  return Json(attr.dump());
}

inline std::string GraphErrorBody(const std::string& code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// A reply with exactly `body` (none when empty, not Graph's error body), for
// a task server endpoint or Graph, once the request's body arrived whole
// (what a service that read the upload answers); `delay_seconds` before it
// (a slow peer).
inline testing::Fault Answer(int status, std::string body, double delay_seconds = 0,
                             testing::Headers headers = {}) {
  testing::Fault f = testing::ReplyAfterBody(status, std::move(body), std::move(headers));
  f.delay_seconds = delay_seconds;
  return f;
}

// What Excute built the client from.
struct BuiltClient {
  std::string clientID;
  std::string clientSecret;
  std::string accessToken;
};

class Stage {
 public:
  Stage()
      : peer([this](emulator::Options& o) {
          o.token = kTaskToken;
          o.access_token = kAccessToken;
          o.site_dir = dir.path();  // where the tasks' local files lie
        }) {
    EXPECT_EQ(peer.error(), "");
    settings.http.connect_timeout_seconds = 2;
    settings.http.stall_timeout_seconds = 2;
    context.graph.http = settings.http;
    context.graph.base = peer.GraphBase();
    site["basePath"] = dir.path() + "/";
    // The policy the tasks name: the stage's own, secrets and all.
    peer.SetPolicy(kPolicyID, Json::parse(PolicyText()));
  }
  ~Stage() {
    for (const char* secret : {kTaskToken, kAccessToken, kAK, kRefreshToken, kOpPwd}) {
      EXPECT_FALSE(log.Contains(secret)) << "a secret reached the log: " << secret;
    }
    const std::string sk = CredentialText();
    EXPECT_FALSE(log.Contains(sk.substr(0, sk.size() / 2)));
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Every policy request from now on gets `body` as it stands (whatever id
  // it names). A Script of "getPolicy" after it makes an exception.
  void AnswerPolicy(std::string body) {
    peer.ScriptFrom("getPolicy", 1, Answer(200, std::move(body)));
  }

  // The real implementation, with the client's waits recorded instead of
  // slept and what the client was built from kept.
  TaskFactory Factory() {
    return [this](taskInfo& info) {
      std::unique_ptr<Task> t = MakeOneDriveUpload(info);
      auto* upload = dynamic_cast<OneDriveUpload*>(t.get());
      upload->prepareClient = [this](onedrive::Client& c) {
        {
          std::lock_guard<std::mutex> guard(mu);
          built.push_back({c.ClientID, c.ClientSecret, c.AccessToken});
        }
        c.Sleep = [this](int64_t seconds) {
          std::lock_guard<std::mutex> guard(mu);
          waits.push_back(seconds);
        };
      };
      return t;
    };
  }

  // Factory(), with the Graph client's retry waits recorded in `retry_waits`
  // instead of slept (their random part fixed at its middle); each wait
  // returns `carry_on` (false: a stop came during it). `adjust` sets or
  // checks more of the client first.
  TaskFactory RetryRecordingFactory(std::vector<double>* retry_waits, bool carry_on = true,
                                    std::function<void(onedrive::Client&)> adjust = nullptr) {
    return [this, retry_waits, carry_on, adjust](taskInfo& info) {
      std::unique_ptr<Task> t = Factory()(info);
      auto* upload = dynamic_cast<OneDriveUpload*>(t.get());
      auto inner = upload->prepareClient;
      upload->prepareClient = [inner, retry_waits, carry_on, adjust](onedrive::Client& c) {
        inner(c);
        if (adjust) adjust(c);
        c.Retry.random = [] { return 0.5; };
        c.Retry.sleep = [retry_waits, carry_on](double seconds) {
          retry_waits->push_back(seconds);
          return carry_on;
        };
      };
      return t;
    };
  }

  // A connection record for the task server with its token and the stage's lock.
  api::ApiInfo Api() { return api::ApiInfo{kTaskToken, peer.ApiUrl(), "", &lock, settings}; }

  // A whole-file task without "fsize" gets the size of its local file, as a
  // site records it; a test of a wrong fsize gives one.
  taskInfo Info(const std::string& type, const Json& attr, int64_t id = kTaskID) {
    taskInfo info;
    info.sqlInfo.ID = id;
    info.sqlInfo.TaskName = "task";
    info.sqlInfo.TaskType = type;
    info.sqlInfo.Attr = WithFsize(type, attr);
    info.apiInfo = Api();
    info.siteInfo = &site;
    return info;
  }

  // One task through Run: Init, then Excute when that succeeded.
  void Run(const std::string& type, const Json& attr, int64_t id = kTaskID) {
    taskInfo info = Info(type, attr, id);
    info.Run(Factory());
  }

  // The reports the task server received with its token: (task id,
  // success), in the order they were answered; whatever the answer.
  std::vector<std::pair<int64_t, bool>> Reports() const {
    std::vector<std::pair<int64_t, bool>> out;
    for (const testing::PeerRequest& r : peer.Requests()) {
      const bool success = r.kind == "setSuccess";
      if (!success && r.kind != "setError") continue;
      if (r.Header("Authorization") != std::string("Bearer ") + kTaskToken) continue;
      const size_t at = r.target.find("?id=");
      if (at == std::string::npos) continue;
      out.emplace_back(std::stoll(r.target.substr(at + 4)), success);
    }
    return out;
  }

  // The requests Graph received (items and upload URLs), in the order
  // they were answered.
  std::vector<testing::PeerRequest> GraphRequests() const {
    std::vector<testing::PeerRequest> out;
    for (testing::PeerRequest& r : peer.Requests()) {
      if (r.target.rfind("/v1.0/", 0) == 0 || r.target.rfind("/_upload/", 0) == 0) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  std::vector<int64_t> Waits() {
    std::lock_guard<std::mutex> guard(mu);
    return waits;
  }
  std::vector<BuiltClient> Built() {
    std::lock_guard<std::mutex> guard(mu);
    return built;
  }

  // What every ApiInfo of the stage carries: the task server's timeouts.
  api::TransportSettings settings;
  // What the stage's tasks are handed as a run's (Graph's settings: the
  // emulator's address, the timeouts; readRoots), bound to the thread that
  // made the stage, where its tasks run.
  task::RunContext context;
  task::RunBinding bound_context{&context};
  // The site's storage root (basePath), the emulator's too.
  testing::TempDir dir;
  testing::Peer peer;
  // Every successful upload ends in a throughput line whose time and rate
  // differ from run to run, and every task in its "Done:" line; the
  // line-by-line checks here leave both out (TaskEndLineTest and the
  // end-to-end operations tests check them).
  struct StageLog : testing::LogCapture {
    std::vector<std::string> Messages() const {
      std::vector<std::string> out;
      for (std::string& m : LogCapture::Messages()) {
        if (m.find("][Info] Uploaded ") == std::string::npos &&
            m.find("] Done: ") == std::string::npos) {
          out.push_back(std::move(m));
        }
      }
      return out;
    }
    // Every line, the ones Messages leaves out included.
    std::vector<std::string> AllMessages() const { return LogCapture::Messages(); }
  } log;
  std::mutex lock;
  SiteInfo site;

 private:
  Json WithFsize(const std::string& type, const Json& attr) const {
    if (type != kUploadSingle && type != kUploadRegularRemote) return attr;
    if (!attr.is_string()) return attr;
    Json fields = Json::parse(attr.get<std::string>(), nullptr, false);
    if (!fields.is_object() || fields.contains("fsize")) return attr;
    auto text = [&](const char* key) {
      return fields.contains(key) && fields[key].is_string() ? fields[key].get<std::string>() : "";
    };
    const std::string path =
        type == kUploadRegularRemote
            ? text("originPath")
            : site.at("basePath") + "public/uploads/" + text("savePath") + "/" + text("objname");
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return attr;
    fields["fsize"] = static_cast<uint64_t>(st.st_size);
    return Json(fields.dump());
  }

  std::mutex mu;
  std::vector<int64_t> waits;
  std::vector<BuiltClient> built;
};

}  // namespace driveferry::task::stage
