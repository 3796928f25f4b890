// --check --policy: the probe upload with a storage policy, run by the real
// binary against the emulator as a Personal and as a Business drive, with a
// token Graph refuses, a full drive and a policy without a token.
#include <sys/stat.h>
#include <sysexits.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/worker_process.h"
#include "peers/peer.h"
#include "support/temp_dir.h"

namespace driveferry {
namespace {

using testing::Lines;
using testing::Peer;
using testing::TempDir;
using testing::WorkerProcess;

// Runs the real worker binary once per table row against a fresh emulator peer, then judges the
// run from three sides: its exit status, the lines it printed and the requests the peer counted. A
// row sets up the drive and may patch the policy before the worker starts. The worker must have
// exited before its output and the counts are read.
constexpr int64_t kPolicy = 7;

// The policy's credential record with another access token.
nlohmann::json WithAccessToken(const std::string& token) {
  // The record's sk field is JSON text inside JSON, hence the dump: token "x" gives sk the string
  // {"token":{"data":{"access_token":"x"}}}, not a nested object.
  nlohmann::json sk = {{"token", {{"data", {{"access_token", token}}}}}};
  return {{"sk", sk.dump()}};
}

TEST(ProbeTest, UploadsComparesAndDeletesOrNamesWhatGraphRefused) {
  struct Case {
    std::string name;
    std::function<void(emulator::Options&)> drive;
    std::optional<nlohmann::json> policy;  // a patch of the policy
    bool large;
    int want_status;
    std::vector<std::string> want;  // the probe's lines, each begins so, in order
    // Delete requests the peer must have seen: one per file stored, so 2 when the session upload
    // runs too and 0 when the upload was refused.
    size_t deletes;
  };
  const auto personal = [](emulator::Options&) {};
  const auto business = [](emulator::Options& o) { o.business = true; };
  // Too small for the probe's file, so the PUT is answered with 507.
  const auto full = [](emulator::Options& o) { o.quota = 16; };
  const std::vector<std::string> all_well = {
      "ok   policy: GET ", "ok   upload: PUT ", "ok   stored: /.driveferry-check/",
      "ok   session: POST ", "ok   stored: /.driveferry-check/", "ok   delete: DELETE ",
      "ok   delete: DELETE "};
  // The three failing rows share EX_NOPERM, so only the printed lines tell their causes apart.
  const std::vector<Case> cases = {
      {"personal drive, PUT and session", personal, std::nullopt, true, EX_OK, all_well, 2},
      {"business drive, PUT and session", business, std::nullopt, true, EX_OK, all_well, 2},
      {"PUT alone", personal, std::nullopt, false, EX_OK,
       {"ok   policy: ", "ok   upload: ", "ok   stored: ", "ok   delete: "}, 1},
      {"token Graph refuses", personal, WithAccessToken("not-the-emulators-token"), true,
       EX_NOPERM,
       {"ok   policy: ",
        "FAIL upload: PUT http://"}, 0},
      {"full drive", full, std::nullopt, false, EX_NOPERM,
       {"ok   policy: ", "FAIL upload: PUT http://"}, 0},
      {"policy without a token", personal, nlohmann::json{{"sk", "{}"}}, false, EX_NOPERM,
       {"FAIL policy: GET "}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each row starts the request counts at zero. A failed ASSERT ends the whole
    // test, leaving later rows unrun.
    Peer peer(c.drive);
    ASSERT_EQ(peer.error(), "");
    if (c.policy) peer.SetPolicy(kPolicy, *c.policy);
    std::filesystem::create_directories(peer.SiteDir() + "/public/uploads");
    TempDir dir;
    const std::string conf = "token: " + Peer::Token() + "\napi: " + peer.ApiUrl() +
                             "\ngraph: " + peer.GraphBase() + "\ntaskNum: 1\nDuration: 1\n";
    ::chmod(dir.Write("conf.yaml", conf).c_str(), 0600);
    std::vector<std::string> args = {"--check", "--policy", std::to_string(kPolicy)};
    if (c.large) args.push_back("--large");
    WorkerProcess w(dir.path(), args);
    ASSERT_TRUE(w.started());
    std::optional<int> status = w.WaitExit();
    // Checked first because reading an empty optional is undefined.
    ASSERT_TRUE(status.has_value()) << w.Stdout();
    EXPECT_EQ(*status, c.want_status) << w.Stdout();

    // The probe's own lines come after the checks' (the graph check last).
    std::vector<std::string> probe;
    bool after_graph = false;
    for (const std::string& line : Lines(w.Stdout())) {
      // Tested before the flag is set below, so the graph line itself is left out. Without an "ok
      // graph: " line nothing is collected and the size check fails.
      if (after_graph && line.rfind("log  ", 0) != 0) probe.push_back(line);
      if (line.rfind("ok   graph: ", 0) == 0) after_graph = true;
    }
    // Must hold before the loop, which indexes want by probe's size.
    ASSERT_EQ(probe.size(), c.want.size()) << w.Stdout();
    for (size_t i = 0; i < probe.size(); ++i) EXPECT_EQ(probe[i].rfind(c.want[i], 0), 0u) << probe[i];

    // Nothing stays behind, nothing is reported, and no secret is shown.
    EXPECT_EQ(peer.Count("deleteItem"), c.deletes);
    for (const auto& r : peer.Requests("content")) {
      // Skips the 6 characters of "root:/" and cuts at ":/content":
      // "root:/.driveferry-check/a:/content" leaves ".driveferry-check/a".
      std::string path = r.target.substr(r.target.find("root:/") + 6);
      path = path.substr(0, path.find(":/content"));
      EXPECT_EQ(path.rfind(".driveferry-check/", 0), 0u) << r.target;
    }
    EXPECT_EQ(peer.Count("getList") + peer.Count("setSuccess") + peer.Count("setError"), 0u);
    // The session upload takes three ranges. The refused token row also asks for it but stops at
    // the PUT, so it expects 0.
    EXPECT_EQ(peer.Count("range"), c.want_status == EX_OK && c.large ? 3u : 0u);
    for (const std::string& out : {w.Stdout(), w.Stderr()}) {
      EXPECT_EQ(out.find(Peer::AccessToken()), std::string::npos);
      EXPECT_EQ(out.find(Peer::Token()), std::string::npos);
      // An upload URL counts as a secret because Graph accepts ranges on it without a token.
      EXPECT_EQ(out.find(peer.UploadUrlPrefix()), std::string::npos);
    }
    // Must match the row's name in the table; renaming it there alone would skip these checks
    // silently.
    if (c.name == "token Graph refuses") {
      EXPECT_NE(w.Stdout().find("HTTP 401 InvalidAuthenticationToken"), std::string::npos)
          << w.Stdout();
      EXPECT_NE(w.Stdout().find("Graph refused the policy's access token"), std::string::npos);
    }
    if (c.name == "full drive") {
      EXPECT_NE(w.Stdout().find("HTTP 507 quotaLimitReached"), std::string::npos) << w.Stdout();
      EXPECT_NE(w.Stdout().find("the drive has no room left"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace driveferry
