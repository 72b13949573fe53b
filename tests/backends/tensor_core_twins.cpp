// CPU twins of the tensor-core units' kernels (Turing, Ampere, CMP 170HX, Ada, Blackwell
// native). A tensor-core
// GEMM's twin is the CPU reference of what it computes: per tile and candidate the
// transcript as tile_transcript_hash defines it, reported through the shared epilogue the
// way the kernel reports; the debug instance replays the transcript step by step and writes
// the jackpot dump through the same epilogue functions.
#include <standin/standin.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backends/backend_table.h"
#include "backends/prep_twins.h"
#include "backends/tma_twins.h"
#include "backends/mining_epilogue.h"
#include "backends/tensor_core/tc_candidates.h"
#include "backends/tensor_core/tc_families.h"
#include "backends/tensor_core/tc_kernel.cuh"
#include "backends/tensor_core/tc_params.h"
#include "backends/tensor_core/tc_shapes.h"
#include "backends/tensor_core/tc_traits.h"
#include "pow/transcript.h"

namespace kovra {

std::vector<std::pair<standin::TensorMapDesc, standin::TensorMapDesc>>& tma_twin_maps() {
  static std::vector<std::pair<standin::TensorMapDesc, standin::TensorMapDesc>> maps;
  return maps;
}

namespace {

using standin::BlockCtx;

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

template <class F, bool Debug>
void mine_twin(const BlockCtx& b, tc::MineParams p) {
  const int64_t tiles_m = p.M / F::kTileM;
  const tc::TileCoord tile = tc::block_tile(b.block_idx.x, p.N / F::kTileN, F::kGroup);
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

// A single mining instance that writes the dump when it is given dump buffers.
template <class F>
void mine_or_dump_twin(const BlockCtx& b, tc::MineParams p) {
  if (p.entries != nullptr) {
    mine_twin<F, true>(b, p);
  } else {
    mine_twin<F, false>(b, p);
  }
}

// The tile at the origin, F::kTileM x F::kTileN cells of C (row length tile_n).
template <class F>
void debug_tile_twin(const BlockCtx&, tc::TileParams p) {
  for (int r = 0; r < F::kTileM; ++r) {
    for (int c = 0; c < F::kTileN; ++c) {
      uint32_t sum = 0;
      for (int k = 0; k < p.K; ++k) {
        sum += static_cast<uint32_t>(int32_t(p.A[int64_t(r) * p.K + k]) *
                                     int32_t(p.B[int64_t(c) * p.K + k]));
      }
      const int64_t idx = int64_t(r) * p.tile_n + c;
      p.C[idx] = static_cast<int32_t>(sum);
      p.counts[idx] += 1;
    }
  }
}

// The accumulator cells of every thread, from the family's tiled MMA (CuTe runs on the host).
template <class Traits>
void coords_twin(const BlockCtx& b, unsigned short* rows, unsigned short* cols, int* meta) {
  for (unsigned t = 0; t < b.launch.block.x; ++t) {
    auto tCcC = tc::accumulator_coords<Traits>(static_cast<int>(t));
    for (int i = 0; i < int(cute::size(tCcC)); ++i) {
      rows[t * 256 + i] = static_cast<unsigned short>(cute::get<0>(tCcC(i)));
      cols[t * 256 + i] = static_cast<unsigned short>(cute::get<1>(tCcC(i)));
    }
  }
  meta[0] = int(cute::size(tc::accumulator_coords<Traits>(0)));
  if (Traits::kReportsThreadCount) meta[1] = static_cast<int>(b.launch.block.x);
}

// A family with TMA stages reads its operands through the descriptors it is given: the twin
// records them (tma_twin_maps) and mines the operands their global addresses name, so a map
// that does not describe the operand per the family's table shows as a wrong or missing hit.
bool describes_operand(const standin::TensorMapDesc& d, int64_t rows, int64_t K, int box_rows,
                       int box_k) {
  return d.data_type == CU_TENSOR_MAP_DATA_TYPE_UINT8 && d.rank == 2 &&
         d.global_dim[0] == uint64_t(K) && d.global_dim[1] == uint64_t(rows) &&
         d.global_strides[0] == uint64_t(K) && d.box_dim[0] == unsigned(box_k) &&
         d.box_dim[1] == unsigned(box_rows) && d.element_strides[0] == 1 &&
         d.element_strides[1] == 1 && d.interleave == CU_TENSOR_MAP_INTERLEAVE_NONE &&
         d.swizzle == CU_TENSOR_MAP_SWIZZLE_128B &&
         d.l2_promotion == CU_TENSOR_MAP_L2_PROMOTION_L2_128B &&
         d.oob_fill == CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
}

template <class F, bool Debug>
void tma_mine_twin(const BlockCtx& b, tc::TmaMaps maps, tc::MineParams p) {
  standin::TensorMapDesc a, bm;
  const bool decoded = standin::decode_tensor_map(&maps.a, &a) &&
                       standin::decode_tensor_map(&maps.b, &bm);
  if (b.block_idx.x == 0) tma_twin_maps().push_back({a, bm});
  if (!decoded || !describes_operand(a, p.M, p.K, F::kTileM, F::kTileK) ||
      !describes_operand(bm, p.N, p.K, F::kTileN, F::kTileK)) {
    return;
  }
  p.A = static_cast<const int8_t*>(a.global_address);
  p.B = static_cast<const int8_t*>(bm.global_address);
  mine_twin<F, Debug>(b, p);
}

template <class Family, class Traits>
bool register_family(const std::string& ns, bool own_prep_kernels) {
  if constexpr (tc::TmaOf<Family>::kTma) {
    standin::register_block_twin(ns + "::headless_mine_kernel<false, 1>",
                                 &tma_mine_twin<Family, false>);
    standin::register_block_twin(ns + "::headless_mine_kernel<false, 0>",
                                 &tma_mine_twin<Family, false>);
    standin::register_block_twin(ns + "::headless_mine_kernel<true, 0>",
                                 &tma_mine_twin<Family, true>);
  } else if (Family::kSingleMiningInstance) {
    standin::register_block_twin(ns + "::headless_mine_kernel", &mine_or_dump_twin<Family>);
  } else {
    standin::register_block_twin(ns + "::headless_mine_kernel<false>", &mine_twin<Family, false>);
    standin::register_block_twin(ns + "::headless_mine_kernel<true>", &mine_twin<Family, true>);
  }
  standin::register_block_twin(ns + "::debug_gemm_tile_kernel", &debug_tile_twin<Family>);
  standin::register_block_twin(ns + "::dump_headless_coords_kernel", &coords_twin<Traits>);
  if (own_prep_kernels) {
    standin::register_block_twin(ns + "::fill_int8_kernel", &prep_twins::fill_int8);
    standin::register_block_twin(ns + "::extract_sparse_indices_kernel",
                                 &prep_twins::extract_sparse_indices);
    standin::register_block_twin(ns + "::apply_sparse_noise_kernel", &prep_twins::apply_sparse_noise);
  }
  return true;
}

// Ada launches the common preparation kernels (their twins: backend_twins.cpp); the other
// three units carry their own.
const bool kRegistered = register_family<tc::AdaFamily, tc::AdaTraits>("vorex_ada", false) &&
                         register_family<tc::AmpereFamily, tc::AmpereTraits>("vorex_ampere", true) &&
                         register_family<tc::Cmp170hxFamily, tc::Cmp170hxTraits>("vorex_cmp170hx",
                                                                                 true) &&
                         register_family<tc::TuringFamily, tc::TuringTraits>("vorex_turing", true) &&
                         register_family<tc::BlackwellNativeFamily, tc::BlackwellNativeTraits>(
                             "vorex_blackwell_native_impl", true);

}  // namespace
}  // namespace kovra
