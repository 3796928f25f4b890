/*
 * Checks the emulator's task API over HTTP, and the step that turns a JSON task list into task
 * records. The EmulatorTest cases call Start(), usually with a task list, and then play the
 * worker: getList takes tasks off the queue, setSuccess and setError report on them. Several then
 * read Status() to see what the emulator recorded. Files a task names are written before Start(),
 * and since each getList call moves the queue on, the order and num of those calls decide the
 * expected ids. The TaskFile cases call BuildTasks() directly and need no server.
 */
#include <filesystem>
#include <thread>

#include "emulator/task_file.h"
#include "emulator_fixture.h"

namespace driveferry::emulator::testing {
namespace {

namespace fs = std::filesystem;

// Sends every header variant to every endpoint, 25 requests in all. The token must follow "Bearer
// " exactly: the right token fails without the scheme, and also with the scheme in lower case.
TEST_F(EmulatorTest, TaskServerRefusesAWrongOrMissingToken) {
  Start();
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no header", {}},
      {"wrong token", {{"Authorization", "Bearer nope"}}},
      {"token without scheme", {{"Authorization", kToken}}},
      {"scheme in lower case", {{"Authorization", std::string("bearer ") + kToken}}},
      {"empty token", {{"Authorization", "Bearer "}}},
  };
  for (const auto& c : cases) {
    for (const char* endpoint :
         {"basicInfo", "getList?num=1", "getPolicy?id=1", "setSuccess?id=1", "setError?id=1"}) {
      SCOPED_TRACE(std::string(c.name) + " " + endpoint);
      // TaskGet() takes no headers, so the plain client is used to send the variant under test.
      auto r = Client()->Get((std::string("/api/") + endpoint).c_str(), c.headers);
      // An httplib result is empty when no reply came. ASSERT leaves the test there, before r is
      // dereferenced.
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
    }
  }
  // A refused report is not a report.
  EXPECT_TRUE(Status()["other_reports"].empty());
}

TEST_F(EmulatorTest, BasicInfoGivesTheSiteDirectoryWithATrailingSlash) {
  Start();
  auto r = TaskGet("basicInfo");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto info = nlohmann::json::parse(r->body);
  ASSERT_TRUE(info.is_object());
  // Checks every value, so a new basicInfo field that is a number or a nested object fails here,
  // with its key in the message.
  for (const auto& [key, value] : info.items()) EXPECT_TRUE(value.is_string()) << key;
  EXPECT_EQ(info["basePath"], site() + "/");
}

TEST_F(EmulatorTest, GetListHandsEachTaskOutOnceThenNone) {
  fs::create_directories(dir_.path() + "/src");
  std::string a = dir_.Write("src/a.bin", "aaaa");
  // Two tasks leave out "id" and are expected to get 1 and 2; the third keeps the 42 it was given.
  // All three may share one source file.
  Start(nlohmann::json::array({
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"task_name", "first"}},
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"objname", "b.bin"}},
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"id", 42}},
  }));

  std::vector<int64_t> ids;
  // Asks twice for two of three tasks: the first reply holds ids 1 and 2, the second only 42. A
  // num larger than what is left thus gives a shorter list, not an error.
  for (int num : {2, 2}) {
    auto r = TaskGet("getList?num=" + std::to_string(num));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto list = nlohmann::json::parse(r->body);
    ASSERT_TRUE(list.is_array());
    for (const auto& t : list) {
      EXPECT_TRUE(t["id"].is_number_integer());
      EXPECT_TRUE(t["attr"].is_string());
      for (const char* key : {"task_name", "type", "status", "addtime"}) {
        EXPECT_TRUE(t[key].is_string()) << key;
      }
      ids.push_back(t["id"].get<int64_t>());
    }
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 42}));
  // An empty queue answers with the plain text none, which is not JSON, so the body is compared
  // and not parsed. The second pass shows that the answer stays the same.
  for (int i = 0; i < 2; ++i) {
    auto r = TaskGet("getList?num=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "none");
  }
  auto status = Status();
  for (const auto& t : status["tasks"]) EXPECT_EQ(t["state"], "handed-out");
  // Two calls that returned tasks plus two that returned none: calls are counted even when they
  // hand out nothing.
  EXPECT_EQ(status["counters"]["requests"]["getList"], 4);
}

