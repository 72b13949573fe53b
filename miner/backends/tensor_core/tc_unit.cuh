#pragma once
// Host operations of a tensor-core unit, written once. Each unit's .cu declares its kernels
// in its own namespace and describes itself with a `Unit` record:
//
//   struct Unit {
//     using Traits = ...;                       // tc_traits.h
//     static constexpr auto mine = &ns::headless_mine_kernel<false>;
//     static constexpr auto mine_debug = &ns::headless_mine_kernel<true>;
//     static constexpr auto debug_tile = &ns::debug_gemm_tile_kernel;
//     static constexpr auto coords = &ns::dump_headless_coords_kernel;
//     static constexpr auto fill = ...;         // fill, index extraction, sparse noise
//     static constexpr auto extract = ...;
//     static constexpr auto apply = ...;
//     static constexpr int kSparseBandCols;     // columns per sparse-noise block
//     static constexpr int kNoiseRanks[];       // ranks of noise_gen
//     static constexpr bool kNoiseNeedsBFactors;// noise_gen refuses null b_right / b_left
//   };
//
// Every operation checks its arguments before the step they belong to, enqueues on the
// caller's stream, never synchronises, and returns 0, 1 (refused) or the runtime's code.

#include <cuda_runtime.h>

#include "backends/backend_table.h"
#include "backends/headless_common.h"
#include "backends/noise_factors.h"
#include "backends/tensor_core/tc_candidates.h"
#include "backends/tensor_core/tc_params.h"
#include "backends/tensor_core/tc_shapes.h"

namespace kovra::tc {

template <class Unit>
struct UnitOps {
  using T = typename Unit::Traits;
  using Shapes = FamilyShapes<T>;

  static int fill_int8(int8_t* dst, int64_t count, uint64_t seed, cudaStream_t stream) {
    if (dst == nullptr || count <= 0) return cudaErrorInvalidValue;
    const dim3 grid(static_cast<unsigned>(headless_common::fill_blocks(count)));
    Unit::fill<<<grid, headless_common::kFillThreads, 0, stream>>>(dst, count, seed);
    return static_cast<int>(cudaGetLastError());
  }

  static int noise_gen(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right,
                       int8_t* b_right, int8_t* b_left, const uint8_t* a_noise_seed,
                       const uint8_t* b_noise_seed, cudaStream_t stream) {
    bool rank_ok = false;
    for (int r : Unit::kNoiseRanks) rank_ok = rank_ok || r == rank;
    if (!rank_ok || M < 1 || N < 1 || K < 1 || a_left == nullptr || a_right == nullptr ||
        a_noise_seed == nullptr || b_noise_seed == nullptr) {
      return cudaErrorInvalidValue;
    }
    if (Unit::kNoiseNeedsBFactors && (b_right == nullptr || b_left == nullptr)) {
      return cudaErrorInvalidValue;
    }
    return launch_noise_factors(rank, M, N, K, a_left, a_right, b_right, b_left, a_noise_seed,
                                b_noise_seed, stream);
  }

  // Index extraction of R, then X_out = X + L * R in bands of kSparseBandCols columns.
  static int apply_sparse_noise(const int8_t* X, const int8_t* L, const int8_t* R, int8_t* X_out,
                                int16_t* idx1, int16_t* idx2, int rows, int K, int rank,
                                cudaStream_t stream) {
    if (X == nullptr || L == nullptr || R == nullptr || X_out == nullptr || idx1 == nullptr ||
        idx2 == nullptr || rows < 1 || K < 1 || rank < 1) {
      return cudaErrorInvalidValue;
    }
    const unsigned extract_blocks = static_cast<unsigned>(
        (K + headless_common::kExtractThreads - 1) / headless_common::kExtractThreads);
    Unit::extract<<<extract_blocks, headless_common::kExtractThreads, 0, stream>>>(R, idx1, idx2,
                                                                                  K, rank);
    const cudaError_t extracted = cudaGetLastError();
    if (extracted != cudaSuccess) return static_cast<int>(extracted);
    const dim3 grid(static_cast<unsigned>(rows),
                    static_cast<unsigned>((K + Unit::kSparseBandCols - 1) / Unit::kSparseBandCols));
    Unit::apply<<<grid, headless_common::kApplyThreads, static_cast<size_t>(rank), stream>>>(
        X, L, idx1, idx2, X_out, rows, K, rank);
    return static_cast<int>(cudaGetLastError());
  }

