#pragma once
// The tensor hash's first level fed by TMA (compute capability 9.x): the kernel type, its
// parameter record with the CuTe TMA copy object, and the shared-memory shape. Host code
// that only needs the record (the launcher, the CPU twin) includes this header too. The
// block's work is tensor_hash_tma_block.cuh.

#include <cute/tensor.hpp>
#include <cute/atom/copy_traits_sm90_tma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include <cstdint>

#include "pow/pow_types.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_tma_block.cuh"

namespace vorex {

namespace tma_shape {
// Shared-memory image of one box: (box rows, 32 words), K-major, 128-byte swizzle.
template <int Rows>
using BoxLayout = decltype(cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<uint32_t>{},
                                               cute::make_shape(cute::Int<Rows>{}, cute::Int<kSliceWords>{})));

// The global view of the matrix: (chunks, 256 words), row-major.
inline auto matrix_view(const uint32_t* data, int chunks) {
  return cute::make_tensor(cute::make_gmem_ptr(data), cute::make_shape(chunks, cute::Int<kChunkWords>{}),
                           cute::make_stride(cute::Int<kChunkWords>{}, cute::Int<1>{}));
}

template <int Rows>
using TmaLoad = decltype(cute::make_tma_copy(cute::SM90_TMA_LOAD{}, matrix_view(nullptr, 1), BoxLayout<Rows>{}));
}  // namespace tma_shape

template <int T, int S, int W>
struct MerkleTreeRootsKernel {
  static_assert(W == 128, "one producer warp group");
  static constexpr int kBoxRows = tma_shape::box_rows(T);
  static constexpr int kBoxes = T / kBoxRows;  // 2 for T 512
  struct Params {
    const uint8_t* data;
    uint32_t data_size;
    kovra::Digest32* subroots;
    tma_shape::TmaLoad<kBoxRows> tma;
  };
  static constexpr int MaxThreadsPerBlock = T + W;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr int kSharedBytes = tma_shape::shared_bytes(T, S);
#if defined(__CUDACC__)
  __device__ void operator()(Params const& params, char* smem);
#endif
};

}  // namespace vorex
