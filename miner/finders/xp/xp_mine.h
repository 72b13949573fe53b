#pragma once
// The body of the xp kernels, written once against a primitives policy P: on the GPU the
// instructions themselves (DeviceMma, device/device_mma.cuh), in the tests the block emulator's host versions,
// so the same code is checked instruction by instruction without a GPU.
//
// One block of 256 threads takes a 128 x 256 tile of A' x B'^T at a time, grid-stride over
// the tiles down the rows of a column of tiles first: the blocks that run together read the
// same few B tiles, so B comes from DRAM about once, and all of A (at most 64 MiB) stays in
// L2. k is walked in slabs of 64 bytes, three slabs in flight in shared memory (cp.async;
// rows XOR-swizzled in 16-byte chunks so that every ldmatrix phase and every copy is free of
// bank conflicts). Each warp owns a 64 x 64 corner, sixteen 16 x 16 candidate blocks: per
// 32-wide k step it loads 4 A and 4 B fragments (ldmatrix .x4, 128 bytes per MMA) for 32
// int8 tensor-core MMAs (m16n8k32), and the block copies 48 bytes per MMA from L2.
//
// One barrier per slab, between its two k steps: the second step's fragments are loaded
// before it, so the warps meet while their first step's MMAs are still in the tensor pipe
// and go on with the second step's at once. The last slabs of a tile already copy the first
// slabs of the block's next tile, so tiles follow each other without draining the pipeline.
//
// After every 512 steps of k each block's accumulators fold into its transcript: the XOR of
// its 256 int32 sums (in the lane, then a reduce-scatter of shuffles over the warp, which
// leaves block b's XOR in lanes 2b and 2b + 1) mixed into one of its 16 words. Lane 2b + p
// keeps the eight words of block b whose index has parity p. The XORs in the lane run right
// after the fold's last MMAs, the shuffles under the next fold's first MMAs. At the end of a
// tile lanes 0..15 gather one block's words each, hash them with the A noise seed as key,
// test the target and append hits.

#include <cstdint>
#include <utility>

#include "finders/xp/xp_block.h"
#include "finders/xp/xp_params.h"

// Test builds seed one known fault (1 to 3, see the uses below) to show that the block
// emulator catches it; the images are never built with one.
#ifndef KOVRA_XP_SEEDED_FAULT
#define KOVRA_XP_SEEDED_FAULT 0
#endif

