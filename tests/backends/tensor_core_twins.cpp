// CPU twins of the tensor-core units' kernels (Turing, Ampere, CMP 170HX, Ada, Blackwell,
// Blackwell native). Launches of a few tiles run the kernel's own code on the emulated block
// (emulated_twins.h; the TMA kernels through the descriptors they were given); larger ones
// the CPU reference of what it computes (tc_reference.h). The coordinate dumps and the
// preparation kernels run their own bodies.
#include <standin/standin.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backends/backend_table.h"
#include "backends/emulated_twins.h"
#include "common/emulated_launch.h"
#include "emulator/cute_emulation.h"
#include "backends/prep_twins.h"
#include "backends/tc_reference.h"
#include "backends/tma_twins.h"
#include "contract/mining_epilogue.h"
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

// Small launches run the kernel's own code on the emulated block; larger ones the CPU
// reference. `Mode` is the instance's dump mode, `Debug` whether the reference dumps.
template <class T, tc::DumpMode Mode, bool Debug>
void mine_twin(const BlockCtx& b, tc::MineParams p) {
  if (emulated_twins::emulate<T>(int64_t(p.M / T::kTileM) * (p.N / T::kTileN), p.K)) {
    emulated_twins::mine_block<T, Mode>(b, p);
  } else {
    tc_reference::reference_mine_block<T, Debug>(b.block_idx.x, p);
  }
}

// A single mining instance that writes the dump when it is given dump buffers.
template <class T>
void mine_or_dump_twin(const BlockCtx& b, tc::MineParams p) {
  if (p.entries != nullptr) {
    mine_twin<T, tc::DumpMode::kDumpWhenGiven, true>(b, p);
  } else {
    mine_twin<T, tc::DumpMode::kDumpWhenGiven, false>(b, p);
  }
}

