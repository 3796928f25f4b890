// Graph's documented limits and behaviours that a worker must meet: the
// simple upload's size limit, session expiry and resumption, conflict
// behaviours, the driveItem of a completed upload, throttling, and the
// faults that tell a lost reply from a failed upload.
#include <filesystem>
#include <future>
#include <thread>

#include "emulator/quickxor.h"
#include "emulator_fixture.h"

namespace driveferry::emulator::testing {
namespace {

namespace fs = std::filesystem;

// The expected quickXorHash of `bytes`, taken in one update. Comparing it with the emulator's
// value shows which bytes were hashed, and in what order.
std::string QuickXor(const std::string& bytes) {
  QuickXorHash h;
  h.Update(bytes.data(), bytes.size());
  return h.Base64Digest();
}

// A missing reply becomes a JSON null, and indexing that by name gives null again, so a comparison
// fails with a message where a dereference would crash. Text that is not JSON gives a discarded
// value instead of an exception.
nlohmann::json Json(const httplib::Result& r) {
  if (!r) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

// Adds to the emulator fixture what these tests need: session requests with a body and a query,
// and item lookups by path. The usual path is PostSession, then UploadPath on its reply, then
// PutRange on the path that returns.
class GraphRulesTest : public EmulatorTest {
 protected:
  httplib::Result PostSession(const std::string& item_path, const std::string& body,
                              const std::string& query = "") {
    // The query goes behind the action name, and an empty body is a valid request that leaves the
    // choices to the defaults.
    return Client()->Post(
        ("/v1.0/me/drive/root:/" + item_path + ":/createUploadSession" + query).c_str(),
        GraphAuth(), body, "application/json");
  }

  // The upload URL's path from a session reply; empty (and a failure) otherwise.
  std::string UploadPath(const httplib::Result& r) {
    if (!r || r->status != 200) {
      ADD_FAILURE() << "session not created: " << (r ? r->body : "no reply");
      return {};
    }
    std::string url = Json(r).value("uploadUrl", "");
    EXPECT_EQ(url.rfind(emulator_->UploadBaseUrl() + "/_upload/", 0), 0u) << url;
    // Client() already knows host and port, so only the path is wanted: the base URL is cut off
    // and "/_upload/..." remains.
    return url.substr(emulator_->UploadBaseUrl().size());
  }

  // Blanks in `item_path` are sent encoded.
  httplib::Result GetItem(std::string item_path) {
    // The client sends paths exactly as written, so blanks must be encoded here: "c/x 1.bin"
    // becomes "c/x%201.bin". The loop ends because the replacement has no blank in it.
    for (size_t at; (at = item_path.find(' ')) != std::string::npos;) item_path.replace(at, 1, "%20");
    return Client()->Get(("/v1.0/me/drive/root:/" + item_path).c_str(), GraphAuth());
  }
};

TEST_F(GraphRulesTest, SimpleUploadAboveTheLimitIsRefusedAfterItsBody) {
  StartWith([](Options& o) { o.simple_max = 1000; });
  struct Case {
    const char* path;
    size_t size;
    int want;
  };
  // The limit itself is still allowed: with simple_max at 1000, 1000 bytes pass and 1001 are
  // refused. An empty file is a valid upload and must appear on the drive.
  const Case cases[] = {{"at-limit.bin", 1000, 201}, {"over.bin", 1001, 413}, {"empty.bin", 0, 201}};
  uint64_t received = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = PutContent(c.path, Bytes(c.size));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    EXPECT_EQ(fs::exists(drive() + "/" + c.path), c.want == 201);
    if (c.want == 413) {
      EXPECT_EQ(Json(r)["error"]["code"], "invalidRequest");
    }
    // Added for refused uploads too, so the expected totals are 1000, 2001 and 2001.
    received += c.size;
    // The refused body was read whole, as the service reads it before refusing.
    EXPECT_EQ(Status()["counters"]["bytes_received"], received);
  }
  // The client can go on after a 413.
  auto client = Client();
  auto path = "/v1.0/me/drive/root:/again.bin:/content";
  EXPECT_EQ(client->Put(path, GraphAuth(), Bytes(2000), "application/octet-stream")->status, 413);
  EXPECT_EQ(client->Put(path, GraphAuth(), Bytes(20), "application/octet-stream")->status, 201);
}

TEST_F(GraphRulesTest, NoLimitWhenRelaxed) {
  // Zero switches the check off. Taken as a size, it would refuse the upload below.
  StartWith([](Options& o) { o.simple_max = 0; });
  EXPECT_EQ(PutContent("big.bin", Bytes(3 << 20))->status, 201);
  // Read from a fresh Options, as the running emulator's value was changed above.
  EXPECT_EQ(Options().simple_max, 250'000'000u);  // the service's documented limit
}

// A range whose reply was lost is taken: sending it again repeats bytes the
// session has, which is 416 naming the next byte wanted, and the session
// goes on from there.
TEST_F(GraphRulesTest, RepeatedRangeIsRefusedWithTheNextExpectedByte) {
  // A null tweak is allowed; the fixture calls it only when it is set.
  StartWith(nullptr, {"range:1=lose-reply"});
  std::string url = UploadPath(PostSession("resume.bin", ""));
  // Three ranges: two full fragments of 327680 bytes and a last one of ten.
  const uint64_t total = kFragmentMultiple * 2 + 10;
  const std::string content = Bytes(total, 4);
  const std::string first = content.substr(0, kFragmentMultiple);
  EXPECT_FALSE(PutRange(url, first, 0, total));  // taken, reply lost

  auto again = PutRange(url, first, 0, total);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 416);
  auto body = Json(again);
  EXPECT_EQ(body["error"]["code"], "invalidRange");
  // The offset is in the message as well as in nextExpectedRanges, so a client that logs only the
  // message still shows where to go on.
  EXPECT_NE(body["error"]["message"].get<std::string>().find("327680"), std::string::npos);
  EXPECT_EQ(body["nextExpectedRanges"], nlohmann::json({"327680-"}));
  EXPECT_EQ(Json(Client()->Get(url.c_str()))["nextExpectedRanges"], nlohmann::json({"327680-"}));