TEST_F(EmulatorTest, AttrIsTheAttributeRecordAsJsonText) {
  fs::create_directories(dir_.path() + "/src");
  std::string photo = dir_.Write("src/photo.jpg", Bytes(1000));
  std::string remote = dir_.Write("src/remote.bin", Bytes(5000, 2));
  // A chunk is stored under its name plus ".chunk", while the task lists the bare name. The sizes
  // 300 and 200 give the fsize of 500 expected for the joined file.
  dir_.Write("site/public/uploads/chunks/c1.chunk", Bytes(300, 3));
  dir_.Write("site/public/uploads/chunks/c2.chunk", Bytes(200, 4));
  // Only the first task sets savePath and policyId. The others show the defaults, "emulator" and
  // 1, and the second also takes its objname from the file's own name.
  Start(nlohmann::json::array({
      {{"kind", "uploadSingleToOnedrive"}, {"file", photo}, {"savePath", "2024/05"},
       {"objname", "pic é.jpg"}, {"policyId", 7}},
      {{"kind", "UploadLargeRemoteDownloadFileToOnedrive"}, {"file", remote}},
      {{"kind", "uploadChunksToOnedrive"}, {"chunks", {"c1", "c2"}}, {"objname", "joined.bin"}},
  }));
  // Takes all three tasks in one reply, so list[i] lines up with cases[i] below.
  auto r = TaskGet("getList?num=3");
  ASSERT_TRUE(r);
  auto list = nlohmann::json::parse(r->body);
  ASSERT_EQ(list.size(), 3u);

  struct Case {
    const char* kind;
    const char* save_path;
    const char* objname;
    uint64_t fsize;
    int64_t policy;
    const char* origin;  // null: no originPath key
    size_t chunks;
  };
  // Kept in a named string because the case table stores its c_str(); a temporary would leave that
  // pointer dangling.
  std::string remote_abs = fs::absolute(remote).lexically_normal().string();
  const Case cases[] = {
      {"uploadSingleToOnedrive", "2024/05", "pic é.jpg", 1000, 7, nullptr, 0},
      {"UploadLargeRemoteDownloadFileToOnedrive", "emulator", "remote.bin", 5000, 1,
       remote_abs.c_str(), 0},
      {"uploadChunksToOnedrive", "emulator", "joined.bin", 500, 1, nullptr, 2},
  };
  for (size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(list[i]["type"], c.kind);
    // attr is JSON text inside a JSON string, so it takes a second parse.
    auto attr = nlohmann::json::parse(list[i]["attr"].get<std::string>());
    EXPECT_EQ(attr["savePath"], c.save_path);
    EXPECT_EQ(attr["objname"], c.objname);
    EXPECT_EQ(attr["fname"], c.objname);
    EXPECT_EQ(attr["fsize"], c.fsize);
    EXPECT_EQ(attr["policyId"], c.policy);
    EXPECT_TRUE(attr["path"].is_string());
    EXPECT_TRUE(attr["picInfo"].is_string());
    // Must come before any attr["originPath"]: operator[] on a non-const json object adds a
    // missing key as null, and contains() would then be true.
    EXPECT_EQ(attr.contains("originPath"), c.origin != nullptr);
    if (c.origin) {
      EXPECT_EQ(attr["originPath"], c.origin);
    }
    // size() of a JSON null is 0, so a count of 0 accepts a missing key as well as an empty list.
    ASSERT_EQ(attr["chunks"].size(), c.chunks);
  }

  // Chunk entries name the chunk files in order.
  auto chunks = nlohmann::json::parse(list[2]["attr"].get<std::string>())["chunks"];
  EXPECT_EQ(chunks[0]["obj_name"], "c1");
  EXPECT_EQ(chunks[1]["obj_name"], "c2");
  for (const auto& entry : chunks) {
    for (const char* key : {"id", "user", "chunk_id", "sum"}) EXPECT_TRUE(entry[key].is_number_integer());
    for (const char* key : {"ctx", "time"}) EXPECT_TRUE(entry[key].is_string());
  }
  // The single file now lies where the worker reads it: basePath + public/uploads/savePath/objname.
  EXPECT_EQ(ReadFile(site() + "/public/uploads/2024/05/pic é.jpg"), ReadFile(photo));
}

