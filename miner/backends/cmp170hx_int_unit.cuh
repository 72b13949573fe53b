#pragma once
// Host operations shared by the two CMP 170HX integer units (dp2a and scalar). Each unit's
// .cu defines its three kernels in its own namespace and instantiates `IntUnitOps` with
// them; the checks, launch shapes and results are therefore the same in both units and
// only the kernels' multiply-add differs.

#include <cuda_runtime.h>

#include "backends/backend_table.h"
#include "backends/cmp170hx_int_mining.h"
#include "backends/headless_common.cuh"

namespace kovra {
namespace cmp170hx_int {

// The integer units apply sparse noise in bands of 4096 columns per block.
constexpr int kSparseBandCols = 4096;

using MineKernel = void (*)(const int8_t*, const int8_t*, int, int, int, int, HostSignalHeader*,
                            HostSignalSync*, const uint32_t*, const uint32_t*,
                            VorexHeadlessJackpotDumpEntry*, int32_t*, uint32_t*, int);
using DebugTileKernel = void (*)(const int8_t*, const int8_t*, int32_t*, int32_t*, int, int, int);
using CoordsKernel = void (*)(uint16_t*, uint16_t*, int32_t*);

// Shape rule of the mining step: whole 128 x 128 tiles; K made of whole rank steps; rank
// steps of whole 4-byte words.
inline bool mining_shape_ok(int M, int N, int K, int rank) {
  return M >= 1 && N >= 1 && K >= 1 && rank >= 1 && M % kTile == 0 && N % kTile == 0 &&
         K % rank == 0 && rank % 4 == 0;
}

inline dim3 mining_grid(int M, int N) {
  return dim3(static_cast<unsigned>(M / kTile), static_cast<unsigned>(N / kTile));
}

template <MineKernel Mine, DebugTileKernel Tile, CoordsKernel Coords>
struct IntUnitOps {
  static int fill_int8(int8_t* dst, int64_t count, uint64_t seed, cudaStream_t stream) {
    if (dst == nullptr || count <= 0) return cudaErrorInvalidValue;
    return headless_common::launch_fill_int8(dst, count, seed, stream);
  }

  // The fused attempt: A's sparse noise, B's sparse noise, then the mining kernel. Each
  // stage checks its own arguments just before it runs, so a refusal of B or of the mining
  // shape comes after A's (and B's) noise was enqueued.
  static int sparse_mine(const int8_t* A, const int8_t* B, const int8_t* a_left,
                         const int8_t* b_left, const int8_t* a_right, const int8_t* b_right,
                         int8_t* A_noised, int8_t* B_noised, int16_t* a_idx1, int16_t* a_idx2,
                         int16_t* b_idx1, int16_t* b_idx2, int M, int N, int K, int rank,
                         HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                         const uint32_t* key, VorexHeadlessJackpotDumpEntry* entries,
                         int32_t* values, uint32_t* value_counts, int steps, cudaStream_t stream) {
    if (A == nullptr || a_left == nullptr || a_right == nullptr || A_noised == nullptr ||
        a_idx1 == nullptr || a_idx2 == nullptr || M < 1 || K < 1 || rank < 1) {
      return cudaErrorInvalidValue;
    }
    int rc = headless_common::launch_sparse_step(A, a_left, a_right, A_noised, a_idx1, a_idx2, M,
                                                 K, rank, kSparseBandCols, stream);
    if (rc != 0) return rc;
    if (B == nullptr || b_left == nullptr || b_right == nullptr || B_noised == nullptr ||
        b_idx1 == nullptr || b_idx2 == nullptr || N < 1) {
      return cudaErrorInvalidValue;
    }
    rc = headless_common::launch_sparse_step(B, b_left, b_right, B_noised, b_idx1, b_idx2, N, K,
                                             rank, kSparseBandCols, stream);
    if (rc != 0) return rc;
    if (header == nullptr || sync == nullptr || target == nullptr || key == nullptr) {
      return cudaErrorInvalidValue;
    }
    if (!mining_shape_ok(M, N, K, rank)) return cudaErrorInvalidValue;
    Mine<<<mining_grid(M, N), kMineThreads, 0, stream>>>(A_noised, B_noised, M, N, K, rank, header,
                                                         sync, target, key, entries, values,
                                                         value_counts, steps);
    return static_cast<int>(cudaGetLastError());
  }

  static int sparse_headless_mine_raw(const int8_t* A, const int8_t* B, const int8_t* a_left,
                                      const int8_t* b_left, const int8_t* a_right,
                                      const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
                                      int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1,
                                      int16_t* b_idx2, int M, int N, int K, int rank,
                                      HostSignalHeader* header, HostSignalSync* sync,
                                      const uint32_t* target, const uint32_t* key,
                                      uint32_t* /*aux: reserved, unused*/, cudaStream_t stream) {
    return sparse_mine(A, B, a_left, b_left, a_right, b_right, A_noised, B_noised, a_idx1, a_idx2,
                       b_idx1, b_idx2, M, N, K, rank, header, sync, target, key, nullptr, nullptr,
                       nullptr, 0, stream);
  }

  // The dump buffers go to the kernel as given; it writes them only when all three are
  // present, and never a step at or beyond `steps`.
  static int sparse_headless_mine_debug(const int8_t* A, const int8_t* B, const int8_t* a_left,
                                        const int8_t* b_left, const int8_t* a_right,
                                        const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
                                        int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1,
                                        int16_t* b_idx2, int M, int N, int K, int rank,
                                        HostSignalHeader* header, HostSignalSync* sync,
                                        const uint32_t* target, const uint32_t* key,
                                        VorexHeadlessJackpotDumpEntry* entries, int32_t* values,
                                        uint32_t* value_counts, int steps, cudaStream_t stream) {
    return sparse_mine(A, B, a_left, b_left, a_right, b_right, A_noised, B_noised, a_idx1, a_idx2,
                       b_idx1, b_idx2, M, N, K, rank, header, sync, target, key, entries, values,
                       value_counts, steps, stream);
  }

  static int dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta,
                                  cudaStream_t stream) {
    if (rows == nullptr || cols == nullptr || meta == nullptr) return cudaErrorInvalidValue;
    Coords<<<1, kMineThreads, 0, stream>>>(rows, cols, meta);
    return static_cast<int>(cudaGetLastError());
  }

  static int debug_gemm_tile(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts,
                             int tile_m, int tile_n, int K, cudaStream_t stream) {
    if (A == nullptr || B == nullptr || C == nullptr || counts == nullptr || tile_m < 1 ||
        tile_n < 1 || K < 1) {
      return cudaErrorInvalidValue;
    }
    const int64_t cells = static_cast<int64_t>(tile_m) * tile_n;
    const int64_t blocks = (cells + kDebugTileThreads - 1) / kDebugTileThreads;
    Tile<<<static_cast<unsigned>(blocks), kDebugTileThreads, 0, stream>>>(A, B, C, counts, tile_m,
                                                                           tile_n, K);
    return static_cast<int>(cudaGetLastError());
  }
};

}  // namespace cmp170hx_int
}  // namespace kovra