  EXPECT_EQ(PutRange(url, content.substr(kFragmentMultiple, kFragmentMultiple), kFragmentMultiple,
                     total)->status, 202);
  EXPECT_EQ(PutRange(url, content.substr(2 * kFragmentMultiple), 2 * kFragmentMultiple, total)->status,
            201);
  // The repeated fragment must be in the file once: had it been appended again, everything behind
  // it would have moved.
  EXPECT_EQ(ReadFile(drive() + "/resume.bin"), content);
}

TEST_F(GraphRulesTest, ExpiredSessionIsGoneWithItsBytes) {
  // The lifetime is in seconds. The first range has to arrive within it, and the 800 ms sleep then
  // goes safely past it.
  StartWith([](Options& o) { o.session_ttl = 0.5; });
  std::string url = UploadPath(PostSession("late.bin", ""));
  const uint64_t total = kFragmentMultiple * 2;
  ASSERT_EQ(PutRange(url, Bytes(kFragmentMultiple), 0, total)->status, 202);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));

  // All three requests are made before any is checked, so sending, asking and cancelling are each
  // seen against the expired session.
  auto put = PutRange(url, Bytes(kFragmentMultiple), kFragmentMultiple, total);
  auto get = Client()->Get(url.c_str());
  auto del = Client()->Delete(url.c_str());
  for (auto* r : {&put, &get, &del}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, 404);
    EXPECT_EQ(Json(*r)["error"]["code"], "itemNotFound");
  }
  auto status = Status();
  EXPECT_EQ(status["session_log"][0]["state"], "expired");
  // Counted once per session, not once per request that found it expired.
  EXPECT_EQ(status["sessions"]["expired"], 1);
  EXPECT_EQ(status["sessions"]["open"], 0);
  EXPECT_TRUE(FilesUnderRoot().empty());  // the received bytes went with it

  // A session within its time is not touched.
  std::string fresh = UploadPath(PostSession("fresh.bin", ""));
  // A hundred bytes in a single range are the whole file, so this range is also the last and
  // completes the upload.
  EXPECT_EQ(PutRange(fresh, Bytes(100), 0, 100)->status, 201);
}

