// HTTP/2 over TLS: the peer picks it in the handshake, and a request that
// must not reach the server twice (at_most_once) on a kept HTTP/2
// connection is sent again only when a GOAWAY says the server never
// processed it. The peer is a small HTTP/2 server of raw frames, so that
// each request can be met with what a real server does when it goes away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace driveferry::platform::http {
namespace {

// What the peer does with the nth request (HEADERS frame) it gets.
enum class Step {
  kReply,        // processes it: 200, empty body
  kGoawayBelow,  // GOAWAY naming the stream before it, then closes: never processed
  kGoawayAt,     // processes it, GOAWAY naming it, then closes without a reply
  kDrop,         // processes it, then closes without a reply or a GOAWAY
};

class H2Peer {
 public:
  H2Peer(const std::string& dir, std::vector<Step> script) : script_(std::move(script)) {
    const std::string key = dir + "/h2.key";
    cert_ = dir + "/h2.pem";
    driveferry::testing::ChildProcess openssl;
    ok_ = openssl
              .Start({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert_, "-days",
                      "2", "-subj", "/CN=h2 peer", "-addext", "subjectAltName=IP:127.0.0.1"},
                     dir, dir + "/openssl.out", dir + "/openssl.err")
              .empty();
    std::optional<int> code = ok_ ? openssl.WaitExit(std::chrono::seconds(30)) : std::nullopt;
    ok_ = code && *code == 0;
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = ok_ && ctx_ != nullptr &&
          SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (!ok_) return;
    SSL_CTX_set_alpn_select_cb(ctx_, &SelectH2, nullptr);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(listen_, 8) == 0 &&
          getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    if (ok_) thread_ = std::thread([this] { Accept(); });
  }
  ~H2Peer() {
    stopping_ = true;
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
    SSL_CTX_free(ctx_);
  }

  bool ok() const { return ok_; }
  std::string cert() const { return cert_; }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/r"; }
  // Requests the peer acted on, and requests it saw.
  int processed() const { return processed_; }
  int requests() const { return requests_; }

 private:
  static int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen,
                      const unsigned char* in, unsigned int inlen, void*) {
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  // One connection at a time: the client sends one request at a time.
  void Accept() {
    while (!stopping_) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      timeval timeout{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) Serve(ssl);
      // Closed the way a server goes away: its last frames sent, its side
      // shut, and what the client still sends read until it closes too, so
      // that no reset throws away frames the client has not read.
      SSL_shutdown(ssl);
      shutdown(fd, SHUT_WR);
      char sink[4096];
      while (SSL_read(ssl, sink, sizeof sink) > 0) {
      }
      SSL_free(ssl);
      close(fd);
    }
  }

  static bool ReadAll(SSL* ssl, uint8_t* into, size_t n) {
    while (n > 0) {
      int got = SSL_read(ssl, into, static_cast<int>(n));
      if (got <= 0) return false;
      into += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool Frame(SSL* ssl, uint8_t type, uint8_t flags, uint32_t stream,
                    const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(payload.size() >> 16),
                              static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size()),
                              type,
                              flags,
                              static_cast<uint8_t>(stream >> 24),
                              static_cast<uint8_t>(stream >> 16),
                              static_cast<uint8_t>(stream >> 8),
                              static_cast<uint8_t>(stream)};
    f.insert(f.end(), payload.begin(), payload.end());
    return SSL_write(ssl, f.data(), static_cast<int>(f.size())) == static_cast<int>(f.size());
  }
  static bool Goaway(SSL* ssl, uint32_t last) {
    return Frame(ssl, 7, 0, 0,
                 {static_cast<uint8_t>(last >> 24), static_cast<uint8_t>(last >> 16),
                  static_cast<uint8_t>(last >> 8), static_cast<uint8_t>(last), 0, 0, 0, 0});
  }

  void Serve(SSL* ssl) {
    uint8_t preface[24];
    if (!ReadAll(ssl, preface, sizeof preface) || !Frame(ssl, 4, 0, 0, {})) return;
    while (!stopping_) {
      uint8_t head[9];
      if (!ReadAll(ssl, head, sizeof head)) return;
      const size_t length = (size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2];
      const uint8_t type = head[3];
      const uint32_t stream = ((uint32_t{head[5]} & 0x7f) << 24) | (uint32_t{head[6]} << 16) |
                              (uint32_t{head[7]} << 8) | head[8];
      std::vector<uint8_t> payload(length);
      if (length > 0 && !ReadAll(ssl, payload.data(), length)) return;
      if (type == 4 && (head[4] & 1) == 0) {
        if (!Frame(ssl, 4, 1, 0, {})) return;  // SETTINGS ACK
        continue;
      }
      if (type != 1) continue;  // a request is its HEADERS frame; the rest is passed over
      const size_t n = static_cast<size_t>(requests_++);
      switch (n < script_.size() ? script_[n] : Step::kReply) {
        case Step::kReply:
          ++processed_;
          // ":status: 200" is entry 8 of HPACK's static table; END_STREAM | END_HEADERS.
          if (!Frame(ssl, 1, 0x5, stream, {0x88})) return;
          break;
        case Step::kGoawayBelow:
          Goaway(ssl, stream - 2);
          return;
        case Step::kGoawayAt:
          ++processed_;
          Goaway(ssl, stream);
          return;
        case Step::kDrop:
          ++processed_;
          return;
      }
    }
  }

  std::vector<Step> script_;
  std::string cert_;
  bool ok_ = false;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> processed_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(Http2Test, AtMostOnceOnAKeptConnectionIsSentAgainOnlyWhenGoawaySaysUnprocessed) {
  struct Case {
    const char* name;
    Step second;  // what the peer does with the request after the first
    Outcome want_outcome;
    int want_sends;
    int want_processed;  // of both requests
  };
  const Case cases[] = {
      {"a GOAWAY below its stream: sent again, on a new connection", Step::kGoawayBelow,
       Outcome::kReply, 2, 2},
      {"a GOAWAY naming its stream: may have been processed, not sent again", Step::kGoawayAt,
       Outcome::kNoReply, 1, 2},
      {"closed without a GOAWAY: not sent again", Step::kDrop, Outcome::kNoReply, 1, 2},
      {"answered on the kept connection", Step::kReply, Outcome::kReply, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driveferry::testing::TempDir dir("driveferry-h2");
    H2Peer peer(dir.path(), {Step::kReply, c.second});
    ASSERT_TRUE(peer.ok());
    const Client client(Settings{10, 60}, peer.cert());
    Reply first, second;
    // On a thread of its own: kept connections are the thread's.
    std::thread([&] {
      first = client.Send(Request{"GET", peer.Url(), {}, Body::None()});
      Request once{"GET", peer.Url(), {}, Body::None()};
      once.at_most_once = true;
      second = client.Send(once);
    }).join();
    ASSERT_EQ(first.outcome, Outcome::kReply) << first.error;
    EXPECT_EQ(first.http_version, 20) << "the peer picked HTTP/2";
    EXPECT_EQ(second.outcome, c.want_outcome) << second.error;
    EXPECT_TRUE(second.reused_connection);
    EXPECT_EQ(second.sends, c.want_sends);
    EXPECT_EQ(peer.processed(), c.want_processed);
  }
}

}  // namespace
}  // namespace driveferry::platform::http
