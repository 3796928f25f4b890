/*
 * Fills a string from a 64-bit xorshift stream, eight bytes per step, low byte first, stopping at
 * exactly n bytes.
 */
#include "support/bytes.h"

namespace driveferry::testing {

std::string Bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // The + 1 gives seed 0 a non-zero state; from zero, xorshift yields only zeros.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  size_t i = 0;
  while (i < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int k = 0; k < 8 && i < n; ++k, ++i) out[i] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

}  // namespace driveferry::testing
