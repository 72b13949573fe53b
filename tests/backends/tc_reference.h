#pragma once
// The CPU reference of the tensor-core mining kernel, one block at a time: per tile and
// candidate the transcript as tile_transcript_hash defines it, reported through the shared
// epilogue the way the kernel reports; the debug instance replays the transcript step by
// step and writes the jackpot dump through the same epilogue functions. The kernel's twin
// for large launches, and what the emulated kernel is compared with.

#include <cstdint>
#include <cstring>
#include <vector>

#include "backends/backend_table.h"
#include "backends/tensor_core/tc_candidates.h"
#include "backends/tensor_core/tc_params.h"
#include "backends/tensor_core/tc_shapes.h"
#include "contract/mining_epilogue.h"
#include "pow/transcript.h"

namespace kovra::tc_reference {

// Rows 2 x K of A and 64 x K of B of candidate n of a tile.
template <class F>
void gather_candidate(const tc::MineParams& p, const tc::TileCoord& tile, int n,
                      std::vector<uint8_t>& a_rows, std::vector<uint8_t>& b_cols) {
  const size_t K = static_cast<size_t>(p.K);
  a_rows.resize(2 * K);
  b_cols.resize(64 * K);
  for (int r = 0; r < 2; ++r) {
    const int64_t row = tile.tile_row * F::kTileM +
                        epilogue::candidate_cell_row(n, r * epilogue::kCandidateCols, F::kTileM);
    std::memcpy(a_rows.data() + r * K, p.A + row * p.K, K);
  }
  for (int c = 0; c < 64; ++c) {
    const int64_t col = tile.tile_col * F::kTileN + epilogue::candidate_cell_col(n, c, F::kTileM);
    std::memcpy(b_cols.data() + c * K, p.B + col * p.K, K);
  }
}

// The debug instance's replay of one candidate: accumulators over each rank window, the
// fold, the dump entry and the 128 values of every step.
template <class F>
void replay_candidate(const tc::MineParams& p, const tc::TileCoord& tile, int n,
                      const std::vector<uint8_t>& a_rows, const std::vector<uint8_t>& b_cols,
                      uint32_t state[kTranscriptWords]) {
  const int steps_total = p.K / p.rank;
  const uint32_t tiles_m = static_cast<uint32_t>(p.M / F::kTileM);
  constexpr int kCandidates = tc::FamilyShapes<F>::kCandidates;
  std::vector<int32_t> acc(epilogue::kCandidateCells, 0);
  for (int s = 0; s < steps_total; ++s) {
    for (int cell = 0; cell < epilogue::kCandidateCells; ++cell) {
      const int8_t* a = reinterpret_cast<const int8_t*>(a_rows.data()) +
                        (cell / epilogue::kCandidateCols) * p.K;
      const int8_t* b = reinterpret_cast<const int8_t*>(b_cols.data()) +
                        (cell % epilogue::kCandidateCols) * p.K;
      uint32_t sum = static_cast<uint32_t>(acc[cell]);
      for (int k = s * p.rank; k < (s + 1) * p.rank; ++k) {
        sum += static_cast<uint32_t>(int32_t(a[k]) * int32_t(b[k]));
      }
      acc[cell] = static_cast<int32_t>(sum);
    }
    const uint32_t v =
        epilogue::xor_reduce(reinterpret_cast<const uint32_t*>(acc.data()), epilogue::kCandidateCells);
    const uint32_t word = epilogue::fold_step(state, s, v);
    if (s >= p.steps) continue;
    const uint32_t row = static_cast<uint32_t>(tile.tile_row);
    const uint32_t col = static_cast<uint32_t>(tile.tile_col);
    const uint64_t e = epilogue::jackpot_entry_index(p.steps, kCandidates, tiles_m, row, col, n, s);
    epilogue::write_jackpot_entry(p.entries, e, row, col, s, (s + 1) * p.rank, v, word);
    for (int cell = 0; cell < epilogue::kCandidateCells; ++cell) {
      epilogue::write_jackpot_value(p.values, p.value_counts, e, cell,
                                    static_cast<uint32_t>(acc[cell]));
    }
  }
}

// What block `block` of the mining kernel computes and reports (the debug instance also
// writes the jackpot dump).
template <class F, bool Debug>
void reference_mine_block(int64_t block, const tc::MineParams& p) {
  const int64_t tiles_m = p.M / F::kTileM;
  const tc::TileCoord tile = tc::block_tile(block, p.N / F::kTileN, F::kGroup);
  if (tile.tile_row >= tiles_m) return;
  if (epilogue::signal_done(p.sync)) return;
  Digest32 key;
  std::memcpy(key.data(), p.key, key.size());
  RowColIndices shape;
  shape.rows.resize(2);
  shape.cols.resize(64);
  std::vector<uint8_t> a_rows, b_cols;
  int winner = -1;
  uint32_t win_state[kTranscriptWords] = {};
  uint32_t win_hash[8] = {};
  for (int n = 0; n < tc::FamilyShapes<F>::kCandidates; ++n) {
    gather_candidate<F>(p, tile, n, a_rows, b_cols);
    uint32_t state[kTranscriptWords] = {};
    if (Debug) {
      replay_candidate<F>(p, tile, n, a_rows, b_cols, state);
    } else {
      tile_transcript_hash(a_rows.data(), b_cols.data(), shape, key, p.K, p.rank, state);
    }
    uint32_t hash[8];
    epilogue::transcript_hash(state, p.key, hash);
    if (winner < 0 && epilogue::hash_meets_target(hash, p.target)) {
      winner = n;
      std::memcpy(win_state, state, sizeof(state));
      std::memcpy(win_hash, hash, sizeof(hash));
    }
  }
  if (winner < 0 || epilogue::signal_done(p.sync)) return;
  const epilogue::HitReport hit{static_cast<uint32_t>(tile.tile_row),
                                static_cast<uint32_t>(tile.tile_col), F::kTileM, F::kTileN, winner,
                                win_state, win_hash};
  epilogue::report_hit(p.header, p.sync, hit);
}

}  // namespace kovra::tc_reference