namespace kovra::xp {

constexpr int kSeededFault = KOVRA_XP_SEEDED_FAULT;

constexpr int kTileRows = 128;                      // A rows of a tile
constexpr int kTileCols = 256;                      // B rows (product columns) of a tile
constexpr int kWarpRows = 64;
constexpr int kWarpCols = 64;
constexpr int kWarpsN = kTileCols / kWarpCols;      // 4
constexpr int kMmaM = kWarpRows / 16;               // m16 row groups of a warp
constexpr int kMmaN = kWarpCols / 8;                // n8 column groups of a warp
constexpr int kWarpBlocks = (kWarpRows / kXpBlock) * (kWarpCols / kXpBlock);  // 16
constexpr int kSlabK = 64;                          // k bytes per stage
constexpr int kChunks = kSlabK / 16;                // 16-byte chunks per stage row
constexpr int kStages = 3;
constexpr int kStageRows = kTileRows + kTileCols;   // A rows, then B rows
constexpr int kStageBytes = kStageRows * kSlabK;    // 24576
constexpr int kSlabs = kXpK / kSlabK;               // 128
constexpr int kSlabsPerFold = kXpRank / kSlabK;     // 8
constexpr int kFolds = kXpK / kXpRank;              // 16
constexpr int kKeptWords = kTranscriptWords / 2;    // words a lane keeps
static_assert(kStages * kStageBytes <= kXpDynamicSmem, "the stages fit the launch's shared memory");
static_assert(kXpThreads == 32 * (kTileRows / kWarpRows) * kWarpsN, "8 warps: 2 x 4 corners of 64 x 64");
static_assert(kWarpBlocks == 16, "the reduce-scatter leaves block b in lanes 2b and 2b + 1");
static_assert(kSlabK == 2 * 32, "a slab is two k steps: one before its barrier, one after");
static_assert(kFolds % kTranscriptWords == 0, "every lane's words end where they started");
static_assert(kStages == 3 && kSlabs % kSlabsPerFold == 0 && kSlabsPerFold > kStages,
              "a tile's last three slabs fetch the next tile's first three, all in its last fold");

// Byte of 16-byte chunk c (0..3) of stage row r: rows are 64 bytes, so the chunk is XORed
// with bits 1-2 of the row, and any 8 consecutive rows' chunk c fill the 32 banks once.
KOVRA_XP_HD int swizzled(int r, int c) { return r * kSlabK + ((c ^ ((r >> 1) & 3)) << 4); }

// The 16-byte chunks one thread copies per slab: chunk i of the thread is stage row
// tid / 4 + 64 i, chunk tid % 4 (rows 0..127 from A, 128..383 from B); the swizzle of
// rows 64 apart is the same, so chunk i lands at the thread's first byte + 4096 i.
constexpr int kCopyRowStep = kXpThreads / kChunks;          // 64
constexpr int kChunksPerThread = kStageRows / kCopyRowStep;  // 6
constexpr int kChunksOfA = kTileRows / kCopyRowStep;         // 2
static_assert(kStageRows % kCopyRowStep == 0 && kTileRows % kCopyRowStep == 0,
              "every thread copies the same chunks of A and of B");

// Tile t of the launch, down the rows of a column of tiles first: its first A row and B row.
struct TileOrigin {
  uint64_t row0, col0;
  KOVRA_XP_HD TileOrigin(uint32_t t, uint32_t row_tiles)
      : row0(uint64_t(t % row_tiles) * kTileRows), col0(uint64_t(t / row_tiles) * kTileCols) {}
};

// A tile's first A and B row (the same for every thread of the block).
struct TileSource {
  const int8_t* a;
  const int8_t* b;
};

KOVRA_XP_HD TileSource tile_source(const XpJob& job, uint32_t t, uint32_t row_tiles) {
  const TileOrigin o(t, row_tiles);
  return {job.a + o.row0 * kXpK, job.b + o.col0 * kXpK};
}

// The thread's chunks of one slab, from its first chunk of A and of B.
template <class P, int... kI>
KOVRA_XP_HD void issue_chunks(const int8_t* a, const int8_t* b, char* to, std::integer_sequence<int, kI...>) {
  constexpr long long kRowStep = static_cast<long long>(kCopyRowStep) * kXpK;
  (P::template cp_async16_at<(kI < kChunksOfA ? kI : kI - kChunksOfA) * kRowStep>(
       to + kI * kCopyRowStep * kSlabK, kI < kChunksOfA ? a : b),
   ...);
}

// Queues slab `slab` of a tile into `stage`; `from` is the thread's first chunk's offset
// in the tile's first rows.
template <class P>
KOVRA_XP_HD void issue_slab(const TileSource& src, uint32_t from, int slab, char* stage, int dst) {
  const uint32_t at = from + uint32_t(slab * kSlabK);
  issue_chunks<P>(src.a + at, src.b + at, stage + dst, std::make_integer_sequence<int, kChunksPerThread>{});
}

// One k step's operands of a warp: A as kM m16 x k32 operands, B as kNPairs pairs of
// n8 x k32 operands (here four and four).
template <int kM, int kNPairs>
struct WarpFragments {
  uint32_t a[kM][4];
  uint32_t b[kNPairs][4];
};
using Fragments = WarpFragments<kMmaM, kMmaN / 2>;

// The lane's ldmatrix rows in a stage for k step kk (0, 1): A matrices rows 0-7 / 8-15 by
// k halves; B matrices n 0-7 by k halves, then n 8-15.
struct LaneRows {
  int a[2], b[2];
  KOVRA_XP_HD LaneRows(int lane, int wm, int wn) {
    const int a_row = wm * kWarpRows + (lane & 7) + ((lane >> 3) & 1) * 8, a_half = lane >> 4;
    const int b_row = kTileRows + wn * kWarpCols + (lane & 7) + (lane >> 4) * 8, b_half = (lane >> 3) & 1;
    for (int kk = 0; kk < 2; ++kk) {
      a[kk] = swizzled(a_row, 2 * kk + a_half);
      b[kk] = swizzled(b_row, 2 * kk + b_half);
    }
  }
};

// (kRowBytes: the stage's row length; the xk finder's main stage uses 32-byte rows and a
// 32 x 64 warp corner.)
template <class P, int kRowBytes = kSlabK, int kM, int kNPairs>
KOVRA_XP_HD void load_fragments(const char* stage, int a_row, int b_row, WarpFragments<kM, kNPairs>& f) {
  constexpr int kRows16 = 16 * kRowBytes;  // 16 rows further (the swizzle repeats every 8 rows)
#pragma unroll
  for (int mi = 0; mi < kM; ++mi) P::ldmatrix_x4(stage + a_row + mi * kRows16, f.a[mi]);
#pragma unroll
  for (int nb = 0; nb < kNPairs; ++nb) P::ldmatrix_x4(stage + b_row + nb * kRows16, f.b[nb]);
}

using Accumulators = int[kMmaM][kMmaN][4];  // [m16 group][n8 group][fragment]

template <class P>
KOVRA_XP_HD void multiply(const Fragments& f, Accumulators& acc) {
#pragma unroll
  for (int mi = 0; mi < kMmaM; ++mi) {
#pragma unroll
    for (int nb = 0; nb < kMmaN / 2; ++nb) {
      P::mma_s8(acc[mi][2 * nb], f.a[mi], f.b[nb][0], f.b[nb][1]);
      P::mma_s8(acc[mi][2 * nb + 1], f.a[mi], f.b[nb][2], f.b[nb][3]);
    }
  }
}

// The lane's XOR of the sums of the block at m16 group mi and n16 group nb (n8 groups 2 nb
// and 2 nb + 1) of a warp's accumulators.
template <int kM, int kN>
KOVRA_XP_HD uint32_t lane_block_xor(const int (&acc)[kM][kN][4], int mi, int nb) {
  uint32_t v = 0;
#pragma unroll
  for (int i = 0; i < 4; ++i) v ^= uint32_t(acc[mi][2 * nb][i]) ^ uint32_t(acc[mi][2 * nb + 1][i]);
  return v;
}

// The lane's XOR of each block's sums; block b = (kN / 2) mi + nb is m16 group mi and n16
// group nb of the corner.
template <int kM, int kN, int kBlocks>
KOVRA_XP_HD void lane_xors(const int (&acc)[kM][kN][4], uint32_t (&x)[kBlocks]) {
  static_assert(kBlocks == kM * kN / 2, "one block per m16 group and n16 group");
#pragma unroll
  for (int b = 0; b < kBlocks; ++b) x[b] = lane_block_xor(acc, b / (kN / 2), b % (kN / 2));
}

// The warp's XOR of block (lane / 2) % kBlocks, from every lane's XORs, by rounds: round
// kHalf keeps the half of blocks 0 .. 2 kHalf - 1 that the lane's bit 2 kHalf selects (blocks
// i or kHalf + i, in x[i]) and sends the other half to the partner across that bit; the lane
// bits no round used (bit 0, and bits 2 kBlocks and up) are summed over at the end.
template <class P, int kHalf, int kBlocks>
KOVRA_XP_HD void xor_round(uint32_t (&x)[kBlocks], int lane) {
  // All ones where the lane keeps the upper half (a mask, not a select of array elements,
  // which the compiler may turn into an indexed access to local memory).
  const uint32_t upper = (lane & (2 * kHalf)) != 0 ? ~0u : 0u;
#pragma unroll
  for (int i = 0; i < kHalf; ++i) {
    const uint32_t swap = (x[i] ^ x[kHalf + i]) & upper;
    x[i] = (x[i] ^ swap) ^ P::shfl_xor(x[kHalf + i] ^ swap, 2 * kHalf);
  }
}

template <class P, int kHalf, int kBlocks>
KOVRA_XP_HD uint32_t warp_block_xor_from(uint32_t (&x)[kBlocks], int lane) {
  xor_round<P, kHalf>(x, lane);
  if constexpr (kHalf > 1) {
    return warp_block_xor_from<P, kHalf / 2>(x, lane);
  } else {
    uint32_t v = x[0] ^ P::shfl_xor(x[0], 1);
#pragma unroll
    for (int o = 2 * kBlocks; o < 32; o *= 2) v ^= P::shfl_xor(v, o);
    return v;
  }
}

template <class P, int kBlocks>
KOVRA_XP_HD uint32_t warp_block_xor(uint32_t (&x)[kBlocks], int lane) {
  static_assert(kBlocks >= 2 && kBlocks <= 16 && (kBlocks & (kBlocks - 1)) == 0, "2 to 16 blocks, a power of two");
  return warp_block_xor_from<P, kBlocks / 2>(x, lane);
}

// Folds v, the XOR of the lane's block at one fold, into that fold's word when `take` says
// the fold's word is one the lane keeps (fold f goes to word f mod 16, kept by the lanes of
// its parity). words[0] is always the lane's next word: it is folded and the eight rotate.
KOVRA_XP_HD void fold_words(uint32_t (&words)[kKeptWords], uint32_t v, bool take) {
  const uint32_t folded = transcript_fold_word(words[0], v);
#pragma unroll
  for (int i = 0; i < kKeptWords; ++i) {
    const uint32_t next = i + 1 < kKeptWords ? words[i + 1] : folded;
    words[i] = take ? next : words[i];
  }
}

template <class P>
KOVRA_XP_HD void mine(const XpJob& job) {
  char* smem = P::dynamic_smem();
  const int tid = int(P::thread_index());
  const int lane = tid & 31, warp = tid >> 5;
  const int wm = warp / kWarpsN, wn = warp % kWarpsN;  // the warp's 64 x 64 corner
  const LaneRows rows(lane, wm, wn);
  const int dst = swizzled(tid / kChunks, tid % kChunks);
  // (The host's shapes keep the tile count far below 2^32.)
  const uint32_t row_tiles = uint32_t(job.m) / kTileRows;
  const uint32_t tiles = row_tiles * (uint32_t(job.n) / kTileCols);
  const uint32_t grid = uint32_t(P::grid_blocks());
  uint32_t t = uint32_t(P::block_index());
  if (t >= tiles) return;

  // The thread's first chunk in a tile; the first tile's first slabs (later tiles' come
  // with their predecessor's last slabs).
  const uint32_t from = uint32_t(tid / kChunks) * kXpK + uint32_t(tid % kChunks) * 16;
  TileSource src = tile_source(job, t, row_tiles);
  for (int s = 0; s < kStages; ++s) {
    issue_slab<P>(src, from, s, smem + s * kStageBytes, dst);
    P::cp_async_commit();
  }
  P::template cp_async_wait<kStages - 1>();
  P::sync();
  int stage = 0;  // byte offset of the stage that holds the slab being multiplied
  Fragments f0;   // the first k step of that slab
  load_fragments<P>(smem, rows.a[0], rows.b[0], f0);

  for (;;) {
    const bool has_next = tiles - t > grid;
    const TileSource next = has_next ? tile_source(job, t + grid, row_tiles) : src;
    Accumulators acc;
    for (int mi = 0; mi < kMmaM; ++mi)
      for (int n = 0; n < kMmaN; ++n)
        for (int i = 0; i < 4; ++i) acc[mi][n][i] = 0;
    uint32_t words[kKeptWords];
    for (int i = 0; i < kKeptWords; ++i) words[i] = 0;
    uint32_t x[kWarpBlocks];  // the lane's XORs of the fold before, until they are shuffled
    for (int i = 0; i < kWarpBlocks; ++i) x[i] = 0;

#pragma unroll 1
    for (int fold = 0; fold < kFolds; ++fold) {
#pragma unroll
      for (int s = 0; s < kSlabsPerFold; ++s) {
        const int slab = fold * kSlabsPerFold + s;
        const int stage_next = stage == (kStages - 1) * kStageBytes ? 0 : stage + kStageBytes;
        // The previous fold's shuffles, under this fold's first MMAs (at a tile's first fold
        // there is none: the XORs are zero and no word takes them).
        if (s == 0) {
          fold_words(words, warp_block_xor<P>(x, lane), fold > 0 && (((fold - 1) ^ lane) & 1) == 0);
        }
        Fragments f1;
        load_fragments<P>(smem + stage, rows.a[1], rows.b[1], f1);
        multiply<P>(f0, acc);

        // 2: a wait one group too shallow, so the next slab is read in flight; 1: no barrier.
        P::template cp_async_wait<kSeededFault == 2 ? 2 : 1>();
        if constexpr (kSeededFault != 1) P::sync();  // the next slab has landed for all; this one is read
        // The slab three ahead into the stage just read (3: into the next slab's stage, still
        // to be read); past the tile's end, the next tile's first slabs.
        char* const into = smem + (kSeededFault == 3 ? stage_next : stage);
        const bool this_tile = s + kStages < kSlabsPerFold || fold + 1 < kFolds;
        if (this_tile || has_next) {
          issue_slab<P>(this_tile ? src : next, from, (slab + kStages) % kSlabs, into, dst);
        }
        P::cp_async_commit();
        multiply<P>(f1, acc);
        if (s == kSlabsPerFold - 1) lane_xors(acc, x);  // before the next MMAs overwrite the sums
        // The next slab's first k step. After the block's last slab there is none: the stage
        // still holds a slab read before, loaded again and not used (a branch around the loads
        // costs the 12.0 schedule its MMAs after the barrier).
        load_fragments<P>(smem + stage_next, rows.a[0], rows.b[0], f0);
        stage = stage_next;
      }
    }
    fold_words(words, warp_block_xor<P>(x, lane), (((kFolds - 1) ^ lane) & 1) == 0);

    // Lanes 0..15 gather block (lane & 15)'s 16 words, hash them and test the target.
    const int blk = lane & 15;
    uint32_t state[kTranscriptWords];
#pragma unroll
    for (int w = 0; w < kTranscriptWords; ++w) state[w] = P::shfl(words[w >> 1], 2 * blk + (w & 1));
    if (lane < kWarpBlocks) {
      uint32_t key[8], hash[8];
      xp_load_key(job.commit_a, key);
      xp_state_hash(state, key, hash);
      if (hash_meets_target(hash, job.target)) {
        const uint32_t slot = P::atomic_inc(job.count);
        if (slot < uint32_t(kXpMaxHits)) {
          const TileOrigin o(t, row_tiles);
          XpHit& h = job.hits[slot];
          h.row = uint32_t(o.row0 + uint64_t(wm * kWarpRows + (blk >> 2) * kXpBlock));
          h.col = uint32_t(o.col0 + uint64_t(wn * kWarpCols + (blk & 3) * kXpBlock));
          for (int i = 0; i < 8; ++i) h.hash[i] = hash[i];
        }
      }
    }
    if (!has_next) break;
    t += grid;
    src = next;
  }
  P::template cp_async_wait<0>();  // only empty groups remain
}

}  // namespace kovra::xp
