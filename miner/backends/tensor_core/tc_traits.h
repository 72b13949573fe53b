#pragma once
// Configuration records of the tensor-core mining kernel, one per GPU family.
//
// The kernel (tc_kernel.cuh) is written once; a family is nothing but the record below:
// block tile, MMA atom and warp arrangement, shared-memory layouts with their swizzle,
// global-to-shared copy, shared-to-register load atoms, pipeline depth, static
// shared-memory size and the block-to-tile group size. The records are plain CuTe types,
// so host code (tests, the coordinate walk) can build the same tiled MMA as the kernel.
//
// Every family keeps the default candidate pattern: rows {0, 32} x 64 columns inside each
// 64 x 64 block of its tile, one candidate per thread of the block (128 x 128 tiles with
// 128 threads, the 128 x 256 Ada tile with 256 threads).
//
// The tiled MMAs permute N so that each warp holds 64 consecutive columns of the tile (the
// atom's 8 columns, then the next warp 64 columns on, then the next 8 columns of the same
// warp), and keep M in 32-row groups, so that a warp holds both rows of each candidate it
// touches: the transcript fold is then a reduction inside each MMA quad (tc_kernel.cuh).

#include <cstdint>

#include <cute/tensor.hpp>
#include <cute/atom/copy_atom.hpp>
#include <cute/atom/mma_atom.hpp>
#include <cute/arch/copy_sm90_tma.hpp>

#include "backends/tensor_core/tc_families.h"