TEST_F(GraphRulesTest, CompletedUploadsReplyWithTheDriveItem) {
  StartWith(nullptr);
  const std::string whole = Bytes(5000, 2);
  // The name goes out percent-encoded as UTF-8, and the driveItem must give it back decoded.
  auto put = PutContent("items/caf%C3%A9.bin", whole);
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 201);
  auto item = Json(put);
  EXPECT_EQ(item["name"], "café.bin");
  EXPECT_EQ(item["size"], whole.size());
  EXPECT_EQ(item["file"]["hashes"]["quickXorHash"], QuickXor(whole));

  // Through a session, the hash covers every range as one stream.
  const std::string big = Bytes(kFragmentMultiple * 3 + 77, 3);
  std::string url = UploadPath(PostSession("items/big.bin", ""));
  nlohmann::json last;
  // Four ranges, starting at 0, 327680, 655360 and 983040. The last is 77 bytes, as substr stops
  // at the end of the string.
  for (uint64_t from = 0; from < big.size(); from += kFragmentMultiple) {
    auto r = PutRange(url, big.substr(from, kFragmentMultiple), from, big.size());
    ASSERT_TRUE(r);
    // Overwritten each round, so what remains is the reply to the final range, the one that
    // carries the driveItem.
    last = Json(r);
  }
  EXPECT_EQ(last["size"], big.size());
  EXPECT_EQ(last["file"]["hashes"]["quickXorHash"], QuickXor(big));
  // Index 1, because the simple upload above was recorded first.
  EXPECT_EQ(Status()["uploads"][1]["quickXorHash"], QuickXor(big));

  // The same item by its path, percent-encoded or not.
  for (const char* path : {"items/caf%C3%A9.bin", "items/caf%C3%A9.bin:"}) {
    SCOPED_TRACE(path);
    // The second spelling ends in a colon, which closes the path and must lead to the same item.
    auto got = GetItem(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(Json(got)["id"], item["id"]);
    EXPECT_EQ(Json(got)["size"], whole.size());
    EXPECT_EQ(Json(got)["file"]["hashes"]["quickXorHash"], QuickXor(whole));
  }
  struct Case {
    const char* path;
    httplib::Headers headers;
    int want;
    const char* code;
  };
  // "%2e%2e" is an encoded "..", refused as a bad request and not looked up. The last row reads a
  // path that serves uploads only.
  const Case cases[] = {
      {"items/absent.bin", GraphAuth(), 404, "itemNotFound"},
      {"items", GraphAuth(), 404, "itemNotFound"},  // a folder is no stored item
      {"items/big.bin", {}, 401, "InvalidAuthenticationToken"},
      {"items/%2e%2e/big.bin", GraphAuth(), 400, "invalidRequest"},
      {"items/big.bin:/content", GraphAuth(), 400, "invalidRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Sent without GetItem, which always adds the access token; one row needs a request with no
    // credentials.
    auto r = Client()->Get((std::string("/v1.0/me/drive/root:/") + c.path).c_str(), c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    EXPECT_EQ(Json(r)["error"]["code"], c.code);
  }
}

// What a completing upload does when its path already holds an item.
TEST_F(GraphRulesTest, ConflictBehaviourDecidesAtCommit) {
  struct Case {
    const char* name;
    bool session;             // through a session, else a content PUT
    std::string body;         // of the session request
    std::string query;        // after the path
    // The emulator's default for sessions that state no behaviour. An explicit one wins over it:
    // "session, fail" gets 409 under kReplace. Content PUTs ignore it, as "PUT, no behaviour"
    // replaces under kFail.
    Conflict session_default;
    int want;
    const char* stored_at;    // where the new bytes land; null: nowhere
  };
  // An unfinished JSON text that ends inside the behaviour's opening quote; each row adds the
  // value and the closing braces.
  const std::string kItem = R"({"item":{"@microsoft.graph.conflictBehavior":")";
  const Case cases[] = {
      {"session, no behaviour: fail", true, "", "", Conflict::kFail, 409, nullptr},
      {"session, fail", true, kItem + R"(fail"}})", "", Conflict::kReplace, 409, nullptr},
      {"session, replace", true, kItem + R"(replace","fileSize":700}})", "", Conflict::kFail, 200,
       "c/x.bin"},
      {"session, rename", true, kItem + R"(rename"}})", "", Conflict::kFail, 201, "c/x 1.bin"},
      {"session, in the query", true, "", "?@microsoft.graph.conflictBehavior=replace",
       Conflict::kFail, 200, "c/x.bin"},
      {"session, default relaxed", true, "", "", Conflict::kReplace, 200, "c/x.bin"},
      {"PUT, no behaviour: replace", false, "", "", Conflict::kFail, 200, "c/x.bin"},
      {"PUT, fail", false, "", "?@microsoft.graph.conflictBehavior=fail", Conflict::kFail, 409,
       nullptr},
      {"PUT, rename", false, "", "?@microsoft.graph.conflictBehavior=rename", Conflict::kFail, 201,
       "c/x 1.bin"},
  };
  // The two contents differ in length as well, so the item's size alone tells which of them is
  // stored.
  const std::string old_bytes = Bytes(500, 1);
  const std::string new_bytes = Bytes(700, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopped before the drive is wiped, so no running emulator works on the directory. Without
    // the wipe, the last row's c/x.bin would turn the 201 expected below into a conflict.
    if (emulator_) emulator_->Stop();
    fs::remove_all(drive());
    StartWith([&](Options& o) { o.session_conflict = c.session_default; });
    auto first = PutContent("c/x.bin", old_bytes);
    ASSERT_EQ(first->status, 201);
    // Kept to tell later whether the item was replaced or a second one was made.
    const std::string id = Json(first)["id"];

    std::string url = c.session ? UploadPath(PostSession("c/x.bin", c.body, c.query)) : "";
    // For a session, a single range carries the whole file, so the commit and its conflict check
    // happen in this one request.
    auto r = c.session ? PutRange(url, new_bytes, 0, new_bytes.size())
                       : Client()->Put(("/v1.0/me/drive/root:/c/x.bin:/content" + c.query).c_str(),
                                       GraphAuth(), new_bytes, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << r->body;
    if (c.stored_at == nullptr) {
      EXPECT_EQ(Json(r)["error"]["code"], "nameAlreadyExists");
      EXPECT_EQ(ReadFile(drive() + "/c/x.bin"), old_bytes);
      // Only the upload that set up the row is recorded; the refused one leaves no entry.
      EXPECT_EQ(Status()["uploads"].size(), 1u);
      if (c.session) {
        // The session stays where it was, to be cancelled.
        EXPECT_EQ(Json(Client()->Get(url.c_str()))["nextExpectedRanges"], nlohmann::json({"0-"}));
        EXPECT_EQ(Client()->Delete(url.c_str())->status, 204);
      }
      continue;
    }
    EXPECT_EQ(ReadFile(drive() + "/" + c.stored_at), new_bytes);
    auto item = Json(r);
    EXPECT_EQ(item["name"], fs::path(c.stored_at).filename().string());
    // Checked in both directions: 200 means the old item with new content, 201 a new item whose id
    // must differ.
    EXPECT_EQ(item["id"] == id, c.want == 200);  // a replaced item keeps its id
    if (c.want == 201) {
      // After a rename, the item that was in the way must be untouched.
      EXPECT_EQ(ReadFile(drive() + "/c/x.bin"), old_bytes);
    }
    // Looked up under the name it was given, which for the renamed rows contains a blank.
    EXPECT_EQ(Json(GetItem(std::string(c.stored_at)))["size"], new_bytes.size());
  }
}

