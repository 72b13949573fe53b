/*
 * Finds the sub-tile of a reported tile that meets the target by hashing on the host. Tile, key
 * and target are copied once; then one lambda packs, hashes and tests a sub-tile at a time from
 * those copies. The hint is tried first and a scan of the offsets follows, so a wrong hint costs
 * time but does not lose the hit.
 */
#include "finders/resolve.h"

#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "contract/subtile.h"
#include "frame/config.h"
#include "frame/cuda_util.h"
#include "pool/target.h"
#include "pow/transcript.h"

namespace kovra {

GemmResolveResult xk_resolve_tile(const int8_t* A_noised, const int8_t* B_noised,
                                  const uint8_t* key, const uint8_t* target, int tcm, int tcn,
                                  const Config& config, int hint) {
  const int64_t r0 = int64_t(tcm) * subtile::kTileRows;
  const int64_t c0 = int64_t(tcn) * subtile::kTileCols;
  // Refuses the tile before any pointer is read. With config.m = 256, tcm = 1 passes (128 + 128 =
  // 256) and tcm = 2 does not.
  if (tcm < 0 || tcn < 0 || r0 + subtile::kTileRows > config.m ||
      c0 + subtile::kTileCols > config.n) {
    return {};
  }
  const size_t K = static_cast<size_t>(config.k);
  std::vector<uint8_t> a(subtile::kTileRows * K), b(subtile::kTileCols * K);
  Digest32 key_host{};
  uint8_t target_bytes[32];
  check_cuda(cudaMemcpy(a.data(), A_noised + r0 * int64_t(K), a.size(), cudaMemcpyDeviceToHost),
             "gemm resolve copy A tile");
  check_cuda(cudaMemcpy(b.data(), B_noised + c0 * int64_t(K), b.size(), cudaMemcpyDeviceToHost),
             "gemm resolve copy B tile");
  check_cuda(cudaMemcpy(key_host.data(), key, key_host.size(), cudaMemcpyDeviceToHost),
             "gemm resolve copy key");
  check_cuda(cudaMemcpy(target_bytes, target, sizeof target_bytes, cudaMemcpyDeviceToHost),
             "gemm resolve copy target");
  const Uint256 t = uint256_from_le_bytes(target_bytes);

  RowColIndices shape;  // the transcript reads only the counts
  shape.rows.resize(subtile::kRows);
  shape.cols.resize(subtile::kCols);
  std::vector<uint8_t> rows(subtile::kRows * K), cols(subtile::kCols * K);
  uint32_t best_hi = 0xffffffffu;  // the smallest most significant word seen, for the miss line
  GemmResolveResult found;
  // Offsets ro = 3, co = 4 pack tile rows 3, 19, ..., 115 and columns 4, 5, 36, 37, ..., 228, 229.
  // The buffers are reused by each attempt, while found is filled only on a win, after which the
  // caller returns at once.
  auto wins = [&](int ro, int co) {
    for (int i = 0; i < subtile::kRows; ++i) {
      std::memcpy(rows.data() + i * K, a.data() + size_t(subtile::cell_row(ro, i)) * K, K);
    }
    for (int c = 0; c < subtile::kCols; ++c) {
      std::memcpy(cols.data() + c * K, b.data() + size_t(subtile::cell_col(co, c)) * K, K);
    }
    const Digest32 h =
        tile_transcript_hash(rows.data(), cols.data(), shape, key_host, config.k, config.rank);
    const uint32_t hi = uint256_from_le_bytes(h.data()).w[7];
    if (hi < best_hi) best_hi = hi;
    if (!hash_meets_target(h, t)) return false;
    for (int i = 0; i < subtile::kRows; ++i) {
      found.indices.rows.push_back(uint64_t(r0 + subtile::cell_row(ro, i)));
    }
    for (int c = 0; c < subtile::kCols; ++c) {
      found.indices.cols.push_back(uint64_t(c0 + subtile::cell_col(co, c)));
    }
    found.hash = h;
    return true;
  };

  // A hint of -1 fails is_hint and goes straight to the scan; hint 70 decodes to row offset 1,
  // column offset 12.
  if (subtile::is_hint(hint) && wins(subtile::row_offset(hint), subtile::col_offset(hint))) {
    return found;
  }
  // At most 16 x 31 = 496 hashes, including the odd column offsets that no hint can name. Column
  // offset 31 is left out because its last column would be 31 + 224 + 1 = 256, past the tile.
  for (int ro = 0; ro < subtile::kRowOffsets; ++ro) {
    for (int co = 0; co < subtile::kColOffsets; ++co) {
      if (wins(ro, co)) return found;
    }
  }
  if (std::getenv("VOREX_XK_RESOLVE_DBG") != nullptr) {
    std::fprintf(stderr, "[xk-resolve] MISS tcm=%d tcn=%d best_hi=%08x target_hi=%08x\n", tcm,
                 tcn, best_hi, t.w[7]);
  }
  return {};
}

}  // namespace kovra
