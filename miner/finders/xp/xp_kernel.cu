// The xp finder's kernels, built into two GPU images (sm_89 with the 208-byte record, sm_120
// with the 128-byte record; KOVRA_XP_SM120 chooses). Every launch has 256 threads per block;
// the blocks stride over all 16 x 16 blocks of A' x B'^T, one warp per block at a time:
//
//   - the warp keeps the block's 256 int32 accumulators in registers (8 per lane, the two
//     m16n8 halves of int8 tensor-core MMAs m16n8k32) and walks k in 64-byte slabs, each lane
//     loading 16 bytes of two A rows and two B rows per slab;
//   - after every 512 steps of k the XOR of the accumulators (a butterfly over the warp)
//     folds into the block's transcript, whose 16 words lie one per lane of each half-warp;
//   - at the end one lane hashes the transcript with the A noise seed as key, compares the
//     hash with the target and appends a hit with an atomic count (the true number of hits,
//     which may exceed the list).
//
// Within a slab the k order of the MMA operands is a permutation of the bytes, the same for
// A and B, so each accumulator is the exact dot product; wrapping int32 like the reference.

#include <cstdint>

#include "finders/xp/xp_block.h"
#include "finders/xp/xp_params.h"

namespace {

using kovra::XpHit;
using kovra::XpJob;

constexpr int kWarps = kovra::kXpThreads / 32;
constexpr int kSlab = 64;                                 // k bytes per lane step (16 per lane)
constexpr int kSlabsPerFold = kovra::kXpRank / kSlab;     // 8
constexpr int kFolds = kovra::kXpK / kovra::kXpRank;      // 16

__device__ __forceinline__ void mma_s8(int (&d)[4], uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                       uint32_t b0, uint32_t b1) {
  asm volatile(
      "mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};\n"
      : "+r"(d[0]), "+r"(d[1]), "+r"(d[2]), "+r"(d[3])
      : "r"(a0), "r"(a1), "r"(a2), "r"(a3), "r"(b0), "r"(b1));
}

__device__ __forceinline__ uint4 load16(const int8_t* p) {
  return __ldg(reinterpret_cast<const uint4*>(p));
}

__device__ void mine(const XpJob& job) {
  const int lane = threadIdx.x & 31;
  const int g = lane >> 2;  // row of the MMA fragment (and of B: column)
  const int q = lane & 3;   // which 16 bytes of the slab the lane loads
  const uint64_t col_blocks = uint64_t(job.n) / kovra::kXpBlock;
  const uint64_t blocks = uint64_t(job.m) / kovra::kXpBlock * col_blocks;
  uint32_t key[8];
  kovra::xp_load_key(job.commit_a, key);

  for (uint64_t t = uint64_t(blockIdx.x) * kWarps + (threadIdx.x >> 5); t < blocks;
       t += uint64_t(gridDim.x) * kWarps) {
    // Consecutive warps take neighbouring blocks of one block row: they share their A rows.
    const uint64_t row = t / col_blocks * kovra::kXpBlock;
    const uint64_t col = t % col_blocks * kovra::kXpBlock;
    const int8_t* a_lo = job.a + (row + g) * kovra::kXpK + q * 16;
    const int8_t* a_hi = a_lo + 8 * kovra::kXpK;
    const int8_t* b_lo = job.b + (col + g) * kovra::kXpK + q * 16;
    const int8_t* b_hi = b_lo + 8 * kovra::kXpK;
    int acc_lo[4] = {0, 0, 0, 0};  // columns 0..7 of the block
    int acc_hi[4] = {0, 0, 0, 0};  // columns 8..15
    uint32_t word = 0;             // transcript word (lane & 15) of the block

#pragma unroll 1
    for (int fold = 0; fold < kFolds; ++fold) {
#pragma unroll 4
      for (int s = 0; s < kSlabsPerFold; ++s) {
        const int k0 = (fold * kSlabsPerFold + s) * kSlab;
        const uint4 al = load16(a_lo + k0), ah = load16(a_hi + k0);
        const uint4 bl = load16(b_lo + k0), bh = load16(b_hi + k0);
        mma_s8(acc_lo, al.x, ah.x, al.y, ah.y, bl.x, bl.y);
        mma_s8(acc_hi, al.x, ah.x, al.y, ah.y, bh.x, bh.y);
        mma_s8(acc_lo, al.z, ah.z, al.w, ah.w, bl.z, bl.w);
        mma_s8(acc_hi, al.z, ah.z, al.w, ah.w, bh.z, bh.w);
      }
      uint32_t v = uint32_t(acc_lo[0] ^ acc_lo[1] ^ acc_lo[2] ^ acc_lo[3] ^ acc_hi[0] ^ acc_hi[1] ^ acc_hi[2] ^
                            acc_hi[3]);
#pragma unroll
      for (int d = 16; d > 0; d >>= 1) v ^= __shfl_xor_sync(0xffffffffu, v, d);
      // Fold number fold + 1 goes into word fold mod 16.
      if ((lane & 15) == fold) word = kovra::transcript_fold_word(word, v);
    }

    uint32_t state[kovra::kTranscriptWords];
#pragma unroll
    for (int w = 0; w < kovra::kTranscriptWords; ++w) state[w] = __shfl_sync(0xffffffffu, word, w);
    if (lane == 0) {
      uint32_t hash[8];
      kovra::xp_state_hash(state, key, hash);
      if (kovra::hash_meets_target(hash, job.target)) {
        const uint32_t slot = atomicAdd(job.count, 1u);
        if (slot < uint32_t(kovra::kXpMaxHits)) {
          XpHit& h = job.hits[slot];
          h.row = uint32_t(row);
          h.col = uint32_t(col);
          for (int i = 0; i < 8; ++i) h.hash[i] = hash[i];
        }
      }
    }
  }
}

}  // namespace

#if defined(KOVRA_XP_SM120)
extern "C" __global__ void __launch_bounds__(kovra::kXpThreads) vorex_xp_mine_sm120(const kovra::XpLaunchParams120 p) {
  mine(kovra::xp_job(p));
}
#else
extern "C" __global__ void __launch_bounds__(kovra::kXpThreads) vorex_xp_mine_sm89(const kovra::XpLaunchParams89 p) {
  mine(kovra::xp_job(p));
}
#endif
