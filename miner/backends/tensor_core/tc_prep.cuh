#pragma once
// Bodies of the operand-preparation kernels (fill, sparse-index extraction, sparse-noise
// application): the common kernels of headless_common.cuh and the copies that the Turing,
// Ampere and CMP 170HX units carry in their own namespaces run this one code, so they write
// the same bytes.

#include <cstdint>

#include "backends/headless_common.h"

namespace kovra::tc::prep {

__device__ __forceinline__ void fill_int8(int8_t* dst, int64_t count, uint64_t seed) {
  const uint64_t g = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  operand_fill::fill_int8_thread(dst, count, seed, g);
}

__device__ __forceinline__ void extract_sparse_indices(const int8_t* R, int16_t* idx1,
                                                       int16_t* idx2, int K, int rank) {
  const int64_t c = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  headless_common::extract_sparse_indices_thread(R, idx1, idx2, K, rank, c);
}

// Grid (rows, bands); `rank` bytes of dynamic shared memory hold row r of L.
__device__ __forceinline__ void apply_sparse_noise(const int8_t* X, const int8_t* L,
                                                   const int16_t* idx1, const int16_t* idx2,
                                                   int8_t* X_out, int rows, int K, int rank) {
  extern __shared__ int8_t l_row[];
  const int64_t r = blockIdx.x;
  if (r >= rows) return;
  for (int t = threadIdx.x; t < rank; t += blockDim.x) l_row[t] = L[r * rank + t];
  __syncthreads();
  headless_common::apply_sparse_noise_thread(X, l_row, idx1, idx2, X_out, rows, K, r, blockIdx.y,
                                             gridDim.y, threadIdx.x, blockDim.x);
}

}  // namespace kovra::tc::prep
