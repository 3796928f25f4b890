/*
 * Folds input of any length into 160 one-byte XOR columns and turns them into a digest only on
 * request. Update fills the columns and keeps phase_ equal to length_ modulo 160, so the next call
 * carries on in the right column. Base64Digest builds its result aside and changes no member,
 * which lets hashing go on after it. State writes out the length and the columns, and Restore
 * rebuilds phase_ from the length.
 */
#include "onedrive/quickxor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace driveferry::onedrive {
namespace {

constexpr size_t kDigestSize = 20;
constexpr size_t kWords = 160 / 8;

// memcpy makes the load legal at any alignment. The byte order is the host's, which does not
// matter as the result is stored back in the same order.
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// dst[k] ^= src[k] for k < n; either side may be unaligned.
void XorInto(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t v = Load64(dst + k) ^ Load64(src + k);
    std::memcpy(dst + k, &v, sizeof v);
  }
  for (; k < n; ++k) dst[k] ^= src[k];
}

std::string Base64(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three: a 20-byte digest takes (20 + 2) / 3 * 4 =
  // 28, the last being one '='.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

void QuickXorHash::Update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  length_ += size;

  // Up to the start of the next cycle, so the bulk below runs on whole
  // cycles with column 0 at the first byte.
  if (phase_ != 0) {
    // With phase_ at 100 and 100 new bytes, 60 finish the cycle and phase_ becomes 0; the other 40
    // then go to columns 0 to 39.
    size_t n = std::min(size, kCycle - phase_);
    XorInto(columns_ + phase_, p, n);
    phase_ = (phase_ + n) % kCycle;
    p += n;
    size -= n;
  }
  if (size >= kCycle) {
    // The columns as 20 independent 64-bit lanes held in registers: each
    // cycle of input is 20 loads and 20 XORs, which the compiler vectorises.
    uint64_t lanes[kWords];
    std::memcpy(lanes, columns_, sizeof lanes);
    for (; size >= kCycle; p += kCycle, size -= kCycle) {
      for (size_t w = 0; w < kWords; ++w) lanes[w] ^= Load64(p + 8 * w);
    }
    std::memcpy(columns_, lanes, sizeof lanes);
  }
  if (size > 0) {
    XorInto(columns_, p, size);
    phase_ = size;
  }
}

std::string QuickXorHash::Base64Digest() const {
  std::array<uint8_t, kDigestSize> digest{};
  for (size_t j = 0; j < kCycle; ++j) {
    const unsigned b = columns_[j];
    if (b == 0) continue;
    // Column j holds the bytes whose bit position is (11 * j) mod 160;
    // a byte that straddles two digest bytes (or the register's end) splits.
    const size_t bit = (11 * j) % kCycle;
    const size_t at = bit / 8;
    // Column 29 lands at bit 319 mod 160 = 159: its lowest bit becomes the top bit of byte 19 and
    // the other seven wrap round into byte 0.
    const unsigned shift = bit % 8;
    digest[at] ^= static_cast<uint8_t>(b << shift);
    if (shift != 0) digest[(at + 1) % kDigestSize] ^= static_cast<uint8_t>(b >> (8 - shift));
  }
  for (size_t i = 0; i < 8; ++i) {
    // Shifting gives little-endian order on any host: the low length byte goes to digest[12], the
    // high one to digest[19].
    digest[kDigestSize - 8 + i] ^= static_cast<uint8_t>(length_ >> (8 * i));
  }
  return Base64(digest.data(), digest.size());
}

std::string QuickXorHash::State() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = std::to_string(length_) + ":";
  out.reserve(out.size() + 2 * kCycle);
  for (uint8_t b : columns_) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool QuickXorHash::Restore(std::string_view state) {
  const size_t colon = state.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(state.data(), state.data() + colon, length);
  if (ec != std::errc() || end != state.data() + colon) return false;
  std::string_view hex = state.substr(colon + 1);
  if (hex.size() != 2 * kCycle) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Decoded into a local array first, so that a bad digit halfway through leaves the hash as it
  // was.
  uint8_t columns[kCycle];
  for (size_t i = 0; i < kCycle; ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    columns[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(columns_, columns, sizeof columns_);
  length_ = length;
  phase_ = static_cast<size_t>(length % kCycle);
  return true;
}

}  // namespace driveferry::onedrive