TEST_F(EmulatorTest, PolicySkHoldsTheCredentialWithTheAccessToken) {
  Start();
  // A negative id is accepted and comes back as a number.
  auto r = TaskGet("getPolicy?id=-3");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto policy = nlohmann::json::parse(r->body);
  EXPECT_EQ(policy["id"], -3);
  EXPECT_EQ(policy["policy_type"], "onedrive");
  ASSERT_TRUE(policy["sk"].is_string());
  // Like attr, sk is JSON text within the reply and is parsed on its own.
  auto credential = nlohmann::json::parse(policy["sk"].get<std::string>());
  EXPECT_EQ(credential["token"]["data"]["access_token"], kAccessToken);
  EXPECT_EQ(credential["token"]["data"]["token_type"], "Bearer");
  EXPECT_TRUE(credential["token"]["obtained"].is_number_integer());
  EXPECT_TRUE(credential["redirect_uri"].is_string());
}

TEST_F(EmulatorTest, ReportsAreRecordedInOrderAndCounted) {
  fs::create_directories(dir_.path() + "/src");
  std::string a = dir_.Write("src/a.bin", "a");
  Start(nlohmann::json::array({
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}},
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"objname", "b"}},
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"objname", "c"}},
  }));
  // Hands out tasks 1 and 2 and leaves the third queued, which the state check on tasks[2] relies
  // on.
  ASSERT_TRUE(TaskGet("getList?num=2"));
  for (const char* endpoint :
       {"setSuccess?id=1", "setError?id=2", "setSuccess?id=2", "setError?id=99", "setSuccess?id=x"}) {
    SCOPED_TRACE(endpoint);
    auto r = TaskGet(endpoint);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto reply = nlohmann::json::parse(r->body);
    // Reports for 99 and x get the same reply as those for known tasks; the difference shows only
    // in other_reports.
    EXPECT_EQ(reply["error"], false);
    EXPECT_EQ(reply["msg"], "");
  }
  auto status = Status();
  const auto& tasks = status["tasks"];
  EXPECT_EQ(tasks[0]["reports"], nlohmann::json({"success"}));
  EXPECT_EQ(tasks[0]["state"], "succeeded");
  // Both reports are kept in order of arrival, and the last one decides the state: error then
  // success ends as succeeded.
  EXPECT_EQ(tasks[1]["reports"], nlohmann::json({"error", "success"}));
  EXPECT_EQ(tasks[1]["state"], "succeeded");
  EXPECT_EQ(tasks[2]["reports"], nlohmann::json::array());
  EXPECT_EQ(tasks[2]["state"], "queued");
  EXPECT_EQ(status["other_reports"],
            nlohmann::json::parse(R"([{"id":"99","report":"error"},{"id":"x","report":"success"}])"));
  // Counts requests, not matched tasks: setSuccess came for 1, 2 and x, setError for 2 and 99.
  EXPECT_EQ(status["counters"]["requests"]["setSuccess"], 3);
  EXPECT_EQ(status["counters"]["requests"]["setError"], 2);
}

