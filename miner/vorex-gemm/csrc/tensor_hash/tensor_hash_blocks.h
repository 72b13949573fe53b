#pragma once
// Block-level shape of the tensor hash's kernels, shared by the kernels and their CPU
// twins: which nodes a block owns, and where its result goes.

#include <cstdint>

#include "pow/merkle_node_math.h"
#include "pow/operand_fill.h"

namespace vorex {
namespace tensor_hash_shape {

// (data_size + 1023) >> 10 in 64 bits; callers keep data_size <= 2^32 - 1024.
KOVRA_HD uint32_t chunk_count(uint64_t data_size) { return static_cast<uint32_t>((data_size + 1023) >> 10); }

// Nodes owned by block b when each block takes `per_block` of `total` nodes.
KOVRA_HD uint32_t block_node_count(uint32_t total, uint32_t per_block, uint32_t b) {
  const uint64_t first = uint64_t{b} * per_block;
  if (first >= total) return 0;
  const uint64_t left = total - first;
  return left < per_block ? static_cast<uint32_t>(left) : per_block;
}

KOVRA_HD uint32_t ceil_div(uint32_t x, uint32_t d) { return static_cast<uint32_t>((uint64_t{x} + d - 1) / d); }

// Leaf `chunk` of the bytes the operand fill writes for `seed` (data_size a multiple of 4):
// each message word is one 4-byte fill group, zero past data_size.
KOVRA_HD merkle_math::Node lcg_leaf(const uint32_t key[8], uint64_t seed, uint64_t data_size,
                                    uint64_t chunk) {
  merkle_math::Node n;
  for (int i = 0; i < 8; ++i) n.w[i] = key[i];
  for (uint32_t b = 0; b < merkle_math::kBlocksPerChunk; ++b) {
    uint32_t m[16];
    const uint64_t first_group = chunk * (merkle_math::kChunkBytes / 4) + uint64_t{b} * 16;
    for (uint32_t i = 0; i < 16; ++i) {
      const uint64_t g = first_group + i;
      m[i] = 4 * g < data_size ? kovra::operand_fill::fill_group_word(seed, g) : 0u;
    }
    merkle_math::leaf_block(n.w, m, chunk, b);
  }
  return n;
}

// The unkeyed BLAKE3 hash of the 64 bytes first || second: one compression with the IV,
// counter 0, block length 64 and CHUNK_START | CHUNK_END | ROOT (11).
KOVRA_HD void hash_pair_unkeyed(const uint8_t first[32], const uint8_t second[32], uint8_t out[32]) {
  uint32_t block[16];
  merkle_math::load_words(first, block, 8);
  merkle_math::load_words(second, block + 8, 8);
  uint32_t cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = blake3_core::iv(i);
  blake3_core::compress_in_place(cv, block, 0, blake3_core::kBlockLen,
                                 blake3_core::CHUNK_START | blake3_core::CHUNK_END | blake3_core::ROOT);
  for (int i = 0; i < 8; ++i) blake3_core::store_le32(out + 4 * i, cv[i]);
}

// The noise seeds of a job: b = BLAKE3(job_key || b_root), a = BLAKE3(b || a_root).
KOVRA_HD void noise_seeds(const uint8_t a_root[32], const uint8_t b_root[32], const uint8_t job_key[32],
                          uint8_t a_noise_seed[32], uint8_t b_noise_seed[32]) {
  uint8_t b[32];
  hash_pair_unkeyed(job_key, b_root, b);
  hash_pair_unkeyed(b, a_root, a_noise_seed);
  for (int i = 0; i < 32; ++i) b_noise_seed[i] = b[i];
}

}  // namespace tensor_hash_shape
}  // namespace vorex
