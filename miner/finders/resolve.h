#pragma once
// The CPU re-derivation of an external-kernel hit: the kernel reports a 128 x 256 tile and a
// sub-tile hint; the share opens exactly the 8 rows and 16 columns whose transcript hash met
// the target (the 8 x 16 tile pattern, contract/subtile.h).

#include <cstdint>

#include "pow/pow_types.h"

namespace kovra {

struct Config;

struct GemmResolveResult {
  RowColIndices indices;  // 8 global A rows ascending; 16 global B columns, in sub-tile order
  Digest32 hash{};        // the sub-tile's transcript hash
};

// Copies tile (tcm, tcn) of the noised operands, the key and the target (device pointers,
// 32 bytes each) to the host and returns the first sub-tile whose transcript hash meets the
// target: the hinted one (hint 0..255), else the first in the order row offset 0..15 (outer),
// column offset 0..30 (inner). Empty when the tile lies outside config's m x n (nothing is
// copied) or no sub-tile meets the target (with VOREX_XK_RESOLVE_DBG set, a "[xk-resolve]
// MISS" line on standard error). A failed copy throws std::runtime_error (check_cuda).
GemmResolveResult xk_resolve_tile(const int8_t* A_noised, const int8_t* B_noised,
                                  const uint8_t* key, const uint8_t* target, int tcm, int tcn,
                                  const Config& config, int hint);

}  // namespace kovra
