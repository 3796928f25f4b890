/*
 * Checks the emulator's fault instructions at two levels: how ParseFault turns text such as
 * "range:2=status:500" into a Fault, and how a running emulator then strikes requests. The parser
 * tests need no server. The others start one through the EmulatorTest fixture, send requests over
 * loopback, and compare what the client got with the drive directory and the /_emulator/status
 * document. Ordinals count requests of one kind across sessions, so the order of requests in a
 * test decides which one is struck, and adding or moving a request shifts the faults behind it.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "emulator_fixture.h"

namespace driveferry::emulator::testing {
namespace {

namespace fs = std::filesystem;

// Each row lists the fields an instruction must produce, including the neutral values of those its
// text does not mention, so a setting that spills into an unrelated field fails here too.
TEST(FaultInstruction, Parses) {
  struct Case {
    const char* text;
    Fault::Action action;
    // Both ends are included: "2-4" gives 2 and 4, a lone "2" gives 2 and 2, while "*" starts at 1
    // and "3+" at 3, both running on to kAll.
    uint64_t first, last;
    // Zero when the fault sends no reply of its own. Without an explicit status, a body alone
    // replies with 200 and a retry-after alone with 503.
    int status;
    const char* body;  // null: none
    const char* retry_after;
    // The byte count of reset-after and stall-after; a K suffix multiplies by 1024, so "256K"
    // becomes 262144.
    uint64_t after_bytes;
    bool cut;
  };
  const uint64_t kAll = std::numeric_limits<uint64_t>::max();
  // Commas separate the parts of an instruction, except that a body runs to the end of the text:
  // "quota, full" and "oops, no" must come through whole.
  const Case cases[] = {
      {"range:2=status:500", Fault::Action::kReply, 2, 2, 500, nullptr, "", 0, false},
      {"content:*=reset", Fault::Action::kReset, 1, kAll, 0, nullptr, "", 0, false},
      {"getList:1=stall", Fault::Action::kStall, 1, 1, 0, nullptr, "", 0, false},
      {"range:3=status:503,retry-after:1", Fault::Action::kReply, 3, 3, 503, nullptr, "1", 0, false},
      {"session:1=status:500,body:<html>oops, no</html>", Fault::Action::kReply, 1, 1, 500,
       "<html>oops, no</html>", "", 0, false},
      {"setSuccess:2-4=body:{\"error\":true,\"msg\":\"quota, full\"}", Fault::Action::kReply, 2, 4, 200,
       "{\"error\":true,\"msg\":\"quota, full\"}", "", 0, false},
      {"range:1=cut", Fault::Action::kNone, 1, 1, 0, nullptr, "", 0, true},
      {"range:2=lose-reply", Fault::Action::kNone, 2, 2, 0, nullptr, "", 0, false},
      {"content:3+=reset-after:256K", Fault::Action::kResetAfter, 3, kAll, 0, nullptr, "", 262144, false},
      {"range:1=stall-after:1000", Fault::Action::kStallAfter, 1, 1, 0, nullptr, "", 1000, false},
      {"cancel:1=retry-after:7", Fault::Action::kReply, 1, 1, 503, nullptr, "7", 0, false},
      {"getPolicy:1=delay:0.5,status:429", Fault::Action::kReply, 1, 1, 429, nullptr, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fault f;
    ASSERT_EQ(ParseFault(c.text, f), "");
    EXPECT_EQ(f.action, c.action);
    EXPECT_EQ(f.first, c.first);
    EXPECT_EQ(f.last, c.last);
    EXPECT_EQ(f.status, c.status);
    // A missing body is distinct from an empty one, so its presence is compared first and the
    // value is read only when the row expects one.
    EXPECT_EQ(f.body.has_value(), c.body != nullptr);
    if (c.body) {
      EXPECT_EQ(*f.body, c.body);
    }
    EXPECT_EQ(f.retry_after, c.retry_after);
    EXPECT_EQ(f.after_bytes, c.after_bytes);
    EXPECT_EQ(f.cut, c.cut);
    // The instruction is kept word for word, which is what lets the status document name the fault
    // that struck.
    EXPECT_EQ(f.text, c.text);
  }
}

// Checks the two fields the table above has no column for, and that the "item" kind is known to
// the parser. The action is not compared here.
TEST(FaultInstruction, ParsesLateRepliesAndTheItemKind) {
  struct Case {
    const char* text;
    double reply_delay;
    bool lose_reply;
    const char* retry_after;
  };
  // Both delays, 2.5 and 1, are exact as doubles, so plain equality holds. The retry-after value
  // stays text: "1.5" is compared as written, not as a number.
  const Case cases[] = {
      {"range:3=delay-reply:2.5", 2.5, false, ""},
      {"item:*=delay-reply:1,lose-reply", 1, true, ""},
      {"item:2=status:503,retry-after:1.5", 0, false, "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fault f;
    ASSERT_EQ(ParseFault(c.text, f), "");
    EXPECT_EQ(f.reply_delay_seconds, c.reply_delay);
    EXPECT_EQ(f.lose_reply, c.lose_reply);
    EXPECT_EQ(f.retry_after, c.retry_after);
  }
}

// after-body only changes when a reply is sent, so it needs a reply to go with.
TEST(FaultInstruction, AfterBodyGoesWithAReply) {
  Fault f;
  ASSERT_EQ(ParseFault("content:1=after-body,status:201", f), "");
  EXPECT_TRUE(f.after_body);
  EXPECT_EQ(f.action, Fault::Action::kReply);
  // The same f still has after_body set from the parse above, so this passes only if ParseFault
  // clears what an earlier instruction left behind.
  ASSERT_EQ(ParseFault("content:1=status:201", f), "");
  EXPECT_FALSE(f.after_body);
  // Refused in turn: no reply to delay, a reset in place of a reply, a cut in place of a reply,
  // and an argument where after-body takes none.
  for (const char* text : {"content:1=after-body", "content:1=after-body,reset",
                           "range:1=after-body,cut", "range:1=after-body:1,status:500"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(ParseFault(text, f), "");
  }
}

TEST(FaultInstruction, RefusesNonsense) {
  // The rows cover a missing ordinal, an unknown kind, ordinals below 1 or in reverse order, an
  // empty or unknown action, values out of range or not numeric, and pairs that contradict each
  // other. "session:1=corrupt" is well formed but refused for its kind, as a session request
  // carries no file bytes.
  for (const char* text : {"range=status:500", "upload:1=reset", "range:0=reset", "range:3-2=reset",
                           "range:x=reset", "range:1=", "range:1=explode", "range:1=status:99",
                           "range:1=status:500,reset", "range:1=reset,stall", "range:1=reset,cut",
                           "range:1=reset-after:12Q", "range:1=delay:-1", "range:1=retry-after:soon",
                           "range:1=cut,lose-reply", "range:1=stall,lose-reply",
                           "range:1=delay-reply:soon", "range:1=delay-reply:1,status:500",
                           "range:1=delay-reply:1,reset", "item:1=retry-after:-1",
                           "session:1=corrupt", "range:1=corrupt,status:500"}) {
    SCOPED_TRACE(text);
    Fault f;
    // A non-empty result is the error message; its wording is left open.
    EXPECT_NE(ParseFault(text, f), "");
  }
}

// Three ranges take four requests, since the second is struck and sent again: 202, 500, 202, 201.
TEST_F(EmulatorTest, StatusFaultStrikesOnlyItsOrdinal) {
  StartWithFaults({"range:2=status:500"});
  std::string url = OpenSession("f.bin");
  const uint64_t total = kFragmentMultiple * 3;
  std::string content = Bytes(total);
  // The i-th fragment of the content, so range(1) is the bytes from kFragmentMultiple up to twice
  // that.
  auto range = [&](uint64_t i) { return content.substr(i * kFragmentMultiple, kFragmentMultiple); };

  EXPECT_EQ(PutRange(url, range(0), 0, total)->status, 202);
  auto failed = PutRange(url, range(1), kFragmentMultiple, total);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(nlohmann::json::parse(failed->body)["error"]["code"], "injectedFault");
  // The faulted range was not taken: sending it again continues the session.
  EXPECT_EQ(PutRange(url, range(1), kFragmentMultiple, total)->status, 202);
  EXPECT_EQ(PutRange(url, range(2), 2 * kFragmentMultiple, total)->status, 201);

  auto status = Status();
  // The digest equals that of the plain content only if the refused bytes were never fed to it;
  // counted twice, the second fragment would change it.
  EXPECT_EQ(status["uploads"][0]["sha256"], Sha256Hex(content));
  EXPECT_EQ(status["faults"], nlohmann::json::parse(
                                  R"([{"kind":"range","ordinal":2,"instruction":"range:2=status:500"}])"));
  // A struck request still counts towards its kind, which is why the retry was number three and
  // escaped the fault.
  EXPECT_EQ(status["counters"]["requests"]["range"], 4);
}

// Covers reply faults on three kinds of request, each with its own ordinal count, so the order
// between the kinds does not matter.
TEST_F(EmulatorTest, ReplyFaultsCarryTheirBodyAndRetryAfter) {
  StartWithFaults({"session:1=status:500,body:<html>oops</html>", "getList:1-2=status:503,retry-after:1",
                   "setSuccess:1=body:{\"error\":true,\"msg\":\"full\"}"});
  auto s = Client()->Post("/v1.0/me/drive/root:/x.bin:/createUploadSession", GraphAuth(), "",
                          "application/json");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 500);
  EXPECT_EQ(s->body, "<html>oops</html>");

  // The instruction spans ordinals 1 to 2, so both polls are refused and the third gets the normal
  // answer: "none", as the fixture started without tasks.
  for (int i = 0; i < 2; ++i) {
    auto r = TaskGet("getList?num=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->get_header_value("Retry-After"), "1");
  }
  auto third = TaskGet("getList?num=1");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->body, "none");

  auto report = TaskGet("setSuccess?id=5");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 200);
  EXPECT_EQ(nlohmann::json::parse(report->body)["msg"], "full");
  // The faulted report never reached the task table; the next one does.
  EXPECT_TRUE(Status()["other_reports"].empty());
  ASSERT_TRUE(TaskGet("setSuccess?id=5"));
  // No task was loaded, so id 5 matches none and the report is listed under other_reports.
  EXPECT_EQ(Status()["other_reports"].size(), 1u);
}

// In each case the client ends up without a result, but the faults differ in whether the work was
// done first. A worker cannot tell these apart from the connection alone, so the drive is checked
// as well.
TEST_F(EmulatorTest, ConnectionFaultsGiveNoUsableReply) {
  StartWithFaults({"content:1=reset", "content:2=reset-after:256K", "content:3=cut",
                   "content:4=lose-reply", "basicInfo:1=cut"});
  struct Case {
    const char* path;
    bool stored;  // a cut or lost reply comes after the work was done
  };
  // The rows must stay in the order of the content ordinals above, as the n-th PUT is struck by
  // the n-th content fault.
  const Case cases[] = {
      {"reset.bin", false}, {"midway.bin", false}, {"cut.bin", true}, {"lost.bin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A Result converts to false when no complete response was read, whatever the reason.
    EXPECT_FALSE(PutContent(c.path, Bytes(512 * 1024)));
    EXPECT_EQ(fs::exists(drive() + "/" + c.path), c.stored);
  }
  EXPECT_FALSE(TaskGet("basicInfo"));

  // The next request of each kind is served normally.
  auto ok = PutContent("kept.bin", Bytes(1000));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201);
  EXPECT_TRUE(TaskGet("basicInfo"));
  auto status = Status();
  // The cut, the lost and the normal upload; the two resets left no record.
  EXPECT_EQ(status["uploads"].size(), 3u);
  EXPECT_EQ(status["faults"].size(), 5u);
  // The mid-body reset read its 256 KiB, and no more, before dropping the connection.
  EXPECT_EQ(status["counters"]["bytes_received"], 256 * 1024 + 2 * 512 * 1024 + 1000);
}

// An after-body reply waits for the last byte, takes nothing, and keeps the
// connection for the next request.
TEST_F(EmulatorTest, AfterBodyReplyComesOnceTheBodyArrived) {
  // The size in this body is 6 although ten bytes are sent, so the reply can be recognised as the
  // instruction's own text and not a description of the upload.
  StartWithFaults({"content:1=after-body,status:201,body:{\"id\":\"x\",\"size\":6}"});
  // A raw socket is used because the body has to be sent in two halves, with a look at the
  // connection in between.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(emulator_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL turns a write to a closed connection into a failed send, where SIGPIPE would end
  // the whole test program.
  auto send = [fd](const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  // What arrives within `ms` milliseconds, up to the end of one reply's body.
  auto receive = [fd](int ms) {
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      // The injected body has a single closing brace, at its very end, so the first "}" marks the
      // reply as complete without parsing Content-Length.
      if (got.find("}") != std::string::npos) break;
    }
    return got;
  };
  // Announces ten bytes but sends five, which leaves the request unfinished.
  ASSERT_TRUE(send("PUT /v1.0/me/drive/root:/a.bin:/content HTTP/1.1\r\nHost: x\r\n"
                   "Authorization: Bearer " + std::string(kAccessToken) +
                   "\r\nContent-Length: 10\r\n\r\n01234"));
  // An emulator that replied on the headers alone would be caught here; the empty string means the
  // wait ran out with nothing received.
  EXPECT_EQ(receive(300), "");
  ASSERT_TRUE(send("56789"));
  std::string reply = receive(5000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 201", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"({"id":"x","size":6})"), std::string::npos) << reply;
  // A reply sent before the body was read would have to give up the connection, so the missing
  // header goes with the reuse tested next.
  EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
  // The same connection serves the next request.
  ASSERT_TRUE(send("GET /api/basicInfo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                   std::string(kToken) + "\r\n\r\n"));
  EXPECT_EQ(receive(5000).rfind("HTTP/1.1 200", 0), 0u);
  ::close(fd);

  auto status = Status();
  // The ten bytes were read and counted, yet there is neither an upload record nor a file: the 201
  // is only a claim.
  EXPECT_TRUE(status["uploads"].empty());
  EXPECT_EQ(status["counters"]["bytes_received"], 10);
  EXPECT_FALSE(fs::exists(drive() + "/a.bin"));
}

// The content takes three ranges: two full fragments and a last one of 5 bytes. The second breaks
// off after 100000 of its bytes.
TEST_F(EmulatorTest, RangeBrokenOffMidwayCanBeSentAgain) {
  StartWithFaults({"range:2=reset-after:100000"});
  std::string url = OpenSession("retry.bin");
  const uint64_t total = kFragmentMultiple * 2 + 5;
  std::string content = Bytes(total, 3);
  ASSERT_EQ(PutRange(url, content.substr(0, kFragmentMultiple), 0, total)->status, 202);
  EXPECT_FALSE(PutRange(url, content.substr(kFragmentMultiple, kFragmentMultiple), kFragmentMultiple, total));
  // The partial range was rolled back, bytes and digest both.
  auto progress = Client()->Get(url.c_str());
  ASSERT_TRUE(progress);
  EXPECT_EQ(nlohmann::json::parse(progress->body)["nextExpectedRanges"][0],
            std::to_string(kFragmentMultiple) + "-");
  ASSERT_EQ(PutRange(url, content.substr(kFragmentMultiple, kFragmentMultiple), kFragmentMultiple, total)
                ->status,
            202);
  // Only the last range may be shorter than a fragment, and it completes the session with 201.
  ASSERT_EQ(PutRange(url, content.substr(2 * kFragmentMultiple), 2 * kFragmentMultiple, total)->status, 201);
  EXPECT_EQ(ReadFile(drive() + "/retry.bin"), content);
  // File and digest are kept separately, so both are checked: bytes left over from the broken
  // attempt would show in either.
  EXPECT_EQ(Status()["uploads"][0]["sha256"], Sha256Hex(content));
}

TEST_F(EmulatorTest, StallHoldsTheRequestUntilStop) {
  StartWithFaults({"getList:1=stall", "range:1=stall-after:1000"});
  // The one-second read timeout is what ends this call, as the emulator sends nothing; the error
  // must be Read and not a failed connection.
  auto stalled = Client(/*read_timeout_seconds=*/1)->Get("/api/getList?num=1", TaskAuth());
  EXPECT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), httplib::Error::Read);
  // Only the first was stalled.
  auto next = TaskGet("getList?num=1");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "none");

  std::string url = OpenSession("stall.bin");
  // The range announces all 5000 bytes, but the handler stops after 1000 and stays stalled when
  // this client gives up.
  auto c = Client(1);
  auto r = c->Put(url.c_str(), {{"Content-Range", "bytes 0-4999/5000"}}, Bytes(5000),
                  "application/octet-stream");
  EXPECT_FALSE(r);
  // Stop releases every stalled handler; the fixture's teardown would hang otherwise.
  emulator_->Stop();
}

