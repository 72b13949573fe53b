// CMP 170HX mining with two-way dot-product instruction (dp2a): A's bytes are widened to int16 pairs once per K step, each column then takes two dp2a.
#include "backends/cmp170hx_dp2a_mining_kernel.h"

#include "backends/cmp170hx_int_unit.cuh"

namespace vorex_cmp170hx_dp2a {

using kovra::cmp170hx_int::Dp2aDot;

// One block of 128 threads per 128 x 128 tile (x: tile row, y: tile column); thread t
// mines candidate t. Dump pointers are null and steps 0 unless debugging.
__global__ void __launch_bounds__(kovra::cmp170hx_int::kMineThreads)
    headless_mine_kernel(const int8_t* A, const int8_t* B, int M, int N, int K, int rank,
                         kovra::HostSignalHeader* header, kovra::HostSignalSync* sync,
                         const uint32_t* target, const uint32_t* key,
                         kovra::VorexHeadlessJackpotDumpEntry* entries, int32_t* values,
                         uint32_t* value_counts, int steps) {
  const kovra::cmp170hx_int::MineArgs args{A,   B,      M,    N,       K,       rank,         header,
                                           sync, target, key, entries, values, value_counts, steps};
  kovra::cmp170hx_int::mine_thread<Dp2aDot>(args, blockIdx.x, blockIdx.y, threadIdx.x);
}

// One thread per cell of C.
__global__ void debug_gemm_tile_kernel(const int8_t* A, const int8_t* B, int32_t* C,
                                       int32_t* counts, int tile_m, int tile_n, int K) {
  const int64_t g = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  kovra::cmp170hx_int::debug_gemm_tile_thread<Dp2aDot>(A, B, C, counts, tile_m, tile_n, K, g);
}

__global__ void dump_headless_coords_kernel(uint16_t* rows, uint16_t* cols, int32_t* meta) {
  kovra::cmp170hx_int::dump_coords_thread(rows, cols, meta, threadIdx.x);
}

}  // namespace vorex_cmp170hx_dp2a

namespace kovra {

using Opsdp2a = cmp170hx_int::IntUnitOps<vorex_cmp170hx_dp2a::headless_mine_kernel,
                                      vorex_cmp170hx_dp2a::debug_gemm_tile_kernel,
                                      vorex_cmp170hx_dp2a::dump_headless_coords_kernel>;

int vorex_cmp170hx_dp2a_fill_int8(int8_t* dst, int64_t count, uint64_t seed, cudaStream_t stream) {
  return Opsdp2a::fill_int8(dst, count, seed, stream);
}

int vorex_cmp170hx_dp2a_sparse_headless_mine_raw(
    const int8_t* A, const int8_t* B, const int8_t* a_left, const int8_t* b_left,
    const int8_t* a_right, const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
    int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1, int16_t* b_idx2, int M, int N, int K,
    int rank, HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
    const uint32_t* key, uint32_t* aux, cudaStream_t stream) {
  return Opsdp2a::sparse_headless_mine_raw(A, B, a_left, b_left, a_right, b_right, A_noised,
                                          B_noised, a_idx1, a_idx2, b_idx1, b_idx2, M, N, K, rank,
                                          header, sync, target, key, aux, stream);
}

int vorex_cmp170hx_dp2a_sparse_headless_mine_debug(
    const int8_t* A, const int8_t* B, const int8_t* a_left, const int8_t* b_left,
    const int8_t* a_right, const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
    int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1, int16_t* b_idx2, int M, int N, int K,
    int rank, HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
    const uint32_t* key, VorexHeadlessJackpotDumpEntry* entries, int32_t* values,
    uint32_t* value_counts, int steps, cudaStream_t stream) {
  return Opsdp2a::sparse_headless_mine_debug(A, B, a_left, b_left, a_right, b_right, A_noised,
                                            B_noised, a_idx1, a_idx2, b_idx1, b_idx2, M, N, K,
                                            rank, header, sync, target, key, entries, values,
                                            value_counts, steps, stream);
}

int vorex_cmp170hx_dp2a_dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta,
                                             cudaStream_t stream) {
  return Opsdp2a::dump_headless_coords(rows, cols, meta, stream);
}

int vorex_cmp170hx_dp2a_debug_gemm_tile(const int8_t* A, const int8_t* B, int32_t* C,
                                        int32_t* counts, int tile_m, int tile_n, int K,
                                        cudaStream_t stream) {
  return Opsdp2a::debug_gemm_tile(A, B, C, counts, tile_m, tile_n, K, stream);
}

}  // namespace kovra
