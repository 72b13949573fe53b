// The xk finder's GPU image: its seven entry functions, compiled into one cubin per target
// (XK_FN_PREFIX names them; XK_BAND_ROWS is the A-plane row band the main stage is built for)
// and loaded at run time. The host looks up functions 0 (seed stage), 1 (plane stage) and
// 3 (main stage); 2, 4, 5 and 6 are small diagnostics of the same data.
#include <cstdint>

#include "backends/mining_epilogue.h"
#include "finders/xk/xk_params.h"
#include "finders/xk/xk_stages.h"
#include "pow/transcript_core.h"

#ifndef XK_FN_PREFIX
#define XK_FN_PREFIX blockproc
#endif
#ifndef XK_BAND_ROWS
#define XK_BAND_ROWS 15104
#endif
#define XK_CAT2(a, b) a##b
#define XK_CAT(a, b) XK_CAT2(a, b)
#define XK_FN(i) XK_CAT(XK_FN_PREFIX, i)

using namespace kovra;
using namespace kovra::xk;

// Function 0, the seed stage: one block; thread t serves lanes t, t + 128, ...
extern "C" __global__ void __launch_bounds__(kSeedThreads)
XK_FN(0)(uint8_t* scratch, const uint8_t* tail_seed, const uint8_t* prefix, uint64_t mode, uint64_t lanes,
         uint64_t nonce_base, const uint8_t* b_seeds, uint8_t* a_seeds, uint8_t* tails) {
  for (uint64_t l = threadIdx.x; l < lanes; l += blockDim.x) {
    xk_seed_lane(scratch + l * kHasherImageBytes, prefix + l * kHasherImageBytes, tail_seed, nonce_base + l,
                 b_seeds + 32 * l, tails + kTailBytes * l, a_seeds + 32 * l);
  }
}

// Function 1, the plane stage: block (x, lane) writes rows 128x .. 128x + 127 of the lane's
// noised A: the right factor's column rows and the block's left-factor rows are generated
// into shared memory, then every byte is written once, 16 at a time.
extern "C" __global__ void __launch_bounds__(kPlaneThreads)
XK_FN(1)(const uint8_t* a_seeds, const uint8_t* tails, uint64_t tail_len, int lanes, int rows,
         const int32_t* row_table, uint64_t plane_rows, int8_t* planes, uint64_t lane_stride) {
  __shared__ uint8_t plus[kPlaneRowBytes];
  __shared__ uint8_t minus[kPlaneRowBytes];
  __shared__ __align__(16) int8_t left[kPlaneTileRows * kNoiseRank];
  const int lane = blockIdx.y;
  const int64_t r0 = int64_t(blockIdx.x) * kPlaneTileRows;
  if (lane >= lanes || r0 >= rows || tail_len != kTailBytes || uint64_t(rows) > plane_rows) return;
  uint32_t seed[8];
  vorex::noise::seed_words_from_bytes(a_seeds + 32 * lane, seed);
  uint8_t tail[kTailBytes];
  for (int i = 0; i < kTailBytes; ++i) tail[i] = tails[kTailBytes * lane + i];
  for (uint32_t q = threadIdx.x; q < kPlaneColumnSteps; q += blockDim.x) xk_right_columns(seed, q, plus, minus);
  const uint64_t step0 = uint64_t(r0) * kNoiseRank / 32;
  for (uint32_t s = threadIdx.x; s < kPlaneLeftSteps; s += blockDim.x) xk_left_step(seed, step0 + s, left + 32 * s);
  __syncthreads();
  const int64_t block_rows = rows - r0 < kPlaneTileRows ? rows - r0 : kPlaneTileRows;
  int8_t* plane = planes + lane * lane_stride;
  for (int64_t u = threadIdx.x; u < block_rows * (kPlaneRowBytes / 16); u += blockDim.x) {
    const int64_t rr = u / (kPlaneRowBytes / 16);
    const int c0 = int(u % (kPlaneRowBytes / 16)) * 16;
    __align__(16) int8_t out[16];
    xk_plane_bytes(tail, rows, r0 + rr, c0, left + rr * kNoiseRank, plus, minus, out);
    *reinterpret_cast<uint4*>(plane + (r0 + rr) * kPlaneRowBytes + c0) = *reinterpret_cast<const uint4*>(out);
  }
}