// The session log is what end-to-end checks read to see that a session whose
// range failed was cancelled: it must show every request with what the client
// got, faulted ones too, in order.
TEST_F(EmulatorTest, SessionLogShowsEveryUploadUrlRequestWithItsOutcome) {
  // The ordinals run on across sessions: the first session uses up ranges 1 to 4, so the faults on
  // 5 and 6 strike the second session's first two ranges.
  StartWithFaults({"range:2=status:500", "range:3=reset", "range:5=cut", "range:6=lose-reply"},
                  /*lenient=*/true);
  std::string first = OpenSession("log/first.bin");
  std::string second = OpenSession("log/second.bin");
  const std::string content = Bytes(20, 9);
  EXPECT_EQ(PutRange(first, content.substr(0, 10), 0, 20)->status, 202);  // range 1
  EXPECT_EQ(PutRange(first, content.substr(10), 10, 20)->status, 500);    // range 2
  EXPECT_FALSE(PutRange(first, content.substr(10), 10, 20));              // range 3
  EXPECT_EQ(Client()->Get(first.c_str())->status, 200);
  EXPECT_EQ(Client()->Delete(first.c_str())->status, 204);
  EXPECT_EQ(PutRange(first, content.substr(10), 10, 20)->status, 404);    // range 4
  EXPECT_FALSE(PutRange(second, content.substr(0, 10), 0, 20));           // range 5: cut
  EXPECT_FALSE(PutRange(second, content.substr(10), 10, 20));             // range 6: lost
  // An unknown id belongs to no session, so this request adds no entry and the log below still has
  // two.
  EXPECT_EQ(Client()->Get("/_upload/no-such-session")->status, 404);

  auto log = Status()["session_log"];
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["number"], 1);
  EXPECT_EQ(log[0]["path"], "log/first.bin");
  EXPECT_EQ(log[0]["state"], "cancelled");
  // A fault's reply is logged by its status like a real one, a dropped connection as "reset", and
  // requests after the cancel are still logged under the session they name.
  EXPECT_EQ(log[0]["events"], nlohmann::json({"range 202", "range 500", "range reset",
                                              "status 200", "cancel 204", "range 404"}));
  EXPECT_EQ(log[1]["path"], "log/second.bin");
  EXPECT_EQ(log[1]["state"], "completed");
  // The status is that of the work done, followed by what became of the reply: the upload
  // completed although the client received neither answer.
  EXPECT_EQ(log[1]["events"], nlohmann::json({"range 202 cut", "range 201 lost"}));
  // Ids are the upload URLs' credentials: the status document never shows them.
  std::string id = first.substr(first.rfind('/') + 1);
  EXPECT_EQ(Status().dump().find(id), std::string::npos);
}

