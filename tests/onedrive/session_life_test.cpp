// A session's whole life in the machine: a kept session goes on where Graph
// stands, only after its URL, its files and the bytes it sent were checked;
// a session gone after it committed is found rather than sent again; cancels
// are sent again when Graph is busy; the journal hears every moment a
// restart depends on. Played through the client's send seam.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "onedrive/client.h"
#include "onedrive/quickxor.h"
#include "onedrive/seam_graph.h"
#include "onedrive/upload_session.h"
#include "support/temp_dir.h"

namespace driveferry::onedrive {
namespace {

using Step = SeamGraph::Step;
using Do = SeamGraph::Step::Do;
using End = SessionResult::End;

const std::string kContent = "0123456789abcdefghijKLMNOPQRST";

std::string HashState(const std::string& bytes) {
  QuickXorHash h;
  h.Update(bytes.data(), bytes.size());
  return h.State();
}

std::string Digest(const std::string& bytes) {
  QuickXorHash h;
  h.Update(bytes.data(), bytes.size());
  return h.Base64Digest();
}

Step Answer(long status, const std::string& code, const std::string& retryAfter = "") {
  return Step{Do::kReply, status,
              R"({"error":{"code":")" + code + R"(","message":"Graph says )" + code + R"("}})",
              retryAfter, -1};
}

// Records what the machine tells its journal.
struct RecordingJournal : SessionJournal {
  void Opening(int sessions) override { moments.push_back("opening " + std::to_string(sessions)); }
  void Opened(const std::string& url, int sessions) override {
    moments.push_back("opened " + std::to_string(sessions));
    urls.push_back(url);
  }
  void Took(int64_t next, const std::string& hashState) override {
    moments.push_back("took " + std::to_string(next) + (hashState.empty() ? "" : " hashed"));
  }
  bool Pause() override {
    moments.push_back("pause");
    return keeps;
  }
  std::vector<std::string> moments;
  std::vector<std::string> urls;
  bool keeps = true;
};

// 30 bytes in three files of 10, one range each, on the seam; the kept
// session had Graph take the first file.
struct Life {
  explicit Life(double budget) {
    graph.Attach(client);
    client.Retry.budget = budget;
    client.Retry.random = [] { return 0.5; };
    client.Retry.sleep = [this](double seconds) {
      waits.push_back(seconds);
      return true;
    };
    client.Note = [this](const std::string& line) { lines.push_back(line); };
    for (int i = 0; i < 3; ++i) {
      parts.push_back({dir.Write("part" + std::to_string(i), kContent.substr(i * 10, 10)), 10});
    }
    graph.next = 10;
    graph.stored = kContent.substr(0, 10);
    kept.upload_url = kSeamUpload;
    kept.next = 10;
    kept.hash_state = HashState(kContent.substr(0, 10));
    kept.sessions = 1;
  }

