// The test-side wrapper: scripts in the order tests give them, the request
// read whole before a drop, and what it reads back from the emulator.
#include "peers/peer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

namespace driveferry::testing {
namespace {

// Each test runs on a fixture with a Peer of its own, so the script ordinals start at 1 again and
// the request log holds nothing from another test.
class PeerTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so a Peer that did not start shows
  // its reason here rather than as a row of failed requests.
  void SetUp() override { ASSERT_EQ(peer.error(), ""); }

  // Uploads whole content in one PUT of the "content" kind, with the token the peer asks for. The
  // client is made anew per call, so no kept-alive connection is shared between two Puts and a
  // scripted drop meets a request on a new one. An unanswered request gives a Result that tests
  // false.
  httplib::Result Put(const std::string& item, const std::string& body) {
    httplib::Client c("127.0.0.1", peer.emulator().port());
    c.set_read_timeout(10, 0);
    return c.Put(("/v1.0/me/drive/root:/" + item + ":/content").c_str(),
                 {{"Authorization", "Bearer " + Peer::AccessToken()}}, body,
                 "application/octet-stream");
  }

  Peer peer;
};

TEST_F(PeerTest, TheLatestScriptThatMatchesApplies) {
  peer.ScriptFrom("content", 1, Reply(500));
  peer.ScriptFrom("content", 1, Reply(503, std::string("{}")));  // replaces the first
  peer.Script("content", 2, Reply(507, std::string("")));        // an exception to it
  auto first = Put("a.bin", "");  // no body left unread: no lingering close
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "{}");
  auto second = Put("a.bin", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 507);
  EXPECT_EQ(second->body, "");
  // The exception covers the second request alone; the third falls back to the ScriptFrom given
  // before it.
  EXPECT_EQ(Put("a.bin", "")->status, 503);
  EXPECT_EQ(peer.Count("content"), 3u);
  EXPECT_FALSE(peer.File("a.bin").has_value());  // a scripted reply stores nothing
}

TEST_F(PeerTest, ReplyWithoutABodyCarriesGraphsError) {
  peer.Script("content", 1, Reply(503, std::nullopt, {{"Retry-After", "2"}}));
  auto r = Put("a.bin", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->get_header_value("Retry-After"), "2");
  EXPECT_NE(r->body.find("\"error\""), std::string::npos) << r->body;
}

// A drop comes after the whole body was read, as the recorder shows; on a
// request without a body it strikes at once.
TEST_F(PeerTest, DropsReadTheWholeRequestFirst) {
  peer.Script("content", 1, Drop());
  peer.Script("content", 2, DropAfter(3));
  peer.Script("item", 1, Drop());
  EXPECT_FALSE(Put("d.bin", "0123456789"));
  EXPECT_FALSE(Put("d.bin", "0123456789"));
  // The third request matches neither script, so it is served normally and creates the item: 201,
  // and the content that File returns below.
  auto stored = Put("d.bin", "0123456789");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 201);
  httplib::Client c("127.0.0.1", peer.emulator().port());
  EXPECT_FALSE(c.Get("/v1.0/me/drive/root:/d.bin", {{"Authorization", "Bearer " + Peer::AccessToken()}}));

  auto puts = peer.Requests("content");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].body, "0123456789");
  EXPECT_EQ(puts[0].outcome, "reset");
  // DropAfter(3) stops reading after three of the ten bytes, and the record holds just what was
  // read.
  EXPECT_EQ(puts[1].body, "012");
  EXPECT_EQ(puts[2].outcome, "201");
  EXPECT_EQ(peer.Requests("item").at(0).outcome, "reset");
  EXPECT_EQ(peer.File("d.bin"), "0123456789");
}

TEST_F(PeerTest, StalledRequestsAreInFlightUntilReleased) {
  peer.ScriptFrom("content", 1, Stall());
  std::thread a([this] { Put("s1.bin", "x"); });
  std::thread b([this] { Put("s2.bin", "y"); });
  // The two threads arrive in their own time, so the count is polled, for at most 500 x 10 ms = 5
  // s. That stays below the 10 s read timeout in Put, after which the clients would give up by
  // themselves.
  for (int i = 0; i < 500 && peer.InFlight("content") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(peer.InFlight("content"), 2u);
  peer.ReleaseStalled();
  a.join();
  b.join();
  EXPECT_EQ(peer.InFlight("content"), 0u);
  // This count covers answered requests, so it is read after the release and the joins.
  EXPECT_EQ(peer.MaxInFlight("content"), 2u);
  for (const auto& r : peer.Requests("content")) EXPECT_EQ(r.outcome, "reset");
}

TEST_F(PeerTest, TasksReportsAndPolicies) {
  const std::string file = peer.SiteDir() + "/t.bin";
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the task naming it is queued.
    std::ofstream(file) << "task";
  }
  ASSERT_EQ(peer.QueueTasks(nlohmann::json::array(
                {{{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", file}, {"id", 9}}})),
            "");
  // The policy is changed before it is fetched below, so the reply there shows the patched field.
  peer.SetPolicy(1, {{"policy_type", "local"}});
  httplib::Client c(peer.BaseUrl());
  httplib::Headers auth = {{"Authorization", "Bearer " + Peer::Token()}};
  auto list = c.Get("/api/getList?num=5", auth);
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("\"id\":9"), std::string::npos) << list->body;
  auto policy = c.Get("/api/getPolicy?id=1", auth);
  ASSERT_TRUE(policy);
  EXPECT_EQ(nlohmann::json::parse(policy->body)["policy_type"], "local");
  ASSERT_TRUE(c.Get("/api/setError?id=9", auth));
  ASSERT_TRUE(c.Get("/api/setSuccess?id=9", auth));
  // The error was sent first, so the order here is that of arrival and not of the alphabet or of
  // importance.
  EXPECT_EQ(peer.Reports(9), (std::vector<std::string>{"error", "success"}));
  EXPECT_EQ(peer.ApiUrl(), peer.BaseUrl() + "/api");
  EXPECT_EQ(peer.GraphBase(), peer.BaseUrl() + "/v1.0");
}

}  // namespace
}  // namespace driveferry::testing
