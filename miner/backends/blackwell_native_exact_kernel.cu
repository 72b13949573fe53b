// The native exact debug kernels (bodies in native_exact.h) and their launchers. Device code for
// compute capability 12.0 only: on any other GPU the launches fail with the runtime's
// no-kernel-image error.
#include "backends/native_exact.h"

namespace vorex_blackwell_native_exact {

using namespace kovra::native_exact;
using kovra::DeviceThreads;

// One block, thread n: candidate n.
__global__ void __launch_bounds__(kRankTileThreads)
    debug_rank_tile_kernel(const int8_t* A, const int8_t* B, const uint32_t* transcript_in,
                           uint32_t* hashes, uint32_t* transcript_out, int K, int tile_row,
                           int tile_col, int k_offset, int step) {
  debug_rank_tile<DeviceThreads>(A, B, transcript_in, hashes, transcript_out, K, tile_row, tile_col, k_offset,
                                 step);
}

// Block n owns candidate n; thread i computes its cell i.
__global__ void __launch_bounds__(kOwnerThreads)
    owner_debug_rank_tile_kernel(const int8_t* A, const int8_t* B, const uint32_t* transcript_in,
                                 uint32_t* hashes, uint32_t* transcript_out, int K, int tile_row,
                                 int tile_col, int k_offset, int step) {
  owner_debug_rank_tile<DeviceThreads>(A, B, transcript_in, hashes, transcript_out, K, tile_row, tile_col,
                                       k_offset, step);
}

// Block n owns candidate n over every rank step of K.
__global__ void __launch_bounds__(kOwnerThreads)
    owner_debug_full_tile_kernel(const int8_t* A, const int8_t* B, const uint32_t* transcript_in,
                                 uint32_t* hashes, uint32_t* transcript_out, int K, int tile_row,
                                 int tile_col) {
  owner_debug_full_tile<DeviceThreads>(A, B, transcript_in, hashes, transcript_out, K, tile_row, tile_col);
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