// Function 2: clears `n` candidate counts.
extern "C" __global__ void XK_FN(2)(uint32_t* counts, uint64_t n) {
  for (uint64_t i = blockIdx.x * uint64_t(blockDim.x) + threadIdx.x; i < n; i += uint64_t(gridDim.x) * blockDim.x) {
    counts[i] = 0;
  }
}

namespace {

__device__ __forceinline__ void mma_s8(int32_t (&d)[4], uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                       uint32_t b0, uint32_t b1) {
  asm volatile(
      "mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
      "{%0,%1,%2,%3};\n"
      : "+r"(d[0]), "+r"(d[1]), "+r"(d[2]), "+r"(d[3])
      : "r"(a0), "r"(a1), "r"(a2), "r"(a3), "r"(b0), "r"(b1));
}

// Main-stage geometry: 16 warps; warp w covers rows 16 (w / 2) .. + 16 and columns
// 128 (w % 2) .. + 128 of the block's 128 x 256 tile: eight 16 x 16 candidates, in two
// passes of four (eight m16n8 accumulator tiles). Every lane loads 16 consecutive bytes of k per row; A and B use
// the same assignment of those bytes to the two k32 steps, so each k64 slice adds exactly
// the slice's dot products and the folds (every 256 steps) see the true accumulators.
constexpr int kWarpBlocks = 8;
constexpr int kPassBlocks = 4;
constexpr int kFoldSlices = kNoiseRank / 64;
// Row tiles walked before the column tile changes: the A-plane band this image is built
// for, so the tiles a wave touches stay within the L2 share the band was sized for.
constexpr int kBandRowTiles = XK_BAND_ROWS / kMainTileRows;

}  // namespace

