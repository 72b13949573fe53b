#pragma once
// CPU references of what the xk stages compute, from the definitions and not from the
// stages' own functions: a lane's noised A plane (the noise generator's reference factors)
// and the keyed transcript hash of one 16 x 16 candidate block (the transcript reference).

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "contract/mining_epilogue.h"
#include "pow/transcript.h"
#include "vorex-gemm/csrc/gemm/noise_reference.h"

namespace kovra::xk_test {

// The rows x 4096 noised A of a lane: zero but for its 16-byte tail at the very end, plus
// the low-rank noise (rank 256) of its A seed.
inline std::vector<int8_t> lane_plane(const uint8_t tail[16], const uint8_t a_seed[32], int rows) {
  const std::vector<int8_t> left = vorex::noise::left_factor_reference(a_seed, vorex::noise::Operand::kA, rows, 256);
  const std::vector<int8_t> right = vorex::noise::right_factor_reference(a_seed, vorex::noise::Operand::kA, 256, 4096);
  std::vector<int8_t> plane(size_t(rows) * 4096, 0);
  std::memcpy(plane.data() + plane.size() - 16, tail, 16);
  for (int c = 0; c < 4096; ++c) {
    int plus = 0, minus = 0;
    for (int r = 0; r < 256; ++r) {
      if (right[size_t(r) * 4096 + c] == 1) plus = r;
      if (right[size_t(r) * 4096 + c] == -1) minus = r;
    }
    for (int r = 0; r < rows; ++r) {
      int8_t& v = plane[size_t(r) * 4096 + c];
      v = int8_t(uint8_t(int(v) + left[size_t(r) * 256 + plus] - left[size_t(r) * 256 + minus]));
    }
  }
  return plane;
}

// The transcript state (k 4096, rank 256) of the 16 x 16 block at (row, col) of A (rows x
// 4096) times B (cols x 4096), keyed with `key`; its hash in `hash`.
inline void block_transcript(const int8_t* A, const int8_t* B, uint64_t row, uint64_t col, const uint8_t key[32],
                             uint32_t state[kTranscriptWords], uint32_t hash[8]) {
  RowColIndices shape;
  shape.rows.resize(16);
  shape.cols.resize(16);
  Digest32 k;
  std::memcpy(k.data(), key, 32);
  tile_transcript_hash(reinterpret_cast<const uint8_t*>(A + row * 4096), reinterpret_cast<const uint8_t*>(B + col * 4096),
                       shape, k, 4096, 256, state);
  uint32_t key_words[8];
  std::memcpy(key_words, key, 32);
  epilogue::transcript_hash(state, key_words, hash);
}

// Hash of the 16 x 16 block at (row, col) of A (rows x 4096) times B (cols x 4096).
inline std::array<uint32_t, 8> block_hash(const std::vector<int8_t>& A, const std::vector<int8_t>& B, uint64_t row,
                                          uint64_t col, const uint8_t key[32]) {
  uint32_t state[kTranscriptWords];
  std::array<uint32_t, 8> out;
  block_transcript(A.data(), B.data(), row, col, key, state, out.data());
  return out;
}

}  // namespace kovra::xk_test
