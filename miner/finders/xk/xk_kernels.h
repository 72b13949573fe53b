#pragma once
// The bodies of the xk finder's kernels, written once against a primitives policy P: on the
// GPU the instructions themselves (DeviceMma, miner/device/device_mma.cuh), in the tests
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
#include <type_traits>

#include "contract/mining_epilogue.h"
#include "device/device_threads.cuh"
#include "finders/xk/xk_stages.h"
#include "finders/xp/xp_mine.h"
#include "pow/transcript_core.h"

// Test builds seed one known fault (see its uses below) to show that the host emulation
// catches it; the program is never built with one.
#ifndef KOVRA_XK_SEEDED_FAULT
#define KOVRA_XK_SEEDED_FAULT 0
#endif

namespace kovra {
namespace xk {

constexpr int kXkSeededFault = KOVRA_XK_SEEDED_FAULT;

// Main-stage geometry: 16 warps in a 4 x 4 grid; warp w covers rows 32 (w / 4) .. + 32 and
// columns 64 (w % 4) .. + 64 of the block's 128 x 256 tile: eight 16 x 16 candidates,
// candidate c = 4 mi + nb at m16 group mi and n16 group nb of the corner (16 m16n8
// accumulator tiles; at 512 threads a thread has 128 registers, too few for a 64 x 64
// corner's 128 accumulators). k is walked in slabs of 32 bytes, three slabs in flight in
// shared memory (cp.async; 32-byte rows, the 16-byte chunk XORed with row bit 2 so that every
// ldmatrix phase and every copy is free of bank conflicts); per slab a warp loads 2 A and 4 B
// fragments (ldmatrix .x4, 192 bytes per MMA) for 16 MMAs, and the block copies 48 bytes per
// MMA from L2.
constexpr int kWarpBlocks = 8;
constexpr int kMainWarps = kMainThreads / 32;
constexpr int kMainWarpRows = 32;
constexpr int kMainWarpCols = 64;
constexpr int kMainWarpsN = kMainTileCols / kMainWarpCols;  // 4
constexpr int kMainMmaM = kMainWarpRows / 16;                // m16 groups of a warp
constexpr int kMainMmaN = kMainWarpCols / 8;                 // n8 groups of a warp
constexpr int kMainSlabK = 32;
constexpr int kMainStages = 3;
constexpr int kMainStageRows = kMainTileRows + kMainTileCols;  // A rows, then B rows
constexpr int kMainStageBytes = kMainStageRows * kMainSlabK;   // 12288
constexpr int kMainSlabs = kPlaneRowBytes / kMainSlabK;        // 128
constexpr int kMainSlabsPerFold = kNoiseRank / kMainSlabK;     // 8
constexpr int kMainFolds = kPlaneRowBytes / kNoiseRank;        // 16
constexpr int kMainChunkRows = kMainThreads / (kMainSlabK / 16);  // stage rows one chunk per thread covers: 256
static_assert(kMainWarps == (kMainTileRows / kMainWarpRows) * kMainWarpsN &&
                  kWarpBlocks == (kMainWarpRows / kBlockSide) * (kMainWarpCols / kBlockSide),
              "16 warps of 32 x 64, eight candidates per warp");
static_assert(kMainChunkRows == kMainTileCols && 2 * kMainTileRows == kMainChunkRows,
              "every thread copies one chunk of a slab's B rows, the first half of the block one of its A rows");
static_assert(kMainSlabsPerFold > kMainStages && kMainSlabs % kMainSlabsPerFold == 0,
              "a fold spans whole slabs");
// Static shared memory of the stages: the main stage's slab ring, then its transcript states
// (one per candidate of every warp); the plane stage's column rows (+1 and -1) and left factor.
constexpr int kMainRingBytes = kMainStages * kMainStageBytes;
constexpr int kMainStaticSmem = kMainRingBytes + kMainWarps * kWarpBlocks * kTranscriptWords * 4;
static_assert(kMainStaticSmem <= 48 * 1024, "the main stage fits static shared memory");
constexpr int kPlaneStaticSmem = 2 * kPlaneRowBytes + kPlaneTileRows * kNoiseRank;

// Byte of 16-byte chunk c (0, 1) of stage row r: any 8 consecutive rows' chunk c fill the
// 32 banks once.
KOVRA_DEVICE constexpr int xk_swizzled(int r, int c) { return r * kMainSlabK + ((c ^ ((r >> 2) & 1)) << 4); }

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

// The lane's fragments of one slab, loaded as the xp finder loads its own: A as two m16 x k32
// operands, B as four pairs of n8 x k32 operands.
using XkFragments = xp::WarpFragments<kMainMmaM, kMainMmaN / 2>;

// The slab's MMAs of m16 groups kFirst .. kFirst + kCount - 1; with `capture`, each
// candidate's lane XOR of its sums is taken just before the MMAs that overwrite them (at a
// fold's first slab: the sums of the fold before).
template <class P, int kFirst, int kCount>
KOVRA_DEVICE void xk_multiply(const XkFragments& f, int (&acc)[kMainMmaM][kMainMmaN][4], bool capture,
                              uint32_t (&x)[kWarpBlocks]) {
#pragma unroll
  for (int mi = kFirst; mi < kFirst + kCount; ++mi) {
    const int ai = kXkSeededFault == 3 ? 0 : mi;  // 3: the second m16 group multiplies the first's A
#pragma unroll
    for (int nb = 0; nb < kMainMmaN / 2; ++nb) {
      if (capture) x[(kMainMmaN / 2) * mi + nb] = xp::lane_block_xor(acc, mi, nb);
      P::mma_s8(acc[mi][2 * nb], f.a[ai], f.b[nb][0], f.b[nb][1]);
      P::mma_s8(acc[mi][2 * nb + 1], f.a[ai], f.b[nb][2], f.b[nb][3]);
    }
  }
}

// Lane 2c of the lower half-warp keeps candidate c's transcript state.
KOVRA_DEVICE constexpr bool xk_keeper(int l) { return (l & 17) == 0; }

// Reduces each candidate's lane XORs over the warp (the xp finder's reduce-scatter, which
// leaves candidate c's XOR in lanes 2c, 2c + 1, 2c + 16 and 2c + 17) and folds them into word
// `word` of its state, by lane 2c.
template <class P, class State>
KOVRA_DEVICE void xk_fold_states(uint32_t (&x)[kWarpBlocks], State& state, int word, int l) {
  const uint32_t v = xp::warp_block_xor<P>(x, l);
  if (xk_keeper(l)) {
    const int at = (l / 2) * kTranscriptWords + word;
    state[at] = transcript_fold_word(state[at], v);
  }
}

// Block (x, y, lane) is the 128 x 256 tile of the lane's plane (rows) times B (columns);
// every 16 x 16 block whose transcript hash meets the target is reported as (lane, code).
// Blocks are rasterised in bands of kBandRowTiles row tiles, so consecutive blocks share a
// column tile of B and the tiles a wave touches stay within the L2 share the band was sized
// for.
//
// One barrier per slab, between the two halves of its MMAs: the warps meet while the first
// half is in the tensor pipe and go on with the second at once; the slab three ahead is
// queued into the stage just read, and the next slab's fragments are loaded under the second
// half. At a fold (every 256 steps of k, eight slabs) the lane XORs are taken just before the
// next slab's MMAs overwrite the sums and reduced over the warp after them. A tile past the
// plane's rows or B's columns copies the last row or column again, so every warp runs the
// same loop and every stage byte is written; only whole candidates inside both are reported.
// The loop over a fold's last seven slabs stays rolled: unrolled, its schedule spills.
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
  // 4: a partial last band taken as a whole one.
  const uint32_t band_rows =
      kXkSeededFault != 4 && tiles_x - band_idx * band < band ? tiles_x - band_idx * band : band;
  const uint32_t tile_x = band_idx * band + in_band % band_rows;
  const uint32_t tile_y = in_band / band_rows;

