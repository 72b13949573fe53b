#pragma once
// Which tile a thread block of a tensor-core mining launch works on. Plain integer
// functions, shared by the kernels, their CPU twins and the host operations.

#include <cstdint>

#if defined(__CUDACC__)
#define KOVRA_TC_HD __host__ __device__ __forceinline__
#else
#define KOVRA_TC_HD inline
#endif

namespace kovra::tc {

// Block index -> tile. Blocks run in groups of `group` tile rows: a group's blocks walk
// its rows for one tile column before moving to the next column, so consecutive blocks
// share one panel of B. A block whose row is tiles_m or beyond has no tile.
struct TileCoord {
  int64_t tile_row;
  int64_t tile_col;
};

KOVRA_TC_HD TileCoord block_tile(int64_t block, int64_t tiles_n, int group) {
  const int64_t per_group = int64_t(group) * tiles_n;
  const int64_t g = block / per_group;
  const int64_t r = block % per_group;
  return TileCoord{int64_t(group) * g + r % group, r / group};
}

// Blocks of a mining launch: every tile column times the tile rows rounded up to a whole
// group.
KOVRA_TC_HD int64_t mining_grid_blocks(int64_t tiles_m, int64_t tiles_n, int group) {
  return tiles_n * group * ((tiles_m + group - 1) / group);
}

}  // namespace kovra::tc
