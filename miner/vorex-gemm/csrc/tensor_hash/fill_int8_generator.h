#pragma once
// The byte generator of the operand fill (`fill_int8`): every byte depends only on the
// seed, on its index and on count mod 4, never on the launch. The fused tensor hash
// regenerates A's bytes with it instead of reading them, so the fill kernels and the
// fused hash must both use these functions.

#include <cstdint>

#include "pow/blake3_core.h"  // KOVRA_HD

namespace vorex {
namespace fill {

constexpr uint64_t kGroupMultiplier = 0xd1b54a32d192ed03ull;  // 4-byte groups
constexpr uint64_t kTailMultiplier = 0x9e3779b185ebca87ull;   // the 1..3 tail bytes

// The SplitMix64 output function applied to state x (increment, two xor-shift-multiply
// rounds, final xor-shift; all modulo 2^64).
KOVRA_HD uint64_t splitmix64(uint64_t x) {
  uint64_t z = x + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Byte j (0..3) of a generator word, in -64..63.
KOVRA_HD int8_t word_byte(uint32_t w, uint32_t j) {
  return static_cast<int8_t>(static_cast<int32_t>((w >> (7 * j)) & 0x7fu) - 64);
}

// The four bytes of whole group g (bytes 4g .. 4g + 3), packed little-endian into one word:
// exactly what the fill's one 32-bit store writes.
KOVRA_HD uint32_t group_word(uint64_t seed, uint64_t g) {
  const uint32_t w = static_cast<uint32_t>(splitmix64(seed ^ (g * kGroupMultiplier)));
  uint32_t out = 0;
  for (uint32_t j = 0; j < 4; ++j) out |= static_cast<uint32_t>(static_cast<uint8_t>(word_byte(w, j))) << (8 * j);
  return out;
}

// Tail byte t (4 * (count div 4) <= t < count) of a fill whose count is not a multiple of 4.
KOVRA_HD int8_t tail_byte(uint64_t seed, uint64_t t) {
  const uint32_t w = static_cast<uint32_t>(splitmix64(seed ^ (t * kTailMultiplier)));
  return word_byte(w, 0);
}

// Byte i of a fill of `count` bytes.
KOVRA_HD int8_t fill_byte(uint64_t seed, uint64_t count, uint64_t i) {
  const uint64_t whole = count / 4 * 4;
  if (i < whole) return static_cast<int8_t>(static_cast<uint8_t>(group_word(seed, i / 4) >> (8 * (i % 4))));
  return tail_byte(seed, i);
}

}  // namespace fill
}  // namespace vorex
