#include "emulator/quickxor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace driveferry::emulator {
namespace {

struct Vector {
  std::string input;
  std::string digest;
  int line = 0;
};

// The shared vector file beside this test: "hex:BYTES DIGEST" per line.
std::vector<Vector> LoadVectors() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "quickxor_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string input, digest;
    fields >> input >> digest;
    if (input.rfind("hex:", 0) != 0) {
      ADD_FAILURE() << "line " << number << ": input is not hex:";
      continue;
    }
    Vector v{{}, digest, number};
    for (size_t i = 4; i + 1 < input.size(); i += 2) {
      v.input.push_back(static_cast<char>(std::stoi(input.substr(i, 2), nullptr, 16)));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The algorithm as described, one bit at a time: bit k of byte i flips bit
// (11 * i + k) mod 160 of the value; the length goes into the last 8 bytes.
std::string NaiveDigest(const std::string& input) {
  unsigned char value[20] = {};
  for (size_t i = 0; i < input.size(); ++i) {
    for (unsigned k = 0; k < 8; ++k) {
      if ((static_cast<unsigned char>(input[i]) >> k & 1u) == 0) continue;
      size_t p = (11 * i + k) % 160;
      value[p / 8] ^= static_cast<unsigned char>(1u << (p % 8));
    }
  }
  uint64_t length = input.size();
  for (int i = 0; i < 8; ++i) value[12 + i] ^= static_cast<unsigned char>(length >> (8 * i));
  // Base64 through an independent route: bit by bit into 6-bit groups.
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t bit = 0; bit < 160; bit += 6) {
    unsigned group = 0;
    for (size_t b = bit; b < bit + 6; ++b) {
      unsigned v = b < 160 ? (value[b / 8] >> (7 - b % 8)) & 1u : 0;
      group = group << 1 | v;
    }
    out.push_back(alphabet[group]);
  }
  return out + "=";
}

std::string Pseudorandom(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return out;
}

TEST(QuickXorHash, MatchesTheReferenceVectors) {
  auto vectors = LoadVectors();
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    SCOPED_TRACE("line " + std::to_string(v.line) + ", " + std::to_string(v.input.size()) + " bytes");
    QuickXorHash whole;
    whole.Update(v.input.data(), v.input.size());
    EXPECT_EQ(whole.Base64Digest(), v.digest);
    EXPECT_EQ(NaiveDigest(v.input), v.digest);  // the test's own model agrees too
  }
}

// Fed in pieces that cross the 160-byte period at every offset, the fast
// path gives what the bit-by-bit model gives.
TEST(QuickXorHash, AnySplitMatchesTheBitByBitModel) {
  const std::string input = Pseudorandom(5 * 160 + 77, 7);
  const std::string want = NaiveDigest(input);
  for (size_t piece : {1, 3, 8, 159, 160, 161, 333, 1000}) {
    SCOPED_TRACE(piece);
    QuickXorHash h;
    for (size_t at = 0; at < input.size(); at += piece) {
      h.Update(input.data() + at, std::min(piece, input.size() - at));
    }
    EXPECT_EQ(h.Base64Digest(), want);
    EXPECT_EQ(h.length(), input.size());
  }
  // The digest does not end the stream.
  QuickXorHash h;
  h.Update(input.data(), 100);
  (void)h.Base64Digest();
  h.Update(input.data() + 100, input.size() - 100);
  EXPECT_EQ(h.Base64Digest(), want);
}

TEST(QuickXorHash, LengthAboveFourGiBReachesTheHighBytes) {
  // 2^32 + 5 zero bytes: only the length shows, in bytes 12..16 of the value.
  QuickXorHash h;
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 4096; ++i) h.Update(zeros.data(), zeros.size());
  h.Update(zeros.data(), 5);
  EXPECT_EQ(h.Base64Digest(), "AAAAAAAAAAAAAAAABQAAAAEAAAA=");
}

}  // namespace
}  // namespace driveferry::emulator