  // The mining launch (both instances): attributes, one block per tile, last error.
  template <bool Debug>
  static int launch_mine(const MineParams& p, cudaStream_t stream) {
    auto kernel = Debug ? Unit::mine_debug : Unit::mine;
    cudaError_t rc = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                          Shapes::kDynamicSmem);
    if (rc != cudaSuccess) return static_cast<int>(rc);
    rc = cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout, 100);
    if (rc != cudaSuccess) return static_cast<int>(rc);
    const dim3 grid(static_cast<unsigned>(Shapes::mining_blocks(p.M, p.N)));
    kernel<<<grid, T::kThreads, Shapes::kDynamicSmem, stream>>>(p);
    return static_cast<int>(cudaGetLastError());
  }

  static int headless_mine_raw(const int8_t* A_noised, const int8_t* B_noised, int M, int N,
                               int K, HostSignalHeader* header, HostSignalSync* sync,
                               const uint32_t* target, const uint32_t* key, int rank,
                               uint32_t* aux, cudaStream_t stream) {
    if (A_noised == nullptr || B_noised == nullptr || header == nullptr || sync == nullptr ||
        target == nullptr || key == nullptr || !Shapes::mining_shape_ok(M, N, K, rank)) {
      return cudaErrorInvalidValue;
    }
    const MineParams p{A_noised, B_noised, M,       N,       K, rank, header, sync,
                       target,   key,      nullptr, nullptr, nullptr, 0,   aux};
    return launch_mine<false>(p, stream);
  }

  // Sparse noise of A, then of B, each checked just before it runs; a refusal of B or of
  // the mining arguments therefore comes after A's (and B's) noise was enqueued.
  static int sparse_noise_both(const int8_t* A, const int8_t* B, const int8_t* a_left,
                               const int8_t* b_left, const int8_t* a_right, const int8_t* b_right,
                               int8_t* A_noised, int8_t* B_noised, int16_t* a_idx1,
                               int16_t* a_idx2, int16_t* b_idx1, int16_t* b_idx2, int M, int N,
                               int K, int rank, cudaStream_t stream) {
    const int a = apply_sparse_noise(A, a_left, a_right, A_noised, a_idx1, a_idx2, M, K, rank,
                                     stream);
    if (a != 0) return a;
    if (N < 1) return cudaErrorInvalidValue;
    return apply_sparse_noise(B, b_left, b_right, B_noised, b_idx1, b_idx2, N, K, rank, stream);
  }

  static int sparse_headless_mine_raw(const int8_t* A, const int8_t* B, const int8_t* a_left,
                                      const int8_t* b_left, const int8_t* a_right,
                                      const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
                                      int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1,
                                      int16_t* b_idx2, int M, int N, int K, int rank,
                                      HostSignalHeader* header, HostSignalSync* sync,
                                      const uint32_t* target, const uint32_t* key, uint32_t* aux,
                                      cudaStream_t stream) {
    const int noise = sparse_noise_both(A, B, a_left, b_left, a_right, b_right, A_noised,
                                        B_noised, a_idx1, a_idx2, b_idx1, b_idx2, M, N, K, rank,
                                        stream);
    if (noise != 0) return noise;
    return headless_mine_raw(A_noised, B_noised, M, N, K, header, sync, target, key, rank, aux,
                             stream);
  }

  static int sparse_headless_mine_debug(const int8_t* A, const int8_t* B, const int8_t* a_left,
                                        const int8_t* b_left, const int8_t* a_right,
                                        const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
                                        int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1,
                                        int16_t* b_idx2, int M, int N, int K, int rank,
                                        HostSignalHeader* header, HostSignalSync* sync,
                                        const uint32_t* target, const uint32_t* key,
                                        VorexHeadlessJackpotDumpEntry* entries, int32_t* values,
                                        uint32_t* value_counts, int steps, cudaStream_t stream) {
    const int noise = sparse_noise_both(A, B, a_left, b_left, a_right, b_right, A_noised,
                                        B_noised, a_idx1, a_idx2, b_idx1, b_idx2, M, N, K, rank,
                                        stream);
    if (noise != 0) return noise;
    if (A_noised == nullptr || B_noised == nullptr || header == nullptr || sync == nullptr ||
        target == nullptr || key == nullptr || entries == nullptr || values == nullptr ||
        value_counts == nullptr || !Shapes::dump_steps_ok(steps) ||
        !Shapes::mining_shape_ok(M, N, K, rank)) {
      return cudaErrorInvalidValue;
    }
    const MineParams p{A_noised, B_noised, M,      N,      K,            rank,  header, sync,
                       target,   key,      entries, values, value_counts, steps, nullptr};
    return launch_mine<true>(p, stream);
  }

  static int dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta,
                                  cudaStream_t stream) {
    if (rows == nullptr || cols == nullptr || meta == nullptr) return cudaErrorInvalidValue;
    Unit::coords<<<1, T::kThreads, 0, stream>>>(rows, cols, meta);
    return static_cast<int>(cudaGetLastError());
  }

  static int debug_gemm_tile(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts,
                             int tile_m, int tile_n, int K, cudaStream_t stream) {
    if (A == nullptr || B == nullptr || C == nullptr || counts == nullptr ||
        !Shapes::debug_tile_ok(tile_m, tile_n, K)) {
      return cudaErrorInvalidValue;
    }
    cudaError_t rc = cudaFuncSetAttribute(Unit::debug_tile,
                                          cudaFuncAttributeMaxDynamicSharedMemorySize,
                                          Shapes::kDynamicSmem);
    if (rc != cudaSuccess) return static_cast<int>(rc);
    rc = cudaFuncSetAttribute(Unit::debug_tile, cudaFuncAttributePreferredSharedMemoryCarveout,
                              100);
    if (rc != cudaSuccess) return static_cast<int>(rc);
    const TileParams p{A, B, C, counts, tile_m, tile_n, K};
    Unit::debug_tile<<<1, T::kThreads, Shapes::kDynamicSmem, stream>>>(p);
    return static_cast<int>(cudaGetLastError());
  }
};

}  // namespace kovra::tc
