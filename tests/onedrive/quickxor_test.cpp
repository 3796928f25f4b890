// QuickXorHash against published vectors and against a bit-by-bit model of
// the register, over random inputs cut into random pieces at random
// alignments.
#include "onedrive/quickxor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace driveferry::onedrive {
namespace {

std::vector<uint8_t> FromBase64(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;  // padding
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The register one bit at a time, straight from the hash's definition: bit k
// of byte i goes to bit (11 * i + k) mod 160, the register stored little-end
// first; then the length, 64-bit little-endian, into the last 8 bytes.
std::array<uint8_t, 20> ModelDigest(const std::vector<uint8_t>& data) {
  std::array<uint8_t, 20> reg{};
  for (size_t i = 0; i < data.size(); ++i) {
    for (int k = 0; k < 8; ++k) {
      if ((data[i] >> k & 1) == 0) continue;
      size_t bit = (11 * (i % 160) + k) % 160;
      reg[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  uint64_t length = data.size();
  for (int b = 0; b < 8; ++b) reg[12 + b] ^= static_cast<uint8_t>(length >> (8 * b));
  return reg;
}

std::array<uint8_t, 20> Decoded(const QuickXorHash& h) {
  std::vector<uint8_t> raw = FromBase64(h.Base64Digest());
  std::array<uint8_t, 20> out{};
  EXPECT_EQ(raw.size(), out.size());
  std::copy_n(raw.begin(), std::min(raw.size(), out.size()), out.begin());
  return out;
}

// Feeds data in pieces whose sizes are drawn from [1, max_piece].
QuickXorHash HashInPieces(const uint8_t* data, size_t size, size_t max_piece,
                          std::mt19937_64& rng) {
  QuickXorHash h;
  size_t at = 0;
  while (at < size) {
    size_t n = std::min(size - at, 1 + rng() % max_piece);
    h.Update(data + at, n);
    at += n;
  }
  return h;
}

// Input/digest pairs from the test suite of rclone's OneDrive backend
// (backend/onedrive/quickxorhash/quickxorhash_test.go), inputs base64.
struct Vector {
  size_t size;
  const char* input;
  const char* digest;
};
const Vector kVectors[] = {
      {0, "", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {1, "Sg==", "SgAAAAAAAAAAAAAAAQAAAAAAAAA="},
      {2, "tbQ=", "taAFAAAAAAAAAAAAAgAAAAAAAAA="},
      {3, "0pZP", "0rDEEwAAAAAAAAAAAwAAAAAAAAA="},
      {7, "qaApEj66lw==", "qQBFCiTgA11cAgAABwAAAAAAAAA="},
      {8, "/aNzzCFPS/A=", "/RjFHJgRgicsAR4ACAAAAAAAAAA="},
      {9, "n6Neh7p6fFgm", "nxiFFw6hCz3wAQsmCQAAAAAAAAA="},
      {12, "h490d57Pqz5q2rtT", "h3gEHe7giWeswgdq3MYupgAAAAA="},
      {13, "vPgoDjOfO6fm71RxLw==", "vMAHChwwg0/s4BTmdQcV4vACAAA="},
      {15, "gQaybEqS/4UlDc8e4IJm", "gDCALNigBEn8oxAlZ8AzPAAOQZg="},
      {16, "2fuxhBJXtpWFe8dOfdGeHw==", "O9tHLAghgSvYohKFyMMxnNCHaHg="},
      {20, "T6LYJIfDh81JrAK309H2JMJTXis=", "zBTHrspn3mEcohlJdIUAbjGNaNg="},
      {21, "DWAAX5/CIfrmErgZa8ot6ZraeSbu", "LR2Z0PjuRYGKQB/mhQAuMrAGZbQ="},
      {32, "NbYXsp5/K6mR+NmHwExjvWeWDJFnXTKWVlzYHoesp2E=", "wjuAuWDiq04qDt1R8hHWDDcwVoQ="},
      {64,
       "Mb7EGva2rEE5fENDL85P+BsapHEEjv2/siVhKjvAQe02feExVOQSkfmuYzU/kTF1MaKjPmKF"
       "/w+cbvwfdWL8aQ==",
       "n1anP5NfvD4XDYWIeRPW3ZkPv1Y="},
      {111,
       "jyibxJSzO6ZiZ0O1qe3tG/bvIAYssvukh9suIT5wEy1JBINVgPiqdsTW0cOpP0aUfP7mgqLf"
       "ADkzI/m/GgCuVhr8oFLrOCoTx1/psBOWwhltCbhUx51Icm9aH8tY4Z3ccU+6BKpYQkLCy0B/"
       "A9Zc",
       "hZfLIilSITC6N3e3tQ/iSgEzkto="},
      {128,
       "ikwCorI7PKWz17EI50jZCGbV9JU2E8bXVfxNMg5zdmqSZ2NlsQPp0kqYIPjzwTg1MBtfWPg5"
       "3k0h0P2naJNEVgrqpoHTfV2b3pJ4m0zYPTJmUX4Bg/lOxcnCxAYKU29Y5F0U8Quz7ZXFBEwe"
       "ftXxJ7RS4r6N7BzJrPsLhY7hgck=",
       "imAoFvCWlDn4yVw3/oq1PDbbm6U="},
      {222,
       "PfxMcUd0vIW6VbHG/uj/Y0W6qEoKmyBD0nYebEKazKaKG+UaDqBEcmQjbfQeVnVLuodMoPp7"
       "P7TR1htX5n2VnkHh22xDyoJ8C/ZQKiSNqQfXvh83judf4RVr9exJCud8Uvgip6aVZTaPrJHV"
       "jQhMCp/dEnGvqg0oN5OVkM2qqAXvA0teKUDhgNM71sDBVBCGXxNOR2bpbD1iM4dnuT0ey4L+"
       "loXEHTL0fqMeUcEi2asgImnlNakwenDzz0x57aBwyq3AspCFGB1ncX4yYCr/OaCcS5OKi/00"
       "WH+wNQU3",
       "QX/YEpG0gDsmhEpCdWhsxDzsfVE="},
      {256,
       "qwGf2ESubE5jOUHHyc94ORczFYYbc2OmEzo+hBIyzJiNwAzC8PvJqtTzwkWkSslgHFGWQZR2"
       "BV5+uYTrYT7HVwRM40vqfj0dBgeDENyTenIOL1LHkjtDKoXEnQ0mXAHoJ8PjbNC93zi5TovV"
       "RXTNzfGEs5dpWVqxUzb5lc7dwkyvOluBw482mQ4xrzYyIY1t+//OrNi1ObGXuUw2jBQOFfJV"
       "j2Y6BOyYmfB1y36eBxi3zxeG5d5NYjm2GSh6e08QMAwu3zrINcqIzLOuNIiGXBtl7DjKt7b5"
       "wqi4oFiRpZsCyx2smhSrdrtK/CkdU6nDN+34vSR/M8rZpWQdBE7a8g==",
       "WYT9JY3JIo/pEBp+tIM6Gt2nyTM="},
      {333,
       "w0LGhqU1WXFbdavqDE4kAjEzWLGGzmTNikzqnsiXHx2KRReKVTxkv27u3UcEz9+lbMvYl4xF"
       "f2Z4aE1xRBBNd1Ke5C0zToSaYw5o4B/7X99nKK2/XaUX1byLow2aju2XJl2OpKpJg+tSJ2fm"
       "jIJTkfuYUz574dFX6/VXxSxwGH/xQEAKS5TCsBK3CwnuG1p5SAsQq3gGVozDWyjEBcWDMdy8"
       "/AIFrj/y03Lfc/RNRCQTAfZbnf2QwV7sluw4fH3XJr07UoD0YqN+7XZzidtrwqMY26fpLZny"
       "ZjnBEt1FAZWO7RnKG5asg8xRk9YaDdedXdQSJAOy6bWEWlABj+tVAigBxavaluUH8LOj+yfC"
       "FldJjNLdi90fVHkUD/m4Mr5OtmupNMXPwuG3EQlqWUVpQoYpUYKLsk7a5Mvg6UFkiH596y5I"
       "bJEVCI1Kb3D1",
       "e3+wo77iKcILiZegnzyUNcjCdoQ="},
};

TEST(QuickXorHashTest, PublishedVectorsWholeAndInEveryPieceSize) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE("size " + std::to_string(v.size));
    std::vector<uint8_t> in = FromBase64(v.input);
    ASSERT_EQ(in.size(), v.size);
    // 159/160/161 straddle the hash's cycle; 0 exercises empty updates.
    for (size_t piece : {0, 1, 3, 7, 8, 9, 64, 159, 160, 161, 512}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      QuickXorHash h;
      if (piece == 0) {
        h.Update(nullptr, 0);
        h.Update(in.data(), in.size());
        h.Update(in.data(), 0);
      } else {
        for (size_t at = 0; at < in.size(); at += piece) {
          h.Update(in.data() + at, std::min(piece, in.size() - at));
        }
      }
      EXPECT_EQ(h.Base64Digest(), v.digest);
    }
  }
}

TEST(QuickXorHashTest, MatchesTheBitModelForRandomInputsSplitsAndAlignments) {
  std::mt19937_64 rng(20261221);
  // A buffer with slack in front, so the input starts at every offset mod 8.
  std::vector<uint8_t> buffer(5000 + 16);
  for (int round = 0; round < 400; ++round) {
    size_t size = round < 340 ? static_cast<size_t>(round) : rng() % 5001;
    size_t offset = rng() % 16;
    for (size_t i = 0; i < size; ++i) buffer[offset + i] = static_cast<uint8_t>(rng());
    std::vector<uint8_t> data(buffer.begin() + offset, buffer.begin() + offset + size);
    size_t max_piece = std::vector<size_t>{1, 5, 160, 333, 5000}[round % 5];
    SCOPED_TRACE("size " + std::to_string(size) + " offset " + std::to_string(offset) +
                 " max piece " + std::to_string(max_piece));
    QuickXorHash h = HashInPieces(buffer.data() + offset, size, max_piece, rng);
    ASSERT_EQ(Decoded(h), ModelDigest(data));
  }
}

TEST(QuickXorHashTest, MatchesTheBitModelOverSeveralMegabytes) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(3 * 1024 * 1024 + 77);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const auto want = ModelDigest(data);

  QuickXorHash whole;
  whole.Update(data.data(), data.size());
  EXPECT_EQ(Decoded(whole), want);
  // Pieces the size a transfer hands over (up to 64 KiB), rarely on the cycle.
  EXPECT_EQ(Decoded(HashInPieces(data.data(), data.size(), 65536, rng)), want);
}

TEST(QuickXorHashTest, TakingTheDigestMidwayDoesNotDisturbTheHash) {
  std::mt19937_64 rng(3);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  QuickXorHash whole;
  whole.Update(data.data(), data.size());

  QuickXorHash h;
  h.Update(data.data(), 321);
  const std::string early = h.Base64Digest();
  EXPECT_EQ(h.Base64Digest(), early);
  h.Update(data.data() + 321, data.size() - 321);
  EXPECT_NE(h.Base64Digest(), early);
  EXPECT_EQ(h.Base64Digest(), whole.Base64Digest());
}

// Files past 4 GiB: the length takes all 64 bits. Zero bytes leave the
// register at zero, so the digest is the length alone.
TEST(QuickXorHashTest, LengthPastFourGibibytesKeepsItsHighBytes) {
  std::vector<uint8_t> zeros(1 << 20);
  QuickXorHash h;
  const uint64_t total = (uint64_t{1} << 32) + 3;
  for (uint64_t left = total; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    h.Update(zeros.data(), n);
    left -= n;
  }
  std::array<uint8_t, 20> want{};
  want[12] = 3;
  want[16] = 1;
  EXPECT_EQ(Decoded(h), want);
}

// A hash carried across a restart: the state taken at any byte, restored
// into a new hash, gives the digest of the whole input; text that is not a
// state leaves the hash as it was.
TEST(QuickXorHashTest, StateRestoredInANewHashGoesOnWhereItStopped) {
  std::mt19937 gen(7);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  QuickXorHash whole;
  whole.Update(data.data(), data.size());
  for (size_t cut : {size_t{0}, size_t{1}, size_t{159}, size_t{160}, size_t{161}, size_t{999}}) {
    SCOPED_TRACE(cut);
    QuickXorHash first;
    first.Update(data.data(), cut);
    QuickXorHash second;
    ASSERT_TRUE(second.Restore(first.State()));
    EXPECT_EQ(second.length(), cut);
    second.Update(data.data() + cut, data.size() - cut);
    EXPECT_EQ(second.Base64Digest(), whole.Base64Digest());
  }

  QuickXorHash h;
  h.Update("abc", 3);
  const std::string before = h.State();
  const std::string bad[] = {"", ":", "3:", "x:" + before.substr(2), before.substr(0, before.size() - 1),
                             before.substr(0, before.size() - 1) + "G"};
  for (const std::string& text : bad) {
    EXPECT_FALSE(h.Restore(text)) << text;
    EXPECT_EQ(h.State(), before);
  }
}

}  // namespace
}  // namespace driveferry::onedrive