// A malformed session request must fail at once, before a session exists that a worker would have
// to cancel.
TEST_F(GraphRulesTest, SessionRequestRefusals) {
  StartWith(nullptr);
  struct Case {
    const char* name;
    std::string body;
    std::string query;
  };
  const Case cases[] = {
      {"not JSON", "{item", ""},
      {"not an object", "[1]", ""},
      {"item not an object", R"({"item":"x"})", ""},
      {"unknown behaviour", R"({"item":{"@microsoft.graph.conflictBehavior":"merge"}})", ""},
      {"behaviour not a text", R"({"item":{"@microsoft.graph.conflictBehavior":1}})", ""},
      {"negative fileSize", R"({"item":{"fileSize":-5}})", ""},
      {"unknown behaviour in the query", "", "?@microsoft.graph.conflictBehavior=keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PostSession("s.bin", c.body, c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Json(r)["error"]["code"], "invalidRequest");
  }
  // None of the refused requests left a session behind.
  EXPECT_EQ(Status()["sessions"]["created"], 0);

  // A declared fileSize holds the ranges to it.
  std::string url = UploadPath(PostSession("s.bin", R"({"item":{"fileSize":1000}})"));
  // The range is consistent in itself, 0-998 of 999, but its total contradicts the declared 1000.
  // The refusal does not end the session, as the next line completes it.
  EXPECT_EQ(PutRange(url, Bytes(999), 0, 999)->status, 400);
  EXPECT_EQ(PutRange(url, Bytes(1000), 0, 1000)->status, 201);
}

// Business ties an upload session to its item: while one is open, another
// for the path is 409 nameAlreadyExists whatever the conflict behaviour;
// Personal opens as many as asked. A cancel (DELETE of the upload URL) or
// the completion of the open one frees the path.
TEST_F(GraphRulesTest, BusinessRefusesASecondOpenSessionOnAPath) {
  const std::string replace = R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";
  for (bool business : {false, true}) {
    SCOPED_TRACE(business ? "business" : "personal");
    if (emulator_) emulator_->Stop();
    StartWith([&](Options& o) { o.business = business; });
    // The drive outlives the emulator: each mode its own folder.
    const std::string dup = std::string(business ? "b" : "p") + "/dup.bin";
    std::string first = UploadPath(PostSession(dup, ""));
    for (const std::string& body : {std::string(), replace}) {
      SCOPED_TRACE("second session, body " + body);
      auto second = PostSession(dup, body);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->status, business ? 409 : 200);
      if (business) {
        EXPECT_EQ(Json(second)["error"]["code"], "nameAlreadyExists") << second->body;
      }
    }
    EXPECT_EQ(PostSession("other.bin", "")->status, 200);  // other paths are free
    // Once the first is cancelled, the path is free again.
    EXPECT_EQ(Client()->Delete(first.c_str())->status, 204);
    std::string third = UploadPath(PostSession(dup, ""));
    if (business) {
      EXPECT_EQ(PostSession(dup, "")->status, 409);
    }
    // And once the open one completes.
    EXPECT_EQ(PutRange(third, "abc", 0, 3)->status, 201);
    EXPECT_EQ(PostSession(dup, replace)->status, 200);
    // Refused requests open nothing: one session per 200 above.
    EXPECT_EQ(Status()["sessions"]["created"], business ? 4 : 6);
  }
}

