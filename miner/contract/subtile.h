#pragma once
// Sub-tiles of the external GEMM kernel's 128 x 256 tile (the 8 x 16 tile pattern), shared by
// the kernel, its CPU twin and the CPU resolution of a hit.
//
// Sub-tile (ro, co), ro in 0..15 and co in 0..31: the 8 A rows ro + 16 i (i = 0..7) and the 16
// B columns co + 32 j + e (j = 0..7, e = 0, 1), listed as co, co + 1, co + 32, co + 33, ...,
// co + 224, co + 225. The sub-tiles with an even column offset partition the tile into 256
// disjoint sub-tiles; the kernel hashes those, one per thread.
//
// Sub-tile hint h (0..255): ro = (h >> 2) & 15, co = 2 ((h & 3) + 4 (h >> 6)); bits 0-1 and
// 6-7 are the column pair, bits 2-5 the row offset. Any other value names no sub-tile.

#include <cstdint>

#if defined(__CUDACC__)
#define KOVRA_SUBTILE_HD __host__ __device__ __forceinline__
#else
#define KOVRA_SUBTILE_HD inline
#endif

namespace kovra::subtile {

constexpr int kTileRows = 128;
constexpr int kTileCols = 256;
constexpr int kRows = 8;       // A rows of a sub-tile
constexpr int kCols = 16;      // B columns of a sub-tile
constexpr int kRowStride = 16;
constexpr int kColStride = 32;
constexpr int kCells = kRows * kCols;  // 128
constexpr int kHints = 256;            // the disjoint sub-tiles of a tile
constexpr int kRowOffsets = 16;
constexpr int kColOffsets = 31;        // 0..30: the offsets whose columns lie inside the tile

KOVRA_SUBTILE_HD bool is_hint(int32_t h) { return static_cast<uint32_t>(h) < uint32_t(kHints); }
KOVRA_SUBTILE_HD int row_offset(int h) { return (h >> 2) & 15; }
KOVRA_SUBTILE_HD int col_offset(int h) { return 2 * ((h & 3) + 4 * (h >> 6)); }
KOVRA_SUBTILE_HD int hint_of(int ro, int co) {
  const int pair = co >> 1;
  return (pair & 3) | (ro << 2) | ((pair >> 2) << 6);
}
// The disjoint sub-tile that holds tile cell (row, col).
KOVRA_SUBTILE_HD int hint_of_cell(int row, int col) { return hint_of(row & 15, col & 30); }

// Row i (0..7) and column c (0..15, the listed order) of sub-tile (ro, co), inside the tile.
KOVRA_SUBTILE_HD int cell_row(int ro, int i) { return ro + kRowStride * i; }
KOVRA_SUBTILE_HD int cell_col(int co, int c) { return co + kColStride * (c >> 1) + (c & 1); }

}  // namespace kovra::subtile
