/*
 * Drives the emulator's upload endpoints over HTTP the way a client would. A typical test starts
 * the emulator through the fixture, sends content PUTs or session requests, then compares the
 * reply, the files on disk and the emulator's own status report. A session is opened with the
 * bearer token; after that its upload URL alone takes byte ranges in order until the last one
 * creates the item. The digest class is checked first against known values, because later tests
 * use hashes to show that the right bytes arrived.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "emulator_fixture.h"

namespace driveferry::emulator::testing {
namespace {

namespace fs = std::filesystem;

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Traces the length and not the input, which is a million characters in the last case.
    SCOPED_TRACE(c.input.size());
    Sha256 whole;
    whole.Update(c.input.data(), c.input.size());
    EXPECT_EQ(whole.Hex(), c.want);
    // Fed in odd pieces, through a copy taken half-way.
    Sha256 pieces;
    // The first half goes in seven bytes at a time, so updates do not line up with the 64-byte
    // blocks of SHA-256. For a million bytes the half is 500000 and the last piece starts at
    // 499996; std::min cuts it to 4 bytes, or the copy would hash three bytes twice. For "abc" the
    // half is 1, and for the empty input the loop does not run.
    size_t half = c.input.size() / 2;
    for (size_t i = 0; i < half; i += 7) pieces.Update(c.input.data() + i, std::min<size_t>(7, half - i));
    // The copy has to carry the bytes waiting in an unfinished block as well as the running state:
    // 500000 bytes leave 32 over after 7812 whole blocks. A copy that lost them would give another
    // digest.
    Sha256 copy(pieces);
    copy.Update(c.input.data() + half, c.input.size() - half);
    EXPECT_EQ(copy.Hex(), c.want);
  }
}

TEST_F(EmulatorTest, ContentPutStoresTheBytesAtTheDecodedPath) {
  Start();
  std::string body = Bytes(100'000);
  // %C3%A9 is the UTF-8 form of é and %20 a space, so the reply, the file name and the status must
  // all show the decoded text.
  auto r = PutContent("docs/caf%C3%A9%20menu.bin", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  auto item = nlohmann::json::parse(r->body);
  EXPECT_EQ(item["name"], "café menu.bin");
  EXPECT_EQ(item["size"], body.size());
  EXPECT_TRUE(item["id"].is_string());
  EXPECT_EQ(ReadFile(drive() + "/docs/café menu.bin"), body);

  // The hash here is the emulator's own, taken over what it received; comparing it with one made
  // from the body checks the report apart from the stored file.
  auto uploads = Status()["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["path"], "docs/café menu.bin");
  EXPECT_EQ(uploads[0]["size"], body.size());
  EXPECT_EQ(uploads[0]["sha256"], Sha256Hex(body));
  EXPECT_EQ(uploads[0]["via"], "content");
}

TEST_F(EmulatorTest, ContentPutOfAnEmptyBody) {
  Start();
  auto r = PutContent("empty.txt", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  // Checked on its own because file_size throws for a missing file, which would hide the plainer
  // failure.
  EXPECT_TRUE(fs::exists(drive() + "/empty.txt"));
  EXPECT_EQ(fs::file_size(drive() + "/empty.txt"), 0u);
}

TEST_F(EmulatorTest, ContentPutRefusals) {
  Start();
  // Builds a body provider with no length. The library calls it with the offset reached so far: at
  // 0 it writes all the bytes, and at the end it calls done(), which closes the chunked body.
  // Returning false would abort the request.
  auto chunked = [](const std::string& bytes) {
    return [bytes](size_t offset, httplib::DataSink& sink) {
      if (offset < bytes.size()) {
        sink.write(bytes.data() + offset, bytes.size() - offset);
      } else {
        sink.done();
      }
      return true;
    };
  };
  struct Case {
    const char* name;
    httplib::Headers headers;
    bool chunked;
    int want;
    const char* code;
  };
  const Case cases[] = {
      {"no token", {}, false, 401, "InvalidAuthenticationToken"},
      {"wrong token", {{"Authorization", "Bearer wrong"}}, false, 401, "InvalidAuthenticationToken"},
      {"no declared length", GraphAuth(), true, 411, "lengthRequired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    // All cases aim at the same item, so the two checks after the loop cover every refusal at
    // once.
    const char* path = "/v1.0/me/drive/root:/refused.bin:/content";
    // Only the provider overload leaves out Content-Length; the string overload declares 5000, so
    // the token cases cannot fail for a missing length.
    auto r = c.chunked ? client->Put(path, c.headers, chunked(Bytes(5000)), "application/octet-stream")
                       : client->Put(path, c.headers, Bytes(5000), "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    EXPECT_EQ(nlohmann::json::parse(r->body)["error"]["code"], c.code);
  }
  EXPECT_FALSE(fs::exists(drive() + "/refused.bin"));
  EXPECT_TRUE(Status()["uploads"].empty());
}

TEST_F(EmulatorTest, PathsThatWouldLeaveTheDriveAreRefused) {
  Start();
  // The checks must hold for the decoded path: %2e is a dot, %2F a slash and %00 a NUL, while %zz
  // is no valid escape. A path such as a/../../escape.txt starts inside the drive and still climbs
  // out of it.
  const char* paths[] = {
      "../escape.txt",
      "../../escape.txt",
      "a/../../escape.txt",
      "%2e%2e/escape.txt",
      "%2E%2E/%2e%2e/escape.txt",
      ".%2e/escape.txt",
      "%2Fescape.txt",            // absolute once decoded
      "%2F..%2F..%2Fescape.txt",  // encoded separators
      "./escape.txt",
      "a%00b.txt",
      "bad%zzescape.txt",
      ".emulator-partial/escape.txt",
  };
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    auto r = PutContent(p, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(nlohmann::json::parse(r->body)["error"]["code"], "invalidRequest");
    // The session route has to refuse the path when the session is created, before there is an
    // upload URL to send bytes to.
    auto s = Client()->Post(
        (std::string("/v1.0/me/drive/root:/") + p + ":/createUploadSession").c_str(), GraphAuth(),
        "", "application/json");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 400);
  }
  // The streamed front() runs only when the check fails, so it is not called on an empty list.
  EXPECT_TRUE(FilesUnderRoot().empty()) << FilesUnderRoot().front();
  // Looks beside the test directory too, where a path that climbed far enough would land.
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()).parent_path() / "escape.txt"));
  EXPECT_EQ(Status()["sessions"]["created"], 0);

  // Empty segments are only dropped: the item stays inside.
  auto r = PutContent("/inside//x.txt", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(ReadFile(drive() + "/inside/x.txt"), "x");
}

TEST_F(EmulatorTest, SessionTakesRangesInOrderThenGivesTheItem) {
  Start();
  std::string url = OpenSession("big/file%20one.bin");
  ASSERT_FALSE(url.empty());
  // Two multiples per range shows that a fragment may be larger than one. With 327680 as the
  // multiple, ranges start at 0, 655360 and 1310720, and the last holds 1234 bytes; only the final
  // range may have such an odd length.
  const uint64_t piece = kFragmentMultiple * 2;
  std::string content = Bytes(piece * 2 + 1234);
  uint64_t total = content.size();

  for (uint64_t from = 0; from < total; from += piece) {
    std::string bytes = content.substr(from, piece);
    auto r = PutRange(url, bytes, from, total);
    ASSERT_TRUE(r);
    // substr shortens the last piece, so the end is found from the real length: 1310720 + 1234
    // equals the total.
    bool last = from + bytes.size() == total;
    SCOPED_TRACE(from);
    if (!last) {
      ASSERT_EQ(r->status, 202);
      auto body = nlohmann::json::parse(r->body);
      EXPECT_EQ(body["nextExpectedRanges"], nlohmann::json({std::to_string(from + piece) + "-"}));
      EXPECT_TRUE(body["expirationDateTime"].is_string());
      // Asking for progress needs no token, must agree with the reply to the PUT, and must not
      // move the session, since the next range follows straight on.
      auto progress = Client()->Get(url.c_str());
      ASSERT_TRUE(progress);
      EXPECT_EQ(nlohmann::json::parse(progress->body)["nextExpectedRanges"],
                body["nextExpectedRanges"]);
    } else {
      ASSERT_EQ(r->status, 201);
      auto item = nlohmann::json::parse(r->body);
      EXPECT_EQ(item["name"], "file one.bin");
      EXPECT_EQ(item["size"], total);
    }
  }
  EXPECT_EQ(ReadFile(drive() + "/big/file one.bin"), content);
  auto status = Status();
  EXPECT_EQ(status["uploads"][0]["sha256"], Sha256Hex(content));
  EXPECT_EQ(status["uploads"][0]["via"], "session");
  EXPECT_EQ(status["sessions"]["completed"], 1);
  EXPECT_EQ(status["sessions"]["open"], 0);

  // A completed session is gone.
  auto again = PutRange(url, content.substr(0, piece), 0, total);
  // The first range again would be out of order in a live session and get 416; 404 shows the
  // session itself was removed.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

// Graph takes no empty session: an empty file goes up as a PUT. The old
// leniency stays for tests that need it.
TEST_F(EmulatorTest, EmptyFileThroughASessionIsRefusedUnlessAllowed) {
  Start();
  std::string refused = OpenSession("refused.bin");
  // A range ends at its start plus its length minus one, so no bytes at offset 0 give -1 and the
  // header reads 0--1/0.
  auto no = Client()->Put(refused.c_str(), {{"Content-Range", "bytes 0--1/0"}}, "",
                          "application/octet-stream");
  ASSERT_TRUE(no);
  EXPECT_EQ(no->status, 400);
  EXPECT_EQ(nlohmann::json::parse(no->body)["error"]["code"], "invalidRequest");
  // A size of zero is refused as soon as it is declared; the session above declared none, so its
  // refusal came only with the empty range.
  auto declared_empty = Client()->Post("/v1.0/me/drive/root:/refused.bin:/createUploadSession",
                                       GraphAuth(), R"({"item":{"fileSize":0}})", "application/json");
  ASSERT_TRUE(declared_empty);
  EXPECT_EQ(declared_empty->status, 400);
  EXPECT_FALSE(fs::exists(drive() + "/refused.bin"));

  // Options are set at start, so the emulator is restarted, and a new session is opened on the new
  // one.
  emulator_->Stop();
  Start(nlohmann::json::array(), [](Options& o) { o.empty_session = true; });
  std::string url = OpenSession("empty.bin");
  auto r = Client()->Put(url.c_str(), {{"Content-Range", "bytes 0--1/0"}}, "", "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(nlohmann::json::parse(r->body)["size"], 0);
  EXPECT_EQ(fs::file_size(drive() + "/empty.bin"), 0u);
  EXPECT_EQ(Status()["uploads"][0]["sha256"], Sha256Hex(""));
}

TEST_F(EmulatorTest, RangeRefusalsLeaveTheSessionWhereItWas) {
  Start();
  std::string url = OpenSession("r.bin");
  const uint64_t total = kFragmentMultiple * 3;
  std::string first = Bytes(kFragmentMultiple);
  ASSERT_EQ(PutRange(url, first, 0, total)->status, 202);

  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body;
    int want;
  };
  // Both ends are inclusive, as in HTTP: a fragment of n bytes from a given start ends at start +
  // n - 1.
  auto range = [](uint64_t from, uint64_t to, uint64_t of) {
    return "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(of);
  };
  const uint64_t next = kFragmentMultiple;
  // A well-formed range that starts at the wrong place gets 416, and one that contradicts its
  // body, the total or the fragment rule gets 400. With 327680 expected next, the gap case sends
  // 327690-655369, still 327680 bytes long, so only its start is wrong. The last case names byte
  // 983040 of a 983040-byte file, whose final byte is 983039.
  const Case cases[] = {
      {"gap", {{"Content-Range", range(next + 10, next + 9 + kFragmentMultiple, total)}},
       Bytes(kFragmentMultiple), 416},
      {"overlap", {{"Content-Range", range(next - 10, next - 11 + kFragmentMultiple, total)}},
       Bytes(kFragmentMultiple), 416},
      {"bearer on the upload URL",
       {{"Content-Range", range(next, next + kFragmentMultiple - 1, total)},
        {"Authorization", std::string("Bearer ") + kAccessToken}},
       Bytes(kFragmentMultiple), 401},
      {"not a multiple of 320 KiB", {{"Content-Range", range(next, next + 999, total)}}, Bytes(1000), 400},
      {"range longer than the body", {{"Content-Range", range(next, next + 1999, total)}}, Bytes(1000), 400},
      {"no Content-Range", {}, Bytes(kFragmentMultiple), 400},
      {"malformed Content-Range", {{"Content-Range", "bytes=327680-655359/983040"}},
       Bytes(kFragmentMultiple), 400},
      {"other total", {{"Content-Range", range(next, next + kFragmentMultiple - 1, total + 1)}},
       Bytes(kFragmentMultiple), 400},
      {"past the total", {{"Content-Range", range(next, total, total)}}, Bytes(total - next + 1), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client()->Put(url.c_str(), c.headers, c.body, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    EXPECT_TRUE(nlohmann::json::parse(r->body)["error"]["code"].is_string());
  }
  // None of them moved the session on.
  auto progress = Client()->Get(url.c_str());
  ASSERT_TRUE(progress);
  EXPECT_EQ(nlohmann::json::parse(progress->body)["nextExpectedRanges"],
            nlohmann::json({std::to_string(next) + "-"}));
  // The second argument gives other bytes than the refused bodies had, so the final comparison
  // would show any refused fragment that had been written.
  std::string rest = Bytes(total - next, 9);
  ASSERT_EQ(PutRange(url, rest.substr(0, kFragmentMultiple), next, total)->status, 202);
  ASSERT_EQ(PutRange(url, rest.substr(kFragmentMultiple), next + kFragmentMultiple, total)->status, 201);
  EXPECT_EQ(ReadFile(drive() + "/r.bin"), first + rest);
}

// Ten-byte fragments break the 320 KiB rule, which this option lifts. After the first one offset
// 10 is expected, so a range from 15 still gets 416, and the session then goes on from 10.
TEST_F(EmulatorTest, LenientAcceptsSmallFragmentsButStillTheOrder) {
  Start(nlohmann::json::array(), [](Options& o) { o.lenient = true; });
  std::string url = OpenSession("small.bin");
  std::string content = Bytes(25);
  ASSERT_EQ(PutRange(url, content.substr(0, 10), 0, 25)->status, 202);
  ASSERT_EQ(PutRange(url, content.substr(15, 10), 15, 25)->status, 416);
  ASSERT_EQ(PutRange(url, content.substr(10, 10), 10, 25)->status, 202);
  ASSERT_EQ(PutRange(url, content.substr(20, 5), 20, 25)->status, 201);
  EXPECT_EQ(ReadFile(drive() + "/small.bin"), content);
}

TEST_F(EmulatorTest, SessionNeedsTheBearerToken) {
  Start();
  auto r = Client()->Post("/v1.0/me/drive/root:/x.bin:/createUploadSession", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(nlohmann::json::parse(r->body)["error"]["code"], "InvalidAuthenticationToken");
}

TEST_F(EmulatorTest, CancelledSessionIsGone) {
  Start();
  std::string url = OpenSession("cancel.bin");
  ASSERT_EQ(PutRange(url, Bytes(kFragmentMultiple), 0, kFragmentMultiple * 2)->status, 202);
  auto del = Client()->Delete(url.c_str());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);

  // This is the range the session would have taken next, so the 404 comes from the cancellation
  // and not from the order.
  auto put = PutRange(url, Bytes(kFragmentMultiple), kFragmentMultiple, kFragmentMultiple * 2);
  auto get = Client()->Get(url.c_str());
  auto del2 = Client()->Delete(url.c_str());
  // Takes addresses because an initializer list would copy the results.
  for (auto* r : {&put, &get, &del2}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, 404);
  }
  EXPECT_FALSE(fs::exists(drive() + "/cancel.bin"));
  EXPECT_TRUE(FilesUnderRoot().empty());  // the partial bytes are gone too
  EXPECT_EQ(Status()["sessions"]["cancelled"], 1);

  // An id that was not opened here gets the same answer as a cancelled one.
  auto unknown = Client()->Get("/_upload/0123456789");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

// With no drive directory there is nowhere to store, yet the upload must still succeed and report
// size and hash as usual. The stored path is empty, and bytes_received equals the body alone,
// without the request head.
TEST_F(EmulatorTest, DiscardCountsAndHashesWithoutStoring) {
  Start(nlohmann::json::array(), [](Options& o) {
    o.discard = true;
    o.drive_dir.clear();
  });
  std::string body = Bytes(3 * 1024 * 1024 + 17);
  auto r = PutContent("d/big.bin", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(FilesUnderRoot().empty());
  auto status = Status();
  EXPECT_EQ(status["uploads"][0]["sha256"], Sha256Hex(body));
  EXPECT_EQ(status["uploads"][0]["stored"], "");
  EXPECT_EQ(status["counters"]["bytes_received"], body.size());
}

TEST_F(EmulatorTest, StatusMatchesTheTaskWithItsUpload) {
  fs::create_directories(dir_.path() + "/src");
  std::string a = dir_.Write("src/a.bin", Bytes(777));
  // The task's target is savePath joined with the file's base name, here up/a.bin, and an upload
  // to that path is what the status pairs with the task.
  Start(nlohmann::json::array({{{"kind", "UploadRegularRemoteDownloadFileToOnedrive"},
                                {"file", a},
                                {"savePath", "up"}}}));
  ASSERT_EQ(PutContent("up/a.bin", Bytes(777))->status, 201);
  auto task = Status()["tasks"][0];
  EXPECT_EQ(task["target"], "up/a.bin");
  EXPECT_EQ(task["source"]["sha256"], Sha256Hex(Bytes(777)));
  // The source's QuickXorHash is what the driveItem of the same bytes reports.
  EXPECT_EQ(task["source"]["quickXorHash"], task["uploaded"]["quickXorHash"]);
  // The hash is 160 bits, and 20 bytes in base64 take 28 characters with padding.
  EXPECT_EQ(task["source"]["quickXorHash"].get<std::string>().size(), 28u);
  EXPECT_EQ(task["uploaded"]["matches_source"], true);
  // Must come before the table is read, whose row expects the task to have succeeded.
  ASSERT_TRUE(TaskGet("setSuccess?id=1"));
  auto table = Client()->Get("/_emulator/status?format=tsv");
  ASSERT_TRUE(table);
  std::string sha = Sha256Hex(Bytes(777));
  // Drops the heading line and compares all the rest, so a second row would fail the test as well.
  EXPECT_EQ(table->body.substr(table->body.find('\n') + 1),
            "1\tUploadRegularRemoteDownloadFileToOnedrive\tsucceeded\tsuccess\t777\t" + sha + "\t" +
                sha + "\tyes\ta.bin\n");

  // The new bytes have the same length, so matches_source can turn false only by comparing
  // content. Replacing an item gives 200 where creating one gave 201.
  ASSERT_EQ(PutContent("up/a.bin", Bytes(777, 5))->status, 200);  // replaced
  EXPECT_EQ(Status()["tasks"][0]["uploaded"]["matches_source"], false);
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A head the HTTP library cannot parse gets one 400 and the end of the
// connection: reading on would take the rest of the head and the body for
// requests of their own, and every later reply would answer the wrong one.
TEST_F(EmulatorTest, UnparsableRequestEndsItsConnection) {
  Start();
  const std::string body(3000, 'x');
  // The bad request and a valid one go out on one connection. If the emulator read on after the
  // bad head, the 3000 body bytes or the second request would draw further status lines, and the
  // count below would exceed one.
  const std::string bad = "PUT /v1.0/me/drive/root:/a?/b?.txt:/content HTTP/1.1\r\nHost: h\r\n"
                          "Authorization: Bearer " + std::string(kAccessToken) +
                          "\r\nContent-Length: 3000\r\n\r\n" + body;
  const std::string next = "GET /api/basicInfo HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
                           std::string(kToken) + "\r\n\r\n";
  std::string replies = RawExchange(emulator_->port(), bad + next);
  EXPECT_EQ(Count(replies, "HTTP/1.1 "), 1u) << replies;
  // rfind with position 0 looks only at the start of the text, so this is a prefix test.
  EXPECT_EQ(replies.rfind("HTTP/1.1 400", 0), 0u) << replies;
  EXPECT_NE(replies.find("Connection: close"), std::string::npos) << replies;
  EXPECT_TRUE(FilesUnderRoot().empty());
}

}  // namespace
}  // namespace driveferry::emulator::testing
