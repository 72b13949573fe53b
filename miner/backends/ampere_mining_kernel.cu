// Ampere mining unit: 128 x 128 tiles, 64-deep K steps, 16x8x32 integer MMA, 3-stage cp.async, 128
// threads.
#include "backends/ampere_mining_kernel.h"

#include "backends/headless_common.cuh"
#include "backends/tensor_core/tc_kernel.cuh"
#include "backends/tensor_core/tc_prep.cuh"
#include "backends/tensor_core/tc_unit.cuh"

namespace vorex_ampere {

using Traits = kovra::tc::AmpereTraits;

// Mining kernel: one block per tile; the debug instance also writes the jackpot dump.
template <bool Debug>
__global__ void __launch_bounds__(Traits::kThreads, 1)
    headless_mine_kernel(kovra::tc::MineParams p) {
  kovra::tc::mine<Traits, Debug ? kovra::tc::DumpMode::kDebug : kovra::tc::DumpMode::kMining>(p);
}
template __global__ void headless_mine_kernel<false>(kovra::tc::MineParams);
template __global__ void headless_mine_kernel<true>(kovra::tc::MineParams);

__global__ void __launch_bounds__(Traits::kThreads, 1)
    debug_gemm_tile_kernel(kovra::tc::TileParams p) {
  kovra::tc::debug_gemm_tile<Traits>(p);
}

__global__ void __launch_bounds__(Traits::kThreads)
    dump_headless_coords_kernel(uint16_t* rows, uint16_t* cols, int32_t* meta) {
  kovra::tc::dump_headless_coords<Traits>(rows, cols, meta);
}

// This unit's own operand-preparation kernels (the same bytes as the common ones).
__global__ void fill_int8_kernel(int8_t* dst, int64_t count, uint64_t seed) {
  kovra::tc::prep::fill_int8(dst, count, seed);
}

__global__ void extract_sparse_indices_kernel(const int8_t* R, int16_t* idx1, int16_t* idx2, int K,
                                              int rank) {
  kovra::tc::prep::extract_sparse_indices(R, idx1, idx2, K, rank);
}

__global__ void apply_sparse_noise_kernel(const int8_t* X, const int8_t* L, const int16_t* idx1,
                                          const int16_t* idx2, int8_t* X_out, int rows, int K,
                                          int rank) {
  kovra::tc::prep::apply_sparse_noise(X, L, idx1, idx2, X_out, rows, K, rank);
}

}  // namespace vorex_ampere

namespace kovra {
namespace {

struct Unit {
  using Traits = kovra::tc::AmpereTraits;
  static constexpr auto mine = &vorex_ampere::headless_mine_kernel<false>;
  static constexpr auto mine_debug = &vorex_ampere::headless_mine_kernel<true>;
  static constexpr auto debug_tile = &vorex_ampere::debug_gemm_tile_kernel;
  static constexpr auto coords = &vorex_ampere::dump_headless_coords_kernel;
  static constexpr auto fill = &vorex_ampere::fill_int8_kernel;
  static constexpr auto extract = &vorex_ampere::extract_sparse_indices_kernel;
  static constexpr auto apply = &vorex_ampere::apply_sparse_noise_kernel;
  static constexpr int kSparseBandCols = 512;
  static constexpr int kNoiseRanks[] = {64, 128, 256};
  static constexpr bool kNoiseNeedsBFactors = true;
};
using Ops = tc::UnitOps<Unit>;

}  // namespace

int vorex_ampere_fill_int8(int8_t* dst, int64_t count, uint64_t seed, cudaStream_t stream) {
  return Ops::fill_int8(dst, count, seed, stream);
}

int vorex_ampere_noise_gen(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right,
                           int8_t* b_right, int8_t* b_left, const uint8_t* a_noise_seed,
                           const uint8_t* b_noise_seed, cudaStream_t stream) {
  return Ops::noise_gen(rank, M, N, K, a_left, a_right, b_right, b_left, a_noise_seed, b_noise_seed,
                        stream);
}

int vorex_ampere_apply_sparse_noise(const int8_t* X, const int8_t* L, const int8_t* R,
                                    int8_t* X_out, int16_t* idx1, int16_t* idx2, int rows, int K,
                                    int rank, cudaStream_t stream) {
  return Ops::apply_sparse_noise(X, L, R, X_out, idx1, idx2, rows, K, rank, stream);
}

int vorex_ampere_headless_mine_raw(const int8_t* A_noised, const int8_t* B_noised, int M, int N,
                                   int K, HostSignalHeader* header, HostSignalSync* sync,
                                   const uint32_t* target, const uint32_t* key, int rank,
                                   cudaStream_t stream) {
  return Ops::headless_mine_raw(A_noised, B_noised, M, N, K, header, sync, target, key, rank,
                                nullptr, stream);
}

int vorex_ampere_sparse_headless_mine_raw(const int8_t* A, const int8_t* B, const int8_t* a_left,
                                          const int8_t* b_left, const int8_t* a_right,
                                          const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
                                          int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1,
                                          int16_t* b_idx2, int M, int N, int K, int rank,
                                          HostSignalHeader* header, HostSignalSync* sync,
                                          const uint32_t* target, const uint32_t* key,
                                          cudaStream_t stream) {
  return Ops::sparse_headless_mine_raw(A, B, a_left, b_left, a_right, b_right, A_noised, B_noised,
                                       a_idx1, a_idx2, b_idx1, b_idx2, M, N, K, rank, header, sync,
                                       target, key, nullptr, stream);
}

int vorex_ampere_sparse_headless_mine_debug(
    const int8_t* A, const int8_t* B, const int8_t* a_left, const int8_t* b_left,
    const int8_t* a_right, const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
    int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1, int16_t* b_idx2, int M, int N, int K,
    int rank, HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
    const uint32_t* key, VorexHeadlessJackpotDumpEntry* entries, int32_t* values,
    uint32_t* value_counts, int steps, cudaStream_t stream) {
  return Ops::sparse_headless_mine_debug(
      A, B, a_left, b_left, a_right, b_right, A_noised, B_noised, a_idx1, a_idx2, b_idx1, b_idx2, M,
      N, K, rank, header, sync, target, key, entries, values, value_counts, steps, stream);
}

int vorex_ampere_dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta,
                                      cudaStream_t stream) {
  return Ops::dump_headless_coords(rows, cols, meta, stream);
}

int vorex_ampere_debug_gemm_tile(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts,
                                 int tile_m, int tile_n, int K, cudaStream_t stream) {
  return Ops::debug_gemm_tile(A, B, C, counts, tile_m, tile_n, K, stream);
}

uint64_t vorex_ampere_signal_header_bytes() { return kSignalHeaderBytes; }
uint64_t vorex_ampere_signal_sync_bytes() { return kSignalSyncBytes; }

}  // namespace kovra
