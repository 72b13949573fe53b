#pragma once
// A tensor-core backend, written once: its kernels, its host operations and its descriptor.
// A family's unit (<family>_mining_kernel.cu) is three things:
//
//   namespace vorex_ampere {
//   KOVRA_TC_MINING_KERNELS(kovra::tc::AmpereTraits)   // mining, debug tile, coordinates
//   KOVRA_TC_PREP_KERNELS()                            // or use the common ones
//   }
//   struct AmpereUnit : vorex_ampere::MiningKernels, vorex_ampere::PrepKernels {
//     using Traits = tc::AmpereTraits;  // tc_traits.h, with the family's figures and host
//   };                                  // operation rules of tc_families.h
//   const MiningBackend ampere_sm8x = tc::make_backend<AmpereUnit>("ampere_sm8x");
//
// Every operation checks its arguments before the step they belong to, enqueues on the
// caller's stream, never synchronises, and returns 0, 1 (refused) or the runtime's code.

#include <cuda_runtime.h>

#include "backends/backend_table.h"
#include "backends/headless_common.cuh"
#include "backends/noise_factors.h"
#include "backends/tensor_core/tc_candidates.h"
#include "backends/tensor_core/tc_kernel.cuh"
#include "backends/tensor_core/tc_params.h"
#include "backends/tensor_core/tc_prep.cuh"
#include "backends/tensor_core/tc_shapes.h"
#include "backends/tensor_core/tc_tma_maps.h"

#include <type_traits>

// ---------------------------------------------------------------------------------------
// Kernels. They are stamped into the unit's own namespace: the runtime registers each unit's
// image separately, and the resource report and the CPU twins know a kernel by its qualified
// name ("vorex_ampere::headless_mine_kernel<false>"). Each macro also defines the record of
// the kernels it stamped, which the unit record inherits.
// ---------------------------------------------------------------------------------------

#define KOVRA_TC_TILE_KERNELS_(TRAITS)                                                      \
  __global__ void __launch_bounds__(TRAITS::kThreads, 1)                                     \
      debug_gemm_tile_kernel(::kovra::tc::TileParams p) {                                    \
    ::kovra::tc::debug_gemm_tile<TRAITS>(p);                                                 \
  }                                                                                          \
  __global__ void __launch_bounds__(TRAITS::kThreads)                                        \
      dump_headless_coords_kernel(uint16_t* rows, uint16_t* cols, int32_t* meta) {           \
    ::kovra::tc::dump_headless_coords<TRAITS>(rows, cols, meta);                             \
  }

// A mining instance and a debug instance that also writes the jackpot dump; one block per
// tile.
#define KOVRA_TC_MINING_KERNELS(TRAITS)                                                     \
  template <bool Debug>                                                                      \
  __global__ void __launch_bounds__(TRAITS::kThreads, 1)                                     \
      headless_mine_kernel(::kovra::tc::MineParams p) {                                      \
    ::kovra::tc::mine<TRAITS, Debug ? ::kovra::tc::DumpMode::kDebug                          \
                                    : ::kovra::tc::DumpMode::kMining>(p);                    \
  }                                                                                          \
  template __global__ void headless_mine_kernel<false>(::kovra::tc::MineParams);             \
  template __global__ void headless_mine_kernel<true>(::kovra::tc::MineParams);              \
  KOVRA_TC_TILE_KERNELS_(TRAITS)                                                             \
  namespace {                                                                                \
  struct MiningKernels {                                                                     \
    static constexpr auto mine = &headless_mine_kernel<false>;                               \
    static constexpr auto mine_debug = &headless_mine_kernel<true>;                          \
    static constexpr auto debug_tile = &debug_gemm_tile_kernel;                              \
    static constexpr auto coords = &dump_headless_coords_kernel;                             \
  };                                                                                         \
  }

// A family with TMA stages: the mining kernels take the operands' TMA descriptors as a
// grid-constant parameter. Three instances: mining with R = 1 (rank 128: one K step per
// fold), mining for every other rank (R = 0), and the debug instance (R = 0).
#define KOVRA_TC_TMA_MINING_KERNELS(TRAITS)                                                 \
  template <bool Debug, int R>                                                               \
  __global__ void __launch_bounds__(TRAITS::kThreads, 1) headless_mine_kernel(               \
      const __grid_constant__ ::kovra::tc::TmaMaps maps, ::kovra::tc::MineParams p) {        \
    ::kovra::tc::mine<TRAITS,                                                                \
                      Debug ? ::kovra::tc::DumpMode::kDebug : ::kovra::tc::DumpMode::kMining, \
                      ::kovra::tc::DevicePrimitives, R>(p, &maps);                           \
  }                                                                                          \
  template __global__ void headless_mine_kernel<false, 1>(                                  \
      const __grid_constant__ ::kovra::tc::TmaMaps, ::kovra::tc::MineParams);                \
  template __global__ void headless_mine_kernel<false, 0>(                                  \
      const __grid_constant__ ::kovra::tc::TmaMaps, ::kovra::tc::MineParams);                \
  template __global__ void headless_mine_kernel<true, 0>(                                   \
      const __grid_constant__ ::kovra::tc::TmaMaps, ::kovra::tc::MineParams);                \
  KOVRA_TC_TILE_KERNELS_(TRAITS)                                                             \
  namespace {                                                                                \
  struct MiningKernels {                                                                     \
    static constexpr auto mine = &headless_mine_kernel<false, 0>;                            \
    static constexpr auto mine_rank_step = &headless_mine_kernel<false, 1>;                  \
    static constexpr auto mine_debug = &headless_mine_kernel<true, 0>;                       \
    static constexpr auto debug_tile = &debug_gemm_tile_kernel;                              \
    static constexpr auto coords = &dump_headless_coords_kernel;                             \
  };                                                                                         \
  }