// Hand-out and report times are what benchmarks read intervals off: one per
// event, on one clock, in the order the events happened.
TEST_F(EmulatorTest, HandOutAndReportTimesFollowTheEvents) {
  fs::create_directories(dir_.path() + "/src");
  std::string a = dir_.Write("src/a.bin", "a");
  Start(nlohmann::json::array({
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}},
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"objname", "b"}},
  }));
  // Its clock is read before any hand-out and serves as the lower bound for handed_out_at.
  auto before = Status();
  for (const auto& t : before["tasks"]) {
    EXPECT_TRUE(t["handed_out_at"].is_null());
    EXPECT_EQ(t["reported_at"], nlohmann::json::array());
  }

  ASSERT_TRUE(TaskGet("getList?num=1"));
  ASSERT_TRUE(TaskGet("setError?id=1"));
  ASSERT_TRUE(TaskGet("setSuccess?id=1"));
  auto status = Status();
  const auto& first = status["tasks"][0];
  // get<double>() throws on null, so the type is asserted first.
  ASSERT_TRUE(first["handed_out_at"].is_number());
  ASSERT_EQ(first["reported_at"].size(), 2u);
  const double handed_out = first["handed_out_at"].get<double>();
  const double error_at = first["reported_at"][0].get<double>();
  const double success_at = first["reported_at"][1].get<double>();
  // The checks form one chain: clock before, hand-out, error, success, clock after. They allow
  // equality, since two close events may read the same time.
  EXPECT_GE(handed_out, before["clock"].get<double>());
  EXPECT_LE(handed_out, error_at);
  EXPECT_LE(error_at, success_at);
  EXPECT_LE(success_at, status["clock"].get<double>());
  // The task still queued has no times.
  EXPECT_TRUE(status["tasks"][1]["handed_out_at"].is_null());
  EXPECT_EQ(status["tasks"][1]["reported_at"], nlohmann::json::array());
}

// With a re-queue time, a task handed out and not reported within it is
// handed out again before the queue goes on; a reported one never is.
// Without one, each task goes out once.
TEST_F(EmulatorTest, UnreportedTaskIsHandedOutAgainAfterTheRequeueTime) {
  fs::create_directories(dir_.path() + "/src");
  std::string a = dir_.Write("src/a.bin", "a");
  const nlohmann::json tasks = nlohmann::json::array({
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}},
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"objname", "b"}},
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"objname", "c"}},
  });
  // Gives an empty vector for a failed request and for none, which would throw in parse().
  auto ids = [](const httplib::Result& r) {
    std::vector<int64_t> out;
    if (!r || r->body == "none") return out;
    for (const auto& t : nlohmann::json::parse(r->body)) out.push_back(t["id"].get<int64_t>());
    return out;
  };
  for (double requeue : {0.0, 0.3}) {
    SCOPED_TRACE("requeue after " + std::to_string(requeue));
    // The second pass needs a fresh emulator with a full queue, so the one from the first pass is
    // stopped.
    if (emulator_) emulator_->Stop();
    Start(tasks, [&](Options& o) { o.requeue_after = requeue; });
    EXPECT_EQ(ids(TaskGet("getList?num=2")), (std::vector<int64_t>{1, 2}));
    ASSERT_TRUE(TaskGet("setSuccess?id=1"));
    // Longer than the 0.3 second re-queue time, so task 2, still unreported, is due again. Keep
    // the sleep above that value when changing either.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // With re-queueing, overdue task 2 goes out ahead of task 3, which was never handed out. Task
    // 1 was reported and stays away in both passes.
    const std::vector<int64_t> want =
        requeue > 0 ? std::vector<int64_t>{2, 3} : std::vector<int64_t>{3};
    EXPECT_EQ(ids(TaskGet("getList?num=2")), want);
    // Just handed out again: not yet once more.
    EXPECT_EQ(ids(TaskGet("getList?num=2")), std::vector<int64_t>{});
    auto status = Status();
    EXPECT_EQ(status["tasks"][0]["hand_outs"], 1);
    EXPECT_EQ(status["tasks"][1]["hand_outs"], requeue > 0 ? 2 : 1);
    EXPECT_EQ(status["tasks"][2]["hand_outs"], 1);
    auto summary = nlohmann::json::parse(Client()->Get("/_emulator/status?format=summary")->body);
    EXPECT_EQ(summary["handed_again"], requeue > 0 ? 1 : 0);
  }
}

