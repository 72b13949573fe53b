#pragma once
// A plain integer backend, written once: its kernels, its host operations and its descriptor.
// The CMP 170HX dp2a and scalar units and the Volta unit differ only in the multiply-add of
// their kernels (a `Dot` of cmp170hx_int_mining.h), so each unit is
//
//   namespace vorex_cmp170hx_dp2a {
//   KOVRA_INT_MINING_KERNELS(kovra::cmp170hx_int::Dp2aDot)
//   }
//   const MiningBackend cmp170hx_dp2a_int =
//       cmp170hx_int::make_backend<vorex_cmp170hx_dp2a::MiningKernels>("cmp170hx_dp2a_int");
//
// and the checks, launch shapes and results are the same in both.

#include <cuda_runtime.h>

#include "backends/backend_table.h"
#include "backends/cmp170hx_int_mining.h"
#include "backends/headless_common.cuh"
#include "backends/noise_factors.h"

namespace kovra {
namespace cmp170hx_int {

// Test builds seed one fault of the dot products' signedness (1: dp4a, 2: dp2a.lo with
// unsigned operands), which only the machine code shows; the program is never built with one.
#ifndef KOVRA_DEVICE_CODE_SEEDED_FAULT
#define KOVRA_DEVICE_CODE_SEEDED_FAULT 0
#endif

// The plain integer kernels' policy on the GPU: the thread-level primitives and the signed
// integer dot products (PTX dp2a.lo.s32.s32, dp2a.hi.s32.s32, dp4a.s32.s32; the machine code of
// every target is checked for their signed forms).
struct DeviceInt : DeviceThreads {
  KOVRA_DEVICE static uint32_t dp2a_lo(uint32_t a16x2, uint32_t b8x4, uint32_t c) {
#if KOVRA_DEVICE_CODE_SEEDED_FAULT == 2
    return __dp2a_lo(a16x2, b8x4, c);
#else
    return static_cast<uint32_t>(__dp2a_lo(static_cast<int>(a16x2), static_cast<int>(b8x4), static_cast<int>(c)));
#endif
  }
  KOVRA_DEVICE static uint32_t dp2a_hi(uint32_t a16x2, uint32_t b8x4, uint32_t c) {
    return static_cast<uint32_t>(__dp2a_hi(static_cast<int>(a16x2), static_cast<int>(b8x4), static_cast<int>(c)));
  }
  KOVRA_DEVICE static uint32_t dp4a(uint32_t a8x4, uint32_t b8x4, uint32_t c) {
#if KOVRA_DEVICE_CODE_SEEDED_FAULT == 1
    return __dp4a(a8x4, b8x4, c);
#else
    return static_cast<uint32_t>(__dp4a(static_cast<int>(a8x4), static_cast<int>(b8x4), static_cast<int>(c)));
#endif
  }
};

}  // namespace cmp170hx_int
}  // namespace kovra

// The three kernels, stamped into the unit's own namespace (the runtime, the resource report
// and the CPU twins know a kernel by its qualified name), with the record of them that
// `make_backend` takes. Their bodies are cmp170hx_int_mining.h's.
#define KOVRA_INT_MINING_KERNELS(DOT)                                                       \
  /* One block of 128 threads per 128 x 128 tile (x: tile row, y: tile column); thread t     \
     mines candidate t. Dump pointers are null and steps 0 unless debugging. */              \
  __global__ void __launch_bounds__(::kovra::cmp170hx_int::kMineThreads)                     \
      headless_mine_kernel(const int8_t* A, const int8_t* B, int M, int N, int K, int rank,  \
                           ::kovra::HostSignalHeader* header, ::kovra::HostSignalSync* sync, \
                           const uint32_t* target, const uint32_t* key,                      \
                           ::kovra::VorexHeadlessJackpotDumpEntry* entries, int32_t* values, \
                           uint32_t* value_counts, int steps) {                              \
    const ::kovra::cmp170hx_int::MineArgs args{A,      B,   M,       N,      K,            \
                                               rank,   header, sync, target, key,          \
                                               entries, values, value_counts, steps};      \
    ::kovra::cmp170hx_int::mine<DOT, ::kovra::cmp170hx_int::DeviceInt>(args);                \
  }                                                                                          \
  /* One thread per cell of C. */                                                            \
  __global__ void debug_gemm_tile_kernel(const int8_t* A, const int8_t* B, int32_t* C,       \
                                         int32_t* counts, int tile_m, int tile_n, int K) {   \
    ::kovra::cmp170hx_int::debug_gemm_tile<DOT, ::kovra::cmp170hx_int::DeviceInt>(           \
        A, B, C, counts, tile_m, tile_n, K);                                                 \
  }                                                                                          \
  __global__ void dump_headless_coords_kernel(uint16_t* rows, uint16_t* cols, int32_t* meta) { \
    ::kovra::cmp170hx_int::dump_headless_coords<::kovra::DeviceThreads>(rows, cols, meta);   \
  }                                                                                          \
  namespace {                                                                                \
  struct MiningKernels {                                                                     \
    static constexpr auto mine = &headless_mine_kernel;                                      \
    static constexpr auto debug_tile = &debug_gemm_tile_kernel;                              \
    static constexpr auto coords = &dump_headless_coords_kernel;                             \
  };                                                                                         \
  }

