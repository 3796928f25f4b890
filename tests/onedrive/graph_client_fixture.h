// A onedrive::Client wired to a fresh fake Graph, with its waits recorded
// instead of slept, and scratch files to upload.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_graph.h"
#include "onedrive/client.h"
#include "platform/file.h"
#include "platform/http.h"
#include "support/test_support.h"

namespace driveferry::onedrive {

inline constexpr char kToken[] = "EwB4A8l6BAAU-secret-token";
inline constexpr char kPutRefusal[] = "PUT failed, reached the maximum number of attempts.";
inline constexpr char kPostRefusal[] = "POST failed, reached the maximum number of attempts.";

using testing::FakeGraph;

class GraphClientTest : public ::testing::Test {
 public:  // table cases reach into the fixture through lambdas
  void SetUp() override {
    platform::http::Settings settings;
    // Against the local fake a fault shows up as a failed test within
    // seconds, not as a test that hangs for the default two minutes.
    settings.connect_timeout_seconds = 5;
    settings.stall_timeout_seconds = StallSeconds();

    client.AccessToken = kToken;
    client.Init(graph.BaseUrl(), 0, settings);
    client.Sleep = [this](int64_t seconds) { waits.push_back(seconds); };
  }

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

  // A session on the fake; its upload URL.
  std::string OpenSession(const std::string& name = "big.bin") {
    auto [url, error] = client.CreateUploadSession("/me/drive/root:/docs/" + name +
                                                   ":/createUploadSession");
    EXPECT_EQ(error, "");
    return url;
  }

  FakeGraph graph;
  testing::TempDir dir;
  Client client;
  std::vector<int64_t> waits;

 private:
  int files_ = 0;
};

// A reply that does not come within a second counts as none.
class GraphClientStallTest : public GraphClientTest {
 public:
  long StallSeconds() const override { return 1; }
};

// The value of a header as the fake recorded it, "<absent>" when missing.
inline std::string HeaderOf(const testing::RecordedRequest& r, std::string_view name) {
  return r.Header(name).value_or("<absent>");
}

// Whether the request carries a header spelt exactly `name`.
inline bool HasRawName(const testing::RecordedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace driveferry::onedrive
