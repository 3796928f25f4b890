// Kept sessions: what is written comes back, a file that cannot be trusted
// is set aside rather than dropped or believed, and the upload URL is
// written only where it belongs.
#include "task/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "onedrive/quickxor.h"
#include "support/temp_dir.h"
#include "task/state_gate.h"

namespace driveferry::task {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Exercises a store that keeps upload sessions as files in a directory, the text coding behind it,
// and the keeper that decides when a running upload is written there. Sample builds the record the
// tests share: two files of 10 and 20 bytes that add up to total 30, ten bytes taken, and a hash
// state over just those ten. The decoder tests alter its encoded text, the store tests save and
// load it under several ids, and the keeper tests pass it through Opened, Took, Renewed and Pause.
// Tests that need a directory make their own, so no state passes between them.
KeptSession Sample(int64_t id) {
  KeptSession k;
  k.task.ID = id;
  k.task.TaskName = "big.iso";
  k.task.TaskType = "uploadChunksToOnedrive";
  k.task.Attr = R"({"fsize":30,"policyId":4})";
  k.policyId = 4;
  k.uploadURL = "https://upload.example/up/secret-session";
  // The first time is above 2^53 and odd, so a coding that went through a double would bring back
  // another number. The byte 0xFF cannot occur in UTF-8, which makes the second path unfit for
  // plain JSON text.
  k.files = {{"/srv/site/a.chunk", 10, 1'700'000'000'123'456'789}, {"/srv/site/\xff.chunk", 20, 5}};
  k.total = 30;
  k.rangeLength = 0;
  k.nextByte = 10;
  onedrive::QuickXorHash h;
  h.Update("0123456789", 10);
  k.hashState = h.State();
  k.sessions = 2;
  return k;
}

TEST(SessionStoreTest, EncodedSessionDecodesToTheSame) {
  KeptSession in = Sample(-7);
  KeptSession out;
  ASSERT_EQ(DecodeKeptSession(EncodeKeptSession(in), out), "");
  EXPECT_EQ(out.task.ID, -7);
  EXPECT_EQ(out.task.TaskName, in.task.TaskName);
  EXPECT_EQ(out.task.TaskType, in.task.TaskType);
  EXPECT_EQ(out.task.Attr, in.task.Attr);
  EXPECT_EQ(out.policyId, 4);
  EXPECT_EQ(out.uploadURL, in.uploadURL);
  ASSERT_EQ(out.files.size(), 2u);
  EXPECT_EQ(out.files[0].mtimeNs, in.files[0].mtimeNs);
  EXPECT_EQ(out.files[1].path, in.files[1].path) << "a name that is not UTF-8 keeps its bytes";
  EXPECT_EQ(out.nextByte, 10);
  EXPECT_EQ(out.hashState, in.hashState);
  EXPECT_EQ(out.sessions, 2);
}

TEST(SessionStoreTest, DecodingRefusesWhatAResumeCannotTrust) {
  const std::string good = EncodeKeptSession(Sample(3));
  struct Case {
    const char* name;
    std::string from, to;  // replace `from` in the good text by `to`
  };
  const Case cases[] = {
      {"cut in half", good.substr(good.size() / 2), ""},
      {"unknown version", R"("version":2)", R"("version":3)"},
      {"unknown stage", R"("stage":"session")", R"("stage":"done")"},
      {"total beyond the largest file", R"("total":30)", R"("total":9223372036854775807)"},
      {"sizes that overflow when summed", R"("size":20)", R"("size":9223372036854775807)"},
      {"identity that is no number", R"("inode":0)", R"("inode":"7")"},
      {"next byte past the end", R"("nextByte":10)", R"("nextByte":31)"},
      {"negative next byte", R"("nextByte":10)", R"("nextByte":-1)"},
      {"files that do not add up", R"("size":20)", R"("size":21)"},
      {"no upload URL", R"("uploadUrl":"https://upload.example/up/secret-session")", R"("uploadUrl":"")"},
      {"id that is no integer", R"("id":3)", R"("id":"3")"},
      {"not an object", good, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    KeptSession out;
    std::string error = DecodeKeptSession(text, out);
    EXPECT_NE(error, "");
    EXPECT_EQ(error.find("secret-session"), std::string::npos) << "an error never echoes the file";
  }
}

TEST(SessionStoreTest, SavedSessionsLoadAndBadFilesAreSetAside) {
  TempDir dir;
  SessionStore store;
  ASSERT_EQ(SessionStore::Open(dir.path(), store, nullptr), "");
  ASSERT_EQ(store.Save(Sample(1)), "");
  ASSERT_EQ(store.Save(Sample(2)), "");
  KeptSession later = Sample(2);
  later.nextByte = 30;
  ASSERT_EQ(store.Save(later), "") << "a later save replaces the earlier";

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/" + SessionStore::FileName(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the upload URL is a secret";

  const std::string cut = EncodeKeptSession(Sample(5));
  dir.Write(SessionStore::FileName(5), cut.substr(0, cut.size() / 2));
  // The text is whole and decodes, so only the mismatch between the id 7 inside and the file name
  // for 6 can set it aside.
  dir.Write(SessionStore::FileName(6), EncodeKeptSession(Sample(7)));  // named for another task

  SessionStore::Loaded loaded;
  ASSERT_EQ(store.Load(loaded), "");
  ASSERT_EQ(loaded.sessions.size(), 2u);
  EXPECT_EQ(loaded.sessions[0].task.ID, 1);
  EXPECT_EQ(loaded.sessions[1].task.ID, 2);
  EXPECT_EQ(loaded.sessions[1].nextByte, 30);
  ASSERT_EQ(loaded.setAside.size(), 2u);
  EXPECT_EQ(loaded.setAside[0].rfind(SessionStore::FileName(5) + ": ", 0), 0u) << loaded.setAside[0];
  EXPECT_EQ(ReadFile(dir.path() + "/" + SessionStore::FileName(5) + ".bad"), cut.substr(0, cut.size() / 2));

  ASSERT_EQ(store.Remove(1), "");
  // The same Loaded object is used again, so the counts below hold only if Load drops the results
  // of the earlier call.
  ASSERT_EQ(store.Load(loaded), "");
  ASSERT_EQ(loaded.sessions.size(), 1u);
  EXPECT_TRUE(loaded.setAside.empty()) << "a file set aside is not read again";
}

TEST(SessionStoreTest, SecondStoreOnOneDirectoryIsRefusedInProcessToo) {
  TempDir dir;
  SessionStore first, second;
  ASSERT_EQ(SessionStore::Open(dir.path(), first, nullptr), "");
  int64_t holder = 0;
  // The first store is still open here. A record lock taken with fcntl belongs to the whole
  // process and would not refuse this second opener by itself.
  EXPECT_NE(SessionStore::Open(dir.path(), second, &holder), "");
  EXPECT_FALSE(second.open());
}

TEST(SessionStoreTest, StatTellsSizeAndNanosecondTime) {
  TempDir dir;
  const std::string path = dir.Write("f.bin", "12345");
  KeptFile f;
  ASSERT_TRUE(StatKeptFile(path, f));
  EXPECT_EQ(f.size, 5);
  EXPECT_GT(f.mtimeNs, 0);
  EXPECT_FALSE(StatKeptFile(dir.path(), f)) << "a directory is no file of an upload";
  EXPECT_FALSE(StatKeptFile(dir.path() + "/none", f));
}

// What is on disk as a task goes: the intent before Graph hears of it, the
// session at once when it opens, then at most every few seconds, at once
// when a new session replaces it, on a pause, and "stored" before the
// report; a directory that went away costs one line, not the upload.
TEST(TaskJournalTest, WritesTheMomentsARestartDependsOn) {
  TempDir dir;
  SessionStore store;
  ASSERT_EQ(SessionStore::Open(dir.path(), store, nullptr), "");
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> lines;
  TaskJournal journal(&store, [&](const std::string& l) { lines.push_back(l); }, [&] { return now; });
  auto onDisk = [&] {
    KeptSession k;
    EXPECT_EQ(DecodeKeptSession(ReadFile(dir.path() + "/" + SessionStore::FileName(3)), k), "");
    return k;
  };

  KeptSession record = Sample(3);
  record.stage = KeptStage::kIntent;
  record.uploadURL.clear();
  record.sessions = 0;
  journal.Begin(record);
  journal.Planned(record.files, 30, 0);
  journal.Opening(1);
  EXPECT_EQ(onDisk().stage, KeptStage::kIntent) << "a kill before the session exists starts over";
  EXPECT_EQ(onDisk().files.size(), 2u);
  EXPECT_EQ(onDisk().sessions, 0);

  journal.Opened("https://upload.example/up/first", 1);
  EXPECT_EQ(onDisk().stage, KeptStage::kSession);
  EXPECT_EQ(onDisk().uploadURL, "https://upload.example/up/first");
  now += std::chrono::seconds(1);
  journal.Took(20, "h20");
  EXPECT_EQ(onDisk().nextByte, 0) << "a write for every range would cost an fsync each";
  now += TaskJournal::kSaveEvery;
  journal.Took(30, "h30");
  EXPECT_EQ(onDisk().nextByte, 30);
  EXPECT_EQ(onDisk().hashState, "h30");

  journal.Opened("https://upload.example/up/second", 2);
  KeptSession renewed = onDisk();
  EXPECT_EQ(renewed.uploadURL, "https://upload.example/up/second");
  EXPECT_EQ(renewed.nextByte, 0);
  EXPECT_EQ(renewed.hashState, "");
  EXPECT_EQ(renewed.sessions, 2);

  journal.Took(10, "");
  EXPECT_TRUE(journal.Pause());
  EXPECT_EQ(onDisk().nextByte, 10);

  EXPECT_TRUE(journal.Stored(30));
  EXPECT_EQ(onDisk().stage, KeptStage::kStored);
  EXPECT_EQ(onDisk().uploadURL, "") << "a committed session's URL is kept no longer";
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(journal.Remove(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + SessionStore::FileName(3)));

  // The directory gone: the pause says it could not keep the session, once.
  std::filesystem::remove_all(dir.path());
  EXPECT_FALSE(journal.Pause());
  EXPECT_FALSE(journal.Pause());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Warn] Could not keep the upload session for a restart: ", 0), 0u);
  EXPECT_EQ(lines[0].find("secret-session"), std::string::npos);
  std::filesystem::create_directories(dir.path());  // for TempDir's own clean-up
}

TEST(TaskJournalTest, WithoutAStoreDoesNothing) {
  TaskJournal journal(nullptr, nullptr);
  EXPECT_FALSE(journal.on());
  journal.Begin(Sample(1));
  journal.Opened("https://upload.example/up/x", 1);
  journal.Took(5, "");
  EXPECT_FALSE(journal.Pause());
  EXPECT_FALSE(journal.Stored(30));
  EXPECT_EQ(journal.Remove(), "");
}

}  // namespace
}  // namespace driveferry::task

