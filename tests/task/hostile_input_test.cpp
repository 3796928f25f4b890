// What a hostile peer or an odd local file does to one upload task: secrets
// a peer quotes stay out of the log, and a file that is no regular file
// fails the task before any request.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace driveferry::task