// The tile at the origin, F::kTileM x F::kTileN cells of C (row length tile_n).
template <class F>
void debug_tile_twin(const BlockCtx& b, tc::TileParams p) {
  if (p.tile_m == F::kTileM && p.tile_n == F::kTileN && emulated_twins::emulate<F>(1, p.K)) {
    emulated_twins::debug_tile_block<F>(b, p);
    return;
  }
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

// The coordinate dump's own body on the emulated block (CuTe's partition of the family's
// tiled MMA runs on the host).
template <class Traits>
void coords_twin(const BlockCtx& b, unsigned short* rows, unsigned short* cols, int* meta) {
  emulated_launch::run_block(b, "tensor-core coordinate dump", {}, [&] {
    tc::dump_headless_coords<Traits, emu::EmulatedPrimitives>(rows, cols, meta);
  });
}

// What the mining and tile kernels read and write, for the stand-in's hazard checker.
standin::AccessList mine_access(const standin::LaunchCtx&, tc::MineParams p) {
  standin::AccessList out{standin::reads(p.A, int64_t(p.M) * p.K), standin::reads(p.B, int64_t(p.N) * p.K),
                          standin::writes(p.header, sizeof(HostSignalHeader)),
                          standin::writes(p.sync, sizeof(HostSignalSync)), standin::reads(p.target, 32),
                          standin::reads(p.key, 32)};
  const void* const written[] = {p.entries, p.values, p.value_counts, p.aux};
  for (const void* w : written) {
    if (w != nullptr) out.push_back(standin::writes(w, standin::bytes_to_allocation_end(w)));
  }
  return out;
}

standin::AccessList tile_access(const standin::LaunchCtx&, tc::TileParams p) {
  return {standin::reads(p.A, int64_t(p.tile_m) * p.K), standin::reads(p.B, int64_t(p.tile_n) * p.K),
          standin::writes(p.C, standin::bytes_to_allocation_end(p.C)),
          standin::writes(p.counts, standin::bytes_to_allocation_end(p.counts))};
}

// A family with TMA stages reads its operands where its descriptors point.
standin::AccessList tma_mine_access(const standin::LaunchCtx& c, tc::TmaMaps maps, tc::MineParams p) {
  standin::TensorMapDesc a, b;
  if (standin::decode_tensor_map(&maps.a, &a)) p.A = static_cast<const int8_t*>(a.global_address);
  if (standin::decode_tensor_map(&maps.b, &b)) p.B = static_cast<const int8_t*>(b.global_address);
  return mine_access(c, p);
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

template <class T, tc::DumpMode Mode, int R>
void tma_mine_twin(const BlockCtx& b, tc::TmaMaps maps, tc::MineParams p) {
  standin::TensorMapDesc a, bm;
  const bool decoded = standin::decode_tensor_map(&maps.a, &a) &&
                       standin::decode_tensor_map(&maps.b, &bm);
  if (b.block_idx.x == 0) tma_twin_maps().push_back({a, bm});
  if (!decoded || !describes_operand(a, p.M, p.K, T::kTileM, T::kTileK) ||
      !describes_operand(bm, p.N, p.K, T::kTileN, T::kTileK)) {
    return;
  }
  if (emulated_twins::emulate<T>(int64_t(p.M / T::kTileM) * (p.N / T::kTileN), p.K)) {
    emulated_twins::tma_mine_block<T, Mode, R>(b, maps, p);
    return;
  }
  p.A = static_cast<const int8_t*>(a.global_address);
  p.B = static_cast<const int8_t*>(bm.global_address);
  tc_reference::reference_mine_block<T, Mode == tc::DumpMode::kDebug>(b.block_idx.x, p);
}

template <class Family, class Traits>
bool register_family(const std::string& ns, bool own_prep_kernels) {
  if constexpr (tc::TmaOf<Family>::kTma) {
    standin::declare_access(ns + "::headless_mine_kernel", &tma_mine_access);
  } else {
    standin::declare_access(ns + "::headless_mine_kernel", &mine_access);
  }
  standin::declare_access(ns + "::debug_gemm_tile_kernel", &tile_access);
  if constexpr (tc::TmaOf<Family>::kTma) {
    standin::register_block_twin(ns + "::headless_mine_kernel<false, 1>",
                                 &tma_mine_twin<Traits, tc::DumpMode::kMining, 1>);
    standin::register_block_twin(ns + "::headless_mine_kernel<false, 0>",
                                 &tma_mine_twin<Traits, tc::DumpMode::kMining, 0>);
    standin::register_block_twin(ns + "::headless_mine_kernel<true, 0>",
                                 &tma_mine_twin<Traits, tc::DumpMode::kDebug, 0>);
  } else if (Family::kSingleMiningInstance) {
    standin::register_block_twin(ns + "::headless_mine_kernel", &mine_or_dump_twin<Traits>);
  } else {
    standin::register_block_twin(ns + "::headless_mine_kernel<false>",
                                 &mine_twin<Traits, tc::DumpMode::kMining, false>);
    standin::register_block_twin(ns + "::headless_mine_kernel<true>",
                                 &mine_twin<Traits, tc::DumpMode::kDebug, true>);
  }
  standin::register_block_twin(ns + "::debug_gemm_tile_kernel", &debug_tile_twin<Traits>);
  standin::register_block_twin(ns + "::dump_headless_coords_kernel", &coords_twin<Traits>);
  if (own_prep_kernels) {
    standin::register_block_twin(ns + "::fill_int8_kernel", &prep_twins::fill_int8);
    standin::register_block_twin(ns + "::extract_sparse_indices_kernel",
                                 &prep_twins::extract_sparse_indices);
    standin::register_block_twin(ns + "::apply_sparse_noise_kernel", &prep_twins::apply_sparse_noise);
  }
  return true;
}

// Ada and Blackwell launch the common preparation kernels (their twins: backend_twins.cpp); the other
// three units carry their own.
const bool kRegistered = register_family<tc::AdaFamily, tc::AdaTraits>("vorex_ada", false) &&
                         register_family<tc::BlackwellFamily, tc::BlackwellTraits>(
                             "vorex_blackwell", false) &&
                         register_family<tc::AmpereFamily, tc::AmpereTraits>("vorex_ampere", true) &&
                         register_family<tc::Cmp170hxFamily, tc::Cmp170hxTraits>("vorex_cmp170hx",
                                                                                 true) &&
                         register_family<tc::TuringFamily, tc::TuringTraits>("vorex_turing", true) &&
                         register_family<tc::BlackwellNativeFamily, tc::BlackwellNativeTraits>(
                             "vorex_blackwell_native_impl", true);

}  // namespace
}  // namespace kovra