// Where a session stands, in the replies that tell it (a range taken, the
// status, a range refused for its offset): Personal leaves the range open,
// Business closes it at the file's last byte once a range told the size.
TEST_F(GraphRulesTest, ExpectedRangesAreOpenOnPersonalAndClosedOnBusiness) {
  const uint64_t total = 2 * kFragmentMultiple + 10;
  const std::string content = Bytes(total, 8);
  struct Case {
    bool business;
    nlohmann::json before;  // a new session, no range yet
    nlohmann::json after;   // one range of 320 KiB taken
  };
  const Case cases[] = {
      {false, {"0-"}, {"327680-"}},
      {true, {"0-"}, {"327680-" + std::to_string(total - 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.business ? "business" : "personal");
    StartWith([&](Options& o) { o.business = c.business; });
    const std::string path = std::string(c.business ? "b" : "p") + "/ranges.bin";
    auto opened = PostSession(path, "");
    ASSERT_TRUE(opened);
    EXPECT_EQ(Json(opened)["nextExpectedRanges"], c.before);
    std::string url = UploadPath(opened);
    EXPECT_EQ(Json(Client()->Get(url.c_str()))["nextExpectedRanges"], c.before);

    auto taken = PutRange(url, content.substr(0, kFragmentMultiple), 0, total);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 202);
    EXPECT_EQ(Json(taken)["nextExpectedRanges"], c.after);
    EXPECT_EQ(Json(Client()->Get(url.c_str()))["nextExpectedRanges"], c.after);
    auto repeated = PutRange(url, content.substr(0, kFragmentMultiple), 0, total);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->status, 416);
    EXPECT_EQ(Json(repeated)["nextExpectedRanges"], c.after);

    EXPECT_EQ(PutRange(url, content.substr(kFragmentMultiple), kFragmentMultiple, total)->status,
              201);
    EXPECT_EQ(ReadFile(drive() + "/" + path), content);
  }
}

