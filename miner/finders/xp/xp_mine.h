#pragma once
// The body of the xp kernels, written once against a primitives policy P: on the GPU the
// instructions themselves (xp_device.cuh), in the tests the block emulator's host versions,
// so the same code is checked instruction by instruction without a GPU.
//
// One block of 256 threads takes a 64 x 128 tile of A' x B'^T at a time (grid-stride over
// the tiles) and walks k in slabs of 128 bytes, three slabs in flight in shared memory
// (cp.async, rows XOR-swizzled in 16-byte chunks so every ldmatrix phase is free of bank
// conflicts). Each warp owns a 32 x 32 corner, i.e. four 16 x 16 candidate blocks: their
// int32 accumulators stay in registers and are fed by int8 tensor-core MMAs (m16n8k32).
// After every 512 steps of k each block's accumulator XOR (a butterfly over the warp) folds
// into its transcript, whose 16 words lie one per lane of a half-warp; at the end four lanes
// hash one block each with the A noise seed as key, test the target and append hits.

#include <cstdint>

#include "finders/xp/xp_block.h"
#include "finders/xp/xp_params.h"

namespace kovra::xp {

constexpr int kTileRows = 64;
constexpr int kTileCols = 128;
constexpr int kSlabK = 128;                         // k bytes per stage
constexpr int kStages = 3;
constexpr int kStageRows = kTileRows + kTileCols;   // A rows, then B rows
constexpr int kStageBytes = kStageRows * kSlabK;    // 24576
constexpr int kSlabs = kXpK / kSlabK;               // 64
constexpr int kSlabsPerFold = kXpRank / kSlabK;     // 4
static_assert(kStages * kStageBytes <= kXpDynamicSmem, "the stages fit the launch's shared memory");
static_assert(kXpThreads == 256, "8 warps: 2 x 4 corners of 32 x 32");

// Byte of 16-byte chunk c (0..7) of stage row r.
KOVRA_XP_HD int swizzled(int r, int c) { return r * kSlabK + ((c ^ (r & 7)) << 4); }

// The 16-byte chunks one thread copies per stage: chunk i of the thread is stage row
// (tid + 256 i) / 8, chunk (tid + 256 i) % 8 (A rows first, then B rows).
constexpr int kChunksPerThread = kStageRows * 8 / kXpThreads;  // 6
static_assert(kStageRows * 8 % kXpThreads == 0, "every thread copies the same number of chunks");

struct StageCopies {
  const int8_t* src[kChunksPerThread];  // slab 0 of the chunk's operand row
  int dst[kChunksPerThread];            // its byte in a stage

