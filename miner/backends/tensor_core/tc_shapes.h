#pragma once
// Argument rules and launch geometry of a tensor-core family (host side; no CuTe).

#include <cstdint>

#include "backends/tensor_core/tc_candidates.h"
#include "backends/tensor_core/tc_families.h"

namespace kovra::tc {

template <class F>
struct FamilyShapes {
  static constexpr int kDynamicSmem = F::kDynamicSmem;      // mining kernel
  static constexpr int kTileSmem = TmaOf<F>::kStageBytes;    // debug tile: the stages alone
  static constexpr bool kTma = TmaOf<F>::kTma;
  static constexpr int kCandidates = (F::kTileM / 64) * (F::kTileN / 64) * 32;

  // The transcript folds at K-step boundaries: a rank is a whole number of K steps.
  static bool mining_rank_ok(int rank) { return rank >= 1 && rank % F::kTileK == 0; }

  // Whole tiles, whole K steps, a rank the kernel folds at, and a grid the launch can
  // express (one dimension of at most 2^31 - 1 blocks).
  static bool mining_shape_ok(int M, int N, int K, int rank) {
    return M >= 1 && N >= 1 && K >= 1 && mining_rank_ok(rank) && M % F::kTileM == 0 &&
           N % F::kTileN == 0 && K % F::kTileK == 0 && mining_blocks(M, N) <= 0x7fffffff;
  }

  // The ranks noise_gen takes.
  static bool noise_rank_ok(int rank) {
    bool ok = false;
    for (int r : F::kNoiseRanks) ok = ok || r == rank;
    return ok;
  }

  static int64_t mining_blocks(int M, int N) {
    return mining_grid_blocks(M / F::kTileM, N / F::kTileN, F::kGroup);
  }

  // The debug tile computes the tile at the origin; larger tiles are accepted.
  static bool debug_tile_ok(int tile_m, int tile_n, int K) {
    return tile_m >= F::kTileM && tile_n >= F::kTileN && K >= 1 && K % F::kTileK == 0;
  }

  // A tile's value runs are addressed with 32-bit offsets: a tile holds
  // steps * candidates * 128 value slots.
  static bool dump_steps_ok(int steps) {
    return steps >= 1 && uint64_t(steps) * kCandidates * 128 <= 0xffffffffull;
  }
};

}  // namespace kovra::tc