  // Rows and columns stay below 2^32 (an xk plane holds at most 2^20 rows).
  const uint32_t rows = uint32_t(row_groups * kBlockSide), cols = uint32_t(col_groups * kBlockSide);
  const uint32_t tile_row0 = tile_x * kMainTileRows, tile_col0 = tile_y * kMainTileCols;
  if (tile_row0 >= rows || tile_col0 >= cols) return;  // the whole block: no barrier is left waiting

  const int tid = int(P::thread_index());
  const int warp = tid / 32, l = tid % 32;
  const int wm = warp / kMainWarpsN, wn = warp % kMainWarpsN;  // the warp's 32 x 64 corner

  // The thread's chunks of a slab: chunk tid % 2 of stage row 128 + tid / 2 (B) and, in the
  // block's first half, of stage row tid / 2 (A); rows past the plane or B repeat its last
  // one.
  const uint32_t last_row = rows - 1, last_col = cols - 1;
  const int copy_row = tid / 2, chunk = tid % 2;
  const bool copies_a = copy_row < kMainTileRows;  // warp-uniform
  const uint32_t a_src = tile_row0 + copy_row < last_row ? tile_row0 + copy_row : last_row;
  const int8_t* const src_a = planes + (uint64_t(lane_id) * rows + a_src) * kPlaneRowBytes + 16 * chunk;
  const uint32_t b_src = tile_col0 + copy_row < last_col ? tile_col0 + copy_row : last_col;
  const int8_t* const src_b = B + uint64_t(b_src) * kPlaneRowBytes + 16 * chunk;
  const int dst = xk_swizzled(copy_row, chunk);  // rows 128 apart share the swizzle
  char* const ring = reinterpret_cast<char*>(P::template static_smem<kMainStaticSmem>());
  auto issue_slab = [&](int slab, int stage) {
    char* const to = ring + stage * kMainStageBytes + dst;
    if (copies_a) P::cp_async16(to, src_a + slab * kMainSlabK);
    P::cp_async16(to + kMainTileRows * kMainSlabK, src_b + slab * kMainSlabK);
  };

