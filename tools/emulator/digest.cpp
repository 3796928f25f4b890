/*
 * Computes SHA-256 over data fed in pieces, each Sha256 owning an OpenSSL EVP context that is
 * ready for input once constructed and is duplicated, running state included, on copy; HashFile
 * drives the same Update over a file in chunks of 1 MiB.
 */
#include "emulator/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace driveferry::emulator {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(EVP_MD_CTX_new()) {
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;

// The member initialiser makes a context first because EVP_MD_CTX_copy_ex needs an allocated
// destination.
Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Ctx>()) {
  if (EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md) != 1) std::abort();
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other && EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md) != 1) std::abort();
  return *this;
}

void Sha256::Update(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(ctx_->md, data, n);
}

std::string Sha256::Hex() const {
  // Finishing consumes a context, so finish a copy.
  Sha256 copy(*this);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.ctx_->md, out, &len);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xa7 gives digits[10], 'a', then digits[7], '7'.
    hex.push_back(digits[out[i] >> 4]);
    hex.push_back(digits[out[i] & 15]);
  }
  return hex;
}

// Adds to hash, size and quick_xor without resetting them, so after a read error they still hold
// whatever was read before it.
bool HashFile(const std::string& path, Sha256& hash, unsigned long long& size,
              QuickXorHash* quick_xor) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<char> buffer(1 << 20);
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
    hash.Update(buffer.data(), n);
    if (quick_xor != nullptr) quick_xor->Update(buffer.data(), n);
    size += n;
  }
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

}  // namespace driveferry::emulator
