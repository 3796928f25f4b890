// QuickXorHash, the digest OneDrive reports as file.hashes.quickXorHash:
// every input byte is XORed into a 160-bit value at a bit position that
// moves on by 11 bits per byte (wrapping at 160), and the input's length is
// XORed into the last 64 bits at the end. Written from Microsoft's published
// description; it shares nothing with the worker's implementation, so that
// the two check each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace driveferry::emulator {

class QuickXorHash {
 public:
  // Any split of the input into calls gives the same digest.
  void Update(const void* data, size_t size);
  // The 20-byte digest in standard base64 (28 characters). Does not end the
  // stream: more can be fed afterwards.
  std::string Base64Digest() const;
  uint64_t length() const { return length_; }

 private:
  // Byte i lands at bit 11 * i mod 160, a place that repeats every 160
  // bytes: bytes 160 apart are XORed together here at memory speed, word by
  // word, and each of the 160 lanes is shifted into place once, by the digest.
  static constexpr size_t kLanes = 160;
  unsigned char lanes_[kLanes] = {};
  uint64_t length_ = 0;
};

}  // namespace driveferry::emulator