namespace driveferry::task {
namespace {

// The directory and its files decide what is uploaded where: what another
// user could have put there is not believed.
TEST(SessionStoreTest, DirectoryAndFilesOthersCouldWriteAreNotTrusted) {
  TempDir dir;
  EXPECT_EQ(SessionStore::Untrusted(dir.path()), "");
  ::chmod(dir.path().c_str(), 0777);
  const std::string why = SessionStore::Untrusted(dir.path());
  EXPECT_NE(why.find("mode 0777"), std::string::npos) << why;
  ::chmod(dir.path().c_str(), 0700);

  SessionStore store;
  ASSERT_EQ(SessionStore::Open(dir.path(), store, nullptr), "");
  ASSERT_EQ(store.Save(Sample(1)), "");
  ASSERT_EQ(store.Save(Sample(2)), "");
  ::chmod((dir.path() + "/" + SessionStore::FileName(2)).c_str(), 0644);
  SessionStore::Loaded loaded;
  ASSERT_EQ(store.Load(loaded), "");
  ASSERT_EQ(loaded.sessions.size(), 1u);
  EXPECT_EQ(loaded.sessions[0].task.ID, 1);
  ASSERT_EQ(loaded.setAside.size(), 1u);
  EXPECT_EQ(loaded.setAside[0], SessionStore::FileName(2) + ": mode 0644, not 0600");
}

// A kill between a record's write and its rename leaves the temp: whole, it
// is the task's newest record; cut short, it is dropped and the older
// record stands.
TEST(SessionStoreTest, TempLeftByAKillIsUsedWhenWholeAndDroppedWhenCut) {
  TempDir dir;
  SessionStore store;
  ASSERT_EQ(SessionStore::Open(dir.path(), store, nullptr), "");
  KeptSession older = Sample(1);
  ASSERT_EQ(store.Save(older), "");
  KeptSession newer = Sample(1);
  newer.nextByte = 30;
  const std::string one = dir.path() + "/" + SessionStore::FileName(1);
  dir.Write(SessionStore::FileName(1) + ".tmp", EncodeKeptSession(newer));
  ::chmod((one + ".tmp").c_str(), 0600);
  // The only record of task 2 is a temp: the kill came at its first write.
  dir.Write(SessionStore::FileName(2) + ".tmp", EncodeKeptSession(Sample(2)));
  ::chmod((dir.path() + "/" + SessionStore::FileName(2) + ".tmp").c_str(), 0600);
  const std::string cut = EncodeKeptSession(Sample(3));
  ASSERT_EQ(store.Save(Sample(3)), "");
  dir.Write(SessionStore::FileName(3) + ".tmp", cut.substr(0, cut.size() / 2));
  ::chmod((dir.path() + "/" + SessionStore::FileName(3) + ".tmp").c_str(), 0600);

  SessionStore::Loaded loaded;
  ASSERT_EQ(store.Load(loaded), "");
  ASSERT_EQ(loaded.sessions.size(), 3u);
  EXPECT_EQ(loaded.sessions[0].nextByte, 30) << "the whole temp is newer";
  EXPECT_EQ(loaded.sessions[1].task.ID, 2);
  EXPECT_EQ(loaded.sessions[2].nextByte, 10) << "a cut temp leaves the record before it";
  EXPECT_TRUE(loaded.setAside.empty());
  for (int id : {1, 2, 3}) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + SessionStore::FileName(id) + ".tmp"));
  }
}