  KOVRA_XP_HD StageCopies(const XpJob& job, uint64_t row0, uint64_t col0, int tid) {
    for (int i = 0; i < kChunksPerThread; ++i) {
      const int chunk = tid + kXpThreads * i;
      const int r = chunk >> 3, c = chunk & 7;
      src[i] = (r < kTileRows ? job.a + (row0 + uint64_t(r)) * kXpK
                              : job.b + (col0 + uint64_t(r - kTileRows)) * kXpK) + c * 16;
      dst[i] = swizzled(r, c);
    }
  }
  // Queues slab `slab` into `stage`; `slab` is known when the kernel is compiled, so each
  // copy is its pointer plus an immediate.
  template <class P>
  KOVRA_XP_HD void issue(const int8_t* const (&base)[kChunksPerThread], int slab, char* stage) const {
#pragma unroll
    for (int i = 0; i < kChunksPerThread; ++i) P::cp_async16(stage + dst[i], base[i] + slab * kSlabK);
  }
};

// The four slabs of fold `fold` (slabs 4 fold .. 4 fold + 3), whose position in the cycle
// of three stages is kCycle (fold * 4 mod 12): each slab waits for its stage, queues the
// slab two ahead into the stage the previous slab freed, and runs four k32 steps of MMAs.
template <class P, int kCycle>
KOVRA_XP_HD void fold_slabs(const StageCopies& copies, int fold, char* smem, const int (&a_off)[kSlabK / 32],
                            const int (&b_off)[kSlabK / 32], int (&acc)[2][4][4]) {
  constexpr int kRows16 = 16 * kSlabK;  // 16 rows further (the swizzle repeats every 8 rows)
  const int first = fold * kSlabsPerFold;
  const int8_t* base[kChunksPerThread];
#pragma unroll
  for (int i = 0; i < kChunksPerThread; ++i) base[i] = copies.src[i] + first * kSlabK;
#pragma unroll
  for (int s = 0; s < kSlabsPerFold; ++s) {
    P::template cp_async_wait<kStages - 2>();
    P::sync();  // slab landed for all; the stage of the slab before is free again
    if (first + s + kStages - 1 < kSlabs) {
      copies.issue<P>(base, s + kStages - 1, smem + ((kCycle + s + kStages - 1) % kStages) * kStageBytes);
    }
    P::cp_async_commit();
    const char* stage = smem + ((kCycle + s) % kStages) * kStageBytes;
#pragma unroll
    for (int kk = 0; kk < kSlabK / 32; ++kk) {
      uint32_t a[2][4], b[2][4];
#pragma unroll
      for (int mi = 0; mi < 2; ++mi) P::ldmatrix_x4(stage + a_off[kk] + mi * kRows16, a[mi]);
#pragma unroll
      for (int nj = 0; nj < 2; ++nj) P::ldmatrix_x4(stage + b_off[kk] + nj * kRows16, b[nj]);
#pragma unroll
      for (int mi = 0; mi < 2; ++mi) {
#pragma unroll
        for (int nj = 0; nj < 2; ++nj) {
          P::mma_s8(acc[mi][2 * nj], a[mi], b[nj][0], b[nj][1]);
          P::mma_s8(acc[mi][2 * nj + 1], a[mi], b[nj][2], b[nj][3]);
        }
      }
    }
  }
}

template <class P>
KOVRA_XP_HD void mine(const XpJob& job) {
  char* smem = P::dynamic_smem();
  const int tid = int(P::thread_index());
  const int lane = tid & 31, warp = tid >> 5;
  const int wm = warp >> 2, wn = warp & 3;  // the warp's 32 x 32 corner
  // ldmatrix rows of this lane: A as the m16 x k32 operand (matrices rows 0-7 / 8-15 by
  // k halves), B as two n8 x k32 operands (n 0-7 / 8-15, each by k halves).
  // The lane's row bytes per 32-wide k step of a stage.
  int a_off[kSlabK / 32], b_off[kSlabK / 32];
  {
    const int a_row = wm * 32 + (lane & 7) + ((lane >> 3) & 1) * 8, a_half = lane >> 4;
    const int b_row = kTileRows + wn * 32 + (lane & 7) + (lane >> 4) * 8, b_half = (lane >> 3) & 1;
    for (int kk = 0; kk < kSlabK / 32; ++kk) {
      a_off[kk] = swizzled(a_row, kk * 2 + a_half);
      b_off[kk] = swizzled(b_row, kk * 2 + b_half);
    }
  }
  const uint64_t col_tiles = uint64_t(job.n) / kTileCols;
  const uint64_t tiles = uint64_t(job.m) / kTileRows * col_tiles;

  for (uint64_t t = P::block_index(); t < tiles; t += P::grid_blocks()) {
    const uint64_t row0 = t / col_tiles * kTileRows, col0 = t % col_tiles * kTileCols;
    int acc[2][4][4];  // [m16 half][n8 group][fragment]
    for (int mi = 0; mi < 2; ++mi)
      for (int n = 0; n < 4; ++n)
        for (int i = 0; i < 4; ++i) acc[mi][n][i] = 0;
    // Word (lane & 15) of the transcripts of blocks (lane >> 4) and (lane >> 4) + 2, where
    // block b is m16 half b / 2 and n16 half b % 2 of the corner.
    uint32_t word[2] = {0, 0};

    const StageCopies copies(job, row0, col0, tid);
    P::sync();  // the previous tile's last stages have been read by every warp
    for (int s = 0; s < kStages - 1; ++s) {
      copies.issue<P>(copies.src, s, smem + s * kStageBytes);
      P::cp_async_commit();
    }
    // Twelve slabs bring the stages back to where they started: a fold's four slabs take
    // one of three stage patterns, each compiled with its stages fixed.
#pragma unroll 1
    for (int fold = 0; fold < kSlabs / kSlabsPerFold; ++fold) {
      switch (fold % 3) {
        case 0: fold_slabs<P, 0>(copies, fold, smem, a_off, b_off, acc); break;
        case 1: fold_slabs<P, 4>(copies, fold, smem, a_off, b_off, acc); break;
        default: fold_slabs<P, 8>(copies, fold, smem, a_off, b_off, acc); break;
      }
      // Fold number fold + 1 goes into word fold mod 16 of each block's transcript.
      uint32_t v[4];
#pragma unroll
      for (int blk = 0; blk < 4; ++blk) {
        const int mi = blk >> 1, n0 = 2 * (blk & 1);
        uint32_t x = 0;
#pragma unroll
        for (int i = 0; i < 4; ++i) x ^= uint32_t(acc[mi][n0][i]) ^ uint32_t(acc[mi][n0 + 1][i]);
#pragma unroll
        for (int d = 16; d > 0; d >>= 1) x ^= P::shfl_xor(x, d);
        v[blk] = x;
      }
      if ((lane & 15) == fold % kTranscriptWords) {
        word[0] = transcript_fold_word(word[0], (lane >> 4) ? v[1] : v[0]);
        word[1] = transcript_fold_word(word[1], (lane >> 4) ? v[3] : v[2]);
      }
    }
    P::template cp_async_wait<0>();

    // Lanes 0..3 gather block (lane & 3)'s 16 words, hash them and test the target.
    const int blk = lane & 3;
    uint32_t state[kTranscriptWords];
#pragma unroll
    for (int w = 0; w < kTranscriptWords; ++w) {
      const uint32_t lo = P::shfl(word[0], w + 16 * (blk & 1));
      const uint32_t hi = P::shfl(word[1], w + 16 * (blk & 1));
      state[w] = (blk >> 1) ? hi : lo;
    }
    if (lane < 4) {
      uint32_t key[8], hash[8];
      xp_load_key(job.commit_a, key);
      xp_state_hash(state, key, hash);
      if (hash_meets_target(hash, job.target)) {
        const uint32_t slot = P::atomic_inc(job.count);
        if (slot < uint32_t(kXpMaxHits)) {
          XpHit& h = job.hits[slot];
          h.row = uint32_t(row0 + uint64_t(wm * 32 + (blk >> 1) * 16));
          h.col = uint32_t(col0 + uint64_t(wn * 32 + (blk & 1) * 16));
          for (int i = 0; i < 8; ++i) h.hash[i] = hash[i];
        }
      }
    }
  }
}

}  // namespace kovra::xp
