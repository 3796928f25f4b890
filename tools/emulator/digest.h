// Streaming SHA-256, so uploads are hashed while they arrive and a 1 GiB body
// never has to sit in memory or be read back from disk.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "emulator/quickxor.h"

namespace driveferry::emulator {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  // Copies carry the state so far: an upload session keeps a copy from before
  // a range and falls back to it when that range breaks off half-way.
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);

  void Update(const void* data, size_t n);
  // Lower-case hex of the digest of everything fed so far. Does not end the
  // stream: more can be fed afterwards.
  std::string Hex() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Size and digests of a file's content (QuickXorHash too when given); false
// when it cannot be read.
bool HashFile(const std::string& path, Sha256& hash, unsigned long long& size,
              QuickXorHash* quick_xor = nullptr);

}  // namespace driveferry::emulator