namespace kovra {
namespace cmp170hx_int {

// The integer units apply sparse noise in bands of 4096 columns per block.
constexpr int kSparseBandCols = 4096;

// Rank rule of the mining step: rank steps of whole 4-byte words.
inline bool mining_rank_ok(int rank) { return rank >= 1 && rank % 4 == 0; }

// Shape rule of the mining step: whole 128 x 128 tiles; K made of whole rank steps.
inline bool mining_shape_ok(int M, int N, int K, int rank) {
  return M >= 1 && N >= 1 && K >= 1 && mining_rank_ok(rank) && M % kTile == 0 && N % kTile == 0 &&
         K % rank == 0;
}

// The ranks the integer units' noise_gen takes.
inline bool noise_rank_ok(int rank) { return rank == 64 || rank == 128; }

inline dim3 mining_grid(int M, int N) {
  return dim3(static_cast<unsigned>(M / kTile), static_cast<unsigned>(N / kTile));
}

template <class Kernels>
struct IntUnitOps {
  static int fill_int8(int8_t* dst, int64_t count, uint64_t seed, cudaStream_t stream) {
    if (dst == nullptr || count <= 0) return cudaErrorInvalidValue;
    return headless_common::launch_fill_int8(dst, count, seed, stream);
  }

  // Ranks 64 and 128, every factor required.
  static int noise_gen(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right,
                       int8_t* b_right, int8_t* b_left, const uint8_t* a_noise_seed,
                       const uint8_t* b_noise_seed, cudaStream_t stream) {
    if (!noise_rank_ok(rank) || M < 1 || N < 1 || K < 1 || a_left == nullptr ||
        a_right == nullptr || b_right == nullptr || b_left == nullptr ||
        a_noise_seed == nullptr || b_noise_seed == nullptr) {
      return cudaErrorInvalidValue;
    }
    return launch_noise_factors(rank, M, N, K, a_left, a_right, b_right, b_left, a_noise_seed,
                                b_noise_seed, stream);
  }

  // Slot 14: the ranks noise_gen and the mining step both take.
  static bool mines_rank(int rank) { return noise_rank_ok(rank) && mining_rank_ok(rank); }

  // The fused attempt: A's sparse noise, B's sparse noise, then the mining kernel. Each
  // stage checks its own arguments just before it runs, so a refusal of B or of the mining
  // shape comes after A's (and B's) noise was enqueued. The dump buffers go to the kernel as
  // given; it writes them only when all three are present, and never a step at or beyond
  // `steps`. `aux` is not used.
  static int sparse_mine(const MiningSlotArgs& a, const JackpotDumpArgs* dump,
                         cudaStream_t stream) {
    if (a.A == nullptr || a.a_left == nullptr || a.a_right == nullptr || a.A_noised == nullptr ||
        a.a_idx1 == nullptr || a.a_idx2 == nullptr || a.M < 1 || a.K < 1 || a.rank < 1) {
      return cudaErrorInvalidValue;
    }
    int rc = headless_common::launch_sparse_step(a.A, a.a_left, a.a_right, a.A_noised, a.a_idx1,
                                                 a.a_idx2, a.M, a.K, a.rank, kSparseBandCols,
                                                 stream);
    if (rc != 0) return rc;
    if (a.B == nullptr || a.b_left == nullptr || a.b_right == nullptr || a.B_noised == nullptr ||
        a.b_idx1 == nullptr || a.b_idx2 == nullptr || a.N < 1) {
      return cudaErrorInvalidValue;
    }
    rc = headless_common::launch_sparse_step(a.B, a.b_left, a.b_right, a.B_noised, a.b_idx1,
                                             a.b_idx2, a.N, a.K, a.rank, kSparseBandCols, stream);
    if (rc != 0) return rc;
    if (a.header == nullptr || a.sync == nullptr || a.target == nullptr || a.key == nullptr) {
      return cudaErrorInvalidValue;
    }
    if (!mining_shape_ok(a.M, a.N, a.K, a.rank)) return cudaErrorInvalidValue;
    const JackpotDumpArgs none{nullptr, nullptr, nullptr, 0};
    const JackpotDumpArgs& d = dump != nullptr ? *dump : none;
    Kernels::mine<<<mining_grid(a.M, a.N), kMineThreads, 0, stream>>>(
        a.A_noised, a.B_noised, a.M, a.N, a.K, a.rank, a.header, a.sync, a.target, a.key,
        d.entries, d.values, d.value_counts, d.steps);
    return static_cast<int>(cudaGetLastError());
  }

  static int dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta,
                                  cudaStream_t stream) {
    if (rows == nullptr || cols == nullptr || meta == nullptr) return cudaErrorInvalidValue;
    Kernels::coords<<<1, kMineThreads, 0, stream>>>(rows, cols, meta);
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
    Kernels::debug_tile<<<static_cast<unsigned>(blocks), kDebugTileThreads, 0, stream>>>(
        A, B, C, counts, tile_m, tile_n, K);
    return static_cast<int>(cudaGetLastError());
  }
};

// The descriptor of a plain integer unit: the fused slots only.
template <class Kernels>
constexpr MiningBackend make_backend(const char* name) {
  return describe_unit<IntUnitOps<Kernels>, false, false>(name);
}

}  // namespace cmp170hx_int
}  // namespace kovra
