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

// The words the block leaves in shared memory once its transcript warp has stored them: word
// w of sub-tile h at w * 256 + h.
constexpr int kTranscriptTableWords = kTranscriptWords * subtile::kHints;

// Block (tile_row, tile_col) of a launch over a grid of tiles, emulated; with `transcripts`,
// the transcript table the block left in shared memory (meaningful when the block did its
// work).
inline emu::Report run_block(const ExtgemmTmaSlot& tma_a, const ExtgemmTmaSlot& tma_b, int K, int rank,
                             const uint32_t* target, const uint32_t* key, HostSignalSync* sync,
                             HostSignalHeader* header, emu::Dim3 block, emu::Dim3 grid,
                             uint32_t* transcripts = nullptr) {
  emu::Block b(kExtgemmThreads, kExtgemmDynamicSmem, 0, block, grid);
  const emu::Report report = b.run([&] {
    extgemm::mine<emu::EmulatedTmaPrimitives>(tma_a, tma_b, K, rank, target, key, sync, header);
  });
  if (transcripts != nullptr) std::memcpy(transcripts, b.dynamic_smem(1024), kTranscriptTableWords * 4);
  return report;
}

// The transcript state of sub-tile h of tile (tile_row, tile_col), as tile_transcript_hash
// defines it.
inline void reference_state(const int8_t* A, const int8_t* B, unsigned tile_row, unsigned tile_col, int h, int K,
                            int rank, const uint32_t* key, uint32_t state[kTranscriptWords]) {
  const int64_t r0 = int64_t(tile_row) * subtile::kTileRows;
  const int64_t c0 = int64_t(tile_col) * subtile::kTileCols;
  Digest32 k;
  std::memcpy(k.data(), key, k.size());
  RowColIndices shape;
  shape.rows.resize(subtile::kRows);
  shape.cols.resize(subtile::kCols);
  std::vector<uint8_t> rows(size_t(subtile::kRows) * K), cols(size_t(subtile::kCols) * K);
  const int ro = subtile::row_offset(h), co = subtile::col_offset(h);
  for (int i = 0; i < subtile::kRows; ++i) {
    std::memcpy(rows.data() + size_t(i) * K, A + (r0 + subtile::cell_row(ro, i)) * K, size_t(K));
  }
  for (int c = 0; c < subtile::kCols; ++c) {
    std::memcpy(cols.data() + size_t(c) * K, B + (c0 + subtile::cell_col(co, c)) * K, size_t(K));
  }
  tile_transcript_hash(rows.data(), cols.data(), shape, k, K, rank, state);
}

inline void reference_block(const int8_t* A, const int8_t* B, unsigned tile_row, unsigned tile_col,
                            int K, int rank, const uint32_t* target, const uint32_t* key,
                            HostSignalSync* sync, HostSignalHeader* header) {
  if (epilogue::signal_done(sync)) return;
  for (int h = 0; h < subtile::kHints; ++h) {
    uint32_t state[kTranscriptWords];
    reference_state(A, B, tile_row, tile_col, h, K, rank, key, state);
    uint32_t hash[8];
    epilogue::transcript_hash(state, key, hash);
    if (!epilogue::hash_meets_target(hash, target)) continue;
    const epilogue::HitReport hit{tile_row, tile_col, subtile::kTileRows, subtile::kTileCols, h, state, hash};
    epilogue::report_hit<epilogue::SubtileCells>(header, sync, hit);
    return;
  }
}

}  // namespace kovra::extgemm_emulated
