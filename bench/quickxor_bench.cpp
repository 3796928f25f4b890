// QuickXorHash throughput on one core: 1 GiB of random bytes fed in updates
// of a given size, from a buffer larger than the caches (so the loads come
// from memory, as they do when the upload path hashes what it just read), and
// from a buffer that stays in cache (the hash's own ceiling).
//
//   quickxor_bench [GiB] [reps]
//
// Prints one line per case: "quickxor <buffer> <update> <GB/s median> <min> <max>",
// GB = 10^9 bytes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "onedrive/quickxor.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Hashes `total` bytes by walking `buffer` round and round in `update`-byte
// pieces; returns GB/s. The digest is kept so the work cannot be dropped.
double Once(const std::vector<uint8_t>& buffer, size_t update, uint64_t total,
            std::string& digest) {
  driveferry::onedrive::QuickXorHash h;
  const auto start = std::chrono::steady_clock::now();
  size_t at = 0;
  for (uint64_t done = 0; done < total; done += update) {
    if (at + update > buffer.size()) at = 0;
    h.Update(buffer.data() + at, update);
    at += update;
  }
  digest = h.Base64Digest();
  return static_cast<double>(total) / Seconds(std::chrono::steady_clock::now() - start) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const uint64_t total = static_cast<uint64_t>(gib * (1 << 30));

  std::mt19937_64 rng(1);
  std::vector<uint8_t> big(256u << 20);  // well past any L3
  for (size_t i = 0; i + 8 <= big.size(); i += 8) {
    uint64_t v = rng();
    std::copy_n(reinterpret_cast<const uint8_t*>(&v), 8, big.data() + i);
  }
  std::vector<uint8_t> hot(big.begin(), big.begin() + (1 << 20));

  struct Case {
    const char* buffer;
    const std::vector<uint8_t>* data;
    size_t update;
  };
  // 1 MiB: the benchmark's reference size; 64 KiB and 16 KiB: what a read
  // callback typically hands over; 1000: a size off the hash's 160-byte cycle.
  const Case cases[] = {
      {"memory", &big, 1 << 20}, {"memory", &big, 64 << 10}, {"memory", &big, 16 << 10},
      {"memory", &big, 1000},    {"cache", &hot, 1 << 20},   {"cache", &hot, 16 << 10},
  };
  std::string digest;
  Once(big, 1 << 20, big.size(), digest);  // fault the pages in
  for (const Case& c : cases) {
    std::vector<double> rates;
    for (int r = 0; r < reps; ++r) rates.push_back(Once(*c.data, c.update, total, digest));
    std::sort(rates.begin(), rates.end());
    std::printf("quickxor %s %zu %.2f %.2f %.2f\n", c.buffer, c.update, rates[rates.size() / 2],
                rates.front(), rates.back());
  }
  std::fprintf(stderr, "last digest %s\n", digest.c_str());
  return 0;
}