// A record that cannot go after its report would have the next start
// upload the task again: no task is taken until it goes.
TEST(StateGateTest, RecordThatCannotBeRemovedHoldsPollingUntilItGoes) {
  TempDir dir;
  SessionStore store;
  ASSERT_EQ(SessionStore::Open(dir.path(), store, nullptr), "");
  SetKeptSessionStore(&store);
  // A directory in the record's place: no unlink takes it, not even root's.
  const std::string blocked = dir.path() + "/" + SessionStore::FileName(5);
  std::filesystem::create_directories(blocked + "/x");
  state_gate::Hold(5);
  EXPECT_FALSE(state_gate::MayTakeTasks());
  EXPECT_FALSE(state_gate::MayTakeTasks());
  std::filesystem::remove_all(blocked);
  EXPECT_TRUE(state_gate::MayTakeTasks());
  SetKeptSessionStore(nullptr);
}

}  // namespace
}  // namespace driveferry::task

namespace driveferry::task {
namespace {

// A resumed session's record stands until the session machine replaces the
// session: a kill in the resumed run's first range must find it again.
TEST(TaskJournalTest, ResumedSessionKeepsItsRecordThroughThePlan) {
  TempDir dir;
  SessionStore store;
  ASSERT_EQ(SessionStore::Open(dir.path(), store, nullptr), "");
  TaskJournal journal(&store, nullptr);
  journal.Begin(Sample(3));  // a session kept at byte 10
  journal.Planned(Sample(3).files, 30, 0);
  journal.Took(20, "h20");
  KeptSession k;
  ASSERT_EQ(DecodeKeptSession(ReadFile(dir.path() + "/" + SessionStore::FileName(3)), k), "");
  EXPECT_EQ(k.stage, KeptStage::kSession);
  EXPECT_EQ(k.uploadURL, Sample(3).uploadURL);
  EXPECT_EQ(k.nextByte, 20);
}

}  // namespace
}  // namespace driveferry::task