// A session that ended is gone at its upload URL: after its last range
// committed the item, or after a cancel, every range, status request and
// cancel is 404 itemNotFound, on either kind of drive. (A client that lost
// the final reply must ask for the item, not the session.)
TEST_F(GraphRulesTest, EndedSessionsUploadUrlAnswers404) {
  for (bool business : {false, true}) {
    for (bool committed : {true, false}) {
      SCOPED_TRACE(std::string(business ? "business, " : "personal, ") +
                   (committed ? "committed" : "cancelled"));
      StartWith([&](Options& o) { o.business = business; });
      const std::string content = Bytes(kFragmentMultiple + 5, 2);
      const std::string path = std::string(business ? "b" : "p") + (committed ? "/c" : "/x") + ".bin";
      std::string url = UploadPath(PostSession(path, ""));
      ASSERT_EQ(PutRange(url, content.substr(0, kFragmentMultiple), 0, content.size())->status, 202);
      if (committed) {
        ASSERT_EQ(PutRange(url, content.substr(kFragmentMultiple), kFragmentMultiple,
                           content.size())->status,
                  201);
      } else {
        ASSERT_EQ(Client()->Delete(url.c_str())->status, 204);
      }
      std::vector<httplib::Result> after;
      after.push_back(Client()->Get(url.c_str()));
      after.push_back(PutRange(url, content.substr(kFragmentMultiple), kFragmentMultiple,
                               content.size()));
      after.push_back(PutRange(url, content, 0, content.size()));
      after.push_back(Client()->Delete(url.c_str()));
      for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        ASSERT_TRUE(after[i]);
        EXPECT_EQ(after[i]->status, 404);
        EXPECT_EQ(Json(after[i])["error"]["code"], "itemNotFound");
      }
      // The item stays as committed, or was never made.
      EXPECT_EQ(fs::exists(drive() + "/" + path), committed);
      if (committed) {
        EXPECT_EQ(ReadFile(drive() + "/" + path), content);
      }
      EXPECT_EQ(Status()["session_log"][0]["state"], committed ? "completed" : "cancelled");
    }
  }
}