// One mining kernel for mining and the jackpot dump: it writes the dump when it is given
// dump buffers (null and 0 for mining).
#define KOVRA_TC_SINGLE_MINING_KERNEL(TRAITS)                                               \
  __global__ void __launch_bounds__(TRAITS::kThreads, 1)                                     \
      headless_mine_kernel(::kovra::tc::MineParams p) {                                      \
    ::kovra::tc::mine<TRAITS, ::kovra::tc::DumpMode::kDumpWhenGiven>(p);                     \
  }                                                                                          \
  KOVRA_TC_TILE_KERNELS_(TRAITS)                                                             \
  namespace {                                                                                \
  struct MiningKernels {                                                                     \
    static constexpr auto mine = &headless_mine_kernel;                                      \
    static constexpr auto mine_debug = &headless_mine_kernel;                                \
    static constexpr auto debug_tile = &debug_gemm_tile_kernel;                              \
    static constexpr auto coords = &dump_headless_coords_kernel;                             \
  };                                                                                         \
  }

// The unit's own operand-preparation kernels (the same bytes as the common ones of
// headless_common.cuh).
#define KOVRA_TC_PREP_KERNELS()                                                             \
  __global__ void fill_int8_kernel(int8_t* dst, int64_t count, uint64_t seed) {              \
    ::kovra::tc::prep::fill_int8(dst, count, seed);                                          \
  }                                                                                          \
  __global__ void extract_sparse_indices_kernel(const int8_t* R, int16_t* idx1,              \
                                                int16_t* idx2, int K, int rank) {            \
    ::kovra::tc::prep::extract_sparse_indices(R, idx1, idx2, K, rank);                       \
  }                                                                                          \
  __global__ void apply_sparse_noise_kernel(const int8_t* X, const int8_t* L,                \
                                            const int16_t* idx1, const int16_t* idx2,        \
                                            int8_t* X_out, int rows, int K, int rank) {      \
    ::kovra::tc::prep::apply_sparse_noise(X, L, idx1, idx2, X_out, rows, K, rank);           \
  }                                                                                          \
  namespace {                                                                                \
  struct PrepKernels {                                                                       \
    static constexpr auto fill = &fill_int8_kernel;                                          \
    static constexpr auto extract = &extract_sparse_indices_kernel;                          \
    static constexpr auto apply = &apply_sparse_noise_kernel;                                \
  };                                                                                         \
  }

