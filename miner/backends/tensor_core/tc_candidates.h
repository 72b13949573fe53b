#pragma once
// Geometry shared by the tensor-core kernels, their CPU twins and the host tests: which
// tile a thread block mines, which candidate a tile cell belongs to, and where a dump
// entry lives. Plain integer functions, usable on the host and on the device.

#include <cstdint>

#if defined(__CUDACC__)
#define KOVRA_TC_HD __host__ __device__ __forceinline__
#else
#define KOVRA_TC_HD inline
#endif

namespace kovra::tc {

// Block index -> tile. Blocks run in groups of `group` tile rows: a group's blocks walk
// its rows for one tile column before moving to the next column, so consecutive blocks
// share one panel of B. The grid holds nT * group * ceil(mT / group) blocks; a block whose
// row is mT or beyond has no tile (tile_row >= mT).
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

KOVRA_TC_HD int64_t mining_grid_blocks(int64_t tiles_m, int64_t tiles_n, int group) {
  return tiles_n * group * ((tiles_m + group - 1) / group);
}

// Default candidate pattern: inside every 64 x 64 block (row group a, column group b) of a
// tile, candidate i (0..31) holds rows i and i + 32 by the 64 columns. Candidates are
// numbered n = 32 * (b * (tile_rows / 64) + a) + i.
KOVRA_TC_HD int candidate_of(int row, int col, int tile_rows) {
  const int a = row / 64;
  const int b = col / 64;
  return 32 * (b * (tile_rows / 64) + a) + (row % 32);
}

// Position of a cell in its candidate's list of 128: the first row's 64 columns, then the
// second row's. The header's rows/cols lists and the dump's value slots use this order.
KOVRA_TC_HD int cell_of(int row, int col) { return ((row % 64) / 32) * 64 + (col % 64); }

// Inverse: tile row and column of cell `cell` of candidate `n`.
KOVRA_TC_HD int candidate_row(int n, int cell, int tile_rows) {
  const int q = n / 32;
  const int a = q % (tile_rows / 64);
  return 64 * a + (n % 32) + 32 * (cell / 64);
}
KOVRA_TC_HD int candidate_col(int n, int cell, int tile_rows) {
  const int q = n / 32;
  const int b = q / (tile_rows / 64);
  return 64 * b + (cell % 64);
}

constexpr int kCandidateCells = 128;

// Jackpot dump: entry of (tile, candidate, step). Tiles are numbered column-major
// (tiles_m * tile_col + tile_row), each tile owns `candidates * steps` consecutive entries.
KOVRA_TC_HD uint64_t dump_entry_index(int64_t tile_row, int64_t tile_col, int64_t tiles_m,
                                      int candidates, int candidate, int steps, int step) {
  const uint64_t tile = uint64_t(tiles_m * tile_col + tile_row);
  return uint64_t(steps) * (uint64_t(candidates) * tile + uint64_t(candidate)) + uint64_t(step);
}

}  // namespace kovra::tc
