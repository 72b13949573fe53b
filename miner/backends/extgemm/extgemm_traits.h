#pragma once
// The external GEMM kernel's CuTe configuration. The tile is the native one (128 x 256 x 128,
// 16x8x32 integer MMA on 2 x 4 warps, 128-byte-swizzled TMA stages), with the tile rows
// permuted so that every computing thread holds the 128 cells of exactly one sub-tile of
// the 8 x 16 pattern (subtile.h): within each 32-row band, MMA row m = a + 8 h + 16 w (a < 8,
// h, w < 2) is tile row a + 16 h + 8 w, so a thread's rows are ro + 16 i and its columns
// co + 32 j + e. Its fold is then a XOR of its own accumulators, with no exchange.

#include <cute/tensor.hpp>
#include <cute/atom/copy_atom.hpp>
#include <cute/atom/mma_atom.hpp>

namespace kovra::extgemm {

using namespace cute;

struct Traits {
  static constexpr int kStages = 2;
  using TiledMma =
      TiledMMA<MMA_Atom<SM80_16x8x32_S32S8S8S32_TN>, Layout<Shape<_2, _4, _1>>,
               Tile<Layout<Shape<_8, _2, _2>, Stride<_1, _16, _8>>, _32, _32>>;
  using SmemLayoutA = decltype(composition(
      Swizzle<3, 4, 3>{}, Layout<Shape<_128, _128, Int<kStages>>, Stride<_128, _1, _16384>>{}));
  using SmemLayoutB = decltype(composition(
      Swizzle<3, 4, 3>{}, Layout<Shape<_256, _128, Int<kStages>>, Stride<_128, _1, _32768>>{}));
  using S2RAtomA = Copy_Atom<SM75_U32x4_LDSM_N, int8_t>;
  using S2RAtomB = Copy_Atom<SM75_U32x2_LDSM_N, int8_t>;
  static constexpr int kStageBytesA = 16384;
  static constexpr int kStageBytesB = 32768;
  static constexpr int kStageBytes = kStages * (kStageBytesA + kStageBytesB);  // 98304
};

// Tile cells of a computing thread's accumulators, (MMA,MMA_M,MMA_N) -> (row, col).
CUTE_HOST_DEVICE auto accumulator_coords(int thread) {
  auto cC = make_identity_tensor(make_shape(Int<128>{}, Int<256>{}));
  return Traits::TiledMma{}.get_slice(thread).partition_C(cC);
}

}  // namespace kovra::extgemm
