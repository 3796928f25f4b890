// Deterministic test bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace driveferry::testing {

// `n` bytes that are the same on every run for the same seed and differ from
// seed to seed. Neighbouring bytes differ too (a xorshift stream), so a range
// that lands at the wrong offset, or twice, does not compare equal.
std::string Bytes(size_t n, uint32_t seed = 1);

}  // namespace driveferry::testing
