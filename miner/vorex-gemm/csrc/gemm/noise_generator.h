#pragma once
// The low-rank noise generator: which int8 value every element of the four noise factors
// receives. This is part of the proof-of-work definition (the noise enters every tile
// transcript), so it has exactly one definition, here, shared by the GPU kernel, its CPU
// twin, the CPU reference of the tests and the candidate finders.
//
// Definition
// ----------
// Operands: A's factors come from `a_noise_seed` with the 8-byte domain text "A_tensor",
// B's from `b_noise_seed` with "B_tensor".
//
// One generator step, noise_step(seed, domain, factor, step): one BLAKE3 compression of
// the 64-byte block
//     bytes  0..7   the domain text ("A_tensor" or "B_tensor")
//     bytes  8..11  the factor id, u32 little-endian (0 left, 1 right, 2 right aux, 3 extra)
//     bytes 12..19  the step index, u64 little-endian
//     bytes 20..63  zero
// with the 32-byte seed as chaining value (eight little-endian words), block counter 0,
// block length 64 and flags CHUNK_START | CHUNK_END | ROOT | KEYED_HASH (27). Its 32
// output bytes are the first eight output words, little-endian: exactly the standard
// BLAKE3 keyed hash of that 64-byte block under the seed, so any BLAKE3 implementation
// reproduces it.
//
// Left factor (rows x rank, row-major; a_left is m x rank, b_left n x rank): the element
// at linear index e = row * rank + col is byte (e mod 32) of step floor(e / 32) of factor
// 0, read as a two's-complement int8 (the full range -128..127).
//
// Right factor (rank x k, row-major; a_right and b_right): every column c holds exactly
// one +1 and one -1, in distinct rows, and 0 elsewhere. Let w be output word (c mod 8) of
// step floor(c / 8) of factor 1. Then
//     plus_row  = w mod rank
//     minus_row = (plus_row + 1 + ((w >> 16) mod (rank - 1))) mod rank
// so minus_row never equals plus_row (rank >= 2). The aux right regions use factor 2 with
// the same rule; the extra region's element i is byte (i mod 32) of step floor(i / 32) of
// factor 3 under the A seed. No caller fills the aux or extra regions.
//
// The sparse-noise step reads each right-factor column for its last +1 and last -1, so
// the noise it adds to an operand is exactly left x right.

#include <cstdint>

#include "pow/blake3_core.h"

namespace vorex {
namespace noise {

enum class Operand : uint32_t { kA = 0, kB = 1 };

enum Factor : uint32_t {
  kLeftFactor = 0,
  kRightFactor = 1,
  kRightAuxFactor = 2,
  kExtraFactor = 3,
};

// Elements of a left factor (or the extra region) produced by one step.
constexpr uint32_t kLeftElementsPerStep = 32;
// Right-factor columns produced by one step (one output word each).
constexpr uint32_t kRightColumnsPerStep = 8;

// "A_tensor" / "B_tensor" as two little-endian words.
KOVRA_HD uint32_t domain_word(Operand op, int i) {
  // "A_te" = 41 5f 74 65, "nsor" = 6e 73 6f 72; B replaces the first byte with 0x42.
  return i == 0 ? (op == Operand::kA ? 0x65745f41u : 0x65745f42u) : 0x726f736eu;
}

// One generator step: the eight output words of the keyed compression described above.
KOVRA_HD void noise_step(const uint32_t seed_words[8], Operand op, uint32_t factor, uint64_t step,
                         uint32_t out[8]) {
  uint32_t block[16];
  block[0] = domain_word(op, 0);
  block[1] = domain_word(op, 1);
  block[2] = factor;
  block[3] = static_cast<uint32_t>(step);
  block[4] = static_cast<uint32_t>(step >> 32);
  for (int i = 5; i < 16; ++i) block[i] = 0;
  for (int i = 0; i < 8; ++i) out[i] = seed_words[i];
  blake3_core::compress_in_place(out, block, 0, blake3_core::kBlockLen,
                                 blake3_core::CHUNK_START | blake3_core::CHUNK_END |
                                     blake3_core::ROOT | blake3_core::KEYED_HASH);
}

KOVRA_HD void seed_words_from_bytes(const uint8_t seed[32], uint32_t words[8]) {
  for (int i = 0; i < 8; ++i) words[i] = blake3_core::load_le32(seed + 4 * i);
}

// Byte j (0..31) of a step's output as an int8 element.
KOVRA_HD int8_t step_byte(const uint32_t out[8], uint32_t j) {
  return static_cast<int8_t>(static_cast<uint8_t>(out[j >> 2] >> (8 * (j & 3))));
}

// Rows of the +1 and -1 of one right-factor column, from that column's output word.
KOVRA_HD void right_column_rows(uint32_t w, uint32_t rank, uint32_t* plus_row, uint32_t* minus_row) {
  const uint32_t p = w % rank;
  *plus_row = p;
  *minus_row = (p + 1u + ((w >> 16) % (rank - 1u))) % rank;
}

}  // namespace noise
}  // namespace vorex