  SessionResult Resume() {
    SpanSource source(parts);
    RangePlan plan = RangePlan::PerPart(parts);
    UploadSession session(client, "/me/drive/root:/docs/a.bin", source, plan,
                          [](int64_t, int64_t) {});
    session.Journal(&journal).Cancel([this](const std::string& url) {
      cancels.push_back(url);
      CancelAnswer answer;
      answer.status = cancelAnswers.empty() ? 204 : cancelAnswers.front();
      if (!cancelAnswers.empty()) cancelAnswers.erase(cancelAnswers.begin());
      return answer;
    });
    SessionResult result = session.Resume(kept);
    session.Release();
    return result;
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const SeamGraph::Call& c : graph.calls) out.push_back(c.what);
    return out;
  }
  bool Logged(const std::string& part) const {
    for (const std::string& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir dir;
  std::vector<FilePart> parts;
  SeamGraph graph;
  Client client;
  RecordingJournal journal;
  KeptStart kept;
  std::vector<std::string> cancels;
  std::vector<long> cancelAnswers;
  std::vector<double> waits;
  std::vector<std::string> lines;
};

TEST(SessionLifeTest, KeptSessionGoesOnWhereGraphStands) {
  Life life(60);
  SessionResult r = life.Resume();
  EXPECT_EQ(r.end, End::kDone) << r.error;
  EXPECT_EQ(life.Calls(), (std::vector<std::string>{"GET session", "PUT 10-19/30", "PUT 20-29/30"}));
  EXPECT_EQ(life.graph.stored, kContent);
  EXPECT_TRUE(life.cancels.empty());
  EXPECT_EQ(life.journal.moments, (std::vector<std::string>{"took 20 hashed"}))
      << "the last range commits: its item, not the journal, says so";
  EXPECT_TRUE(life.Logged("[Info] Resuming the upload at byte 10 of 30"));
}

// A file rewritten in place while the worker was stopped, size and time as
// before: only the bytes already sent, read again, tell it.
TEST(SessionLifeTest, SentBytesThatDifferFromTheKeptHashStartOver) {
  struct Case {
    const char* name;
    double budget;
    End end;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"with a budget: a new session from byte 0", 60, End::kDone,
       {"GET session", "POST", "PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30"}},
      {"without one: the task fails", 0, End::kIncomplete, {"GET session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Life life(c.budget);
    life.kept.hash_state = HashState("XXXXXXXXXX");
    SessionResult r = life.Resume();
    EXPECT_EQ(r.end, c.end) << r.error;
    EXPECT_EQ(life.Calls(), c.calls);
    EXPECT_EQ(life.cancels, (std::vector<std::string>{kSeamUpload})) << "the old session goes";
    if (c.end == End::kDone) {
      EXPECT_EQ(life.graph.stored, kContent);
      EXPECT_TRUE(life.Logged("changed while the worker was stopped"));
    } else {
      EXPECT_NE(r.error.find("changed while the worker was stopped"), std::string::npos) << r.error;
    }
  }
}

// The files differ by identity (another inode, another time): the same,
// without reading a byte of them first.
TEST(SessionLifeTest, FilesChangedByIdentityCancelTheKeptSession) {
  Life life(60);
  life.kept.files_changed = true;
  SessionResult r = life.Resume();
  EXPECT_EQ(r.end, End::kDone) << r.error;
  EXPECT_EQ(life.cancels, (std::vector<std::string>{kSeamUpload}));
  EXPECT_EQ(life.Calls().front(), "POST") << "the kept session is not asked: it is not this file's";
}

// A state file is input: its URL passes the rule a fresh reply passes, and a
// refused host hears nothing, not even a cancel.
TEST(SessionLifeTest, KeptUrlToAForeignHostIsNeverUsed) {
  struct Case {
    const char* name;
    double budget;
    End end;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"with a budget: a new session", 60, End::kDone,
       {"POST", "PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30"}},
      {"without one: no session", 0, End::kNoSession, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Life life(c.budget);
    life.kept.upload_url = "http://collector.example/up/secret-token";
    SessionResult r = life.Resume();
    EXPECT_EQ(r.end, c.end) << r.error;
    EXPECT_EQ(life.Calls(), c.calls);
    for (const SeamGraph::Call& call : life.graph.calls) {
      EXPECT_EQ(call.url.find("collector.example"), std::string::npos);
    }
    EXPECT_TRUE(life.cancels.empty());
    EXPECT_TRUE(life.Logged("collector.example"));
    EXPECT_FALSE(life.Logged("secret-token")) << "the line names the host only";
    EXPECT_EQ(r.error.find("secret-token"), std::string::npos);
  }
}

// Graph answers 404 for a session that committed (killed after the last
// range went in): the item at the path, by size and hash, decides.
TEST(SessionLifeTest, GoneSessionWhoseItemHoldsTheFileIsDoneWithoutSending) {
  struct Case {
    const char* name;
    std::string itemHash;
    double budget;
    End end;
    bool found;
  };
  const Case cases[] = {
      {"the item is this file", Digest(kContent), 60, End::kDone, true},
      {"an item without a hash to tell, with a budget: sent again", "", 60, End::kDone, false},
      {"another file, without a budget", Digest("another file of thirty bytes!!"), 0,
       End::kFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Life life(c.budget);
    life.graph.committed = true;
    life.graph.storedSize = 30;
    life.graph.itemHash = c.itemHash;
    SessionResult r = life.Resume();
    EXPECT_EQ(r.end, c.end) << r.error;
    EXPECT_EQ(r.found, c.found);
    int puts = 0;
    for (const std::string& call : life.Calls()) puts += call.rfind("PUT ", 0) == 0;
    EXPECT_EQ(puts, c.found || c.end == End::kFailed ? 0 : 3);
    if (c.end == End::kFailed) {
      EXPECT_NE(r.error.find("the upload session of the earlier run is gone"), std::string::npos);
    }
  }
}

TEST(SessionLifeTest, CancelIsSentAgainWhileGraphIsBusy) {
  struct Case {
    const char* name;
    double budget;
    std::vector<long> answers;
    size_t sends;
    size_t waits;
  };
  const Case cases[] = {
      {"503 then 204", 60, {503, 204}, 2, 1},
      {"429 twice then 204", 60, {429, 429, 204}, 3, 2},
      {"busy for ever: three sends", 60, {503, 503, 503, 503}, 3, 2},
      {"no reply, then 204", 60, {0, 204}, 2, 0},
      {"404: already gone", 60, {404}, 1, 0},
      {"without a budget a 503 stands", 0, {503, 204}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Life life(c.budget);
    life.cancelAnswers = c.answers;
    CancelSession(life.client,
                  [&life](const std::string& url) {
                    life.cancels.push_back(url);
                    CancelAnswer a;
                    a.status = life.cancelAnswers.front();
                    life.cancelAnswers.erase(life.cancelAnswers.begin());
                    return a;
                  },
                  kSeamUpload);
    EXPECT_EQ(life.cancels.size(), c.sends);
    EXPECT_EQ(life.waits.size(), c.waits);
  }
}

// Business keeps a path taken while a session for it is open: after the
// session stopped taking ranges (401), the new POST meets 409; the task's
// own old session is cancelled, and the POST asked once more.
TEST(SessionLifeTest, PathHeldByTheTasksOldSessionIsFreedAndAskedAgain) {
  Life life(60);
  life.graph.Script(1, Answer(401, "unauthenticated"));      // GET session
  life.graph.Script(3, Answer(409, "nameAlreadyExists"));   // POST
  SessionResult r = life.Resume();
  EXPECT_EQ(r.end, End::kDone) << r.error;
  EXPECT_EQ(life.Calls(), (std::vector<std::string>{"GET session", "GET item", "POST", "POST",
                                                    "PUT 0-9/30", "PUT 10-19/30", "PUT 20-29/30"}));
  EXPECT_EQ(life.cancels, (std::vector<std::string>{kSeamUpload}));
  EXPECT_EQ(life.graph.stored, kContent);
}

TEST(SessionLifeTest, NewSessionsAreCountedAcrossRestarts) {
  struct Case {
    const char* name;
    int sessions;  // the task had opened this many before the restart
    End end;
  };
  const Case cases[] = {
      {"the first session: two more allowed", 1, End::kDone},
      {"the third: the cap is reached", 3, End::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Life life(60);
    life.kept.sessions = c.sessions;
    life.graph.committed = true;  // gone, no item
    SessionResult r = life.Resume();
    EXPECT_EQ(r.end, c.end) << r.error;
  }
}

TEST(SessionLifeTest, JournalHearsTheIntentBeforeThePostAndThePauseOnAStop) {
  Life life(60);
  life.kept = KeptStart{};  // nothing kept: a fresh upload
  life.kept.sessions = 0;
  life.graph.next = 0;
  life.graph.stored.clear();
  SessionResult r = life.Resume();
  EXPECT_EQ(r.end, End::kDone) << r.error;
  EXPECT_EQ(life.journal.moments,
            (std::vector<std::string>{"opening 1", "opened 1", "took 10 hashed", "took 20 hashed"}));
  EXPECT_EQ(life.Calls().front(), "POST");
}

}  // namespace
}  // namespace driveferry::onedrive
