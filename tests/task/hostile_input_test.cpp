// What a hostile peer or an odd local file does to one upload task: secrets
// a peer quotes stay out of the log, and a file that is no regular file
// fails the task before any request.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/scripted_server.h"
#include "platform/log.h"
#include "task/upload_stage.h"

namespace driveferry::task {
namespace {

using namespace stage;
using Reports = std::vector<std::pair<int64_t, bool>>;

std::string Line(const std::string& msg) { return "[Task #42]" + msg; }

TEST(HostileInputTest, SecretsAPeerQuotesAreRedacted) {
  struct Case {
    const char* name;
    std::string graph_message;    // Graph's refusal of the PUT, empty: none
    std::string success_message;  // the task server's setSuccess reply "msg"
    std::string want_line;
  } cases[] = {
      {"Graph quotes the access token",
       std::string("The token 'Bearer ") + kAccessToken + "' is not valid.", "",
       Line("[Error] Upload Failed,The token 'Bearer [redacted]' is not valid.")},
      {"Graph quotes the client secret", std::string("Secret ") + kAK + " expired", "",
       Line("[Error] Upload Failed,Secret [redacted] expired")},
      {"task server quotes its token", "",
       std::string("token ") + kTaskToken + " refused",
       Line("[Error] token [redacted] refused")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ClearSecretsForTesting();
    platform::RegisterSecret(kTaskToken, true);  // as start-up does
    {
      Stage s;
      s.dir.Write("public/uploads/docs/y.bin", "payload");
      if (!c.graph_message.empty()) {
        s.peer.Script("content", 1, Answer(401, GraphErrorBody("x", c.graph_message)));
      }
      if (!c.success_message.empty()) {
        s.peer.ScriptFrom("setSuccess", 1,
                          Answer(200, R"({"error":true,"msg":")" + c.success_message + R"("})"));
      }
      s.Run(std::string(kUploadSingle), Attr({}));
      EXPECT_EQ(s.log.Messages(), std::vector<std::string>{c.want_line});
    }
    platform::ClearSecretsForTesting();
  }
}

// A peer's message becomes part of one log line, cut to a size a log can
// hold, with the count of what was left out.
TEST(HostileInputTest, LongGraphMessageIsCutInTheLogLine) {
  Stage s;
  s.dir.Write("public/uploads/docs/y.bin", "payload");
  s.peer.Script("content", 1,
                Answer(400, GraphErrorBody("x", std::string(50000, 'm'))));
  s.Run(std::string(kUploadSingle), Attr({}));
  const std::string head = "[Error] Upload Failed,";
  const size_t kept = platform::kMaxOutsideText - head.size();
  EXPECT_EQ(s.log.Messages(),
            std::vector<std::string>{Line(head + std::string(kept, 'm') + "... (" +
                                          std::to_string(50000 - kept) + " bytes left out)")});
  EXPECT_EQ(s.Reports(), (Reports{{kTaskID, false}}));
}

// A FIFO would block open(2) for ever; /dev/zero has no end; /dev/null would
// become an empty item reported as a success.
TEST(HostileInputTest, FileThatIsNoRegularFileFailsBeforeAnyRequest) {
  struct Case {
    std::string type;
    std::string origin;  // "" for the site's own path, a FIFO made there
  } cases[] = {
      {std::string(kUploadSingle), ""},
      {std::string(kUploadRegularRemote), "/dev/zero"},
      {std::string(kUploadRegularRemote), "/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.origin);
    Stage s;
    std::string path = c.origin;
    if (path.empty()) {
      s.dir.Write("public/uploads/docs/keep", "");
      path = s.dir.path() + "/public/uploads/docs/y.bin";
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    s.Run(c.type, Attr({{"originPath", path}}));
    EXPECT_EQ(s.log.Messages(), std::vector<std::string>{Line(
                                    "[Error] Failed to open file,open " + path +
                                    ": not a regular file")});
    EXPECT_TRUE(s.GraphRequests().empty());
    EXPECT_EQ(s.Reports(), (Reports{{kTaskID, false}}));
  }
}

// Names from the task record that would climb out of their folder, be cut
// at a NUL, or name another item in OneDrive: the task is refused before
// any request (not even its policy is fetched), with one line and one report.
TEST(HostileInputTest, NamesThatLeaveTheirFolderAreRefusedBeforeAnyRequest) {
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string type;
    Json fields;
    std::string why;
  } cases[] = {
      {"savePath climbs out of the uploads", std::string(kUploadSingle),
       {{"savePath", "../../../outside"}, {"objname", "secret.txt"}},
       "savePath holds a \"..\" path segment"},
      {"objname climbs out", std::string(kUploadSingle), {{"objname", "../../conf.yaml"}},
       "objname holds a \"..\" path segment"},
      {"savePath is absolute", std::string(kUploadSingle), {{"savePath", "/etc"}},
       "savePath is an absolute path"},
      {"objname cut at a NUL", std::string(kUploadSingle), {{"objname", "secret.txt" + nul + ".part"}},
       "objname holds a NUL byte"},
      {"chunk name climbs out", std::string(kUploadChunks),
       {{"chunks", {{{"obj_name", "fine"}}, {{"obj_name", "../../../outside/x"}}}}},
       "chunk 2 obj_name holds a \"..\" path segment"},
      {"chunk name loses its suffix at a NUL", std::string(kUploadChunks),
       {{"chunks", {{{"obj_name", "secret" + nul}}}}}, "chunk 1 obj_name holds a NUL byte"},
      {"chunk name is absolute", std::string(kUploadChunks),
       {{"chunks", {{{"obj_name", "/etc/passwd"}}}}}, "chunk 1 obj_name is an absolute path"},
      {"originPath cut at a NUL", std::string(kUploadRegularRemote),
       {{"originPath", "/data/x.bin" + nul + ".part"}}, "originPath holds a NUL byte"},
      // The item path goes to Graph: a front end that collapses dot
      // segments would write to another drive.
      {"item path climbs out of the drive", std::string(kUploadRegularRemote),
       {{"originPath", "/data/x.bin"}, {"savePath", "../../../../users/victim/drive/root:"}},
       "savePath holds a \"..\" path segment"},
      {"item name is a dot", std::string(kUploadLargeRemote),
       {{"originPath", "/data/x.bin"}, {"objname", "."}}, "objname holds a \".\" path segment"},
      {"item folder with an empty segment", std::string(kUploadChunks),
       {{"savePath", "docs//old"}, {"chunks", Json::array()}},
       "savePath holds an empty path segment"},
      {"no item name", std::string(kUploadLargeRemote), {{"originPath", "/data/x.bin"}, {"objname", ""}},
       "objname holds an empty path segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    s.dir.Write("outside/secret.txt", "secret");
    s.Run(c.type, Attr(c.fields));
    EXPECT_EQ(s.log.Messages(), std::vector<std::string>{Line("[Error] Task refused," + c.why)});
    EXPECT_EQ(s.Reports(), (Reports{{kTaskID, false}}));
    EXPECT_EQ(s.peer.Count("getPolicy"), 0u);
    EXPECT_TRUE(s.GraphRequests().empty());
  }
}

// A chunk list is counted before it is decoded: one longer than the cap
// costs no more than its text.
TEST(HostileInputTest, ChunkListAboveTheCapIsRefusedBeforeItIsDecoded) {
  for (size_t entries : {kMaxChunks, kMaxChunks + 1}) {
    SCOPED_TRACE(entries);
    Stage s;
    Json chunks = Json::array();
    for (size_t i = 0; i < entries; ++i) chunks.push_back({{"obj_name", "c"}, {"chunk_id", i}});
    s.Run(std::string(kUploadChunks), Attr({{"chunks", chunks}}));
    std::vector<std::string> lines = s.log.Messages();
    ASSERT_EQ(lines.size(), 1u);
    if (entries > kMaxChunks) {
      EXPECT_EQ(lines[0], Line("[Error] Task refused,the chunk list holds more than 100000 "
                               "entries, the most a task may have"));
      EXPECT_EQ(s.peer.Count("getPolicy"), 0u);
    } else {
      // Taken: planning then finds the first chunk file missing.
      EXPECT_NE(lines[0].find("[Error] Failed to upload chunks,Chunk file "), std::string::npos);
    }
    EXPECT_EQ(s.Reports(), (Reports{{kTaskID, false}}));
  }
}

// With readRoots set, every file opens beneath the root its path names:
// neither a path outside nor a symbolic link inside that points out reads
// anything.
TEST(HostileInputTest, ReadRootsKeepEveryFileBeneathThem) {
  struct Case {
    const char* name;
    std::string type;
    std::function<Json(Stage&)> setup;  // the attributes
    std::string want;                   // the line; "" for a success; %D: the scratch directory
  } cases[] = {
      {"a file beneath the root", std::string(kUploadSingle),
       [](Stage& s) {
         s.dir.Write("public/uploads/docs/y.bin", "inside");
         return Json::object();
       },
       ""},
      {"originPath outside", std::string(kUploadRegularRemote),
       [](Stage& s) {
         return Json{{"originPath", s.dir.Write("outside/secret.txt", "secret")}};
       },
       "[Error] Failed to open file,open %D/outside/secret.txt: not beneath any of readRoots"},
      {"originPath climbing out", std::string(kUploadLargeRemote),
       [](Stage& s) {
         s.dir.Write("outside/secret.txt", "secret");
         return Json{{"originPath", s.dir.path() + "/public/uploads/../../outside/secret.txt"},
                     {"fsize", 6}};
       },
       "[Error] Failed to open file,open %D/public/uploads/../../outside/secret.txt: leads "
       "outside readRoots"},
      // The large kind words a file that does not open as the other kinds do.
      {"large originPath missing", std::string(kUploadLargeRemote),
       [](Stage& s) {
         return Json{{"originPath", s.dir.path() + "/public/uploads/gone.iso"}, {"fsize", 6}};
       },
       "[Error] Failed to open file,open %D/public/uploads/gone.iso: No such file or directory"},
      {"a link in the uploads to a file outside", std::string(kUploadSingle),
       [](Stage& s) {
         const std::string secret = s.dir.Write("outside/secret.txt", "secret");
         s.dir.Write("public/uploads/docs/keep", "");
         EXPECT_EQ(::symlink(secret.c_str(), (s.dir.path() + "/public/uploads/docs/y.bin").c_str()), 0);
         return Json{{"fsize", 6}};
       },
       "[Error] Failed to open file,open %D/public/uploads/docs/y.bin: leads outside readRoots"},
      {"a chunk file that links out", std::string(kUploadChunks),
       [](Stage& s) {
         const std::string secret = s.dir.Write("outside/secret.txt", "secret");
         s.dir.Write("public/uploads/chunks/keep", "");
         EXPECT_EQ(::symlink(secret.c_str(),
                             (s.dir.path() + "/public/uploads/chunks/c.chunk").c_str()),
                   0);
         return Json{{"fsize", 6}, {"chunks", {{{"obj_name", "c"}}}}};
       },
       "[Error] Failed to upload chunks,open %D/public/uploads/chunks/c.chunk: leads outside "
       "readRoots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    s.dir.Write("public/uploads/.keep", "");
    ASSERT_EQ(platform::ReadRoots::Make({s.dir.path() + "/public/uploads"}, s.context.read_roots),
              "");
    const Json fields = c.setup(s);
    s.Run(c.type, Attr(fields));
    std::string want = c.want;
    if (auto at = want.find("%D"); at != std::string::npos) want.replace(at, 2, s.dir.path());
    if (want.empty()) {
      EXPECT_EQ(s.log.Messages(), std::vector<std::string>{});
      EXPECT_EQ(s.peer.File("docs/y.bin"), std::optional<std::string>("inside"));
      EXPECT_EQ(s.Reports(), (Reports{{kTaskID, true}}));
    } else {
      EXPECT_EQ(s.log.Messages(), std::vector<std::string>{Line(want)});
      EXPECT_TRUE(s.GraphRequests().empty());
      EXPECT_EQ(s.Reports(), (Reports{{kTaskID, false}}));
    }
  }
}

// The upload URL comes in Graph's session reply; bytes go there only under
// the rule for the Graph address, and the line names its host alone (the
// URL is the session's credential). A session behind a refused URL is not
// cancelled: that would send the URL to the host it names.
TEST(HostileInputTest, UploadUrlOutsideTheGraphRuleSendsNothing) {
  Stage s;
  s.dir.Write("public/uploads/chunks/c.chunk", Bytes(8));
  s.peer.Script("session", 1,
                Answer(200, R"({"uploadUrl":"http://other-host.example/up/SECRET-session"})"));
  s.Run(std::string(kUploadChunks), Attr({{"fsize", 8}, {"chunks", {{{"obj_name", "c"}}}}}));
  EXPECT_EQ(s.log.Messages(),
            std::vector<std::string>{Line(
                "[Error] Failed to create upload session,the upload URL's host other-host.example "
                "is refused: plain http:// would send access tokens in clear text; use https:// "
                "(http:// is for a loopback host only)")});
  EXPECT_EQ(s.peer.Count("range"), 0u);
  EXPECT_EQ(s.peer.Count("cancel"), 0u);
  EXPECT_EQ(s.Reports(), (Reports{{kTaskID, false}}));
  EXPECT_FALSE(s.log.Contains("SECRET-session"));
}

// An upload follows no redirect: its body would go again to an address
// Graph did not give.
TEST(HostileInputTest, RedirectedUploadIsNotFollowed) {
  testing::ScriptedServer elsewhere;
  Stage s;
  s.dir.Write("public/uploads/docs/y.bin", "payload");
  s.peer.Script("content", 1, Answer(307, "", 0, {{"Location", elsewhere.Url("/v1.0/x")}}));
  s.Run(std::string(kUploadSingle), Attr({}));
  EXPECT_EQ(s.log.Messages(), std::vector<std::string>{Line("[Error] Upload Failed,HTTP ERROR 307")});
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
  EXPECT_EQ(s.Reports(), (Reports{{kTaskID, false}}));
}

}  // namespace
}  // namespace driveferry::task
