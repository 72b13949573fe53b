#pragma once
// The common kernels and BLAKE3 device constants that every mining unit compiles into its
// own image (include this from exactly one .cu per unit). Everything here has internal
// linkage, so each unit registers its own copy with the runtime and a launch on a device
// the unit has no image for fails like any other kernel of that unit.

#include <cuda_runtime.h>

#include <cstdint>

#include "backends/headless_common.h"
#include "backends/tensor_core/tc_prep.cuh"

namespace blake3 {

// Parameters of one compression: block counter, block length, flags (16 bytes).
struct CompressParams {
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;
};
static_assert(sizeof(CompressParams) == 16, "compression parameters are 16 bytes");

static __constant__ uint32_t IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                      0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
static __constant__ CompressParams COMPRESS_PARAMS_INNER_NODE = {0, 64, 0x14};  // PARENT|KEYED
static __constant__ CompressParams COMPRESS_PARAMS_ROOT = {0, 64, 0x1c};  // PARENT|ROOT|KEYED
// CHUNK_START | CHUNK_END | ROOT | KEYED_HASH: the one-block keyed transcript hash.
static __constant__ CompressParams COMPRESS_PARAMS_SINGLE_BLOCK_KEYED = {0, 64, 0x1b};

}  // namespace blake3

namespace vorex_headless_common {

static __global__ void fill_int8_kernel(int8_t* dst, int64_t count, uint64_t seed) {
  kovra::tc::prep::fill_int8(dst, count, seed);
}

static __global__ void extract_sparse_indices_kernel(const int8_t* R, int16_t* idx1, int16_t* idx2,
                                                     int K, int rank) {
  kovra::tc::prep::extract_sparse_indices(R, idx1, idx2, K, rank);
}

// Grid (rows, bands); `rank` bytes of dynamic shared memory hold row r of L.
static __global__ void apply_sparse_noise_kernel(const int8_t* X, const int8_t* L,
                                                 const int16_t* idx1, const int16_t* idx2,
                                                 int8_t* X_out, int rows, int K, int rank) {
  kovra::tc::prep::apply_sparse_noise(X, L, idx1, idx2, X_out, rows, K, rank);
}

// The three kernels for a unit record that prepares its operands with the common kernels.
namespace {
struct PrepKernels {
  static constexpr auto fill = &fill_int8_kernel;
  static constexpr auto extract = &extract_sparse_indices_kernel;
  static constexpr auto apply = &apply_sparse_noise_kernel;
};
}  // namespace

}  // namespace vorex_headless_common

namespace kovra {
namespace headless_common {

// Launch helpers of the unit that includes this file. Each returns the runtime's last error.

static inline int launch_fill_int8(int8_t* dst, int64_t count, uint64_t seed,
                                   cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned>(fill_blocks(count)));
  vorex_headless_common::fill_int8_kernel<<<grid, kFillThreads, 0, stream>>>(dst, count, seed);
  return static_cast<int>(cudaGetLastError());
}

// Extraction of R's indices, then X_out = X + L * R over a grid of rows x ceil(K /
// band_cols) blocks.
static inline int launch_sparse_step(const int8_t* X, const int8_t* L, const int8_t* R,
                                     int8_t* X_out, int16_t* idx1, int16_t* idx2, int rows, int K,
                                     int rank, int band_cols, cudaStream_t stream) {
  const unsigned extract_blocks = static_cast<unsigned>((K + kExtractThreads - 1) / kExtractThreads);
  vorex_headless_common::extract_sparse_indices_kernel<<<extract_blocks, kExtractThreads, 0,
                                                         stream>>>(R, idx1, idx2, K, rank);
  const cudaError_t extracted = cudaGetLastError();
  if (extracted != cudaSuccess) return static_cast<int>(extracted);
  const dim3 grid(static_cast<unsigned>(rows), static_cast<unsigned>((K + band_cols - 1) / band_cols));
  vorex_headless_common::apply_sparse_noise_kernel<<<grid, kApplyThreads,
                                                     static_cast<size_t>(rank), stream>>>(
      X, L, idx1, idx2, X_out, rows, K, rank);
  return static_cast<int>(cudaGetLastError());
}

}  // namespace headless_common
}  // namespace kovra