TEST_F(GraphRulesTest, ThrottleAnswers429OnceATokenExceedsItsRate) {
  // The three requests that follow use up the allowance, so the test relies on them and the
  // refused ones coming in quick succession.
  StartWith([](Options& o) { o.throttle = 3; });
  std::string url = UploadPath(PostSession("t.bin", ""));  // 1
  EXPECT_EQ(PutContent("a.bin", "a")->status, 201);         // 2
  EXPECT_EQ(Client()->Get(url.c_str())->status, 200);       // 3: the session's token
  // Twice, because one refusal must not make room for the next request.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = PutRange(url, Bytes(10), 0, 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(Json(r)["error"]["code"], "activityLimitReached");
    EXPECT_EQ(r->get_header_value("Retry-After"), "1");
  }
  // An item lookup draws on the same allowance as the uploads.
  auto item = GetItem("a.bin");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, 429);
  // The two ranges and the item lookup; requests that were let through are not counted here.
  EXPECT_EQ(Status()["counters"]["throttled"], 3);

  // A little longer than the one second that Retry-After asks for.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(PutRange(url, Bytes(10), 0, 10)->status, 201);  // the refused range was not taken
  EXPECT_EQ(GetItem("a.bin")->status, 200);
}

TEST_F(GraphRulesTest, ItemGetTakesFaultsLikeEveryKind) {
  StartWith(nullptr, {"item:1=status:503,retry-after:2", "item:2=status:500"});
  // A content PUT is of another kind, so it does not use up an "item" ordinal.
  ASSERT_EQ(PutContent("f.bin", "x")->status, 201);
  auto first = GetItem("f.bin");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->get_header_value("Retry-After"), "2");
  EXPECT_EQ(GetItem("f.bin")->status, 500);
  EXPECT_EQ(GetItem("f.bin")->status, 200);
  // The two faulted lookups count along with the one that was served.
  EXPECT_EQ(Status()["counters"]["requests"]["item"], 3);
}

