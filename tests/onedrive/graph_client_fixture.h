// A onedrive::Client wired to a fresh in-process Graph (the emulator, as
// tests/peers gives it), with its waits recorded instead of slept, and
// scratch files to upload.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "onedrive/client.h"
#include "peers/peer.h"
#include "platform/file.h"
#include "platform/http.h"
#include "support/test_support.h"

namespace driveferry::onedrive {

inline constexpr char kToken[] = "EwB4A8l6BAAU-secret-token";
inline constexpr char kPutRefusal[] = "PUT failed, reached the maximum number of attempts.";
inline constexpr char kPostRefusal[] = "POST failed, reached the maximum number of attempts.";

using testing::Peer;
using testing::PeerRequest;

class GraphClientTest : public ::testing::Test {
 public:  // table cases reach into the fixture through lambdas
  void SetUp() override {
    saved_ = platform::http::CurrentSettings();
    platform::http::Settings settings = saved_;
    // Against the local emulator a fault shows up as a failed test within
    // seconds, not as a test that hangs for the default two minutes.
    settings.connect_timeout_seconds = 5;
    settings.stall_timeout_seconds = StallSeconds();
    platform::http::Configure(settings);

    client.AccessToken = kToken;
    client.Init();  // after Configure: the HTTP client takes the settings
    ASSERT_EQ(graph.error(), "");
    client.GraphURL = graph.GraphBase();
    client.Sleep = [this](int64_t seconds) { waits.push_back(seconds); };
  }
  void TearDown() override { platform::http::Configure(saved_); }

  virtual long StallSeconds() const { return 5; }

  // A file holding `content`, opened and positioned at `position`.
  platform::File OpenFile(std::string_view content, int64_t position = 0) {
    std::string path = dir.Write("f" + std::to_string(files_++), content);
    platform::File f;
    EXPECT_EQ(platform::File::Open(path, f), "");
    EXPECT_TRUE(f.Seek(position));
    return f;
  }

  // The bytes of a new file holding `content`, as a range body source.
  SpanSource SourceOf(std::string_view content) {
    std::string path = dir.Write("s" + std::to_string(files_++), content);
    return SpanSource({{path, static_cast<int64_t>(content.size())}});
  }

  // A session on the emulator; its upload URL.
  std::string OpenSession(const std::string& name = "big.bin") {
    auto [url, error] = client.CreateUploadSession("/me/drive/root:/docs/" + name +
                                                   ":/createUploadSession");
    EXPECT_EQ(error, "");
    return url;
  }

  Peer graph{[](emulator::Options& o) { o.access_token = kToken; }};
  testing::TempDir dir;
  Client client;
  std::vector<int64_t> waits;

 private:
  platform::http::Settings saved_;
  int files_ = 0;
};

// A reply that does not come within a second counts as none.
class GraphClientStallTest : public GraphClientTest {
 public:
  long StallSeconds() const override { return 1; }
};

// The value of a header as it was recorded (by the emulator or a
// ScriptedServer), "<absent>" when missing.
template <typename Recorded>
std::string HeaderOf(const Recorded& r, std::string_view name) {
  return r.Header(name).value_or("<absent>");
}

// Whether the request carries a header spelt exactly `name`.
template <typename Recorded>
bool HasRawName(const Recorded& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace driveferry::onedrive
