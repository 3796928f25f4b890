// Graph as Business drives and long uploads meet it: the session request's
// item as Business refuses it, the drive's quota, session lifetimes that
// each range extends, upload URLs on a host of their own, access tokens that
// expire while the task server hands out fresh ones, and sessions that die.
#include <thread>

#include "emulator_fixture.h"

namespace driveferry::emulator::testing {
namespace {

nlohmann::json Json(const httplib::Result& r) {
  if (!r) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

class LongUploadTest : public EmulatorTest {
 protected:
  httplib::Result PostSession(const std::string& item_path, const std::string& body,
                              const httplib::Headers& auth) {
    return Client()->Post(("/v1.0/me/drive/root:/" + item_path + ":/createUploadSession").c_str(),
                          auth, body, "application/json");
  }
  httplib::Result PostSession(const std::string& item_path, const std::string& body) {
    return PostSession(item_path, body, GraphAuth());
  }

  // The path of a session reply's upload URL; empty (and a failure) otherwise.
  std::string UploadPath(const httplib::Result& r) {
    if (!r || r->status != 200) {
      ADD_FAILURE() << "session not created: " << (r ? r->body : "no reply");
      return {};
    }
    std::string url = Json(r).value("uploadUrl", "");
    EXPECT_EQ(url.rfind(emulator_->UploadBaseUrl() + "/_upload/", 0), 0u) << url;
    return url.substr(emulator_->UploadBaseUrl().size());
  }

  // The access token of storage policy 1, as the task server hands it out.
  std::string PolicyToken() {
    auto r = TaskGet("getPolicy?id=1");
    if (!r || r->status != 200) return {};
    auto sk = nlohmann::json::parse(Json(r)["sk"].get<std::string>());
    return sk["token"]["data"]["access_token"];
  }
  static httplib::Headers Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
};

// OneDrive for Business answers 400 to a session item naming fileSize (a
// property documented for OneDrive Personal only), size or @odata.type;
// Personal takes them. Both take other keys (name, description) and ignore them.
TEST_F(LongUploadTest, BusinessRefusesSizeAndTypeInTheSessionItem) {
  struct Case {
    const char* name;
    std::string item;
    int personal;
    int business;
  };
  const Case cases[] = {
      {"behaviour only", R"({"@microsoft.graph.conflictBehavior":"replace"})", 200, 200},
      {"name and description",
       R"({"@microsoft.graph.conflictBehavior":"rename","name":"x.bin","description":"d"})", 200,
       200},
      {"fileSize", R"({"@microsoft.graph.conflictBehavior":"replace","fileSize":700})", 200, 400},
      {"size", R"({"size":700})", 200, 400},
      {"@odata.type", R"({"@odata.type":"microsoft.graph.driveItemUploadableProperties"})", 200,
       400},
  };
  for (bool business : {false, true}) {
    StartWith([&](Options& o) { o.business = business; });
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(business ? "business, " : "personal, ") + c.name);
      auto r = PostSession("b/" + std::to_string(++n) + ".bin", R"({"item":)" + c.item + "}");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, business ? c.business : c.personal) << r->body;
      if (r->status == 400) {
        EXPECT_EQ(Json(r)["error"]["code"], "invalidRequest");
      }
    }
  }
  // A Business session without fileSize uploads as any other.
  std::string url =
      UploadPath(PostSession("b/whole.bin", R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})"));
  const std::string bytes = Bytes(1000, 3);
  EXPECT_EQ(PutRange(url, bytes, 0, bytes.size())->status, 201);
  EXPECT_EQ(ReadFile(drive() + "/b/whole.bin"), bytes);
}

// With a quota, an upload that would take the drive over it gets 507
// quotaLimitReached: a content PUT by its length, a session by its declared
// fileSize at once, or by its first range's total; nothing is stored.
TEST_F(LongUploadTest, QuotaRefusesWhatWouldNotFit) {
  StartWith([](Options& o) {
    o.quota = 1500;
    o.lenient = true;
  });
  ASSERT_EQ(PutContent("q/first.bin", Bytes(1000))->status, 201);
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    int want;
  };
  std::string open = UploadPath(PostSession("q/open.bin", ""));
  const Case cases[] = {
      {"content PUT over", [&] { return PutContent("q/big.bin", Bytes(501)); }, 507},
      {"session with fileSize over",
       [&] { return PostSession("q/s.bin", R"({"item":{"fileSize":501}})"); }, 507},
      {"first range's total over", [&] { return PutRange(open, Bytes(100), 0, 501); }, 507},
      {"session with fileSize that fits",
       [&] { return PostSession("q/t.bin", R"({"item":{"fileSize":500}})"); }, 200},
      {"content PUT that fits", [&] { return PutContent("q/fits.bin", Bytes(500)); }, 201},
      {"full: even one byte", [&] { return PutContent("q/one.bin", "x"); }, 507},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.send();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << r->body;
    if (c.want == 507) {
      EXPECT_EQ(Json(r)["error"]["code"], "quotaLimitReached");
    }
  }
  EXPECT_EQ(Status()["uploads"].size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(drive() + "/q/big.bin"));
}