  // The lane's ldmatrix rows (see xp::LaneRows).
  constexpr int kHighRows = kXkSeededFault == 1 ? 0 : 8;  // 1: the high half read from the low rows
  constexpr int kCornerRows = kXkSeededFault == 2 ? 64 : kMainWarpRows;  // 2: the corners of 64 x 64 warps
  const int a_ld = xk_swizzled(wm * kCornerRows + (l & 7) + ((l >> 3) & 1) * kHighRows, l >> 4);
  const int b_ld = xk_swizzled(kMainTileRows + wn * kMainWarpCols + (l & 7) + (l >> 4) * 8, (l >> 3) & 1);

  // Transcript states of the warp's eight candidates; lane 2c keeps candidate c's (where
  // the warp reduction leaves its XORs): word w of candidate c is
  // states[(warp * kWarpBlocks + c) * kTranscriptWords + w].
  const int cand = (l / 2) % kWarpBlocks;
  const bool keeper = xk_keeper(l);
  uint32_t* const states = reinterpret_cast<uint32_t*>(ring + kMainRingBytes);
  auto state = P::shared(states + warp * kWarpBlocks * kTranscriptWords);
  if (keeper) {
    for (int w = 0; w < kTranscriptWords; ++w) state[cand * kTranscriptWords + w] = 0u;
  }

  for (int s = 0; s < kMainStages; ++s) {
    issue_slab(s, s);
    P::cp_async_commit();
  }
  P::template cp_async_wait<kMainStages - 1>();
  P::sync();
  XkFragments f;
  xp::load_fragments<P, kMainSlabK>(ring, a_ld, b_ld, f);
  int acc[kMainMmaM][kMainMmaN][4] = {};
  uint32_t x[kWarpBlocks] = {};
  int stage = 0;  // the stage that holds the slab being multiplied
  // One slab; a fold's first (kFirst) takes the lane XORs of the fold before and reduces them.
  auto step = [&](int slab, auto first) {
    constexpr bool kFirst = decltype(first)::value;
    // Half of the slab's MMAs, then the barrier while they are in the tensor pipe: the next
    // slab has landed for all, and every warp has read this one; then the other half, whose
    // fragments are already in registers.
    xk_multiply<P, 0, kMainMmaM / 2>(f, acc, kFirst, x);
    P::template cp_async_wait<kMainStages - 2>();
    P::sync();
    if (slab + kMainStages < kMainSlabs) issue_slab(slab + kMainStages, stage);
    P::cp_async_commit();
    xk_multiply<P, kMainMmaM / 2, kMainMmaM / 2>(f, acc, kFirst, x);
    // The XORs go over the warp while the MMAs run (their operands are free once issued).
    const int fold = slab / kMainSlabsPerFold;
    if (kFirst && fold > 0) xk_fold_states<P>(x, state, (fold - 1) % kTranscriptWords, l);
    stage = stage == kMainStages - 1 ? 0 : stage + 1;
    // After the last slab there is none: the stage holds a slab read before, loaded again
    // and not used.
    xp::load_fragments<P, kMainSlabK>(ring + stage * kMainStageBytes, a_ld, b_ld, f);
  };
#pragma unroll 1
  for (int fold = 0; fold < kMainFolds; ++fold) {
    step(fold * kMainSlabsPerFold, std::true_type{});
#pragma unroll 1
    for (int s = 1; s < kMainSlabsPerFold; ++s) step(fold * kMainSlabsPerFold + s, std::false_type{});
  }
  uint32_t last[kWarpBlocks];
  xp::lane_xors(acc, last);
  xk_fold_states<P>(last, state, (kMainFolds - 1) % kTranscriptWords, l);
  P::template cp_async_wait<0>();  // only empty groups remain

  // Lane 2c hashes candidate c and reports it when it lies inside the product and meets the
  // target.
  if (!keeper) return;
  const uint32_t row = tile_row0 + uint32_t(wm * kMainWarpRows + (cand / 4) * kBlockSide);
  const uint32_t col = tile_col0 + uint32_t(wn * kMainWarpCols + (cand % 4) * kBlockSide);
  if (row + kBlockSide > rows || col + kBlockSide > cols) return;
  uint32_t words[kTranscriptWords], key[8], h[8], tgt[8];
  for (int w = 0; w < kTranscriptWords; ++w) words[w] = state[cand * kTranscriptWords + w];
  for (int i = 0; i < 8; ++i) {
    key[i] = blake3_core::load_le32(seeds + 32 * uint64_t(lane_id) + 4 * i);
    tgt[i] = target[i];
  }
  epilogue::transcript_hash(words, key, h);
  if (!epilogue::hash_meets_target(h, tgt)) return;
  xk_store_candidate(P::atomic_inc(count), lanes, codes, lane_id, xk_block_code(int64_t(row), int64_t(col), col_groups));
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
