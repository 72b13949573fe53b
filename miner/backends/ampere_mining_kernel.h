/*
 * Declares the entry points of one backend: matrix fill, noise generation and application, mining
 * launches, debug variants and signal block sizes. The work functions take the stream to run on
 * and return an int status. Raw mining receives matrices that are already noised, while the sparse
 * form receives the plain matrices with their noise factors, plus buffers for the noised matrices
 * and the index arrays.
 */
#pragma once
// The ampere_sm8x backend: compute capability 8.0 to 8.8 and the fallback of every device no other
// rule claims. Operations as described in backend_table.h; refusal rules and launch shapes in
// tensor_core/tc_shapes.h and tensor_core/tc_unit.cuh.

#include <cuda_runtime.h>

#include <cstdint>

#include "backends/backend_table.h"

namespace kovra {

int vorex_ampere_fill_int8(int8_t* dst, int64_t count, uint64_t seed, cudaStream_t stream);
// The factor order is a_left, a_right, b_right, b_left here, but a_left, b_left, a_right, b_right
// in the sparse mining calls. All are int8_t pointers, so a swapped pair still compiles.
int vorex_ampere_noise_gen(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right,
                           int8_t* b_right, int8_t* b_left, const uint8_t* a_noise_seed,
                           const uint8_t* b_noise_seed, cudaStream_t stream);
// Handles one matrix per call, with rows as its row count, so A and B each need their own call,
// factors and index arrays.
int vorex_ampere_apply_sparse_noise(const int8_t* X, const int8_t* L, const int8_t* R,
                                    int8_t* X_out, int16_t* idx1, int16_t* idx2, int rows, int K,
                                    int rank, cudaStream_t stream);
int vorex_ampere_headless_mine_raw(const int8_t* A_noised, const int8_t* B_noised, int M, int N,
                                   int K, HostSignalHeader* header, HostSignalSync* sync,
                                   const uint32_t* target, const uint32_t* key, int rank,
                                   cudaStream_t stream);
int vorex_ampere_sparse_headless_mine_raw(const int8_t* A, const int8_t* B, const int8_t* a_left,
                                          const int8_t* b_left, const int8_t* a_right,
                                          const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
                                          int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1,
                                          int16_t* b_idx2, int M, int N, int K, int rank,
                                          HostSignalHeader* header, HostSignalSync* sync,
                                          const uint32_t* target, const uint32_t* key,
                                          cudaStream_t stream);
// Takes the same parameters as the sparse mining call up to key, then the dump arrays and steps,
// with the stream still last.
int vorex_ampere_sparse_headless_mine_debug(
    const int8_t* A, const int8_t* B, const int8_t* a_left, const int8_t* b_left,
    const int8_t* a_right, const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
    int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1, int16_t* b_idx2, int M, int N, int K,
    int rank, HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
    const uint32_t* key, VorexHeadlessJackpotDumpEntry* entries, int32_t* values,
    uint32_t* value_counts, int steps, cudaStream_t stream);
int vorex_ampere_dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta,
                                      cudaStream_t stream);
// C is int32_t because int8 products outgrow their inputs: one reaches 16384, and a sum of 1024 of
// them 16777216.
int vorex_ampere_debug_gemm_tile(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts,
                                 int tile_m, int tile_n, int K, cudaStream_t stream);
// This and the next function return a size in bytes, not a status.
uint64_t vorex_ampere_signal_header_bytes();
uint64_t vorex_ampere_signal_sync_bytes();

}  // namespace kovra