// "Each fragment uploaded during the session extends the expiration time":
// a session lives its lifetime from its latest range, not from its creation.
TEST_F(LongUploadTest, EachRangeExtendsTheSessionsLife) {
  StartWith([](Options& o) {
    o.session_ttl = 0.6;
    o.lenient = true;
  });
  std::string url = UploadPath(PostSession("ttl/a.bin", ""));
  const std::string bytes = Bytes(40, 5);
  // Four ranges 0.3 s apart: 1.2 s in all, twice the lifetime.
  for (uint64_t from = 0; from < 30; from += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = PutRange(url, bytes.substr(from, 10), from, bytes.size());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << "range at " << from;
    EXPECT_TRUE(Json(r)["expirationDateTime"].is_string());
  }
  // A status request does not extend it: idle for longer than the lifetime, it is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Client()->Get(url.c_str())->status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto late = PutRange(url, bytes.substr(30), 30, bytes.size());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 404);
  EXPECT_EQ(Json(late)["error"]["code"], "itemNotFound");
  EXPECT_EQ(Status()["sessions"]["expired"], 1);
}

// Upload URLs name another host than Graph's (the same server under another
// name, or the one given), so that a client can tell by the host that
// Graph's token must not go along; one that sends it still gets 401.
TEST_F(LongUploadTest, UploadUrlsLiveOnAHostOfTheirOwn) {
  EXPECT_EQ(UploadHostFor("127.0.0.1"), "localhost");
  EXPECT_EQ(UploadHostFor("::1"), "localhost");
  EXPECT_EQ(UploadHostFor("localhost"), "127.0.0.1");
  EXPECT_EQ(UploadHostFor("10.1.2.3"), "10.1.2.3");

  StartWith(nullptr);
  auto r = PostSession("h/a.bin", "");
  ASSERT_TRUE(r);
  const std::string url = Json(r)["uploadUrl"];
  EXPECT_EQ(url.rfind("http://localhost:" + std::to_string(emulator_->port()) + "/_upload/", 0),
            0u)
      << url;
  // The upload host reaches the same server.
  httplib::Client upload("localhost", emulator_->port());
  const std::string path = url.substr(emulator_->UploadBaseUrl().size());
  httplib::Headers with_token = GraphAuth();
  with_token.emplace("Content-Range", "bytes 0-9/10");
  auto refused = upload.Put(path.c_str(), with_token, Bytes(10), "application/octet-stream");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(upload.Put(path.c_str(), {{"Content-Range", "bytes 0-9/10"}}, Bytes(10),
                       "application/octet-stream")
                ->status,
            201);

  StartWith([](Options& o) { o.upload_host = "uploads.invalid"; });
  EXPECT_EQ(Json(PostSession("h/b.bin", ""))["uploadUrl"].get<std::string>().rfind(
                "http://uploads.invalid:" + std::to_string(emulator_->port()) + "/_upload/", 0),
            0u);
}

// With a token lifetime, the task server's every policy carries a fresh
// token; Graph refuses an expired one with 401 InvalidAuthenticationToken
// (and says so), an unknown one too, and takes the fresh one.
TEST_F(LongUploadTest, AccessTokensExpireAndPoliciesCarryFreshOnes) {
  StartWith([](Options& o) { o.token_ttl = 0.5; });
  const std::string first = PolicyToken();
  const std::string second = PolicyToken();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_NE(first, kAccessToken);
  EXPECT_EQ(PostSession("tok/a.bin", "", Bearer(first))->status, 200);

  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  struct Case {
    const char* name;
    httplib::Headers auth;
    const char* message_part;
  };
  const Case cases[] = {
      {"expired policy token", Bearer(first), "expired"},
      {"expired configured token", GraphAuth(), "expired"},
      {"unknown token", Bearer("made-up"), "validation failure"},
      {"no token", {}, "validation failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::function<httplib::Result(const httplib::Headers&)> sends[] = {
        [&](const httplib::Headers& a) { return Client()->Get("/v1.0/me/drive/root:/tok/x", a); },
        [&](const httplib::Headers& a) { return PostSession("tok/b.bin", "", a); }};
    for (const auto& send : sends) {
      auto r = send(c.auth);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      auto error = Json(r)["error"];
      EXPECT_EQ(error["code"], "InvalidAuthenticationToken");
      EXPECT_NE(error["message"].get<std::string>().find(c.message_part), std::string::npos)
          << error.dump();
    }
  }
  const std::string fresh = PolicyToken();
  EXPECT_EQ(PostSession("tok/c.bin", "", Bearer(fresh))->status, 200);
  auto policy = Json(TaskGet("getPolicy?id=1"));
  auto sk = nlohmann::json::parse(policy["sk"].get<std::string>());
  EXPECT_EQ(sk["token"]["data"]["expires_in"], 1);  // whole seconds, rounded up

  auto counters = Status()["counters"];
  EXPECT_EQ(counters["tokens_issued"], 4);
  EXPECT_EQ(counters["expired_tokens"], 4);
  // No token appears in the status document.
  EXPECT_EQ(Status().dump().find(fresh), std::string::npos);
}

