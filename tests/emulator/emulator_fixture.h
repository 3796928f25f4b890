// An emulator running in-process on a free port, over a scratch directory
// laid out as ROOT/site (the site's storage root) and ROOT/deep/er/drive (the
// drive, nested so that a path escaping it by a level or two still lands
// inside ROOT where the tests look for it).
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace driveferry::emulator::testing {

// Scratch directories and test bytes come from the shared test helpers,
// which hold no worker code.
using driveferry::testing::Bytes;
using driveferry::testing::ReadFile;
using driveferry::testing::TempDir;

inline constexpr const char* kToken = "task-token";
inline constexpr const char* kAccessToken = "graph-access-token";

class EmulatorTest : public ::testing::Test {
 protected:
  std::string site() const { return dir_.path() + "/site"; }
  std::string drive() const { return dir_.path() + "/deep/er/drive"; }

  // Starts the emulator; `tweak` adjusts the options first.
  void Start(nlohmann::json tasks = nlohmann::json::array(),
             const std::function<void(Options&)>& tweak = nullptr) {
    Options o;
    o.port = 0;
    o.token = kToken;
    o.access_token = kAccessToken;
    o.site_dir = site();
    o.drive_dir = drive();
    o.quiet = true;
    o.tasks = std::move(tasks);
    if (tweak) tweak(o);
    emulator_ = std::make_unique<Emulator>(std::move(o));
    ASSERT_EQ(emulator_->Start(), "");
  }

  // Starts (again, stopping a running one) with `tweak` and fault
  // instructions.
  void StartWith(const std::function<void(Options&)>& tweak,
                 const std::vector<std::string>& faults = {}) {
    if (emulator_) emulator_->Stop();
    Start(nlohmann::json::array(), [&](Options& o) {
      if (tweak) tweak(o);
      for (const auto& text : faults) {
        Fault f;
        ASSERT_EQ(ParseFault(text, f), "") << text;
        o.faults.push_back(f);
      }
    });
  }

  // Starts with fault instructions.
  void StartWithFaults(const std::vector<std::string>& faults, bool lenient = false) {
    StartWith([&](Options& o) { o.lenient = lenient; }, faults);
  }

  std::unique_ptr<httplib::Client> Client(time_t read_timeout_seconds = 30) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", emulator_->port());
    c->set_url_encode(false);  // send the paths exactly as written
    c->set_read_timeout(read_timeout_seconds, 0);
    return c;
  }

  httplib::Headers TaskAuth() const { return {{"Authorization", std::string("Bearer ") + kToken}}; }
  httplib::Headers GraphAuth() const {
    return {{"Authorization", std::string("Bearer ") + kAccessToken}};
  }

  httplib::Result TaskGet(const std::string& endpoint) {
    return Client()->Get(("/api/" + endpoint).c_str(), TaskAuth());
  }

  httplib::Result PutContent(const std::string& item_path, const std::string& body) {
    return Client()->Put(("/v1.0/me/drive/root:/" + item_path + ":/content").c_str(), GraphAuth(),
                         body, "application/octet-stream");
  }

  // Opens an upload session and returns the path of its upload URL.
  std::string OpenSession(const std::string& item_path) {
    auto r = Client()->Post(("/v1.0/me/drive/root:/" + item_path + ":/createUploadSession").c_str(),
                            GraphAuth(), "", "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "session not created";
      return {};
    }
    auto body = nlohmann::json::parse(r->body);
    std::string url = body.value("uploadUrl", "");
    std::string origin = emulator_->UploadBaseUrl();
    EXPECT_EQ(url.rfind(origin + "/_upload/", 0), 0u) << url;
    return url.substr(origin.size());
  }

  httplib::Result PutRange(const std::string& upload_path, const std::string& bytes, uint64_t from,
                           uint64_t total, httplib::Headers extra = {}) {
    extra.emplace("Content-Range", "bytes " + std::to_string(from) + "-" +
                                       std::to_string(from + bytes.size() - 1) + "/" +
                                       std::to_string(total));
    return Client()->Put(upload_path.c_str(), extra, bytes, "application/octet-stream");
  }

  nlohmann::json Status() {
    auto r = Client()->Get("/_emulator/status");
    if (!r || r->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(r->body);
  }

  // Every regular file below ROOT, relative to it.
  std::vector<std::string> FilesUnderRoot() const {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file()) {
        files.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
      }
    }
    return files;
  }

  TempDir dir_{"driveferry-emu"};
  std::unique_ptr<Emulator> emulator_;
};

// Everything the server sends on one connection after `request` was
// written, until it closes (or five seconds pass).
inline std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

inline std::string Sha256Hex(const std::string& bytes) {
  Sha256 h;
  h.Update(bytes.data(), bytes.size());
  return h.Hex();
}

}  // namespace driveferry::emulator::testing
