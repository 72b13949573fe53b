// CPU twin of the external GEMM kernel (vorex_extgemm::mine_kernel, loaded through the driver
// by entry name): per 128 x 256 tile, the transcript of each of the 256 disjoint sub-tiles
// of the 8 x 16 pattern as tile_transcript_hash defines it, the lowest hitting sub-tile
// reported through the shared epilogue with its hint. It reads the operands through the TMA
// descriptors it is given, so a descriptor that does not describe the operand shows.
#include <standin/standin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "backends/extgemm/extgemm_params.h"
#include "backends/extgemm/subtile.h"
#include "backends/mining_epilogue.h"
#include "pow/transcript.h"

namespace kovra {
namespace {

bool operand(const ExtgemmTmaSlot& slot, int64_t rows, int64_t K, unsigned box_rows,
             const int8_t** base) {
  standin::TensorMapDesc d;
  if (!standin::decode_tensor_map(slot.map, &d)) return false;
  const bool ok = d.data_type == CU_TENSOR_MAP_DATA_TYPE_UINT8 && d.rank == 2 &&
                  d.global_dim[0] == uint64_t(K) && d.global_dim[1] == uint64_t(rows) &&
                  d.global_strides[0] == uint64_t(K) && d.box_dim[0] == 128u &&
                  d.box_dim[1] == box_rows && d.swizzle == CU_TENSOR_MAP_SWIZZLE_128B;
  *base = static_cast<const int8_t*>(d.global_address);
  return ok;
}

void extgemm_twin(const standin::BlockCtx& b, ExtgemmTmaSlot tma_a, ExtgemmTmaSlot tma_b,
                  const signed char*, const signed char*, int*, unsigned int*, int M, int N, int K,
                  int rank, const unsigned int* target, const unsigned int* key,
                  HostSignalSync* sync, HostSignalHeader* header) {
  const int8_t* A = nullptr;
  const int8_t* B = nullptr;
  if (!operand(tma_a, M, K, 128, &A) || !operand(tma_b, N, K, 256, &B)) return;
  if (epilogue::signal_done(sync)) return;
  const int64_t r0 = int64_t(b.block_idx.x) * subtile::kTileRows;
  const int64_t c0 = int64_t(b.block_idx.y) * subtile::kTileCols;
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
    const epilogue::HitReport hit{b.block_idx.x, b.block_idx.y, subtile::kTileRows,
                                  subtile::kTileCols, h, state, hash};
    epilogue::report_hit<epilogue::SubtileCells>(header, sync, hit);
    return;
  }
}

KOVRA_STANDIN_BLOCK_TWIN("vorex_extgemm::mine_kernel", extgemm_twin);

}  // namespace
}  // namespace kovra