// A rotation period ends every token handed out so far at each of its turns,
// however young: one fetched just before a turn is refused just after it.
TEST_F(LongUploadTest, RotationEndsEveryTokenAtEachTurn) {
  StartWith([](Options& o) { o.token_rotate = 0.6; });
  const auto started = std::chrono::steady_clock::now();
  const std::string first = PolicyToken();
  EXPECT_NE(first, kAccessToken);
  EXPECT_EQ(PostSession("rot/a.bin", "", Bearer(first))->status, 200);
  // Just before the first turn (0.6 s after the start, give or take the start's own time).
  std::this_thread::sleep_until(started + std::chrono::milliseconds(450));
  const std::string late = PolicyToken();
  EXPECT_EQ(PostSession("rot/b.bin", "", Bearer(late))->status, 200);
  std::this_thread::sleep_until(started + std::chrono::milliseconds(800));
  for (const std::string& token : {first, late, std::string(kAccessToken)}) {
    auto r = PostSession("rot/c.bin", "", Bearer(token));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(Json(r)["error"]["code"], "InvalidAuthenticationToken");
  }
  const std::string fresh = PolicyToken();
  EXPECT_EQ(PostSession("rot/d.bin", "", Bearer(fresh))->status, 200);
  auto sk = nlohmann::json::parse(Json(TaskGet("getPolicy?id=1"))["sk"].get<std::string>());
  EXPECT_EQ(sk["token"]["data"]["expires_in"], 1);
}

// Without a lifetime every policy hands out the configured token, valid for ever.
TEST_F(LongUploadTest, WithoutALifetimeTheConfiguredTokenServes) {
  StartWith(nullptr);
  EXPECT_EQ(PolicyToken(), kAccessToken);
  EXPECT_EQ(PolicyToken(), kAccessToken);
  EXPECT_EQ(PostSession("tok/a.bin", "")->status, 200);
}

// The "expire" fault kills the session a request to its upload URL names,
// for good: that request and every later one get 404, and on a Business
// drive the path is free for a new session at once.
TEST_F(LongUploadTest, ExpireFaultEndsTheSessionForGood) {
  Fault f;
  EXPECT_EQ(ParseFault("range:2=expire", f), "");
  EXPECT_TRUE(f.expire_session);
  for (const char* bad : {"content:1=expire", "session:1=expire", "range:1=expire,status:500"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(ParseFault(bad, f), "");
  }

  StartWith(
      [](Options& o) {
        o.business = true;
        o.lenient = true;
      },
      {"range:2=expire"});
  std::string url = UploadPath(PostSession("die/a.bin", ""));
  const std::string bytes = Bytes(20, 6);
  EXPECT_EQ(PutRange(url, bytes.substr(0, 10), 0, 20)->status, 202);
  auto dead = PutRange(url, bytes.substr(10), 10, 20);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->status, 404);
  EXPECT_EQ(Json(dead)["error"]["code"], "itemNotFound");
  EXPECT_EQ(Client()->Get(url.c_str())->status, 404);
  EXPECT_EQ(Client()->Delete(url.c_str())->status, 404);

  std::string again = UploadPath(PostSession("die/a.bin", ""));
  EXPECT_EQ(PutRange(again, bytes, 0, 20)->status, 201);
  EXPECT_EQ(ReadFile(drive() + "/die/a.bin"), bytes);
  auto log = Status()["session_log"];
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["state"], "expired");
  EXPECT_EQ(log[0]["events"], nlohmann::json({"range 202", "range 404", "status 404", "cancel 404"}));
  EXPECT_EQ(log[1]["state"], "completed");
}

}  // namespace
}  // namespace driveferry::emulator::testing
