// OneDriveUpload against the emulator as task server and Graph: the
// records it decodes, preparation with its policy requests, the client it
// builds, and both upload procedures with every line and the one report each
// task ends in.
#include "task/TaskAdapter.h"

#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "onedrive/quickxor.h"
#include "platform/json.h"
#include "platform/log.h"
#include "task/stats.h"
#include "upload_stage.h"

namespace driveferry::task {
namespace {

using namespace stage;

constexpr int64_t kMiB = 1024 * 1024;
// Chunk files whose sizes are multiples of this stay ranges of their own, and the last one may be
// of any length. Sizes off the grid, such as 4, 4 and 4, go up as a single range of 12 bytes. The
// tests pick their sizes by this rule to fix how many range requests a task makes.
constexpr int64_t kGrid = 327680;  // Graph's range grid, 320 KiB

using Reports = std::vector<std::pair<int64_t, bool>>;
// Each entry pairs a task ID with whether success was reported. Tests compare the whole vector, so
// a second report or a report for another task fails them as surely as a wrong outcome does.
const Reports kFailed = {{kTaskID, false}};
const Reports kSucceeded = {{kTaskID, true}};

// The ID is spelled out here, so it has to agree with the task ID the stage hands out. Lines
// expected without this prefix come from the request layer, which does not know the task.
std::string Line(const std::string& msg) { return "[Task #42]" + msg; }

// ---- records ---------------------------------------------------------------

TEST(UploadRecordsTest, AttributeRecordTakesEveryKey) {
  // The size is 2^64-1, the largest unsigned 64-bit value, so a detour through a signed integer or
  // a double would change it. The second chunk names just its object, which shows that absent keys
  // are no error, and "extra" shows that an unknown key is passed over.
  const std::string text =
      R"({"fname":"a.bin","path":"/x","objname":"stored.bin","savePath":"docs/2024",)"
      R"("fsize":18446744073709551615,"picInfo":"1,2","policyId":-9,)"
      R"("chunks":[{"id":1,"user":2,"ctx":"c","time":"t","obj_name":"o1","chunk_id":0,"sum":2},)"
      R"({"obj_name":"o2"}],"originPath":"/data/a.bin","extra":true})";
  oneDriveUploadAttr attr;
  // The attributes arrive as a JSON string whose text is itself JSON. Wrapping the text in a Value
  // reproduces that, and DecodeEmbedded parses the inner text.
  EXPECT_EQ(platform::json::DecodeEmbedded(platform::json::Value(text), attr), "");
  EXPECT_EQ(attr.Fname, "a.bin");
  EXPECT_EQ(attr.Path, "/x");
  EXPECT_EQ(attr.Objname, "stored.bin");
  EXPECT_EQ(attr.SavePath, "docs/2024");
  EXPECT_EQ(attr.Fsize, 18446744073709551615ull);
  EXPECT_EQ(attr.PicInfo, "1,2");
  EXPECT_EQ(attr.PolicyID, -9);
  // Fatal on purpose: the checks below index both chunks and would read past the end of a shorter
  // vector.
  ASSERT_EQ(attr.Chunks.size(), 2u);
  EXPECT_EQ(attr.Chunks[0].ID, 1);
  EXPECT_EQ(attr.Chunks[0].User, 2);
  EXPECT_EQ(attr.Chunks[0].CTX, "c");
  EXPECT_EQ(attr.Chunks[0].Time, "t");
  EXPECT_EQ(attr.Chunks[0].ObjName, "o1");
  EXPECT_EQ(attr.Chunks[0].ChunkID, 0);
  EXPECT_EQ(attr.Chunks[0].Sum, 2);
  EXPECT_EQ(attr.Chunks[1].ObjName, "o2");
  EXPECT_EQ(attr.OriginPath, "/data/a.bin");
}

// Each text has one bad key placed before a good "objname". Finding the name decoded shows that
// the decoder notes the error and goes on instead of stopping at the first bad field.
TEST(UploadRecordsTest, WrongTypesFailButTheRestDecodes) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {R"({"fsize":-1,"objname":"o"})", "fsize"},
      {R"({"fsize":"12","objname":"o"})", "fsize"},
      {R"({"policyId":1.5,"objname":"o"})", "policyId"},
      {R"({"chunks":{"obj_name":"x"},"objname":"o"})", "chunks"},
      {R"({"chunks":[{"obj_name":7}],"objname":"o"})", "obj_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    oneDriveUploadAttr attr;
    std::string error = platform::json::Decode(c.text, attr);
    // For a chunk record the error has to name the inner key, "obj_name". The check searches the
    // text instead of comparing it, so a longer path around the key would pass as well.
    EXPECT_NE(error.find(c.key), std::string::npos) << error;
    EXPECT_EQ(attr.Objname, "o");
  }
}

// The policy is decoded in two steps: first the record itself, then the credential, which sits in
// it as a string of JSON text. A policy decodes even when its credential would not, because the
// second step is separate.
TEST(UploadRecordsTest, PolicyAndItsCredentialRecord) {
  policy p;
  ASSERT_EQ(platform::json::Decode(PolicyText(), p), "");
  EXPECT_EQ(p.ID, kPolicyID);
  EXPECT_EQ(p.PolicyName, "OneDrive");
  EXPECT_EQ(p.PolicyType, "onedrive");
  EXPECT_EQ(p.BucketName, kBucket);
  EXPECT_EQ(p.AK, kAK);
  EXPECT_EQ(p.OpName, "op");
  EXPECT_EQ(p.OpPwd, kOpPwd);
  EXPECT_EQ(p.AutoName, 1);
  EXPECT_EQ(p.DirRule, "{uid}");
  EXPECT_EQ(p.NameRule, "{randomkey}");
  // The credential is still undecoded text at this point. DecodeEmbedded expects exactly that, as
  // the preparation cases with an object or a number in place of a string show for the attributes.
  ASSERT_TRUE(p.SK.is_string());

  OnedriveState state;
  ASSERT_EQ(platform::json::DecodeEmbedded(p.SK, state), "");
  EXPECT_EQ(state.RedirectURI, "http://localhost/callback");
  EXPECT_EQ(state.Token.Obtained, 1700000000);
  EXPECT_EQ(state.Token.Data.TokenType, "Bearer");
  EXPECT_EQ(state.Token.Data.Scope, "Files.ReadWrite.All offline_access");
  EXPECT_EQ(state.Token.Data.ExpiresIn, 3600);
  EXPECT_EQ(state.Token.Data.ExtExpiresIn, 3600);
  EXPECT_EQ(state.Token.Data.AccessToken, kAccessToken);

  // Letter case of keys does not matter when no exact key is there.
  policy q;
  // Neither spelling is the one the policy record normally arrives with; "bucketname", for
  // example, is all lower case there. The match without regard to case must fill the same fields.
  ASSERT_EQ(platform::json::Decode(R"({"BucketName":"b","MAX_SIZE":5})", q), "");
  EXPECT_EQ(q.BucketName, "b");
  EXPECT_EQ(q.MaxSize, 5u);
}

// ---- preparation -------------------------------------------------------------

TEST(UploadInitTest, AttributesThatDoNotDecodeAskForNoPolicy) {
  // The first row breaks the inner JSON text, the second gives a field the wrong type, and the
  // last three hand over something that is not a string at all. These last three must yield the
  // same error, whatever was found instead.
  struct Case {
    const char* name;
    Json attr;
    std::string want;  // the error text behind the line's prefix
  } cases[] = {
      {"broken JSON text", Json("{\"fname\":"), "json: syntax error"},
      {"a field of the wrong type", Json(R"({"fname":"a","policyId":"3"})"),
       "json: cannot decode string into field \"policyId\" of type int64"},
      {"an object instead of a string", Json{{"fname", "a"}, {"policyId", 3}},
       "json: expected a string holding JSON text"},
      {"a number", Json(17), "json: expected a string holding JSON text"},
      {"missing", Json(), "json: expected a string holding JSON text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    // The task runs whole instead of through Init alone, since the failure report is part of what
    // is checked.
    s.Run(std::string(kUploadSingle), c.attr);
    std::vector<std::string> lines = s.log.Messages();
    ASSERT_EQ(lines.size(), 1u);
    // The prefix is compared byte for byte, its spelling and both trailing blanks included. Of the
    // decoder's own text just the beginning is compared, so more detail may follow it. A change to
    // the message in the adapter has to be made here too.
    const std::string prefix = Line("[ERROR] Failed to decode task infomation,  ");
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(lines[0].substr(prefix.size(), c.want.size()), c.want) << lines[0];
    // The policy ID is one of the attributes, so a task whose attributes fail to decode must stop
    // before it asks for a policy.
    EXPECT_EQ(s.peer.Count("getPolicy"), 0u);
    EXPECT_EQ(s.Reports(), kFailed);
    EXPECT_TRUE(s.GraphRequests().empty());
  }
}

// Script answers a single request by its number, here the first. The second request falls through
// to the emulator's ordinary policy, so one retry is enough for Init to succeed.
TEST(UploadInitTest, EmptyPolicyReplyOnceThenGood) {
  Stage s;
  s.peer.Script("getPolicy", 1, Answer(200, ""));
  taskInfo info = s.Info(std::string(kUploadSingle), Attr({}));
  // The object is built directly, not through Run, so that Tried, Policy and Attr can be looked at
  // once Init returns.
  OneDriveUpload up(info, info.sqlInfo.TaskType, s.site["basePath"]);
  EXPECT_TRUE(up.Init());
  // Tried counts the replies that gave no policy: one empty reply makes it 1, and the good reply
  // after it leaves it there.
  EXPECT_EQ(up.Tried, 1);
  EXPECT_EQ(up.Policy.BucketName, kBucket);
  EXPECT_EQ(up.Attr.Objname, "y.bin");
  EXPECT_EQ(s.peer.Count("getPolicy"), 2u);
  for (const auto& r : s.peer.Requests("getPolicy")) EXPECT_EQ(r.target, "/api/getPolicy?id=3");
  // An empty reply with status 200 costs a single line. The lines about the HTTP status, seen when
  // the server answers 500, do not appear, because the request itself succeeded.
  EXPECT_EQ(s.log.Messages(),
            std::vector<std::string>{Line("[ERROR] Failed to get policy #3 Info, retring...")});
  // A successful Init sends no report. The report belongs to the upload that follows, which this
  // test does not start.
  EXPECT_TRUE(s.Reports().empty());
}

// ScriptFrom repeats its answer from the given request on, so the retry meets the same 500. Init
// gives up after the second failure, and the task then reports itself failed without reaching
// Graph.
TEST(UploadInitTest, EmptyPolicyTwiceIsAbandonedAfterTwoRequests) {
  Stage s;
  s.peer.ScriptFrom("getPolicy", 1, Answer(500, "oops"));
  s.Run(std::string(kUploadSingle), Attr({}));
  EXPECT_EQ(s.peer.Count("getPolicy"), 2u);
  const std::string failed = "[ERROR] Failed to get respond, HTTP ERROR 500 ";
  // The request's own line names no task: the next line does.
  const std::string whose = Line("[Error] The line above is about this task");
  // Seven lines in order: each of the two attempts gives the HTTP line, the line that ties it to
  // the task, and the retry line, which is written after the second attempt too. The line about
  // giving up follows once.
  EXPECT_EQ(s.log.Messages(), (std::vector<std::string>{
                                  failed,
                                  whose,
                                  Line("[ERROR] Failed to get policy #3 Info, retring..."),
                                  failed,
                                  whose,
                                  Line("[ERROR] Failed to get policy #3 Info, retring..."),
                                  Line("[ERROR] Failed to get policy #3 Info, abandoned"),
                              }));
  EXPECT_EQ(s.Reports(), kFailed);
  EXPECT_TRUE(s.GraphRequests().empty());
}

// A missing policyId is not a decoding error: the field keeps zero and the task asks for policy 0.
// The empty reply then takes the usual path of two requests and a failure.
TEST(UploadInitTest, AttributesWithoutPolicyIdAskForPolicyZero) {
  Stage s;
  s.AnswerPolicy("");
  s.Run(std::string(kUploadSingle), Json(R"({"fname":"a","objname":"a"})"));
  ASSERT_EQ(s.peer.Count("getPolicy"), 2u);
  EXPECT_EQ(s.peer.Requests("getPolicy")[0].target, "/api/getPolicy?id=0");
  EXPECT_EQ(s.log.Messages().back(), Line("[ERROR] Failed to get policy #0 Info, abandoned"));
}

TEST(UploadInitTest, PolicyThatDoesNotDecodeIsReportedWithoutItsSecrets) {
  // The bad bodies are derived from the good policy, so that each differs from it in one respect:
  // the first loses its last 20 bytes and the third is wrapped in an array. The second is a small
  // object of its own whose "ak" is a list.
  const std::string full = PolicyText();
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"cut short", full.substr(0, full.size() - 20), "json: syntax error"},
      {"\"ak\" of the wrong type",
       Json{{"ak", Json::array({kAK})}, {"sk", CredentialText()}, {"bucketname", kBucket}}.dump(),
       "json: cannot decode array into field \"ak\" of type string"},
      {"an array", "[" + full + "]", "json: cannot decode array into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    s.AnswerPolicy(c.body);
    s.Run(std::string(kUploadChunks), Attr({}));
    std::vector<std::string> lines = s.log.Messages();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = Line("[ERROR] Failed to decode policy infomation,  ");
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    // The expected text names the type that was found and the field it was meant for, not the
    // value. For "ak" in a list that is "array" and "string", without the key itself.
    EXPECT_EQ(lines[0].substr(prefix.size(), c.want.size()), c.want) << lines[0];
    // A policy that arrives but cannot be decoded is not asked for again. An empty reply or a 500
    // is, which costs a second request.
    EXPECT_EQ(s.peer.Count("getPolicy"), 1u);
    EXPECT_EQ(s.Reports(), kFailed);
    EXPECT_TRUE(s.GraphRequests().empty());
  }
}

// ---- the client Excute builds --------------------------------------------------

TEST(UploadExcuteTest, ClientCarriesThePolicyCredentials) {
  Stage s;
  s.dir.Write("public/uploads/docs/y.bin", "abc");
  s.Run(std::string(kUploadSingle), Attr({}));
  ASSERT_EQ(s.Built().size(), 1u);
  // The policy record is not specific to OneDrive, so the client's settings come from its general
  // fields: the bucket name serves as client ID and "ak" as client secret. The access token comes
  // from the credential text in "sk".
  EXPECT_EQ(s.Built()[0].clientID, kBucket);
  EXPECT_EQ(s.Built()[0].clientSecret, kAK);
  EXPECT_EQ(s.Built()[0].accessToken, kAccessToken);
  // Fatal, because the next check indexes the first PUT and would read an empty vector if none had
  // been sent.
  ASSERT_EQ(s.peer.Count("content"), 1u);
  EXPECT_EQ(s.peer.Requests("content")[0].Header("Authorization"),
            std::string("Bearer ") + kAccessToken);
  EXPECT_EQ(s.Reports(), kSucceeded);
}

// A credential that cannot be decoded does not end the task. The client is built with an empty
// token, the request goes out, and the failure the user sees is Graph's answer and not a decoding
// error.
TEST(UploadExcuteTest, CredentialThatDoesNotDecodeLeavesTheTokenEmpty) {
  struct Case {
    const char* name;
    Json sk;
  } cases[] = {
      {"text that is not JSON", Json("not json")},
      {"an object instead of a string", Json::parse(CredentialText())},
      {"null", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    s.AnswerPolicy(PolicyText(c.sk));
    s.dir.Write("public/uploads/docs/y.bin", "abc");
    // What Graph answers a request with an empty bearer token.
    s.peer.Script("content", 1,
                  Answer(401, GraphErrorBody("InvalidAuthenticationToken",
                                             "Access token is empty.")));
    s.Run(std::string(kUploadSingle), Attr({}));
    ASSERT_EQ(s.Built().size(), 1u);
    EXPECT_EQ(s.Built()[0].accessToken, "");
    // The PUT is not repeated after the renewal, because the policy fetched the second time gives
    // the same empty token. Sending it again could only bring the same refusal.
    ASSERT_EQ(s.peer.Count("content"), 1u);
    EXPECT_EQ(s.peer.Requests("content")[0].Header("Authorization"), "Bearer ");
    // The policy asked again holds the same (empty) token: Graph's word stands.
    EXPECT_EQ(s.peer.Count("getPolicy"), 2u);
    EXPECT_EQ(s.log.Messages(),
              (std::vector<std::string>{
                  Line("[Info] Graph refused the access token (InvalidAuthenticationToken), "
                       "asking the task server for a fresh one"),
                  Line("[Error] Upload Failed,Access token is empty.")}));
    EXPECT_EQ(s.Reports(), kFailed);
  }
}

// The kind is not looked at in Init, which therefore succeeds here. Excute finds no procedure for
// it and returns without a request, a line or a report, so a task of unknown kind leaves no trace
// on the server.
TEST(UploadExcuteTest, UnknownKindRunsNoProcedure) {
  Stage s;
  taskInfo info = s.Info("uploadToSomewhereElse", Attr({}));
  OneDriveUpload up(info, info.sqlInfo.TaskType, "");
  ASSERT_TRUE(up.Init());
  up.Excute();
  EXPECT_TRUE(s.GraphRequests().empty());
  EXPECT_TRUE(s.Reports().empty());
  EXPECT_TRUE(s.log.Messages().empty());
}

// ---- whole-file upload -----------------------------------------------------------

TEST(WholeFileUploadTest, LocalPathAndGraphPathByKind) {
  // Each row ties a place on disk to the path Graph must see. The base path and "public/uploads/"
  // are joined as they stand, so a base ending in "/site" gives "sitepublic/uploads/...". The
  // Graph path is built from savePath and objname alone.
  struct Case {
    const char* name;
    std::string type;
    const char* base;       // the base path behind the scratch directory
    const char* file;       // where the file lies, below the scratch directory
    const char* savePath;
    bool origin;            // "originPath" names the file
    const char* wireTarget;
  } cases[] = {
      {"site upload directory", std::string(kUploadSingle), "/", "public/uploads/photos/a.jpg",
       "photos", false, "/v1.0/me/drive/root:/photos/a.jpg:/content"},
      {"base path without a slash gets none added", std::string(kUploadSingle), "/site",
       "sitepublic/uploads/photos/a.jpg", "photos", false,
       "/v1.0/me/drive/root:/photos/a.jpg:/content"},
      {"empty savePath keeps both double slashes", std::string(kUploadSingle), "/",
       "public/uploads//a.jpg", "", false, "/v1.0/me/drive/root://a.jpg:/content"},
      {"remote download by its full path", std::string(kUploadRegularRemote), "/",
       "data/x.bin", "docs", true, "/v1.0/me/drive/root:/docs/a.jpg:/content"},
      // The names are the site's plain text: "#", "?" and "%" are part of them.
      {"folder name with a hash, a query mark and a percent sign", std::string(kUploadSingle),
       "/", "public/uploads/#1 ?x 100%/a.jpg", "#1 ?x 100%", false,
       "/v1.0/me/drive/root:/%231%20%3Fx%20100%25/a.jpg:/content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    s.site["basePath"] = s.dir.path() + c.base;
    std::string content = Bytes(1000, 3);
    // Write returns the full path, which the remote row passes on as originPath. There the file on
    // disk is x.bin while Graph is given a.jpg, which shows that the stored name comes from
    // objname.
    std::string local = s.dir.Write(c.file, content);
    Json fields = {{"objname", "a.jpg"}, {"savePath", c.savePath}};
    if (c.origin) fields["originPath"] = local;
    s.Run(c.type, Attr(fields));

    auto puts = s.peer.Requests("content");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].target, c.wireTarget);
    // With equal bytes and a declared length of 1000, the file went up in one piece and unaltered.
    EXPECT_EQ(puts[0].body, content);
    EXPECT_FALSE(puts[0].chunked);  // the length is declared
    EXPECT_EQ(puts[0].Header("Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(s.log.Messages().empty());
    EXPECT_EQ(s.Reports(), kSucceeded);
  }
}

// Both kinds are given an originPath, but just the remote kind reads it. For the single file the
// path in the error must be the one built from the base path, which shows that originPath was
// ignored.
TEST(WholeFileUploadTest, MissingLocalFileSendsNothingToGraph) {
  for (std::string type : {std::string(kUploadSingle), std::string(kUploadRegularRemote)}) {
    SCOPED_TRACE(type);
    Stage s;
    const std::string missing = type == kUploadSingle
                                    ? s.dir.path() + "/public/uploads/docs/y.bin"
                                    : s.dir.path() + "/elsewhere/y.bin";
    s.Run(type, Attr({{"originPath", s.dir.path() + "/elsewhere/y.bin"}}));
    EXPECT_EQ(s.log.Messages(),
              std::vector<std::string>{Line("[Error] Failed to open file,open " + missing +
                                            ": No such file or directory")});
    EXPECT_TRUE(s.GraphRequests().empty());
    EXPECT_EQ(s.Reports(), kFailed);
  }
}

// The local file is "payload", 7 bytes, in every row, so rows differ in Graph's reply alone. A 200
// or 201 is not enough for success: where the reply gives a size or a hash, it must match what was
// sent.
TEST(WholeFileUploadTest, GraphRepliesDecideTheReport) {
  struct Case {
    const char* name;
    std::function<void(testing::Peer&)> script;
    std::vector<std::string> lines;
    Reports reports;
  } cases[] = {
      {"created", [](testing::Peer&) {}, {}, kSucceeded},
      {"replaced",
       [](testing::Peer& g) { g.Script("content", 1, Answer(200, R"({"id":"1","size":7})")); },
       {}, kSucceeded},
      // What OneDrive stored must be what was sent.
      {"stored item of another size",
       [](testing::Peer& g) { g.Script("content", 1, Answer(201, R"({"id":"1","size":6})")); },
       {Line("[Error] Upload Failed,stored item differs from the file: size 6 where 7 were sent")},
       kFailed},
      {"stored item of the same QuickXorHash",
       [](testing::Peer& g) {
         // The hash is computed here from the same 7 bytes, so the row follows the implementation
         // and holds no copied digest. The next row gives the right size with a different hash, so
         // the hash alone decides it.
         onedrive::QuickXorHash h;
         h.Update("payload", 7);
         g.Script("content", 1,
                  Answer(201, Json{{"size", 7}, {"file", {{"hashes", {{"quickXorHash", h.Base64Digest()}}}}}}
                                  .dump()));
       },
       {}, kSucceeded},
      {"stored item of another QuickXorHash",
       [](testing::Peer& g) {
         g.Script("content", 1,
                  Answer(201, R"({"size":7,"file":{"hashes":{"quickXorHash":"AAAAAAAAAAAAAAAAAAAAAAAAAAA="}}})"));
       },
       {Line("[Error] Upload Failed,stored item differs from the file: quickXorHash "
             "AAAAAAAAAAAAAAAAAAAAAAAAAAA= where cAhDHtjwhjCQAQAABwAAAAAAAAA= was sent")},
       kFailed},
      // A reply without the item (cut short): Graph is asked for the item.
      {"reply without an item, and none in OneDrive",
       [](testing::Peer& g) { g.Script("content", 1, Answer(200, "")); },
       {Line("[Error] Upload Failed,stored item differs from the file: the item is not in "
             "OneDrive: The resource could not be found.")},
       kFailed},
      {"Graph error with message",
       [](testing::Peer& g) {
         // Graph's own message is what ends up in the line; the error code "nameAlreadyExists"
         // does not appear in it.
         g.Script("content", 1,
                  Answer(409, GraphErrorBody("nameAlreadyExists", "Name already exists.")));
       },
       {Line("[Error] Upload Failed,Name already exists.")}, kFailed},
      // Outside text cannot end the line and forge the next one.
      {"message with a line break",
       [](testing::Peer& g) {
         // The line break in the message becomes a "?", so the whole text stays in one log line
         // behind this task's prefix.
         g.Script("content", 1,
                  Answer(400, GraphErrorBody("x", "bad\n2026/01/01 00:00:00 [Task #1]ok")));
       },
       {Line("[Error] Upload Failed,bad?2026/01/01 00:00:00 [Task #1]ok")}, kFailed},
      // A 500 without a Graph error body is still a failure.
      {"500 without message",
       [](testing::Peer& g) {
         // The HTML body holds no Graph error to quote, so the line falls back to the status, and
         // nothing of the page reaches the log.
         g.Script("content", 1,
                  Answer(500, "<h1>down</h1>", 0, {{"Content-Type", "text/html"}}));
       },
       {Line("[Error] Upload Failed,HTTP ERROR 500")}, kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    s.dir.Write("public/uploads/docs/y.bin", "payload");
    // The script has to be in place before Run, because the task makes its requests inside that
    // call.
    c.script(s.peer);
    s.Run(std::string(kUploadSingle), Attr({}));
    // One PUT in each row: none of these answers, the 500 included, leads to the file being sent
    // again in this setup.
    EXPECT_EQ(s.peer.Count("content"), 1u);
    EXPECT_EQ(s.log.Messages(), c.lines);
    EXPECT_EQ(s.Reports(), c.reports);
  }
}

// A dropped connection is retried by the request layer and not by the task, which is why its line
// lacks the prefix and a second line has to say whose it was.
TEST(WholeFileUploadTest, DroppedPutsAreResentWholeAfterTheirWaits) {
  Stage s;
  // At 307,200 bytes the body is far longer than the 1000 after which the first connection is
  // dropped, so that drop falls inside the body.
  std::string content = Bytes(300 * 1024, 5);
  s.dir.Write("public/uploads/docs/y.bin", content);
  s.peer.Script("content", 1, testing::DropAfter(1000));
  s.peer.Script("content", 2, testing::Drop());
  s.Run(std::string(kUploadSingle), Attr({}));
  EXPECT_EQ(s.peer.Count("content"), 3u);
  // The stored file equals the content from its first byte. Had the third PUT gone on from where
  // an earlier one broke off, the file would lack its beginning.
  EXPECT_EQ(s.peer.File("docs/y.bin"), content);
  // One wait follows each of the two drops, the second longer than the first, and none follows the
  // PUT that succeeds.
  EXPECT_EQ(s.Waits(), (std::vector<int64_t>{5, 20}));
  const std::string whose = Line("[Info] The line above is about this task");
  EXPECT_EQ(s.log.Messages(), (std::vector<std::string>{"PUT failed, retrying...", whose,
                                                        "PUT failed, retrying...", whose}));
  EXPECT_EQ(s.Reports(), kSucceeded);
}

// ---- chunked upload ---------------------------------------------------------------

TEST(ChunkedUploadTest, ProgressLinesAgainstFsize) {
  // The large remote kind cuts its file into ranges of 10 MiB: 25 MiB becomes 10, 10 and 5. The
  // share in a line is what has been sent so far over the total, cut to two decimals: 327680 of
  // 655365 is 0.49999, shown as 0.49, and 655360 of 655365 is shown as 0.99.
  struct Case {
    const char* name;
    std::string type;
    uint64_t fsize;
    std::vector<size_t> chunkFiles;  // uploadChunksToOnedrive
    size_t largeFile;                // UploadLargeRemoteDownloadFileToOnedrive
    bool acceptAll;  // Graph checks ranges against the total; these do not fit it
    std::vector<std::string> lines;
  } cases[] = {
      {"25 MiB cut in three", std::string(kUploadLargeRemote), 25 * kMiB, {}, 25 * kMiB, false,
       {"From:0 To:10485759 Total:26214400 Complete:0.40",
        "From:10485760 To:20971519 Total:26214400 Complete:0.80",
        "From:20971520 To:26214399 Total:26214400 Complete:1.00"}},
      // Off Graph's grid: the chunk files go up as one cut range.
      {"chunk files 6, 2, 0 add up to fsize", std::string(kUploadChunks), 8, {6, 2, 0}, 0, false,
       {"From:0 To:7 Total:8 Complete:1.00"}},
      {"chunk files on the grid, one range each", std::string(kUploadChunks), 2 * 327680 + 5,
       {327680, 327680, 5}, 0, false,
       {"From:0 To:327679 Total:655365 Complete:0.49",
        "From:327680 To:655359 Total:655365 Complete:0.99",
        "From:655360 To:655364 Total:655365 Complete:1.00"}},
      // Rounded down: 0.615 of the file is not yet 0.62, and 1.00 shows
      // only once the last byte went in.
      {"shares are rounded down", std::string(kUploadLargeRemote), 17050017, {}, 17050017, false,
       {"From:0 To:10485759 Total:17050017 Complete:0.61",
        "From:10485760 To:17050016 Total:17050017 Complete:1.00"}},
      {"1.00 waits for the last byte", std::string(kUploadLargeRemote), 10 * kMiB + 1, {},
       10 * kMiB + 1, false,
       {"From:0 To:10485759 Total:10485761 Complete:0.99",
        "From:10485760 To:10485760 Total:10485761 Complete:1.00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    std::string content;
    Json chunks = Json::array();
    for (size_t i = 0; i < c.chunkFiles.size(); ++i) {
      // Each chunk file gets its own seed, so chunks sent in the wrong order would give different
      // bytes and fail the comparison with the content.
      std::string part = Bytes(c.chunkFiles[i], static_cast<unsigned>(i + 11));
      s.dir.Write("public/uploads/chunks/part" + std::to_string(i) + ".chunk", part);
      // The task names a chunk without its extension; the uploader adds ".chunk" when it looks for
      // the file in the chunk directory.
      chunks.push_back({{"obj_name", "part" + std::to_string(i)}});
      content += part;
    }
    // The path is passed to the chunk rows as well, although the file is not written for them.
    // They succeed all the same, so the chunk procedure does not depend on originPath.
    std::string origin = s.dir.path() + "/remote/big.bin";
    if (c.type == kUploadLargeRemote) {
      content = Bytes(c.largeFile, 17);
      s.dir.Write("remote/big.bin", content);
    }
    if (c.acceptAll) {
      s.peer.ScriptFrom("range", 1, Answer(202, R"({"nextExpectedRanges":[]})"));
    }
    s.Run(c.type, Attr({{"fsize", c.fsize}, {"chunks", chunks}, {"originPath", origin}}));

    std::vector<std::string> want;
    for (const std::string& l : c.lines) want.push_back(Line("[Info] Chunk uploaded, " + l));
    // The whole list is compared, so an additional line of any kind, such as one about a retry,
    // fails the row as a wrong number would.
    EXPECT_EQ(s.log.Messages(), want);
    EXPECT_EQ(s.Reports(), kSucceeded);
    EXPECT_EQ(s.peer.Count("session"), 1u);
    // A session that ended in a stored item must not be cancelled afterwards.
    EXPECT_EQ(s.peer.Count("cancel"), 0u);

    auto session = s.peer.Requests("session");
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session[0].target, "/v1.0/me/drive/root:/docs/y.bin:/createUploadSession");
    EXPECT_EQ(session[0].Header("Authorization"), std::string("Bearer ") + kAccessToken);
    // Bodies are joined in the order in which Graph received them. Equality with the content shows
    // that the ranges neither overlap nor leave a gap, even where chunk files were merged into one
    // range.
    std::string sent;
    const auto ranges = s.peer.Requests("range");
    ASSERT_FALSE(ranges.empty());
    // Every range goes to the one upload URL the session was given.
    const std::string url = ranges[0].target;
    EXPECT_EQ(url.rfind("/_upload/", 0), 0u) << url;
    for (const auto& range : ranges) {
      EXPECT_EQ(range.target, url);
      // The upload URL is pre-authenticated: no token travels there.
      EXPECT_EQ(range.HeaderCount("Authorization"), 0u);
      sent += range.body;
    }
    // There is one progress line for each range, so the number of expected lines also fixes how
    // the file was cut. The chunk files of 6, 2 and 0 bytes must give a single request.
    EXPECT_EQ(s.peer.Count("range"), c.lines.size());
    EXPECT_EQ(sent, content);
    if (!c.acceptAll) {
      EXPECT_EQ(s.peer.File("docs/y.bin"), content);
    }
  }
}

// Graph opens no session for an empty file: of any kind, it goes up as one
// PUT with an empty body.
TEST(UploadRoutingTest, EmptyFilesOfAnyKindAreOneEmptyPut) {
  // The rows reach an empty file in different ways: a file of no bytes, a task that lists no
  // chunks, a listed chunk that is empty, and an fsize of 0. All of them must take the same route.
  struct Case {
    const char* name;
    std::string type;
    Json chunks;
  } cases[] = {
      {"single file", std::string(kUploadSingle), Json::array()},
      {"remote regular file", std::string(kUploadRegularRemote), Json::array()},
      {"no chunk files", std::string(kUploadChunks), Json::array()},
      {"one empty chunk file", std::string(kUploadChunks), Json::array({{{"obj_name", "e"}}})},
      {"large remote file of fsize 0", std::string(kUploadLargeRemote), Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    // All three places are filled for every row, so that each kind finds an empty file where it
    // looks. The row without chunk files has nothing to open and still has to produce the PUT.
    s.dir.Write("public/uploads/docs/y.bin", "");
    s.dir.Write("public/uploads/chunks/e.chunk", "");
    s.dir.Write("remote/y.bin", "");
    s.Run(c.type,
          Attr({{"fsize", 0}, {"chunks", c.chunks}, {"originPath", s.dir.path() + "/remote/y.bin"}}));
    EXPECT_EQ(s.peer.Count("session"), 0u);
    auto puts = s.peer.Requests("content");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].target, "/v1.0/me/drive/root:/docs/y.bin:/content");
    // The length is stated as 0 and not left out, so the server knows that an empty body is meant.
    EXPECT_EQ(puts[0].Header("Content-Length"), "0");
    EXPECT_EQ(s.peer.File("docs/y.bin"), "");
    // Progress lines belong to ranges. An empty file has none, so the log stays empty on success.
    EXPECT_TRUE(s.log.Messages().empty());
    EXPECT_EQ(s.Reports(), kSucceeded);
  }
}

// Above 100 MiB a whole file goes through a session in ranges of 191 grid
// steps (62,586,880 bytes, the longest below 60 MiB); so does a smaller one
// whose simple PUT Graph refused as too large.
TEST(UploadRoutingTest, LargeWholeFilesGoThroughASession) {
  // 191 steps of 327,680 bytes. One step more would be 62,914,560 bytes, which is exactly 60 MiB
  // and no longer below it.
  constexpr int64_t kRange = 62'586'880;
  // The first two rows sit on either side of the limit: 104,857,600 bytes go up in one PUT, one
  // byte more takes a session with ranges of 62,586,880 and 42,270,721 bytes. The third row leaves
  // a last range of a single byte. In the fourth, the refused PUT is followed by one range of
  // 3,145,728 bytes.
  struct Case {
    const char* name;
    int64_t size;
    bool refuse;  // the simple PUT is answered 413
    size_t puts;
    size_t ranges;
  } cases[] = {
      {"100 MiB: one PUT", 100 * kMiB, false, 1, 0},
      {"one byte more: a session", 100 * kMiB + 1, false, 0, 2},
      {"two whole ranges and one byte", 2 * kRange + 1, false, 0, 3},
      {"a PUT answered 413", 3 * kMiB, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    const std::string content = Bytes(static_cast<size_t>(c.size), 3);
    s.dir.Write("public/uploads/docs/y.bin", content);
    if (c.refuse) {
      // Just the first PUT is refused. The count of one PUT shows that the task turns to a session
      // at once and does not try the PUT again.
      s.peer.Script("content", 1,
                    Answer(413, GraphErrorBody("requestTooLarge", "Request too large")));
    }
    s.Run(std::string(kUploadSingle), Attr({}));
    EXPECT_EQ(s.peer.Count("content"), c.puts);
    EXPECT_EQ(s.peer.Count("range"), c.ranges);
    EXPECT_EQ(s.peer.Count("session"), c.ranges > 0 ? 1u : 0u);
    // The comparison is made inside EXPECT_TRUE, so a mismatch does not print two strings of a
    // hundred megabytes.
    EXPECT_TRUE(s.peer.File("docs/y.bin") == content);
    EXPECT_EQ(s.Reports(), kSucceeded);
    std::vector<std::string> lines = s.log.Messages();
    // A file sent in one PUT gives no progress line, and the refused PUT gives none either, so the
    // number of lines equals the number of ranges.
    EXPECT_EQ(lines.size(), c.ranges);
    // Every range but the last is as long as the grid allows.
    const auto ranges = s.peer.Requests("range");
    // Written as i + 1 < size and not i < size - 1, which would wrap around for the row without
    // ranges.
    for (size_t i = 0; i + 1 < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].Header("Content-Length"), std::to_string(kRange)) << i;
    }
    // The guard also protects the calculation below: with no ranges, c.ranges - 1 would wrap. For
    // 100 MiB and one byte the last line must read From:62586880 To:104857600.
    if (!lines.empty()) {
      const int64_t last = static_cast<int64_t>(c.ranges - 1) * kRange;
      EXPECT_EQ(lines.back(), Line("[Info] Chunk uploaded, From:" + std::to_string(last) +
                                   " To:" + std::to_string(c.size - 1) +
                                   " Total:" + std::to_string(c.size) + " Complete:1.00"));
    }
  }
}

// Graph would answer every range of a short set of chunk files with 202 and
// never make the file; the task must not be reported done for it.
TEST(ChunkedUploadTest, ChunkFilesShortOfFsizeAreAFailureNotASuccess) {
  // The sizes of the chunk files are added up and compared with fsize before any range is sent: 4
  // + 4 is 8, not 12. An empty list adds up to 0, which is a failure here because fsize is 10;
  // with an fsize of 0 it would be an empty file.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    uint64_t fsize;
    std::string line;
  } cases[] = {
      {"two chunk files short of fsize", {4, 4}, 12,
       "[Error] Failed to upload chunks,chunk files add up to 8 bytes, not the file's 12"},
      {"no chunk files at all", {}, 10,
       "[Error] Failed to upload chunks,chunk files add up to 0 bytes, not the file's 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    Json chunks = Json::array();
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      s.dir.Write("public/uploads/chunks/part" + std::to_string(i) + ".chunk", Bytes(c.sizes[i]));
      chunks.push_back({{"obj_name", "part" + std::to_string(i)}});
    }
    // Should a range go out after all, this answer would keep the session waiting for more, as
    // Graph would for a file that is too short.
    s.peer.ScriptFrom("range", 1, Answer(202, R"({"nextExpectedRanges":["8-"]})"));
    s.Run(std::string(kUploadChunks), Attr({{"fsize", c.fsize}, {"chunks", chunks}}));
    EXPECT_EQ(s.log.Messages(), std::vector<std::string>{Line(c.line)});
    EXPECT_EQ(s.Reports(), kFailed);
    // The task stops at the comparison, so there is no range to find, and no session is cancelled
    // either.
    EXPECT_EQ(s.peer.Count("range"), 0u);
    EXPECT_EQ(s.peer.Count("cancel"), 0u);
  }
}

// The rows follow a task from opening the session through planning to its ranges. Each gives the
// exact lines, how many ranges Graph saw and whether the session was cancelled. A session is
// cancelled in just those rows where a range had been sent.
TEST(ChunkedUploadTest, FailuresEndWithOneLineOneReport) {
  constexpr size_t kBrokenOff = SIZE_MAX;
  struct Case {
    const char* name;
    std::string type;
    std::vector<int64_t> chunkFiles;  // sizes; 0 = missing file
    std::function<void(Stage&)> setup;
    std::vector<std::string> lines;  // behind the task prefix; "%C" is the chunk dir
    size_t ranges;  // range requests Graph received; kBrokenOff: see below
    bool cancelled;
  } cases[] = {
      {"session refused with a Graph error", std::string(kUploadChunks), {4, 4, 4}, [](Stage& s) {
         // The session is refused with a 401 that carries another code than the one for a bad
         // token, and it ends the task with Graph's message.
         s.peer.Script("session", 1,
                       Answer(401, GraphErrorBody("unauthenticated", "Token expired.")));
       },
       {"[Error] Failed to create upload session,Token expired."}, 0, false},
      {"session 500 without message", std::string(kUploadChunks), {4, 4, 4}, [](Stage& s) {
         s.peer.Script("session", 1, Answer(500, ""));
       },
       {"[Error] Failed to create upload session,HTTP ERROR 500"}, 0, false},
      {"session reply without upload URL", std::string(kUploadChunks), {4, 4, 4}, [](Stage& s) {
         // The reply has status 200 but no upload URL. There is nowhere to send ranges to and
         // nothing to cancel, so the task fails where it stands.
         s.peer.Script("session", 1, Answer(200, R"({"expirationDateTime":"x"})"));
       },
       {"[Error] Failed to create upload session,upload session reply holds no upload URL"}, 0,
       false},
      // Every file is looked at before any request: no session is opened
      // for a plan that fails.
      {"second of three chunk files missing", std::string(kUploadChunks), {4, 0, 4},
       [](Stage&) {}, {"[Error] Failed to upload chunks,Chunk file %C/part1.chunk not exist"}, 0,
       false},
      {"second range rejected by Graph", std::string(kUploadChunks), {kGrid, kGrid, 4},
       [](Stage& s) {
         // Two chunk files of one grid step each and one of 4 bytes make three ranges, so the
         // second can be refused after the first was taken. The line for the first range stays in
         // the log, and the third range is not sent.
         s.peer.Script("range", 2,
                       Answer(400, GraphErrorBody("invalidRequest", "Bad fragment.")));
       },
       {"[Info] Chunk uploaded, From:0 To:327679 Total:655364 Complete:0.49",
        "[Error] Failed to upload chunk,Bad fragment."},
       2, true},
      // Every planned range taken, but Graph still waits for bytes it lost.
      {"session still expecting bytes after the last range", std::string(kUploadChunks),
       {kGrid, kGrid, 4}, [](Stage& s) {
         // The reply to the last range names bytes that are still missing. No progress line is
         // written for that range, so the log does not show 1.00 for a file that was not made.
         s.peer.Script("range", 3, Answer(202, R"({"nextExpectedRanges":["8-"]})"));
       },
       {"[Info] Chunk uploaded, From:0 To:327679 Total:655364 Complete:0.49",
        "[Info] Chunk uploaded, From:327680 To:655359 Total:655364 Complete:0.99",
        "[Error] Failed to upload chunks,the upload session still expects bytes 8-"},
       3, true},
      // Only a reply with the item completes a session.
      {"last range 202 with no range left", std::string(kUploadChunks), {4, 4, 4}, [](Stage& s) {
         // Chunk files of 4, 4 and 4 bytes go up as one range, so the first range request is also
         // the last. The same holds for the rows below that use these sizes.
         s.peer.Script("range", 1, Answer(202, R"({"nextExpectedRanges":[]})"));
       },
       {"[Error] Failed to upload chunks,the last range was taken but no item was made"}, 1, true},
      {"last range 202 with an empty object", std::string(kUploadChunks), {4, 4, 4}, [](Stage& s) {
         s.peer.Script("range", 1, Answer(202, "{}"));
       },
       {"[Error] Failed to upload chunks,the last range was taken but no item was made"}, 1, true},
      {"last range 202 with ranges not a list", std::string(kUploadChunks), {4, 4, 4},
       [](Stage& s) {
         // A string where a list belongs is treated like an empty list: the reply carries no item,
         // and that is what the failure line says.
         s.peer.Script("range", 1, Answer(202, R"({"nextExpectedRanges":"0-"})"));
       },
       {"[Error] Failed to upload chunks,the last range was taken but no item was made"}, 1, true},
      {"last range 202 not JSON", std::string(kUploadChunks), {4, 4, 4}, [](Stage& s) {
         // A body that is not JSON leads to the same line, so a reply that cannot be read is not
         // taken for a finished upload.
         s.peer.Script("range", 1, Answer(202, "accepted"));
       },
       {"[Error] Failed to upload chunks,the last range was taken but no item was made"}, 1, true},
      {"range 500 without message", std::string(kUploadChunks), {4, 4, 4}, [](Stage& s) {
         s.peer.Script("range", 1, Answer(500, "<html></html>"));
       },
       {"[Error] Failed to upload chunk,HTTP ERROR 500"}, 1, true},
      // Worded as the other kinds word a file that does not open.
      {"large file not there", std::string(kUploadLargeRemote), {}, [](Stage&) {},
       {"[Error] Failed to open file,open %D/remote/big.bin: No such file or directory"}, 0,
       false},
      // Planning opens the file: a size other than fsize sends nothing.
      {"large file shorter than fsize", std::string(kUploadLargeRemote), {}, [](Stage& s) {
         // The text is 9 bytes long, and the task's fsize is set to 12 below for this kind. The
         // next row tries the other side with 13 bytes.
         s.dir.Write("remote/big.bin", "only this");
       },
       {"[Error] Failed to upload chunks,%D/remote/big.bin holds 9 bytes, not the task's fsize 12"},
       0, false},
      // A prefix of the file would go up and be reported done.
      {"large file longer than fsize", std::string(kUploadLargeRemote), {}, [](Stage& s) {
         s.dir.Write("remote/big.bin", "thirteen byte");
       },
       {"[Error] Failed to upload chunks,%D/remote/big.bin holds 13 bytes, not the task's fsize 12"},
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    Json chunks = Json::array();
    for (size_t i = 0; i < c.chunkFiles.size(); ++i) {
      std::string name = "part" + std::to_string(i);
      if (c.chunkFiles[i] > 0) {
        s.dir.Write("public/uploads/chunks/" + name + ".chunk",
                    Bytes(static_cast<size_t>(c.chunkFiles[i])));
      }
      // The name is listed even when no file was written, which is how a size of 0 stands for a
      // missing chunk file.
      chunks.push_back({{"obj_name", name}});
    }
    c.setup(s);
    int64_t fsize = 0;
    for (int64_t size : c.chunkFiles) fsize += size;
    // The rows of this kind have no chunk files, so the sum above is 0, and an fsize of 0 would
    // send them down the route for empty files. The fixed 12 keeps them on the chunked route.
    if (c.type == kUploadLargeRemote) fsize = 12;
    s.Run(c.type, Attr({{"fsize", fsize},
                        {"chunks", chunks},
                        {"originPath", s.dir.path() + "/remote/big.bin"}}));

    std::vector<std::string> want;
    for (std::string l : c.lines) {
      // The scratch directory is not known when the rows are written, so the marks are replaced
      // here. Each mark is replaced once in a line, which is enough for the texts above.
      const std::pair<std::string, std::string> marks[] = {
          {"%C", s.dir.path() + "/public/uploads/chunks"}, {"%D", s.dir.path()}};
      for (const auto& [mark, with] : marks) {
        if (auto at = l.find(mark); at != std::string::npos) l.replace(at, mark.size(), with);
      }
      want.push_back(Line(l));
    }
    EXPECT_EQ(s.log.Messages(), want);
    EXPECT_EQ(s.Reports(), kFailed);
    const auto ranges = s.peer.Requests("range");
    if (c.ranges == kBrokenOff) {
      // The worker resets a range it cannot finish; whether Graph saw its
      // head by then is the kernel's business (a reset drops what the
      // receiver had not read yet). None was taken.
      EXPECT_LE(ranges.size(), 1u);
      for (const auto& r : ranges) EXPECT_EQ(r.outcome, "reset");
    } else {
      EXPECT_EQ(s.peer.Count("range"), c.ranges);
    }
    auto cancels = s.peer.Requests("cancel");
    ASSERT_EQ(cancels.size(), c.cancelled ? 1u : 0u);
    if (c.cancelled) {
      // The session's upload URL, where its ranges went.
      EXPECT_EQ(cancels[0].target.rfind("/_upload/", 0), 0u) << cancels[0].target;
      // Where ranges were sent, the cancel has to go to the very URL they went to, so it ends this
      // session and no other.
      if (!ranges.empty()) {
        EXPECT_EQ(cancels[0].target, ranges[0].target);
      }
      EXPECT_EQ(cancels[0].HeaderCount("Authorization"), 0u);
    }
  }
}

// A size OneDrive cannot hold fails before any request, with a line that
// names the limit; no plan of it is ever built.
TEST(ChunkedUploadTest, SizeAboveOneDrivesLargestFileSendsNothing) {
  // 2^50 is about 1.1 million GB and still fits a signed 64-bit integer. 2^63 is one more than the
  // largest of these and would turn negative if converted, so the limit has to be tested on the
  // unsigned value.
  for (uint64_t fsize : {uint64_t{1} << 50, uint64_t{1} << 63}) {
    SCOPED_TRACE(fsize);
    Stage s;
    // The file holds 5 bytes, so the comparison with fsize would fail too. The expected line shows
    // that the limit is tested first.
    s.dir.Write("remote/big.bin", "small");
    s.Run(std::string(kUploadLargeRemote),
          Attr({{"fsize", fsize}, {"originPath", s.dir.path() + "/remote/big.bin"}}));
    EXPECT_EQ(s.log.Messages(),
              std::vector<std::string>{Line("[Error] Failed to upload chunks,file size " +
                                            std::to_string(fsize) +
                                            " is above OneDrive's largest file (250 GB, "
                                            "250000000000 bytes)")});
    EXPECT_EQ(s.Reports(), kFailed);
    EXPECT_TRUE(s.GraphRequests().empty());
  }
}

// Graph must receive four range requests: the first range once, the second three times, since its
// connection drops twice. The drops are scripted by request number, so the retries count as
// requests 2, 3 and 4.
TEST(ChunkedUploadTest, DroppedRangeIsResentWholeAndSucceeds) {
  struct Case {
    const char* name;
    std::string type;
  } cases[] = {
      {"a range cut from the large file", std::string(kUploadLargeRemote)},
      {"a chunk file streamed", std::string(kUploadChunks)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    // The first chunk file on Graph's grid, so each file is one range.
    const std::string first = Bytes(c.type == kUploadChunks ? 327680 : 10 * kMiB, 1);
    const std::string second = Bytes(70000, 2);
    s.dir.Write("public/uploads/chunks/a.chunk", first);
    s.dir.Write("public/uploads/chunks/b.chunk", second);
    s.dir.Write("remote/big.bin", first + second);
    // The second range's connection drops twice, once part-way into its body.
    s.peer.Script("range", 2, testing::Drop());
    s.peer.Script("range", 3, testing::DropAfter(100));
    s.Run(c.type, Attr({{"fsize", first.size() + second.size()},
                        {"chunks", Json::array({{{"obj_name", "a"}}, {{"obj_name", "b"}}})},
                        {"originPath", s.dir.path() + "/remote/big.bin"}}));
    auto ranges = s.peer.Requests("range");
    ASSERT_EQ(ranges.size(), 4u);
    // The first drop comes after the body was received whole, the second after 100 bytes. So the
    // bodies of the first and third attempts are compared, and the one in between, which was cut,
    // is left out.
    EXPECT_EQ(ranges[1].body, second);
    EXPECT_EQ(ranges[3].body, second);
    // Each attempt must state the same range. For the chunk files that is "bytes
    // 327680-397679/397680"; a retry that went on from a later byte would show another start.
    for (size_t i = 1; i < 4; ++i) {
      EXPECT_EQ(ranges[i].Header("Content-Range"),
                "bytes " + std::to_string(first.size()) + "-" +
                    std::to_string(first.size() + second.size() - 1) + "/" +
                    std::to_string(first.size() + second.size()));
    }
    EXPECT_EQ(s.peer.File("docs/y.bin"), first + second);
    EXPECT_TRUE(s.Waits().empty());  // range retries do not wait
    EXPECT_EQ(s.log.Messages().size(), 2u);  // the two progress lines
    EXPECT_EQ(s.Reports(), kSucceeded);
    EXPECT_EQ(s.peer.Count("cancel"), 0u);
  }
}

// Every task ends in one count of the process-wide counters: done with its
// bytes, or failed.
TEST(UploadReportTest, EveryTaskCountsOnceAsDoneOrFailed) {
  // The expected byte count is 7 for a finished task and 0 for a failed one, so nothing is counted
  // for a file that was refused. The row with the missing policy shows that a task which fails
  // before its upload is counted as well.
  struct Case {
    const char* name;
    std::string type;
    std::function<void(Stage&)> setup;
    int64_t done, failed, bytes;
  } cases[] = {
      {"whole file done", std::string(kUploadSingle), [](Stage&) {}, 1, 0, 7},
      {"chunk files done", std::string(kUploadChunks), [](Stage&) {}, 1, 0, 7},
      {"whole file refused", std::string(kUploadSingle),
       [](Stage& s) {
         s.peer.Script("content", 1, Answer(409, GraphErrorBody("x", "Conflict")));
       },
       0, 1, 0},
      {"range refused", std::string(kUploadChunks),
       [](Stage& s) { s.peer.Script("range", 1, Answer(400, GraphErrorBody("x", "Bad"))); },
       0, 1, 0},
      {"policy missing", std::string(kUploadSingle), [](Stage& s) { s.AnswerPolicy(""); },
       0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    s.dir.Write("public/uploads/docs/y.bin", "payload");
    s.dir.Write("public/uploads/chunks/p.chunk", "payload");
    c.setup(s);
    // The counters belong to the process, so tasks run by earlier rows and tests would still be in
    // them. The reset has to come before Run for the numbers to be this task's own.
    stats::ResetForTesting();
    s.Run(c.type, Attr({{"fsize", 7}, {"chunks", Json::array({{{"obj_name", "p"}}})}}));
    stats::Snapshot got = stats::Get();
    EXPECT_EQ(got.done, c.done);
    EXPECT_EQ(got.failed, c.failed);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(s.Reports().size(), 1u);
  }
}

// A task that fails after its success report went out (here the line
// that follows the report throws) is not reported again: the task server
// gets the one success, the counters one task done.
TEST(UploadReportTest, AFailureAfterTheSuccessReportIsNotReportedAgain) {
  bool thrown = false;
  std::vector<std::string> lines;
  Stage s;
  s.dir.Write("public/uploads/docs/y.bin", "payload");
  // The sink keeps a copy of each line before it decides to throw, so the line that sets off the
  // failure is recorded too.
  platform::SetLogSink([&](std::string_view line) {
    lines.emplace_back(line);
    // The flag limits the throw to one line. Without it, a later line with the same text would
    // throw as well.
    if (!thrown && line.find("[Info] Uploaded ") != std::string_view::npos) {
      thrown = true;
      throw std::bad_alloc();
    }
  });
  stats::ResetForTesting();
  s.Run(std::string(kUploadSingle), Attr({{"fsize", 7}}));
  // The sink refers to local variables of this test, so it has to be removed before they go out of
  // scope.
  platform::SetLogSink(nullptr);
  EXPECT_TRUE(thrown);
  EXPECT_EQ(s.Reports(), (std::vector<std::pair<int64_t, bool>>{{kTaskID, true}}));
  const stats::Snapshot got = stats::Get();
  EXPECT_EQ(got.done, 1);
  EXPECT_EQ(got.failed, 0);
  // The exception passes through a running task, and the count of running tasks must still come
  // back to zero.
  EXPECT_EQ(got.running, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Task ended by an internal error: out of memory"), std::string::npos)
      << lines.back();
}

// A stop that ends a wait for Graph ends the task: the session it opened is
// cancelled and the task fails with its own line.
TEST(UploadReportTest, AStopDuringAWaitCancelsAndFails) {
  // Both replies are scripted for either kind; a task meets just the one for the request it makes.
  // The whole file is waiting on its PUT when the stop comes, the chunk files on their range.
  for (std::string type : {std::string(kUploadSingle), std::string(kUploadChunks)}) {
    SCOPED_TRACE(type);
    Stage s;
    s.dir.Write("public/uploads/docs/y.bin", "payload");
    s.dir.Write("public/uploads/chunks/p.chunk", "payload");
    s.peer.Script("content", 1, Answer(503, GraphErrorBody("x", "Busy")));
    s.peer.Script("range", 1, Answer(503, GraphErrorBody("x", "Busy")));
    std::vector<double> waits;
    // With false, the factory records a wait and ends it as a stop would; with true, as used in
    // the test of a busy range, the upload goes on after it. The budget of 600 is far above the
    // single wait, so it is the stop that ends the task.
    TaskFactory factory = s.RetryRecordingFactory(
        &waits, false, [](onedrive::Client& c) { c.Retry.budget = 600; });
    taskInfo info = s.Info(type, Attr({{"fsize", 7}, {"chunks", Json::array({{{"obj_name", "p"}}})}}));
    stats::ResetForTesting();
    info.Run(factory);
    EXPECT_EQ(waits, std::vector<double>{1.5});
    // The task counts the wait as time spent waiting for Graph.
    EXPECT_DOUBLE_EQ(stats::Get().graph_wait_seconds, 1.5);
    EXPECT_EQ(s.log.Messages(),
              (std::vector<std::string>{Line("[Info] Graph answered 503, waiting 1.5 s before attempt 2"),
                                        Line("[Error] Stopped before the upload finished")}));
    EXPECT_EQ(s.Reports(), kFailed);
    // A whole file sent by PUT has no session, so there is something to cancel for the chunk files
    // alone.
    EXPECT_EQ(s.peer.Count("cancel"), type == kUploadChunks ? 1u : 0u);
  }
}

// The run's Graph settings (the Graph base, the HTTP limits, the
// "graphRetry" budget) reach the task's client: a busy range is
// waited for, with one line behind the task's prefix, and the session goes
// on from the byte it expects.
TEST(UploadReportTest, GraphRetryRidesOutABusyRange) {
  Stage s;
  s.context.graph.retry_seconds = 60;
  // Two full grid steps and 3 bytes, split at the grid into three chunk files, give three ranges.
  // The second can then be busy while the first is already stored.
  const std::string content = Bytes(2 * kGrid + 3, 9);
  s.dir.Write("public/uploads/chunks/a.chunk", content.substr(0, kGrid));
  s.dir.Write("public/uploads/chunks/b.chunk", content.substr(kGrid, kGrid));
  s.dir.Write("public/uploads/chunks/c.chunk", content.substr(2 * kGrid));
  s.peer.Script("range", 2,
                Answer(503, GraphErrorBody("x", "Busy"), 0, {{"Retry-After", "2"}}));
  std::vector<double> waits;
  // The callback gets the client the task is about to use, so the settings are checked on the real
  // object. It captures the stage by reference, and the factory must therefore not be used after
  // the stage is gone.
  TaskFactory factory = s.RetryRecordingFactory(&waits, true, [&s](onedrive::Client& c) {
    EXPECT_EQ(c.Retry.budget, 60);
    EXPECT_EQ(c.GraphURL, s.context.graph.base);
    ASSERT_NE(c.HTTPClient, nullptr);
    EXPECT_EQ(c.HTTPClient->settings().stall_timeout_seconds, 2);
  });
  taskInfo info = s.Info(std::string(kUploadChunks),
                         Attr({{"fsize", content.size()},
                               {"chunks", Json::array({{{"obj_name", "a"}}, {{"obj_name", "b"}},
                                                       {{"obj_name", "c"}}})}}));
  info.Run(factory);
  // The wait is half a second longer than the 2 seconds Graph asked for in Retry-After. Where a
  // 503 comes without that header, the first wait recorded by these tests is 1.5.
  EXPECT_EQ(waits, std::vector<double>{2.5});
  std::vector<std::string> lines = s.log.Messages();
  // Three progress lines and one about the wait. The wait comes second, between the lines for the
  // first and the second range.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], Line("[Info] Graph answered 503, waiting 2.5 s before attempt 2"));
  // Before it goes on, the task asks the session once which bytes it expects, so a range that was
  // partly or wholly taken before the 503 is not guessed at.
  EXPECT_EQ(s.peer.Count("sessionStatus"), 1u);
  EXPECT_EQ(s.peer.File("docs/y.bin"), content);
  EXPECT_EQ(s.Reports(), kSucceeded);
  EXPECT_EQ(s.peer.Count("cancel"), 0u);
}

// The task server may answer the success report with an error. The file is already stored by then,
// so the task writes down the server's message and does not follow with a failure report that
// would contradict the first.
TEST(UploadReportTest, SetSuccessAnsweringAnErrorIsLoggedOnly) {
  for (std::string type : {std::string(kUploadSingle), std::string(kUploadChunks)}) {
    SCOPED_TRACE(type);
    Stage s;
    s.dir.Write("public/uploads/docs/y.bin", "abc");
    s.dir.Write("public/uploads/chunks/part0.chunk", "abc");
    // The status is 200 and the error stands in the body, so the reply has to be read to notice
    // it.
    s.peer.ScriptFrom("setSuccess", 1, Answer(200, R"({"error":true,"msg":"Task not found"})"));
    s.Run(type, Attr({{"fsize", 3}, {"chunks", Json::array({{{"obj_name", "part0"}}})}}));
    std::vector<std::string> lines = s.log.Messages();
    if (type == kUploadChunks && !lines.empty()) lines.erase(lines.begin());  // the progress line
    EXPECT_EQ(lines, std::vector<std::string>{Line("[Error] Task not found")});
    // The list shows the reports the task sent, whatever the server answered to them.
    EXPECT_EQ(s.Reports(), kSucceeded);  // no failure report follows
    EXPECT_EQ(s.peer.Count("setError"), 0u);
  }
}

}  // namespace
}  // namespace driveferry::task

namespace driveferry::task {
namespace {

using namespace stage;

// Graph refuses a token that went stale while the task ran: the task asks
// the task server for its policy again, at most twice, and sends the
// refused request again with the fresh token. The tokens never reach the
// log.
TEST(UploadTokenTest, AStaleTokenIsRenewedThroughThePolicy) {
  // The token at index i is what policy request i + 1 returns, and PUT i must carry it. Three PUTs
  // are therefore the first attempt and two renewals. The row with budget 0 shows that a renewal
  // does not draw on the retry budget.
  struct Case {
    const char* name;
    std::vector<std::string> tokens;  // what the policy holds, request by request
    double budget;
    Reports reports;
    size_t puts;
  };
  const Case cases[] = {
      {"fresh on the second policy, budget 0", {"stale-SECRET-1", kAccessToken}, 0, kSucceeded, 2},
      {"fresh on the third policy, with a budget", {"stale-SECRET-1", "stale-SECRET-2", kAccessToken},
       60, kSucceeded, 3},
      {"never fresh: twice, then Graph's word", {"stale-SECRET-1", "stale-SECRET-2", "stale-SECRET-3"},
       60, kFailed, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    s.context.graph.retry_seconds = c.budget;
    s.dir.Write("public/uploads/docs/y.bin", "payload");
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      // Policy requests are counted from 1, the vector from 0. The first answer serves the
      // preparation of the task, the later ones its renewals.
      s.peer.Script("getPolicy", i + 1, Answer(200, PolicyText(CredentialText(c.tokens[i]))));
    }
    s.Run(std::string(kUploadSingle), Attr({}));
    EXPECT_EQ(s.Reports(), c.reports);
    std::vector<testing::PeerRequest> puts = s.peer.Requests("content");
    ASSERT_EQ(puts.size(), c.puts);
    for (size_t i = 0; i < puts.size(); ++i) {
      EXPECT_EQ(puts[i].Header("Authorization"), "Bearer " + c.tokens[i]);
    }
    // The resend carried the whole body.
    if (c.reports == kSucceeded) {
      EXPECT_EQ(s.peer.File("docs/y.bin"), "payload");
    }
    // One line for each renewal, which is one fewer than the PUTs: two PUTs give one line, three
    // give two. A third refusal is not renewed, so Graph's message follows as the last line.
    std::vector<std::string> want(c.puts - 1,
                                  Line("[Info] Graph refused the access token "
                                       "(InvalidAuthenticationToken), asking the task server for a "
                                       "fresh one"));
    if (c.reports == kFailed) want.push_back(Line("[Error] Upload Failed,Access token validation failure."));
    EXPECT_EQ(s.log.Messages(), want);
    // Tokens that were refused are looked for as well as the one that worked.
    for (const std::string& token : c.tokens) EXPECT_FALSE(s.log.Contains(token)) << token;
  }
}

// A name goes to Graph as asked ("+" escaped, so no server reads it as a
// blank), and the item Graph answers with must carry that name in that
// folder, letter case and Unicode normalization aside.
TEST(UploadNameTest, TheStoredItemMustBeWhereTheTaskAsked) {
  // The name differs from the one asked for in both respects that must not matter: its letters are
  // in another case, and the accent is a separate character, bytes CC 81, behind a plain "e".
  const std::string nfd = "Cafe\xCC\x81+1.TXT";  // "Café+1.TXT", the accent combining
  struct Case {
    const char* name;
    std::string item;  // Graph's reply to the PUT; empty: the emulator's own
    Reports reports;
    std::string line;  // the failure line; empty on success
  };
  // The size is 7, as long as "payload", so the check on the stored size passes and the name or
  // the folder decides the row.
  auto item = [](const std::string& name, const std::string& parent) {
    Json j = {{"id", "01X"}, {"name", name}, {"size", 7}};
    if (!parent.empty()) j["parentReference"] = {{"path", parent}};
    return j.dump();
  };
  const Case cases[] = {
      {"the emulator stores it as asked", "", kSucceeded, ""},
      {"another spelling of the same name", item(nfd, "/drive/root:/Docs"), kSucceeded, ""},
      {"the folder percent-encoded, as Graph sends it", item("café+1.txt", "/drives/b!x/root:/docs"),
       kSucceeded, ""},
      {"the plus stored as a blank", item("café 1.txt", "/drive/root:/docs"), kFailed,
       "[Error] Upload Failed,Graph stored the file as docs/café 1.txt, not as docs/café+1.txt"},
      {"another folder", item("café+1.txt", "/drive/root:/other%20place"), kFailed,
       "[Error] Upload Failed,Graph stored the file as other place/café+1.txt, not as "
       "docs/café+1.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    s.dir.Write("public/uploads/docs/café+1.txt", "payload");
    if (!c.item.empty()) s.peer.Script("content", 1, Answer(201, c.item));
    s.Run(std::string(kUploadSingle), Attr({{"objname", "café+1.txt"}}));
    EXPECT_EQ(s.Reports(), c.reports);
    std::vector<testing::PeerRequest> puts = s.peer.Requests("content");
    ASSERT_EQ(puts.size(), 1u);
    // In the request the "é" is sent as its two UTF-8 bytes, C3 A9, and the plus as %2B. This
    // holds for each row, since the rows differ in the reply alone.
    EXPECT_NE(puts[0].target.find("/docs/caf%C3%A9%2B1.txt:/content"), std::string::npos)
        << puts[0].target;
    // Just the row without a scripted reply lets the emulator store the file, so the content is
    // looked up there and not in the others.
    if (c.item.empty()) {
      EXPECT_EQ(s.peer.File("docs/café+1.txt"), "payload");
    }
    EXPECT_EQ(s.log.Messages(),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{Line(c.line)});
  }
}

}  // namespace
}  // namespace driveferry::task

namespace driveferry::task {
namespace {

using namespace stage;

// Which of Graph's answers a budget rides out, on the wire: a full drive is
// final at once (no resending the whole file for the budget's length); a
// 500 to the item asked for after a lost last reply is retried like any
// upload's, so a stored file is not reported failed.
TEST(UploadRetryClassTest, FullDriveIsFinalAndAFailedItemRequestIsRetried) {
  {
    SCOPED_TRACE("507 to the whole-file PUT");
    Stage s;
    s.context.graph.retry_seconds = 60;
    s.dir.Write("public/uploads/docs/y.bin", "payload");
    // Each PUT from the first on would get this answer, so a retry would be seen in the count and
    // could not succeed by chance.
    s.peer.ScriptFrom("content", 1,
                      Answer(507, GraphErrorBody("quotaLimitReached", "Insufficient Space Available")));
    s.Run(std::string(kUploadSingle), Attr({}));
    EXPECT_EQ(s.peer.Count("content"), 1u);
    EXPECT_EQ(s.Reports(), kFailed);
    EXPECT_EQ(s.log.Messages(),
              std::vector<std::string>{Line("[Error] Upload Failed,Insufficient Space Available")});
  }
  {
    SCOPED_TRACE("500 to the item after the last range's reply was lost");
    Stage s;
    s.context.graph.retry_seconds = 60;
    s.dir.Write("public/uploads/chunks/p.chunk", "payload");
    // The range is taken and the file is made, but the reply does not arrive. The task cannot tell
    // whether its last range counted, so it asks for the item.
    s.peer.Script("range", 1, testing::LoseReply());
    s.peer.Script("item", 1, Answer(500, GraphErrorBody("generalException", "Oops")));
    std::vector<double> waits;
    TaskFactory factory = s.RetryRecordingFactory(&waits);
    taskInfo info =
        s.Info(std::string(kUploadChunks), Attr({{"fsize", 7}, {"chunks", Json::array({{{"obj_name", "p"}}})}}));
    info.Run(factory);
    // The first request for the item gets the 500, the second finds the file. The single wait of
    // 1.5 lies between the two.
    EXPECT_EQ(s.peer.Count("item"), 2u);
    EXPECT_EQ(waits, std::vector<double>{1.5});
    EXPECT_EQ(s.peer.File("docs/y.bin"), "payload");
    EXPECT_EQ(s.Reports(), kSucceeded);
  }
}

}  // namespace
}  // namespace driveferry::task
