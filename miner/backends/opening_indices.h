#pragma once
// The global A rows and B columns that a share opens for a hit a mining kernel reported.

#include "backends/backend_table.h"
#include "pow/pow_types.h"

namespace kovra {

// Rows: tile_row * tile_rows + each distinct row offset of the first `count` entries,
// ascending; columns likewise. Where the run noted the extgemm resolve path for the calling
// thread's current device, the opening comes from the sub-tile hint instead (2 rows x 64
// columns); the run then replaces it by the resolved sub-tile.
RowColIndices jackpot_opening_indices(const HostSignalHeader& header);

// The opening named by a sub-tile hint d in 0..255 of a 128 x 256 tile: rows base + r and
// base + r + 32 with r = ((d / 32) mod 2) * 64 + d mod 32, columns base + 64 (d / 64) + 0..63.
RowColIndices subtile_hint_opening(const HostSignalHeader& header);

}  // namespace kovra