namespace kovra::tc {

// A unit whose record has
//   static bool external_mine(const MineParams&, cudaStream_t, int* result);
// offers a mining kernel of its own outside the program's image (true: it ran, or tried to,
// and *result is the slot's result).
template <class Unit, class = void>
struct HasExternalMining : std::false_type {};
template <class Unit>
struct HasExternalMining<Unit, std::void_t<decltype(&Unit::external_mine)>> : std::true_type {};

// ---------------------------------------------------------------------------------------
// Host operations.
// ---------------------------------------------------------------------------------------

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
    if (!Shapes::noise_rank_ok(rank) || M < 1 || N < 1 || K < 1 || a_left == nullptr || a_right == nullptr ||
        a_noise_seed == nullptr || b_noise_seed == nullptr) {
      return cudaErrorInvalidValue;
    }
    if (T::kNoiseNeedsBFactors && (b_right == nullptr || b_left == nullptr)) {
      return cudaErrorInvalidValue;
    }
    return launch_noise_factors(rank, M, N, K, a_left, a_right, b_right, b_left, a_noise_seed,
                                b_noise_seed, stream);
  }

  // Slot 14: the ranks noise_gen and the mining step both take.
  static bool mines_rank(int rank) { return Shapes::noise_rank_ok(rank) && Shapes::mining_rank_ok(rank); }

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
                    static_cast<unsigned>((K + T::kSparseBandCols - 1) / T::kSparseBandCols));
    Unit::apply<<<grid, headless_common::kApplyThreads, static_cast<size_t>(rank), stream>>>(
        X, L, idx1, idx2, X_out, rows, K, rank);
    return static_cast<int>(cudaGetLastError());
  }

  // Maximum dynamic shared memory and a full carveout for a kernel, before its launch.
  template <class Kernel>
  static cudaError_t set_smem_attributes(Kernel kernel, int bytes) {
    cudaError_t rc =
        cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
    if (rc != cudaSuccess) return rc;
    return cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout, 100);
  }

  // The mining launch (every instance): attributes, one block per tile, last error. A family
  // with TMA stages first encodes the operands' descriptors; one that cannot be encoded
  // refuses the launch.
  template <bool Debug>
  static int launch_mine(const MineParams& p, cudaStream_t stream) {
    const dim3 grid(static_cast<unsigned>(Shapes::mining_blocks(p.M, p.N)));
    if constexpr (Shapes::kTma) {
      TmaMaps maps;
      const int encoded = encode_mining_maps<T>(maps, p.A, p.B, p.M, p.N, p.K);
      if (encoded != 0) return encoded;
      auto kernel = Debug ? Unit::mine_debug
                          : (p.rank == T::kTileK ? Unit::mine_rank_step : Unit::mine);
      const cudaError_t rc = set_smem_attributes(kernel, Shapes::kDynamicSmem);
      if (rc != cudaSuccess) return static_cast<int>(rc);
      kernel<<<grid, T::kThreads, Shapes::kDynamicSmem, stream>>>(maps, p);
    } else {
      auto kernel = Debug ? Unit::mine_debug : Unit::mine;
      const cudaError_t rc = set_smem_attributes(kernel, Shapes::kDynamicSmem);
      if (rc != cudaSuccess) return static_cast<int>(rc);
      kernel<<<grid, T::kThreads, Shapes::kDynamicSmem, stream>>>(p);
    }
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
    // A unit with an external mining kernel (loaded at run time) runs it instead, where the
    // device's mining path says so; it never receives `aux`.
    if constexpr (HasExternalMining<Unit>::value) {
      int rc = 0;
      if (Unit::external_mine(p, stream, &rc)) return rc;
    }
    return launch_mine<false>(p, stream);
  }

  // Sparse noise of A, then of B, each checked just before it runs; a refusal of B or of
  // the mining arguments therefore comes after A's (and B's) noise was enqueued.
  static int sparse_noise_both(const MiningSlotArgs& a, cudaStream_t stream) {
    const int noised = apply_sparse_noise(a.A, a.a_left, a.a_right, a.A_noised, a.a_idx1,
                                          a.a_idx2, a.M, a.K, a.rank, stream);
    if (noised != 0) return noised;
    if (a.N < 1) return cudaErrorInvalidValue;
    return apply_sparse_noise(a.B, a.b_left, a.b_right, a.B_noised, a.b_idx1, a.b_idx2, a.N, a.K,
                              a.rank, stream);
  }

  // The fused attempt: both sparse noises, then the mining instance, or the debug instance
  // with the jackpot dump.
  static int sparse_mine(const MiningSlotArgs& a, const JackpotDumpArgs* dump,
                         cudaStream_t stream) {
    const int noise = sparse_noise_both(a, stream);
    if (noise != 0) return noise;
    if (dump == nullptr) {
      return headless_mine_raw(a.A_noised, a.B_noised, a.M, a.N, a.K, a.header, a.sync, a.target,
                               a.key, a.rank, a.aux, stream);
    }
    if (a.A_noised == nullptr || a.B_noised == nullptr || a.header == nullptr ||
        a.sync == nullptr || a.target == nullptr || a.key == nullptr ||
        dump->entries == nullptr || dump->values == nullptr || dump->value_counts == nullptr ||
        !Shapes::dump_steps_ok(dump->steps) || !Shapes::mining_shape_ok(a.M, a.N, a.K, a.rank)) {
      return cudaErrorInvalidValue;
    }
    const MineParams p{a.A_noised, a.B_noised, a.M,           a.N,         a.K,
                       a.rank,     a.header,   a.sync,        a.target,    a.key,
                       dump->entries, dump->values, dump->value_counts, dump->steps, nullptr};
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
    const cudaError_t rc = set_smem_attributes(Unit::debug_tile, Shapes::kTileSmem);
    if (rc != cudaSuccess) return static_cast<int>(rc);
    const TileParams p{A, B, C, counts, tile_m, tile_n, K};
    Unit::debug_tile<<<1, T::kThreads, Shapes::kTileSmem, stream>>>(p);
    return static_cast<int>(cudaGetLastError());
  }

  static int tile_m() { return T::kTileM; }
  static int tile_n() { return T::kTileN; }
  static int tile_k() { return T::kTileK; }
  static int candidate_cols() { return epilogue::kCandidateCols; }
};

// The descriptor of a tensor-core unit.
template <class Unit>
constexpr MiningBackend make_backend(const char* name) {
  using T = typename Unit::Traits;
  MiningBackend b = describe_unit<UnitOps<Unit>, T::kSplitSlots, T::kTileGeometrySlots>(name);
  if constexpr (CandidateColsSlotOf<T>::kValue) b.candidate_cols = &UnitOps<Unit>::candidate_cols;
  return b;
}

}  // namespace kovra::tc
