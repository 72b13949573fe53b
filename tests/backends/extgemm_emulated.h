#pragma once
// The external GEMM kernel on the host: its own body (extgemm_mine.h) on the emulated block,
// loading through the tensor maps in its parameter slots, and the CPU reference of what one
// block computes: per 128 x 256 tile, the transcript of each of the 256 disjoint sub-tiles of
// the 8 x 16 pattern as tile_transcript_hash defines it, the lowest hitting sub-tile
// reported through the shared epilogue with its hint.

#include <cstdint>
#include <cstring>
#include <vector>

#include "backends/extgemm/extgemm_mine.h"
#include "backends/extgemm/extgemm_params.h"
#include "contract/mining_epilogue.h"
#include "contract/subtile.h"
#include "emulator/block_emulator.h"
#include "emulator/cute_tma_emulation.h"
#include "pow/transcript.h"

namespace kovra::extgemm_emulated {

// Block (tile_row, tile_col) of a launch over a grid of tiles, emulated.
inline emu::Report run_block(const ExtgemmTmaSlot& tma_a, const ExtgemmTmaSlot& tma_b, int K, int rank,
                             const uint32_t* target, const uint32_t* key, HostSignalSync* sync,
                             HostSignalHeader* header, emu::Dim3 block, emu::Dim3 grid) {
  emu::Block b(kExtgemmThreads, kExtgemmDynamicSmem, 0, block, grid);
  return b.run([&] {
    extgemm::mine<emu::EmulatedTmaPrimitives>(tma_a, tma_b, K, rank, target, key, sync, header);
  });
}

inline void reference_block(const int8_t* A, const int8_t* B, unsigned tile_row, unsigned tile_col,
                            int K, int rank, const uint32_t* target, const uint32_t* key,
                            HostSignalSync* sync, HostSignalHeader* header) {
  if (epilogue::signal_done(sync)) return;
  const int64_t r0 = int64_t(tile_row) * subtile::kTileRows;
  const int64_t c0 = int64_t(tile_col) * subtile::kTileCols;
  Digest32 k;
  std::memcpy(k.data(), key, k.size());
  RowColIndices shape;
  shape.rows.resize(subtile::kRows);
  shape.cols.resize(subtile::kCols);
  std::vector<uint8_t> rows(size_t(subtile::kRows) * K), cols(size_t(subtile::kCols) * K);
  for (int h = 0; h < subtile::kHints; ++h) {
    const int ro = subtile::row_offset(h), co = subtile::col_offset(h);
    for (int i = 0; i < subtile::kRows; ++i) {
      std::memcpy(rows.data() + size_t(i) * K, A + (r0 + subtile::cell_row(ro, i)) * K, size_t(K));
    }
    for (int c = 0; c < subtile::kCols; ++c) {
      std::memcpy(cols.data() + size_t(c) * K, B + (c0 + subtile::cell_col(co, c)) * K, size_t(K));
    }
    uint32_t state[kTranscriptWords];
    tile_transcript_hash(rows.data(), cols.data(), shape, k, K, rank, state);
    uint32_t hash[8];
    epilogue::transcript_hash(state, key, hash);
    if (!epilogue::hash_meets_target(hash, target)) continue;
    const epilogue::HitReport hit{tile_row, tile_col, subtile::kTileRows, subtile::kTileCols, h, state, hash};
    epilogue::report_hit<epilogue::SubtileCells>(header, sync, hit);
    return;
  }
}

}  // namespace kovra::extgemm_emulated