namespace kovra::tc {

using namespace cute;

// The 128 x 256 x 128 configuration: 2 x 4 warps of the 16x8x32 atom, two 128-byte-row
// stages of A and B under Swizzle<2,4,3>, ldmatrix x4 for A and x2 for B.
// N order of a tiled MMA with `Warps` warps along N and 8-column atoms over 64-column warp
// tiles: MMA column j + 8 w + 8 Warps r (j < 8, w < Warps, r < 8) is tile column
// j + 64 w + 8 r.
template <int Warps>
using WarpColumns64 = Layout<Shape<_8, Int<Warps>, _8>, Stride<_1, _64, _8>>;

template <class Family>
struct Tile128x256Traits : Family {
  using TiledMma = TiledMMA<MMA_Atom<SM80_16x8x32_S32S8S8S32_TN>, Layout<Shape<_2, _4, _1>>,
                            Tile<_32, WarpColumns64<4>, _32>>;
  // (row, k) -> 128 * row + k, rows in blocks of 16, then Swizzle<2,4,3>.
  using SmemLayoutA = decltype(composition(
      Swizzle<2, 4, 3>{}, Layout<Shape<Shape<_16, _8>, _128, Int<Family::kStages>>,
                                 Stride<Stride<_128, _2048>, _1, _16384>>{}));
  using SmemLayoutB = decltype(composition(
      Swizzle<2, 4, 3>{}, Layout<Shape<Shape<_16, _16>, _128, Int<Family::kStages>>,
                                 Stride<Stride<_128, _2048>, _1, _32768>>{}));
  using G2SCopyAtom = Copy_Atom<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>, int8_t>;
  using G2SThreads = Layout<Shape<_32, _8>, Stride<_8, _1>>;  // 32 rows x 8 threads, 16 B each
  using S2RAtomA = Copy_Atom<SM75_U32x4_LDSM_N, int8_t>;
  using S2RAtomB = Copy_Atom<SM75_U32x2_LDSM_N, int8_t>;
};

struct AdaTraits : Tile128x256Traits<AdaFamily> {};
struct BlackwellTraits : Tile128x256Traits<BlackwellFamily> {};

// Ampere: the 16x8x32 atom with the Turing tile and 64-byte shared-memory rows.
struct AmpereTraits : AmpereFamily {
  using TiledMma = TiledMMA<MMA_Atom<SM80_16x8x32_S32S8S8S32_TN>, Layout<Shape<_2, _2, _1>>,
                            Tile<_32, WarpColumns64<2>, _32>>;
  using SmemLayoutA = decltype(composition(
      Swizzle<2, 4, 3>{},
      Layout<Shape<Shape<_16, _8>, _64, Int<kStages>>, Stride<Stride<_64, _1024>, _1, _8192>>{}));
  using SmemLayoutB = SmemLayoutA;
  using G2SCopyAtom = Copy_Atom<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>, int8_t>;
  using G2SThreads = Layout<Shape<_32, _4>, Stride<_4, _1>>;  // 32 rows x 4 threads, 16 B each
  using S2RAtomA = Copy_Atom<SM75_U32x4_LDSM_N, int8_t>;
  using S2RAtomB = Copy_Atom<SM75_U32x4_LDSM_N, int8_t>;
};

// CMP 170HX: B is read from shared memory with plain vectorised loads instead of ldmatrix.
struct Cmp170hxTraits : Cmp170hxFamily {
  using TiledMma = TiledMMA<MMA_Atom<SM80_16x8x32_S32S8S8S32_TN>, Layout<Shape<_2, _2, _1>>,
                            Tile<_32, WarpColumns64<2>, _32>>;
  using SmemLayoutA = decltype(composition(
      Swizzle<2, 4, 3>{},
      Layout<Shape<Shape<_16, _8>, _128, Int<kStages>>, Stride<Stride<_128, _2048>, _1, _16384>>{}));
  using SmemLayoutB = SmemLayoutA;
  using G2SCopyAtom = Copy_Atom<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>, int8_t>;
  using G2SThreads = Layout<Shape<_32, _4>, Stride<_4, _1>>;
  using S2RAtomA = Copy_Atom<SM75_U32x4_LDSM_N, int8_t>;
  using S2RAtomB = Copy_Atom<AutoVectorizingCopyWithAssumedAlignment<128>, int8_t>;
};

// Turing: the 8x8x16 atom, one stage filled by synchronous 16-byte vector copies.
struct TuringTraits : TuringFamily {
  using TiledMma = TiledMMA<MMA_Atom<SM75_8x8x16_S32S8S8S32_TN>, Layout<Shape<_2, _2, _1>>,
                            Tile<_32, WarpColumns64<2>, _32>>;
  using SmemLayoutA = decltype(composition(
      Swizzle<2, 4, 3>{},
      Layout<Shape<Shape<_16, _8>, _64, Int<kStages>>, Stride<Stride<_64, _1024>, _1, _8192>>{}));
  using SmemLayoutB = SmemLayoutA;
  using G2SCopyAtom = Copy_Atom<AutoVectorizingCopyWithAssumedAlignment<128>, int8_t>;
  using G2SThreads = Layout<Shape<_32, _4>, Stride<_4, _1>>;
  using S2RAtomA = Copy_Atom<SM75_U32x4_LDSM_N, int8_t>;
  using S2RAtomB = Copy_Atom<SM75_U32x4_LDSM_N, int8_t>;
};

// Blackwell native: the Ada MMA and load atoms over 128-byte rows with the 128-byte swizzle,
// the layout a TMA box of 128-byte rows lands in. Each stage is one TMA box per operand
// (A: 128 rows, B: 256 rows, 128 bytes of K each); the cp.async copy serves the debug tile.
struct BlackwellNativeTraits : BlackwellNativeFamily {
  using TiledMma = AdaTraits::TiledMma;
  using SmemLayoutA = decltype(composition(
      Swizzle<3, 4, 3>{}, Layout<Shape<_128, _128, Int<kStages>>, Stride<_128, _1, _16384>>{}));
  using SmemLayoutB = decltype(composition(
      Swizzle<3, 4, 3>{}, Layout<Shape<_256, _128, Int<kStages>>, Stride<_128, _1, _32768>>{}));
  using G2SCopyAtom = AdaTraits::G2SCopyAtom;
  using G2SThreads = AdaTraits::G2SThreads;
  using S2RAtomA = AdaTraits::S2RAtomA;
  using S2RAtomB = AdaTraits::S2RAtomB;
  using TmaCopyOp = SM90_TMA_LOAD;  // one box per operand and stage
};

// ---------------------------------------------------------------------------------------
// Derived sizes and the tiled objects, identical in kernel and host code.

template <class T>
struct Derived {
  static constexpr int kCandidates = (T::kTileM / 64) * (T::kTileN / 64) * 32;
  static constexpr int kDynamicSmem = T::kDynamicSmem;
  static constexpr bool kTma = TmaOf<T>::kTma;
  static constexpr int kStageBytes = TmaOf<T>::kStageBytes;  // the stages, without barriers
  static constexpr int kStageBytesA = cosize(typename T::SmemLayoutA{}) / T::kStages;
  static constexpr int kStageBytesB = cosize(typename T::SmemLayoutB{}) / T::kStages;
  static_assert(cosize(typename T::SmemLayoutA{}) + cosize(typename T::SmemLayoutB{}) ==
                    kStageBytes,
                "the stages fill the dynamic shared memory");
  static_assert(kCandidates == T::kThreads, "one candidate per thread of the block");
  static_assert(T::kTileM % 64 == 0 && T::kTileN % 64 == 0, "tile of whole 64 x 64 blocks");

  CUTE_HOST_DEVICE static auto tiled_mma() { return typename T::TiledMma{}; }
  CUTE_HOST_DEVICE static auto g2s_copy() {
    return make_tiled_copy(typename T::G2SCopyAtom{}, typename T::G2SThreads{},
                           Layout<Shape<_1, _16>>{});
  }
};

}  // namespace kovra::tc