TEST_F(EmulatorTest, SummaryCountsTasksAsTheStatusDocumentShowsThem) {
  fs::create_directories(dir_.path() + "/src");
  std::string a = dir_.Write("src/a.bin", "a");
  Start(nlohmann::json::array({
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}},
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"objname", "b"}},
      {{"kind", "UploadRegularRemoteDownloadFileToOnedrive"}, {"file", a}, {"objname", "c"}},
  }));
  ASSERT_TRUE(TaskGet("getList?num=2"));
  // Two reports for one task, and one for an id the queue does not know.
  for (const char* endpoint : {"setError?id=1", "setSuccess?id=1", "setSuccess?id=2", "setSuccess?id=9"}) {
    ASSERT_TRUE(TaskGet(endpoint));
  }
  auto r = Client()->Get("/_emulator/status?format=summary");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto summary = nlohmann::json::parse(r->body);
  EXPECT_EQ(summary["tasks"], 3);
  EXPECT_EQ(summary["handed_out"], 2);
  // Counts tasks with a report, not reports: four came in, but two were for task 1 and one was for
  // the unknown id 9, which leaves tasks 1 and 2.
  EXPECT_EQ(summary["reported"], 2);
  EXPECT_TRUE(summary["clock"].is_number());
  EXPECT_FALSE(summary.contains("uploads"));

  // Taken after the summary, so its clock may not be earlier. No task request may come between the
  // two, or the counters would differ.
  auto status = Status();
  EXPECT_EQ(summary["counters"]["requests"], status["counters"]["requests"]);
  EXPECT_LE(summary["clock"].get<double>(), status["clock"].get<double>());
}

// BuildTasks() returns an error text and must leave out empty on failure.
TEST(TaskFile, RefusesWhatItCannotHandOut) {
  TempDir dir("driveferry-emu");
  struct Case {
    const char* name;
    const char* doc;
    const char* error_part;
  };
  // Each error_part is a fragment of the message, mostly the offending key, so the rest of the
  // wording may change. A misspelt key is refused, not ignored.
  const Case cases[] = {
      {"not a list", R"({"task": []})", "list of tasks"},
      {"no kind", R"([{"objname": "a"}])", "\"kind\" is required"},
      {"misspelt key", R"([{"kind": "x", "objname": "a", "savepath": "b"}])", "unknown key"},
      {"chunks not a list", R"([{"kind": "uploadChunksToOnedrive", "objname": "a", "chunks": "c1"}])",
       "\"chunks\""},
      {"remote without file", R"([{"kind": "UploadRegularRemoteDownloadFileToOnedrive", "objname": "a"}])",
       "\"file\" or \"originPath\""},
      {"id twice", R"([{"kind": "x", "objname": "a", "id": 1}, {"kind": "x", "objname": "b", "id": 1}])",
       "used twice"},
      {"negative fsize", R"([{"kind": "x", "objname": "a", "fsize": -1}])", "\"fsize\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TaskRecord> out;
    std::string err = BuildTasks(nlohmann::json::parse(c.doc), dir.path(), out);
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
    // Also holds for the repeated id, where the clash only appears at the second entry: no partial
    // list is left behind.
    EXPECT_TRUE(out.empty());
  }
}

// An attr given as a string passes through unchanged even when it is not valid JSON, while one
// given as an object becomes JSON text. Neither entry needs an objname or a file.
TEST(TaskFile, GivenAttrIsHandedOutVerbatim) {
  TempDir dir("driveferry-emu");
  std::vector<TaskRecord> out;
  ASSERT_EQ(BuildTasks(nlohmann::json::parse(R"([
      {"kind": "uploadSingleToOnedrive", "attr": "{not json"},
      {"kind": "uploadSingleToOnedrive", "attr": {"fname": "", "policyId": 3}}])"),
                       dir.path(), out),
            "");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].attr_text, "{not json");
  // Parsed before comparing, so key order and spacing in the text do not matter.
  EXPECT_EQ(nlohmann::json::parse(out[1].attr_text)["policyId"], 3);
}

}  // namespace
}  // namespace driveferry::emulator::testing
