#pragma once
// What the xk finder's GPU code computes, as __host__ __device__ functions shared by the
// kernels of the embedded images, the unit's own kernels, their CPU twins and the host checks.
//
// Plane layout: a plane is row-major, kPlaneRowBytes int8 values per row, exactly the
// operand it was made from; the main stage reads it as it is.
//
// Seed stage (per lane l, nonce N + l): the lane's 16-byte tail is the first 16 bytes of the
// keyed compression of the nonce under the 32-byte tail seed; the lane's A root is the keyed
// hash (job key) of the zero prefix followed by the tail, resumed from the prefix-state
// image; a_noise_seed = BLAKE3(b_noise_seed || a_root).
//
// Plane stage: lane l's noised A: every byte zero but the tail, plus the low-rank noise of
// the lane's a_noise_seed (the generator of vorex-gemm's noise_generator.h, rank 256).

#include <cstdint>

#include "backends/headless_common.h"
#include "finders/xk/xk_blake3_core.h"
#include "pow/operand_fill.h"
#include "vorex-gemm/csrc/gemm/noise_generator.h"

namespace kovra {
namespace xk {

constexpr int kPlaneRowBytes = 4096;   // kWrK: the inner dimension of every xk plane
constexpr int kNoiseRank = 256;
constexpr int kTailBytes = 16;
constexpr int kBlockSide = 16;         // a candidate is one 16 x 16 block of the product
constexpr int kMainTileRows = 128;     // rows of the product per main-stage block
constexpr int kMainTileCols = 256;     // columns of the product per main-stage block
constexpr int kMainThreads = 512;
constexpr int kSeedThreads = 128;
constexpr int kPlaneThreads = 256;
constexpr int kPlaneTileRows = 128;    // lane-plane rows per plane-stage block
constexpr uint32_t kCandidateCapacity = 4096;
constexpr int kMaxCollect = 4096;

// ---- seed stage --------------------------------------------------------------------------

// The lane's tail from its nonce and the tail seed (the stage's constant parameter 1 selects
// this derivation).
KOVRA_HD void xk_lane_tail(const uint8_t tail_seed[32], uint64_t nonce, uint8_t tail[kTailBytes]) {
  uint32_t key[8], block[16] = {}, out[16];
  for (int i = 0; i < 8; ++i) key[i] = blake3_core::load_le32(tail_seed + 4 * i);
  block[0] = static_cast<uint32_t>(nonce);
  block[1] = static_cast<uint32_t>(nonce >> 32);
  xk_b3_compress(key, block, 0, 64,
                 blake3_core::CHUNK_START | blake3_core::CHUNK_END | blake3_core::ROOT |
                     blake3_core::KEYED_HASH,
                 out);
  for (int i = 0; i < 4; ++i) blake3_core::store_le32(tail + 4 * i, out[i]);
}

// Plain BLAKE3 of the 64 bytes first || second: one root block.
KOVRA_HD void xk_hash_pair(const uint8_t first[32], const uint8_t second[32], uint8_t out[32]) {
  uint32_t block[16], iv[8], full[16];
  for (int i = 0; i < 8; ++i) {
    block[i] = blake3_core::load_le32(first + 4 * i);
    block[i + 8] = blake3_core::load_le32(second + 4 * i);
    iv[i] = blake3_core::iv(i);
  }
  xk_b3_compress(iv, block, 0, 64, blake3_core::CHUNK_START | blake3_core::CHUNK_END | blake3_core::ROOT,
                 full);
  for (int i = 0; i < 8; ++i) blake3_core::store_le32(out + 4 * i, full[i]);
}

// One lane of the seed stage. `scratch` is the lane's writable 1912-byte state, `prefix` the
// job's prefix-state image; writes the lane's tail and a_noise_seed.
KOVRA_HD void xk_seed_lane(uint8_t* scratch, const uint8_t* prefix, const uint8_t tail_seed[32],
                           uint64_t nonce, const uint8_t b_noise_seed[32], uint8_t tail_out[kTailBytes],
                           uint8_t a_seed_out[32]) {
  for (uint32_t i = 0; i < kHasherImageBytes; ++i) scratch[i] = prefix[i];
  uint8_t tail[kTailBytes];
  xk_lane_tail(tail_seed, nonce, tail);
  XkImageState h;
  xk_b3_resume(scratch, h);
  xk_b3_update(h, tail, kTailBytes);
  uint8_t a_root[32];
  xk_b3_finalize(h, a_root);
  xk_hash_pair(b_noise_seed, a_root, a_seed_out);
  for (int i = 0; i < kTailBytes; ++i) tail_out[i] = tail[i];
}

// ---- noise of a lane plane ---------------------------------------------------------------

// Rows of the +1 and -1 of the right-factor columns 8q .. 8q + 7 (one generator step).
// `Rows` is a byte pointer or the plane stage's view of its shared-memory rows.
template <class Rows>
KOVRA_HD void xk_right_columns(const uint32_t seed_words[8], uint32_t q, Rows plus, Rows minus) {
  uint32_t w[8];
  vorex::noise::noise_step(seed_words, vorex::noise::Operand::kA, vorex::noise::kRightFactor, q, w);
  for (int j = 0; j < 8; ++j) {
    uint32_t p = 0, m = 0;
    vorex::noise::right_column_rows(w[j], kNoiseRank, &p, &m);
    plus[8 * q + j] = static_cast<uint8_t>(p);
    minus[8 * q + j] = static_cast<uint8_t>(m);
  }
}

// Left-factor elements 32s .. 32s + 31 of the lane's A (row-major, rank 256 per row).
template <class Elements>
KOVRA_HD void xk_left_step(const uint32_t seed_words[8], uint64_t s, Elements out) {
  uint32_t w[8];
  vorex::noise::noise_step(seed_words, vorex::noise::Operand::kA, vorex::noise::kLeftFactor, s, w);
  for (uint32_t j = 0; j < 32; ++j) out[j] = vorex::noise::step_byte(w, j);
}

// Byte (row, col) of a lane's operand A: zero but for the tail at the very end.
KOVRA_HD int8_t xk_lane_a_byte(const uint8_t tail[kTailBytes], int64_t rows, int64_t row, int col) {
  const int64_t pos = row * kPlaneRowBytes + col;
  const int64_t tail_start = rows * kPlaneRowBytes - kTailBytes;
  return pos >= tail_start ? static_cast<int8_t>(tail[pos - tail_start]) : int8_t(0);
}

// Right-factor steps and left-factor steps of one plane-stage block of kPlaneTileRows rows.
constexpr uint32_t kPlaneColumnSteps = kPlaneRowBytes / 8;
constexpr uint32_t kPlaneLeftSteps = kPlaneTileRows * kNoiseRank / 32;

// Sixteen noised bytes of lane-plane row `row` from column c0, given the row's left factor
// and the column rows of the right factor (pointers, or views of shared memory).
template <class Left, class Rows>
KOVRA_HD void xk_plane_bytes(const uint8_t tail[kTailBytes], int64_t rows, int64_t row, int c0, Left l_row,
                             Rows plus, Rows minus, int8_t out[16]) {
  for (int i = 0; i < 16; ++i) {
    const int c = c0 + i;
    out[i] = headless_common::sparse_noise_value(xk_lane_a_byte(tail, rows, row, c), l_row[plus[c]],
                                                 l_row[minus[c]]);
  }
}

// ---- the unit's reformat kernels ---------------------------------------------------------

// Byte `pos` of the seeded fill of a count-byte operand (count a multiple of 4).
KOVRA_HD int8_t xk_fill_byte(uint64_t seed, uint64_t pos) {
  const uint32_t w = operand_fill::fill_group_word(seed, pos / 4);
  return static_cast<int8_t>(static_cast<uint8_t>(w >> (8 * (pos % 4))));
}

// Launch shape of the reformat kernels: 256 threads, 16 bytes per thread.
constexpr int kReformatThreads = 256;
constexpr int kReformatBytesPerThread = 16;
KOVRA_HD uint32_t xk_reformat_blocks(int rows, int k) {
  const int64_t units = int64_t(rows / 16) * (k / 32);  // 512-byte units, 8 per block
  return static_cast<uint32_t>((units + 7) / 8);
}

// Source of a reformat: the operand's bytes, or the seeded fill; the noise is added when a
// left factor is given (X + L[r][idx1[c]] - L[r][idx2[c]]).
struct XkReformatSource {
  const int8_t* src;       // null: the fill of `fill_seed`
  uint64_t fill_seed;
  const int8_t* left;      // null: no noise
  const int16_t* idx1;
  const int16_t* idx2;
  int rank;
};

// Thread `t` of the grid: the 16 bytes at t * 16 of the rows x k operand into `dst`, bounded
// by `plane_rows` rows of the destination plane.
KOVRA_HD void xk_reformat_thread(const XkReformatSource& s, int8_t* dst, int rows, int k, int64_t plane_rows,
                                 uint64_t t) {
  const int64_t limit = (rows < plane_rows ? int64_t(rows) : plane_rows) * int64_t(k);
  const int64_t first = int64_t(t) * kReformatBytesPerThread;
  if (first >= limit || k <= 0) return;
  for (int i = 0; i < kReformatBytesPerThread && first + i < limit; ++i) {
    const int64_t pos = first + i;
    const int64_t r = pos / k;
    const int c = static_cast<int>(pos % k);
    int8_t x = s.src ? s.src[pos] : xk_fill_byte(s.fill_seed, uint64_t(pos));
    if (s.left) {
      const int8_t* l = s.left + r * s.rank;
      x = headless_common::sparse_noise_value(x, l[s.idx1[c]], l[s.idx2[c]]);
    }
    dst[pos] = x;
  }
}

// ---- main stage ---------------------------------------------------------------------------

// Code of the 16 x 16 block at (row, col) with `col_groups` column groups.
KOVRA_HD uint32_t xk_block_code(int64_t row, int64_t col, uint64_t col_groups) {
  return static_cast<uint32_t>(uint64_t(row / kBlockSide) * col_groups + uint64_t(col / kBlockSide));
}

}  // namespace xk
}  // namespace kovra

namespace kovra {
namespace xk {

// Candidate (lane, code) as number `slot` of the launch (the count's value before this
// candidate was added): the arrays keep the first kCandidateCapacity, the count is the total.
KOVRA_HD void xk_store_candidate(uint32_t slot, uint32_t* lanes, uint32_t* codes, uint32_t lane, uint32_t code) {
  if (slot < kCandidateCapacity) {
    lanes[slot] = lane;
    codes[slot] = code;
  }
}

}  // namespace xk
}  // namespace kovra
