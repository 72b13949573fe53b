#pragma once
// Seeded int8 operands for tests: every byte value about equally often, the same bytes for
// the same seed on every machine.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kovra::test_data {

inline std::vector<int8_t> random_int8(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = int8_t(rng() & 0xff);
  return v;
}

}  // namespace kovra::test_data
