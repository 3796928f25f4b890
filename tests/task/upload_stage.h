// The stage the upload task tests play on: a fake task server that hands out
// a storage policy, a fake Graph, a scratch site directory and the captured
// log. Its end checks that no secret of the task server or of the policy
// reached the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_graph.h"
#include "fakes/fake_task_server.h"
#include "onedrive/client.h"
#include "platform/http.h"
#include "support/test_support.h"
#include "task/TaskAdapter.h"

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

inline testing::FakeReply TaskServerReply(int status, std::string body,
                                         std::chrono::milliseconds delay = {}) {
  testing::FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.delay = delay;
  return reply;
}

inline std::string GraphErrorBody(const std::string& code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

inline testing::scripted::Reply GraphReply(int status, std::string body) {
  return testing::scripted::Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// What Excute built the client from.
struct BuiltClient {
  std::string clientID;
  std::string clientSecret;
  std::string accessToken;
};

class Stage {
 public:
  Stage() : server(kTaskToken) {
    settings.http.connect_timeout_seconds = 2;
    settings.http.stall_timeout_seconds = 2;
    settings.graph = graph.BaseUrl();
    site["basePath"] = dir.path() + "/";
    server.SetPolicy(kPolicyID, PolicyText());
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

  taskInfo Info(const std::string& type, const Json& attr, int64_t id = kTaskID) {
    taskInfo info;
    info.sqlInfo.ID = id;
    info.sqlInfo.TaskName = "task";
    info.sqlInfo.TaskType = type;
    info.sqlInfo.Attr = attr;
    info.apiInfo = server.Api(&lock);
    info.apiInfo.settings = settings;
    info.siteInfo = &site;
    return info;
  }

  // One task through Run: Init, then Excute when that succeeded.
  void Run(const std::string& type, const Json& attr, int64_t id = kTaskID) {
    taskInfo info = Info(type, attr, id);
    info.Run(Factory());
  }

  // The reports the task server received: (task id, success), in order.
  std::vector<std::pair<int64_t, bool>> Reports() const {
    std::vector<std::pair<int64_t, bool>> out;
    for (const testing::Report& r : server.Reports()) out.emplace_back(r.id, r.success);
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

  testing::FakeTaskServer server;
  testing::FakeGraph graph;
  // What every ApiInfo of the stage carries: timeouts and the fake's address.
  api::TransportSettings settings;
  testing::TempDir dir;
  // Every successful upload ends in a throughput line whose time and rate
  // differ from run to run; the line-by-line checks here leave it out (the
  // end-to-end operations tests check it).
  struct StageLog : testing::LogCapture {
    std::vector<std::string> Messages() const {
      std::vector<std::string> out;
      for (std::string& m : LogCapture::Messages()) {
        if (m.find("][Info] Uploaded ") == std::string::npos) out.push_back(std::move(m));
      }
      return out;
    }
  } log;
  std::mutex lock;
  SiteInfo site;

 private:
  std::mutex mu;
  std::vector<int64_t> waits;
  std::vector<BuiltClient> built;
};

}  // namespace driveferry::task::stage
