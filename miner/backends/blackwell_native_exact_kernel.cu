// The native exact debug kernels (see native_exact.h) and their launchers. Device code for
// compute capability 12.0 only: on any other GPU the launches fail with the runtime's
// no-kernel-image error.
#include "backends/native_exact.h"

namespace vorex_blackwell_native_exact {

using namespace kovra::native_exact;
using kovra::kTranscriptWords;

namespace {

// XOR of one value per thread over a block of kOwnerThreads; every thread gets the result.
__device__ __forceinline__ uint32_t block_xor(uint32_t v) {
  __shared__ uint32_t warp_xor[kOwnerThreads / 32];
  for (int offset = 16; offset > 0; offset >>= 1) v ^= __shfl_xor_sync(0xffffffffu, v, offset);
  if ((threadIdx.x & 31) == 0) warp_xor[threadIdx.x / 32] = v;
  __syncthreads();
  uint32_t all = 0;
  for (int w = 0; w < kOwnerThreads / 32; ++w) all ^= warp_xor[w];
  __syncthreads();  // the words are reused by the next step
  return all;
}

}  // namespace

// One block, thread n: candidate n.
__global__ void __launch_bounds__(kRankTileThreads)
    debug_rank_tile_kernel(const int8_t* A, const int8_t* B, const uint32_t* transcript_in,
                           uint32_t* hashes, uint32_t* transcript_out, int K, int tile_row,
                           int tile_col, int k_offset, int step) {
  const int n = threadIdx.x;
  const uint32_t v = candidate_step_value(A, B, K, tile_row, tile_col, n, k_offset);
  fold_rank_step(transcript_in, transcript_out, hashes, n, step, v);
}

// Block n owns candidate n; thread i computes its cell i.
__global__ void __launch_bounds__(kOwnerThreads)
    owner_debug_rank_tile_kernel(const int8_t* A, const int8_t* B, const uint32_t* transcript_in,
                                 uint32_t* hashes, uint32_t* transcript_out, int K, int tile_row,
                                 int tile_col, int k_offset, int step) {
  const int n = blockIdx.x;
  const uint32_t v =
      block_xor(cell_dot(A, B, K, tile_row, tile_col, n, threadIdx.x, k_offset));
  if (threadIdx.x == 0) fold_rank_step(transcript_in, transcript_out, hashes, n, step, v);
}

// Block n owns candidate n over every rank step of K; its transcript lives in shared memory
// between the steps, and its hash word is the XOR of every step's value.
__global__ void __launch_bounds__(kOwnerThreads)
    owner_debug_full_tile_kernel(const int8_t* A, const int8_t* B, const uint32_t* transcript_in,
                                 uint32_t* hashes, uint32_t* transcript_out, int K, int tile_row,
                                 int tile_col) {
  __shared__ uint32_t state[kTranscriptWords];
  const int n = blockIdx.x;
  const int64_t base = int64_t(n) * kTranscriptWords;
  if (threadIdx.x < kTranscriptWords) state[threadIdx.x] = transcript_in[base + threadIdx.x];
  uint32_t hash = 0;
  for (int s = 0; s < K / kTileK; ++s) {
    const uint32_t v = block_xor(cell_dot(A, B, K, tile_row, tile_col, n, threadIdx.x, s * kTileK));
    if (threadIdx.x == 0) {
      state[s % kTranscriptWords] = kovra::transcript_fold_word(state[s % kTranscriptWords], v);
      hash ^= v;
    }
  }
  __syncthreads();
  if (threadIdx.x < kTranscriptWords) transcript_out[base + threadIdx.x] = state[threadIdx.x];
  if (threadIdx.x == 0) hashes[n] = hash;
}

}  // namespace vorex_blackwell_native_exact

namespace kovra {
namespace native_exact {

namespace kernels = vorex_blackwell_native_exact;

int native_exact_debug_rank_tile(const int8_t* A, const int8_t* B, const uint32_t* transcript_in,
                                 uint32_t* hashes, uint32_t* transcript_out, int M, int N, int K,
                                 int tile_row, int tile_col, int k_offset, int step,
                                 cudaStream_t stream) {
  if (!args_ok(A, B, hashes, transcript_out, M, N, K, tile_row, tile_col, true, k_offset, step)) {
    return cudaErrorInvalidValue;
  }
  kernels::debug_rank_tile_kernel<<<1, kRankTileThreads, 0, stream>>>(
      A, B, transcript_in, hashes, transcript_out, K, tile_row, tile_col, k_offset, step);
  return static_cast<int>(cudaGetLastError());
}

int native_exact_owner_debug_rank_tile(const int8_t* A, const int8_t* B,
                                       const uint32_t* transcript_in, uint32_t* hashes,
                                       uint32_t* transcript_out, int M, int N, int K,
                                       int tile_row, int tile_col, int k_offset, int step,
                                       cudaStream_t stream) {
  if (!args_ok(A, B, hashes, transcript_out, M, N, K, tile_row, tile_col, true, k_offset, step)) {
    return cudaErrorInvalidValue;
  }
  kernels::owner_debug_rank_tile_kernel<<<kOwnerBlocks, kOwnerThreads, 0, stream>>>(
      A, B, transcript_in, hashes, transcript_out, K, tile_row, tile_col, k_offset, step);
  return static_cast<int>(cudaGetLastError());
}

int native_exact_owner_debug_full_tile(const int8_t* A, const int8_t* B,
                                       const uint32_t* transcript_in, uint32_t* hashes,
                                       uint32_t* transcript_out, int M, int N, int K,
                                       int tile_row, int tile_col, cudaStream_t stream) {
  if (!args_ok(A, B, hashes, transcript_out, M, N, K, tile_row, tile_col, false, 0, 0)) {
    return cudaErrorInvalidValue;
  }
  kernels::owner_debug_full_tile_kernel<<<kOwnerBlocks, kOwnerThreads, 0, stream>>>(
      A, B, transcript_in, hashes, transcript_out, K, tile_row, tile_col);
  return static_cast<int>(cudaGetLastError());
}

}  // namespace native_exact
}  // namespace kovra
