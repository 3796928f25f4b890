/*
 * Computes the digest in two stages. Update folds the input into 160 byte lanes by XOR;
 * Base64Digest then moves each lane to its bit position, mixes in the length and encodes the
 * result. The second stage works on a local array, which is why it can run in mid-stream.
 */
#include "emulator/quickxor.h"

#include <cstring>

namespace driveferry::emulator {
namespace {

constexpr unsigned kWidthBits = 160;
constexpr unsigned kShift = 11;

std::string Base64(const unsigned char* data, size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? alphabet[(v >> 6) & 63] : '=');
    // 20 bytes leave two for the seventh group, so a digest ends in a single padding character.
    out.push_back(i + 2 < n ? alphabet[v & 63] : '=');
  }
  return out;
}

}  // namespace

void QuickXorHash::Update(const void* data, size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  // Taken before length_ grows: this is the lane where the previous call left off. After 150
  // bytes, a call with 330 more fills lanes 150 to 159, then two whole blocks.
  size_t lane = static_cast<size_t>(length_ % kLanes);
  length_ += size;
  // Up to the start of a 160-byte block, then whole blocks as 20 words, then the rest.
  while (size > 0 && lane != 0) {
    lanes_[lane] ^= *in++;
    --size;
    lane = lane + 1 == kLanes ? 0 : lane + 1;
  }
  if (size >= kLanes) {
    uint64_t words[kLanes / 8];
    // Input and lanes are loaded and stored the same way, so the machine's byte order cancels out.
    std::memcpy(words, lanes_, kLanes);
    for (; size >= kLanes; size -= kLanes, in += kLanes) {
      for (size_t w = 0; w < kLanes / 8; ++w) {
        uint64_t v;
        std::memcpy(&v, in + w * 8, 8);
        words[w] ^= v;
      }
    }
    std::memcpy(lanes_, words, kLanes);
  }
  for (size_t i = 0; i < size; ++i) lanes_[i] ^= in[i];
}

std::string QuickXorHash::Base64Digest() const {
  // The 160-bit value, least significant byte first: bit p is bit p % 8 of byte p / 8.
  unsigned char digest[kWidthBits / 8] = {};
  for (unsigned lane = 0; lane < kLanes; ++lane) {
    const unsigned at = lane * kShift % kWidthBits;
    const unsigned value = lanes_[lane];
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((value >> bit & 1u) == 0) continue;
      // Lane 14 starts at bit 154, so its bits 6 and 7 wrap round to positions 0 and 1.
      const unsigned p = (at + bit) % kWidthBits;
      digest[p / 8] ^= static_cast<unsigned char>(1u << (p % 8));
    }
  }
  // The length, little-endian, into the last 8 bytes.
  for (unsigned i = 0; i < 8; ++i) {
    digest[kWidthBits / 8 - 8 + i] ^= static_cast<unsigned char>(length_ >> (8 * i));
  }
  return Base64(digest, sizeof digest);
}

}  // namespace driveferry::emulator
