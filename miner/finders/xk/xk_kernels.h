#pragma once
// The bodies of the xk finder's kernels, written once against a primitives policy P: on the
// GPU the instructions themselves (DeviceMma, miner/backends/device_mma.cuh), in the tests
// the block emulator's host versions of the same members (standin/emulator), so the same
// source is checked instruction by instruction without a GPU.
//
//   image functions (xk_image.cu)     0 seed stage, 1 plane stage, 2 count clear, 3 main
//                                     stage, 4 byte fill, 5 row gather, 6 one block's
//                                     transcript
//   the unit's kernels (xk_unit.cu)   reformat (plain, noised, generated), row gather, fill
//
// The per-element work is xk_stages.h's, shared with the CPU twins and the host checks.

#include <cstdint>

#include "backends/device_threads.cuh"
#include "backends/mining_epilogue.h"
#include "finders/xk/xk_stages.h"
#include "pow/transcript_core.h"

// Test builds seed one known fault (see its use below) to show that the host emulation
// catches it; the program is never built with one.
#ifndef KOVRA_XK_SEEDED_FAULT
#define KOVRA_XK_SEEDED_FAULT 0
#endif

namespace kovra {
namespace xk {

constexpr int kXkSeededFault = KOVRA_XK_SEEDED_FAULT;

// Main-stage geometry: 16 warps; warp w covers rows 16 (w / 2) .. + 16 and columns
// 128 (w % 2) .. + 128 of the block's 128 x 256 tile: eight 16 x 16 candidates, in two
// passes of four (eight m16n8 accumulator tiles).
constexpr int kWarpBlocks = 8;
constexpr int kPassBlocks = 4;
constexpr int kFoldSlices = kNoiseRank / 64;
constexpr int kMainWarps = kMainThreads / 32;
static_assert(kMainWarps == 2 * (kMainTileRows / kBlockSide) && kMainTileCols == 2 * kWarpBlocks * kBlockSide,
              "two warps per 16 rows of the tile, eight candidates per warp");
// Static shared memory of the stages: the main stage's transcript states (one per
// candidate of every warp), the plane stage's column rows (+1 and -1) and left factor.
constexpr int kMainStaticSmem = kMainWarps * kWarpBlocks * kTranscriptWords * 4;
constexpr int kPlaneStaticSmem = 2 * kPlaneRowBytes + kPlaneTileRows * kNoiseRank;

// ---- function 0: the seed stage -------------------------------------------------------------

// One block; thread t serves lanes t, t + blockDim, ...
template <class P>
KOVRA_DEVICE void xk_seed_stage(uint8_t* scratch, const uint8_t* tail_seed, const uint8_t* prefix, uint64_t lanes,
                                uint64_t nonce_base, const uint8_t* b_seeds, uint8_t* a_seeds, uint8_t* tails) {
  for (uint64_t l = P::thread_index(); l < lanes; l += P::block_threads()) {
    xk_seed_lane(scratch + l * kHasherImageBytes, prefix + l * kHasherImageBytes, tail_seed, nonce_base + l,
                 b_seeds + 32 * l, tails + kTailBytes * l, a_seeds + 32 * l);
  }
}

// ---- function 1: the plane stage ------------------------------------------------------------

// Block (x, lane) writes rows 128x .. 128x + 127 of the lane's noised A: the right factor's
// column rows and the block's left-factor rows are generated into shared memory, then every
// byte is written once, 16 at a time.
template <class P>
KOVRA_DEVICE void xk_plane_stage(const uint8_t* a_seeds, const uint8_t* tails, uint64_t tail_len, int lanes,
                                 int rows, uint64_t plane_rows, int8_t* planes, uint64_t lane_stride) {
  uint8_t* smem = reinterpret_cast<uint8_t*>(P::template static_smem<kPlaneStaticSmem>());
  uint8_t* const plus = smem;                                            // (kPlaneRowBytes)
  uint8_t* const minus = smem + kPlaneRowBytes;                          // (kPlaneRowBytes)
  int8_t* const left = reinterpret_cast<int8_t*>(smem + 2 * kPlaneRowBytes);  // (kPlaneTileRows, kNoiseRank)
  const int lane = int(P::block_index_y());
  const int64_t r0 = int64_t(P::block_index()) * kPlaneTileRows;
  if (lane >= lanes || r0 >= rows || tail_len != kTailBytes || uint64_t(rows) > plane_rows) return;
  uint32_t seed[8];
  vorex::noise::seed_words_from_bytes(a_seeds + 32 * lane, seed);
  uint8_t tail[kTailBytes];
  for (int i = 0; i < kTailBytes; ++i) tail[i] = tails[kTailBytes * lane + i];
  for (uint32_t q = P::thread_index(); q < kPlaneColumnSteps; q += P::block_threads()) {
    xk_right_columns(seed, q, P::shared(plus), P::shared(minus));
  }
  const uint64_t step0 = uint64_t(r0) * kNoiseRank / 32;
  for (uint32_t s = P::thread_index(); s < kPlaneLeftSteps; s += P::block_threads()) {
    xk_left_step(seed, step0 + s, P::shared(left + 32 * s));
  }
  P::sync();
  const int64_t block_rows = rows - r0 < kPlaneTileRows ? rows - r0 : kPlaneTileRows;
  int8_t* plane = planes + lane * lane_stride;
  for (int64_t u = P::thread_index(); u < block_rows * (kPlaneRowBytes / 16); u += P::block_threads()) {
    const int64_t rr = u / (kPlaneRowBytes / 16);
    const int c0 = int(u % (kPlaneRowBytes / 16)) * 16;
    alignas(16) int8_t out[16];
    xk_plane_bytes(tail, rows, r0 + rr, c0, P::shared(left + rr * kNoiseRank), P::shared(plus), P::shared(minus),
                   out);
    P::stg128(plane + (r0 + rr) * kPlaneRowBytes + c0, out);
  }
}

// ---- function 2: clears `n` candidate counts ------------------------------------------------

template <class P>
KOVRA_DEVICE void xk_clear_counts(uint32_t* counts, uint64_t n) {
  for (uint64_t i = grid_thread_index<P>(); i < n; i += grid_threads<P>()) counts[i] = 0;
}

// ---- function 3: the main stage -------------------------------------------------------------

// Block (x, y, lane) is the 128 x 256 tile of the lane's plane (rows) times B (columns);
// every 16 x 16 block whose transcript hash meets the target is reported as (lane, code).
// Blocks are rasterised in bands of kBandRowTiles row tiles, so consecutive blocks share a
// column tile of B and the tiles a wave touches stay within the L2 share the band was sized
// for.
//
// Every lane loads 16 consecutive bytes of k per row; A and B use the same assignment of
// those bytes to the two k32 steps, so each k64 slice adds exactly the slice's dot products
// and the folds (every 256 steps) see the true accumulators.
template <class P, int kBandRowTiles>
KOVRA_DEVICE void xk_main_stage(const int8_t* planes, const int8_t* B, uint64_t row_groups, uint64_t col_groups,
                                const uint8_t* seeds, uint64_t seed_count, const uint32_t* target, uint32_t* count,
                                uint32_t* lanes, uint32_t* codes) {
  const uint32_t lane_id = P::block_index_z();
  if (lane_id >= seed_count) return;
  // Rasterise in bands of row tiles: consecutive blocks share a column tile of B.
  const uint32_t tiles_x = P::grid_blocks(), tiles_y = P::grid_blocks_y();
  const uint32_t linear = P::block_index_y() * tiles_x + P::block_index();
  const uint32_t band = kBandRowTiles < int(tiles_x) ? uint32_t(kBandRowTiles) : tiles_x;
  const uint32_t band_size = band * tiles_y;
  const uint32_t band_idx = linear / band_size;
  const uint32_t in_band = linear % band_size;
  const uint32_t band_rows = tiles_x - band_idx * band < band ? tiles_x - band_idx * band : band;
  const uint32_t tile_x = band_idx * band + in_band % band_rows;
  const uint32_t tile_y = in_band / band_rows;

  const int warp = int(P::thread_index()) / 32, l = int(P::thread_index()) % 32, g = l / 4, t = l % 4;
  const uint64_t rows = row_groups * kBlockSide, cols = col_groups * kBlockSide;
  // Rows and columns stay below 2^32 (an xk plane holds at most 2^20 rows).
  const uint32_t row0 = tile_x * kMainTileRows + (warp / 2) * kBlockSide;
  const uint32_t col0 = tile_y * kMainTileCols + (warp % 2) * (kWarpBlocks * kBlockSide);
  if (row0 + kBlockSide > rows || col0 + kWarpBlocks * kBlockSide > cols) return;

  // Fragment rows g and g + 8 of A (the m16 operand), row g of each n8 operand of B.
  constexpr int kHighRows = kXkSeededFault == 1 ? 0 : 8;  // 1: the high half read from the low rows
  const int8_t* a = planes + (uint64_t(lane_id) * rows + row0 + g) * kPlaneRowBytes + 16 * t;
  const int8_t* b = B + uint64_t(col0 + g) * kPlaneRowBytes + 16 * t;
  // Transcript states of the warp's eight candidates; lane c keeps candidate c's:
  // word w of candidate c is states[(warp * kWarpBlocks + c) * kTranscriptWords + w].
  uint32_t* const states = P::template static_smem<kMainStaticSmem>();
  auto state = P::shared(states + warp * kWarpBlocks * kTranscriptWords);
  if (l < kWarpBlocks) {
    for (int w = 0; w < kTranscriptWords; ++w) state[l * kTranscriptWords + w] = 0u;
  }
  // Two passes over k, four candidates (eight m16n8 tiles) each, keep the accumulators of a
  // pass in registers with room to spare for the loads in flight.
#pragma unroll 1
  for (int pass = 0; pass < kWarpBlocks / kPassBlocks; ++pass) {
    const int8_t* bp = b + uint64_t(pass) * kPassBlocks * kBlockSide * kPlaneRowBytes;
    int acc[2 * kPassBlocks][4] = {};
#pragma unroll 1
    for (int fold = 0; fold < kPlaneRowBytes / kNoiseRank; ++fold) {
#pragma unroll 1
      for (int s = 0; s < kFoldSlices; ++s) {
        const int kk = (fold * kFoldSlices + s) * 64;
        // A in 32-bit loads, each straight into the fragment register the MMA reads.
        const int8_t* a_lo = a + kk;
        const int8_t* a_hi = a + kHighRows * kPlaneRowBytes + kk;
        const uint32_t a_k0[4] = {P::ldg32(a_lo), P::ldg32(a_hi), P::ldg32(a_lo + 4), P::ldg32(a_hi + 4)};
        const uint32_t a_k1[4] = {P::ldg32(a_lo + 8), P::ldg32(a_hi + 8), P::ldg32(a_lo + 12), P::ldg32(a_hi + 12)};
#pragma unroll
        for (int j = 0; j < 2 * kPassBlocks; ++j) {
          uint32_t bv[4];
          P::ldg128(bp + 8 * j * kPlaneRowBytes + kk, bv);
          P::mma_s8(acc[j], a_k0, bv[0], bv[1]);
          P::mma_s8(acc[j], a_k1, bv[2], bv[3]);
        }
      }
      // Fold: each candidate's accumulator XOR, reduced over the warp, into its state word.
      const int word = fold % kTranscriptWords;
#pragma unroll
      for (int c = 0; c < kPassBlocks; ++c) {
        uint32_t v = 0;
#pragma unroll
        for (int i = 0; i < 4; ++i) v ^= uint32_t(acc[2 * c][i]) ^ uint32_t(acc[2 * c + 1][i]);
#pragma unroll
        for (int o = 16; o > 0; o >>= 1) v ^= P::shfl_xor(v, o);
        const int cand = pass * kPassBlocks + c;
        if (l == cand) {
          const int at = cand * kTranscriptWords + word;
          state[at] = transcript_fold_word(state[at], v);
        }
      }
    }
  }
  // Lane c hashes candidate c and reports it when it meets the target.
  if (l >= kWarpBlocks) return;
  uint32_t words[kTranscriptWords], key[8], h[8], tgt[8];
  for (int w = 0; w < kTranscriptWords; ++w) words[w] = state[l * kTranscriptWords + w];
  for (int i = 0; i < 8; ++i) {
    key[i] = blake3_core::load_le32(seeds + 32 * uint64_t(lane_id) + 4 * i);
    tgt[i] = target[i];
  }
  epilogue::transcript_hash(words, key, h);
  if (!epilogue::hash_meets_target(h, tgt)) return;
  xk_store_candidate(P::atomic_inc(count), lanes, codes, lane_id,
                     xk_block_code(int64_t(row0), int64_t(col0) + l * kBlockSide, col_groups));
}

// ---- function 4 and the unit's xk_kf: fills `count` bytes from a 64-bit seed ------------------

template <class P>
KOVRA_DEVICE void xk_fill_bytes(int8_t* dst, int64_t count, uint64_t seed) {
  const uint64_t i = grid_thread_index<P>();
  if (count > 0 && i < uint64_t(count)) dst[i] = operand_fill::fill_tail_byte(seed, i);
}

// ---- function 5 and the unit's xk_ku: out[i] = byte i % row_bytes of plane row rows[i / row_bytes]

template <class P>
KOVRA_DEVICE void xk_gather_rows(const int8_t* plane, int8_t* out, const uint64_t* rows, int count, int row_bytes) {
  const uint64_t i = grid_thread_index<P>();
  if (row_bytes <= 0 || count <= 0 || i >= uint64_t(count) * uint64_t(row_bytes)) return;
  out[i] = plane[rows[i / row_bytes] * uint64_t(row_bytes) + i % row_bytes];
}

// ---- function 6: the 16 transcript words of one 16 x 16 block, by one thread ---------------
// (replay of a candidate without the tensor cores)

template <class P>
KOVRA_DEVICE void xk_block_state(const int8_t* A, const int8_t* B, uint64_t row, uint64_t col, uint32_t* state_out) {
  if (P::block_index() != 0 || P::thread_index() != 0) return;
  uint32_t acc[kBlockSide * kBlockSide] = {};
  uint32_t state[kTranscriptWords] = {};
  for (int fold = 0; fold < kPlaneRowBytes / kNoiseRank; ++fold) {
    for (int i = 0; i < kBlockSide; ++i) {
      for (int j = 0; j < kBlockSide; ++j) {
        const int8_t* ar = A + (row + i) * kPlaneRowBytes + fold * kNoiseRank;
        const int8_t* br = B + (col + j) * kPlaneRowBytes + fold * kNoiseRank;
        uint32_t dot = 0;
        for (int k = 0; k < kNoiseRank; ++k) dot += uint32_t(int32_t(ar[k]) * br[k]);
        acc[i * kBlockSide + j] += dot;
      }
    }
    uint32_t v = 0;
    for (uint32_t x : acc) v ^= x;
    transcript_fold(state, uint32_t(fold + 1), v);
  }
  for (int i = 0; i < kTranscriptWords; ++i) state_out[i] = state[i];
}

// ---- the unit's reformat kernels --------------------------------------------------------------

// 16 bytes per thread of the grid into the plane of `plane_rows` rows (the unit's kWrM or kWrN).
template <class P>
KOVRA_DEVICE void xk_reformat(const XkReformatSource& s, int8_t* dst, int rows, int k, int64_t plane_rows) {
  xk_reformat_thread(s, dst, rows, k, plane_rows, grid_thread_index<P>());
}

}  // namespace xk
}  // namespace kovra