// Function 3, the main stage: block (x, y, lane) is the 128 x 256 tile of the lane's plane
// (rows) times B (columns); every 16 x 16 block whose transcript hash meets the target is
// reported as (lane, code).
extern "C" __global__ void __launch_bounds__(kMainThreads, 1)
XK_FN(3)(const int8_t* planes, const int8_t* B, const int32_t* row_table, uint64_t row_groups,
         const int32_t* col_table, uint64_t col_groups, const uint8_t* seeds, uint64_t seed_count,
         const uint32_t* target, uint32_t* count, uint32_t* lanes, uint32_t* codes) {
  const uint32_t lane_id = blockIdx.z;
  if (lane_id >= seed_count) return;
  // Rasterise in bands of row tiles: consecutive blocks share a column tile of B.
  const uint32_t tiles_x = gridDim.x, tiles_y = gridDim.y;
  const uint32_t linear = blockIdx.y * tiles_x + blockIdx.x;
  const uint32_t band = kBandRowTiles < int(tiles_x) ? uint32_t(kBandRowTiles) : tiles_x;
  const uint32_t band_size = band * tiles_y;
  const uint32_t band_idx = linear / band_size;
  const uint32_t in_band = linear % band_size;
  const uint32_t band_rows = tiles_x - band_idx * band < band ? tiles_x - band_idx * band : band;
  const uint32_t tile_x = band_idx * band + in_band % band_rows;
  const uint32_t tile_y = in_band / band_rows;

  const int warp = threadIdx.x / 32, l = threadIdx.x % 32, g = l / 4, t = l % 4;
  const uint64_t rows = row_groups * kBlockSide, cols = col_groups * kBlockSide;
  // Rows and columns stay below 2^32 (an xk plane holds at most 2^20 rows).
  const uint32_t row0 = tile_x * kMainTileRows + (warp / 2) * kBlockSide;
  const uint32_t col0 = tile_y * kMainTileCols + (warp % 2) * (kWarpBlocks * kBlockSide);
  if (row0 + kBlockSide > rows || col0 + kWarpBlocks * kBlockSide > cols) return;

  const int8_t* a = planes + (uint64_t(lane_id) * rows + row0 + g) * kPlaneRowBytes + 16 * t;
  const int8_t* b = B + uint64_t(col0 + g) * kPlaneRowBytes + 16 * t;
  // Transcript states of the warp's eight candidates; lane c keeps candidate c's.
  __shared__ uint32_t states[kMainThreads / 32][kWarpBlocks][kTranscriptWords];
  if (l < kWarpBlocks) {
    for (int w = 0; w < kTranscriptWords; ++w) states[warp][l][w] = 0;
  }
  // Two passes over k, four candidates (eight m16n8 tiles) each, keep the accumulators of a
  // pass in registers with room to spare for the loads in flight.
#pragma unroll 1
  for (int pass = 0; pass < kWarpBlocks / kPassBlocks; ++pass) {
    const int8_t* bp = b + uint64_t(pass) * kPassBlocks * kBlockSide * kPlaneRowBytes;
    int32_t acc[2 * kPassBlocks][4] = {};
#pragma unroll 1
    for (int fold = 0; fold < kPlaneRowBytes / kNoiseRank; ++fold) {
#pragma unroll 1
      for (int s = 0; s < kFoldSlices; ++s) {
        const int kk = (fold * kFoldSlices + s) * 64;
        // A in 32-bit loads, each straight into the fragment register the MMA reads.
        const uint32_t* a_lo = reinterpret_cast<const uint32_t*>(a + kk);
        const uint32_t* a_hi = reinterpret_cast<const uint32_t*>(a + 8 * kPlaneRowBytes + kk);
        const uint32_t a0 = __ldg(a_lo), a1 = __ldg(a_hi), a2 = __ldg(a_lo + 1), a3 = __ldg(a_hi + 1);
        const uint32_t a4 = __ldg(a_lo + 2), a5 = __ldg(a_hi + 2), a6 = __ldg(a_lo + 3), a7 = __ldg(a_hi + 3);
#pragma unroll
        for (int j = 0; j < 2 * kPassBlocks; ++j) {
          const uint4 bv = __ldg(reinterpret_cast<const uint4*>(bp + 8 * j * kPlaneRowBytes + kk));
          mma_s8(acc[j], a0, a1, a2, a3, bv.x, bv.y);
          mma_s8(acc[j], a4, a5, a6, a7, bv.z, bv.w);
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
        for (int o = 16; o > 0; o >>= 1) v ^= __shfl_xor_sync(0xffffffffu, v, o);
        const int cand = pass * kPassBlocks + c;
        if (l == cand) states[warp][cand][word] = transcript_fold_word(states[warp][cand][word], v);
      }
    }
  }
  // Lane c hashes candidate c and reports it when it meets the target.
  if (l >= kWarpBlocks) return;
  uint32_t words[kTranscriptWords], key[8], h[8], tgt[8];
  for (int w = 0; w < kTranscriptWords; ++w) words[w] = states[warp][l][w];
  for (int i = 0; i < 8; ++i) {
    key[i] = blake3_core::load_le32(seeds + 32 * uint64_t(lane_id) + 4 * i);
    tgt[i] = target[i];
  }
  epilogue::transcript_hash(words, key, h);
  if (!epilogue::hash_meets_target(h, tgt)) return;
  xk_append_candidate(count, lanes, codes, lane_id,
                      xk_block_code(int64_t(row0), int64_t(col0) + l * kBlockSide, col_groups));
}

// Function 4: fills `count` bytes from a 64-bit seed (the unit's byte filler).
extern "C" __global__ void XK_FN(4)(int8_t* dst, int64_t count, uint64_t seed) {
  const int64_t i = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < count) dst[i] = operand_fill::fill_tail_byte(seed, uint64_t(i));
}

// Function 5: gathers listed rows of a plane.
extern "C" __global__ void XK_FN(5)(const int8_t* plane, int8_t* out, const uint64_t* rows, int count,
                                    int row_bytes) {
  const int64_t i = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (row_bytes <= 0 || i >= int64_t(count) * row_bytes) return;
  out[i] = plane[rows[i / row_bytes] * uint64_t(row_bytes) + uint64_t(i % row_bytes)];
}

// Function 6: the 16 transcript words of one 16 x 16 block, by one thread (replay of a
// candidate without the tensor cores).
extern "C" __global__ void XK_FN(6)(const int8_t* A, const int8_t* B, uint64_t row, uint64_t col,
                                    uint32_t* state_out) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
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
