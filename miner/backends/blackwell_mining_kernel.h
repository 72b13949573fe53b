#pragma once
// The operations of the blackwell_sm120 unit that the Hopper descriptor uses as its own slots
// 0, 1, 2 and 7, and its noise rank rule (Hopper's unit has no fill, noise or debug-tile kernels of its own). The
// blackwell_sm120 descriptor itself offers all but the sparse noise.

#include <cuda_runtime.h>

#include <cstdint>

namespace kovra {

int vorex_blackwell_fill_int8(int8_t* dst, int64_t count, uint64_t seed, cudaStream_t stream);
int vorex_blackwell_noise_gen(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right,
                              int8_t* b_right, int8_t* b_left, const uint8_t* a_noise_seed,
                              const uint8_t* b_noise_seed, cudaStream_t stream);
// The ranks vorex_blackwell_noise_gen takes.
bool vorex_blackwell_noise_rank_ok(int rank);
int vorex_blackwell_apply_sparse_noise(const int8_t* X, const int8_t* L, const int8_t* R,
                                       int8_t* X_out, int16_t* idx1, int16_t* idx2, int rows,
                                       int K, int rank, cudaStream_t stream);
int vorex_blackwell_debug_gemm_tile(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts,
                                    int tile_m, int tile_n, int K, cudaStream_t stream);

}  // namespace kovra
