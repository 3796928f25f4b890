// QuickXorHash, the content hash OneDrive reports for every file
// (file.hashes.quickXorHash of a driveItem). The upload path feeds it every
// byte it sends, in the same pass that reads them, and compares the digest
// with the stored item's.
//
// The hash is a 160-bit XOR register: input byte i is XOR'd in at bit
// (11 * i) mod 160, wrapping round the register, and the total length, as
// 64-bit little-endian, is XOR'd into the digest's last 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace driveferry::onedrive {

class QuickXorHash {
 public:
  // Adds bytes to the hash. Any split of the same input, at any alignment,
  // gives the same digest.
  void Update(const void* data, size_t size);

  // The 20-byte digest of everything added so far, base64 (padded), as Graph
  // reports it. Does not end the hash: Update may continue afterwards.
  std::string Base64Digest() const;

  // How many bytes have been added.
  uint64_t length() const { return length_; }
  // The running state as text ("LENGTH:" and the 160 columns in hex), so an
  // unfinished hash can be carried across a restart. Restore takes back what
  // State gave; false (and the hash unchanged) for any other text.
  std::string State() const;
  bool Restore(std::string_view state);

 private:
  // Bytes 160 apart land at the same bit position (11 * 160 is a multiple of
  // 160), so Update only XORs the input into 160 columns, a word at a time;
  // the digest rotates each column into place once.
  static constexpr size_t kCycle = 160;
  alignas(64) uint8_t columns_[kCycle] = {};
  size_t phase_ = 0;  // column of the next input byte
  uint64_t length_ = 0;
};

}  // namespace driveferry::onedrive
