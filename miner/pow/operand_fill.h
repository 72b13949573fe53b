#pragma once
// The seeded int8 fill of the operands A and B: the bytes every mining backend's fill kernel
// writes and the tensor hash's generated-operand leaves hash without storing them.

#include <cstdint>
#include <cstring>

#include "pow/blake3_core.h"  // KOVRA_HD

namespace kovra {
namespace operand_fill {

// Thread g writes bytes 4g..4g+3 from one SplitMix64 output; the last count % 4 bytes come
// from the first threads of the grid with a second multiplier, so a fill never writes past
// `count`. Every byte lies in -64..63 and depends only on seed, count % 4 and its position.
constexpr uint64_t kGroupMultiplier = 0xd1b54a32d192ed03ull;
constexpr uint64_t kTailMultiplier = 0x9e3779b185ebca87ull;

// SplitMix64 output for state x: advance by the golden-ratio increment, then mix.
KOVRA_HD uint64_t splitmix64(uint64_t x) {
  uint64_t z = x + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The four bytes of whole group g, packed little-endian.
KOVRA_HD uint32_t fill_group_word(uint64_t seed, uint64_t g) {
  const uint32_t w = static_cast<uint32_t>(splitmix64(seed ^ (g * kGroupMultiplier)));
  uint32_t out = 0;
  for (int j = 0; j < 4; ++j) {
    const uint32_t b = static_cast<uint8_t>(static_cast<int>((w >> (7 * j)) & 0x7f) - 64);
    out |= b << (8 * j);
  }
  return out;
}

// Byte t of the tail (t >= 4 * (count / 4)).
KOVRA_HD int8_t fill_tail_byte(uint64_t seed, uint64_t t) {
  const uint32_t w = static_cast<uint32_t>(splitmix64(seed ^ (t * kTailMultiplier)));
  return static_cast<int8_t>(static_cast<int>(w & 0x7f) - 64);
}

KOVRA_HD void fill_int8_thread(int8_t* dst, int64_t count, uint64_t seed, uint64_t g) {
  const uint64_t n = static_cast<uint64_t>(count);
  const uint64_t q = n / 4;
  if (g < q) {
    const uint32_t word = fill_group_word(seed, g);
#if defined(__CUDA_ARCH__)
    *reinterpret_cast<uint32_t*>(dst + 4 * g) = word;  // one 32-bit store
#else
    std::memcpy(dst + 4 * g, &word, 4);
#endif
  }
  if (g < n - 4 * q) {
    const uint64_t t = 4 * q + g;
    dst[t] = fill_tail_byte(seed, t);
  }
}

}  // namespace operand_fill
}  // namespace kovra