// A slow commit: the item is stored at once, the reply comes later. A client
// that gives up meanwhile finds the item by its path.
TEST_F(GraphRulesTest, DelayedReplyComesAfterTheWorkIsDone) {
  StartWith(nullptr, {"range:2=delay-reply:1.2"});
  const std::string content = Bytes(kFragmentMultiple + 50, 6);
  std::string url = UploadPath(PostSession("slow.bin", ""));
  ASSERT_EQ(PutRange(url, content.substr(0, kFragmentMultiple), 0, content.size())->status, 202);

  // Taken after the first range, which is not delayed, so the time measured below belongs to the
  // second.
  const auto started = std::chrono::steady_clock::now();
  // PutRange blocks until the reply arrives, so it needs a thread of its own; the async policy
  // rules out a deferred run that would start only at get().
  auto pending = std::async(std::launch::async, [&] {
    return PutRange(url, content.substr(kFragmentMultiple), kFragmentMultiple, content.size());
  });
  bool stored_before_reply = false;
  // The rounds sleep for one second in total, less than the 1.2 seconds the reply is held back.
  for (int i = 0; i < 100 && !stored_before_reply; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The order matters: the upload is seen first and the reply is then found to be still
    // outstanding, which proves that storing came before replying.
    stored_before_reply = Status()["uploads"].size() == 1 &&
                          pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  EXPECT_TRUE(stored_before_reply);
  // The lookup is made while the reply is held back, as a client that gave up waiting would do it.
  auto got = GetItem("slow.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(Json(got)["file"]["hashes"]["quickXorHash"], QuickXor(content));
  auto reply = pending.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  // A lower bound only, so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
  EXPECT_EQ(Client()->Get(url.c_str())->status, 404);  // the session committed
}

// What the service stored is not what was sent: the driveItem tells, for a
// worker that checks it, and the status document knows.
TEST_F(GraphRulesTest, CorruptStoresOtherBytesAndTheItemSaysSo) {
  StartWith(nullptr, {"content:1=corrupt", "range:2=corrupt"});
  const std::string sent = Bytes(4000, 5);
  // The expected damage is the lowest bit of the first byte flipped, with the length unchanged.
  std::string stored = sent;
  stored[0] = static_cast<char>(stored[0] ^ 0x01);
  auto put = PutContent("bad.bin", sent);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 201);
  // The size still matches what was sent, so a worker that compares sizes alone would notice
  // nothing; only the hash gives it away.
  EXPECT_EQ(Json(put)["size"], sent.size());
  EXPECT_EQ(Json(put)["file"]["hashes"]["quickXorHash"], QuickXor(stored));
  EXPECT_EQ(ReadFile(drive() + "/bad.bin"), stored);

  // In a session, the faulted range's first byte.
  const std::string content = Bytes(kFragmentMultiple + 99, 6);
  std::string url = UploadPath(PostSession("bad-session.bin", ""));
  ASSERT_EQ(PutRange(url, content.substr(0, kFragmentMultiple), 0, content.size())->status, 202);
  auto last = PutRange(url, content.substr(kFragmentMultiple), kFragmentMultiple, content.size());
  ASSERT_TRUE(last);
  std::string want = content;
  // Range 2 starts at offset kFragmentMultiple, so that byte of the file is the damaged one and
  // the first fragment stays intact.
  want[kFragmentMultiple] = static_cast<char>(want[kFragmentMultiple] ^ 0x01);
  EXPECT_EQ(Json(last)["file"]["hashes"]["quickXorHash"], QuickXor(want));
  // Makes sure the flipped bit really shows in the hash that a worker would compare.
  EXPECT_NE(Json(last)["file"]["hashes"]["quickXorHash"], QuickXor(content));
  EXPECT_EQ(ReadFile(drive() + "/bad-session.bin"), want);
}

// The status document tells reports that contradict the drive.
TEST_F(GraphRulesTest, StatusCountsFalseFailuresBesideFalseSuccesses) {
  // The source file lies under src, beside the site and drive directories, so it cannot be
  // mistaken for an upload.
  fs::create_directories(dir_.path() + "/src");
  const std::string bytes = Bytes(300, 8);
  std::string file = dir_.Write("src/f.bin", bytes);
  nlohmann::json tasks = nlohmann::json::array();
  // All five tasks share one source file and differ only in the target name, so what is stored
  // under "s/" decides whether a report is true.
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}) {
    tasks.push_back({{"kind", "UploadRegularRemoteDownloadFileToOnedrive"},
                     {"file", file},
                     {"objname", name},
                     {"savePath", "s"}});
  }
  // Start is called directly because StartWith always passes an empty task list.
  Start(tasks);
  struct Case {
    const char* name;
    std::string stored;  // empty: nothing stored
    const char* report;
    // The expected false_report: the outcome wrongly claimed, or null when the report agrees with
    // the drive.
    nlohmann::json want;
  };
  const Case cases[] = {
      {"a.bin", bytes, "setError", "failure"},                // stored whole, reported failed
      {"b.bin", bytes, "setSuccess", nullptr},                // true success
      {"c.bin", "", "setSuccess", "success"},                 // nothing stored
      {"d.bin", "", "setError", nullptr},                     // true failure
      {"e.bin", Bytes(300, 9), "setSuccess", "success"},      // stored, but other bytes
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (!c.stored.empty()) {
      ASSERT_EQ(PutContent(std::string("s/") + c.name, c.stored)->status, 201);
    }
    // Tasks are numbered from 1 in the order they were given, so row i reports on id i + 1.
    ASSERT_TRUE(TaskGet(std::string(c.report) + "?id=" + std::to_string(i + 1)));
  }
  auto status = Status();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(status["tasks"][i]["false_report"], cases[i].want);
  }
  // Only a.bin, which was stored whole.
  EXPECT_EQ(status["false_failures"], 1);
  // c.bin, where nothing was stored, and e.bin, whose 300 bytes have the right length but other
  // content, so a size check alone would miss it.
  EXPECT_EQ(status["false_successes"], 2);
}

}  // namespace
}  // namespace driveferry::emulator::testing