// Polls `done` for up to ten seconds.
bool WaitFor(const std::function<bool()>& done) {
  // 200 rounds of 50 ms make the ten seconds, not counting the time `done` itself takes.
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

// A client that gives up on a stalled request closes its connection; the
// stall then ends as a broken-off request would, so that the range can be
// sent again at once (the worker resends the moment it gives up).
TEST_F(EmulatorTest, StalledRangeGivenUpByTheClientCanBeSentAgain) {
  // Range 1 stalls inside its body, range 2 is served, and range 3 stalls before its body is read.
  StartWithFaults({"range:1=stall-after:1000", "range:3=stall"}, /*lenient=*/true);
  std::string url = OpenSession("given-up.bin");
  // More than the socket buffers hold: the client's close waits behind the
  // bytes it could not send.
  const std::string content = Bytes(16 << 20, 4);
  const std::string total = std::to_string(content.size());
  // One range covering the whole file: "bytes 0-16777215/16777216".
  const httplib::Headers range = {
      {"Content-Range", "bytes 0-" + std::to_string(content.size() - 1) + "/" + total}};
  EXPECT_FALSE(Client(1)->Put(url.c_str(), range, content, "application/octet-stream"));
  auto again = Client()->Get(url.c_str());
  ASSERT_TRUE(again);
  // Back at "0-": the 1000 bytes taken before the stall were dropped again, and the session can be
  // used while the emulator keeps running.
  EXPECT_EQ(nlohmann::json::parse(again->body)["nextExpectedRanges"][0], "0-");
  auto r = Client()->Put(url.c_str(), range, content, "application/octet-stream");  // range 2
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;

  // A stall before the body ends the same way; the emulator does not wait
  // for its stop to let the handler go.
  std::string other = OpenSession("given-up-too.bin");
  EXPECT_FALSE(Client(1)->Put(other.c_str(), range, content, "application/octet-stream"));
  // Polled because the handler notices the closed connection some time after the client has
  // returned. While the events are still empty, indexing yields a JSON null, which matches
  // nothing, and the wait goes on.
  EXPECT_TRUE(WaitFor([&] { return Status()["session_log"][1]["events"][0] == "range reset"; }))
      << Status()["session_log"].dump();
}

}  // namespace
}  // namespace driveferry::emulator::testing
