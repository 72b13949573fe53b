// Twins of the common headless kernels and of the plain integer kernels (CMP 170HX, Volta),
// run by the CUDA stand-in in place of the GPU. Each runs the kernel's own body for every
// thread of the block it is given, on the block emulator (the integer kernels' dp2a and dp4a
// emulated from the PTX ISA).
#include <gtest/gtest.h>
#include "standin/standin.h"

#include <cstdint>

#include "backends/backend_table.h"
#include "backends/cmp170hx_int_mining.h"
#include "backends/headless_common.h"
#include "backends/prep_twins.h"
#include "backends/tensor_core/tc_prep.cuh"
#include "common/emulated_launch.h"
#include "emulator/int_emulation.h"
#include "vorex-gemm/csrc/gemm/noise_generation_kernel.h"

namespace kovra {
namespace {

using standin::BlockCtx;

template <class Dot>
void int_mine_twin(const BlockCtx& b, const int8_t* A, const int8_t* B, int M, int N, int K,
                   int rank, HostSignalHeader* header, HostSignalSync* sync,
                   const unsigned* target, const unsigned* key,
                   VorexHeadlessJackpotDumpEntry* entries, int* values, unsigned* value_counts,
                   int steps) {
  const cmp170hx_int::MineArgs a{A,    B,      M,   N,       K,      rank,         header,
                                 sync, target, key, entries, values, value_counts, steps};
  emulated_launch::run_block(b, "plain integer mining kernel", {},
                             [&] { cmp170hx_int::mine<Dot, emu::EmulatedInt>(a); });
}

template <class Dot>
void int_debug_tile_twin(const BlockCtx& b, const int8_t* A, const int8_t* B, int* C, int* counts,
                         int tile_m, int tile_n, int K) {
  emulated_launch::run_block(b, "plain integer debug tile", {}, [&] {
    cmp170hx_int::debug_gemm_tile<Dot, emu::EmulatedInt>(A, B, C, counts, tile_m, tile_n, K);
  });
}

void int_coords_twin(const BlockCtx& b, unsigned short* rows, unsigned short* cols, int* meta) {
  emulated_launch::run_block(b, "plain integer coordinate dump", {},
                             [&] { cmp170hx_int::dump_headless_coords<emu::EmulatedInt>(rows, cols, meta); });
}

// The kernel library's noise generation, for the backends' noise_gen slots: the instance's
// own body over the whole grid.
template <int R, int C>
standin::DeferredWork noise_generation_twin(const standin::LaunchCtx&, void** args) {
  const vorex::NoiseGenerationParams params = *static_cast<const vorex::NoiseGenerationParams*>(args[0]);
  return [params](const standin::LaunchCtx& ctx) {
    emulated_launch::run_launch(ctx, "noise generation", {}, [&] {
      vorex::noise::noise_generation_block<R, C, emu::EmulatedThreads>(params);
    });
  };
}

const bool kNoiseTwins = [] {
  standin::register_raw_twin(
      "_ZN7cutlass13device_kernelIN5vorex21NoiseGenerationKernelILi64ELi128EEEEEvNT_6ParamsE",
      noise_generation_twin<64, 128>);
  standin::register_raw_twin(
      "_ZN7cutlass13device_kernelIN5vorex21NoiseGenerationKernelILi128ELi128EEEEEvNT_6ParamsE",
      noise_generation_twin<128, 128>);
  return true;
}();

KOVRA_STANDIN_BLOCK_TWIN("vorex_headless_common::fill_int8_kernel", prep_twins::fill_int8);
KOVRA_STANDIN_BLOCK_TWIN("vorex_headless_common::extract_sparse_indices_kernel",
                         prep_twins::extract_sparse_indices);
KOVRA_STANDIN_BLOCK_TWIN("vorex_headless_common::apply_sparse_noise_kernel",
                         prep_twins::apply_sparse_noise);

KOVRA_STANDIN_BLOCK_TWIN("vorex_cmp170hx_dp2a::headless_mine_kernel",
                         int_mine_twin<cmp170hx_int::Dp2aDot>);
KOVRA_STANDIN_BLOCK_TWIN("vorex_cmp170hx_dp2a::debug_gemm_tile_kernel",
                         int_debug_tile_twin<cmp170hx_int::Dp2aDot>);
KOVRA_STANDIN_BLOCK_TWIN("vorex_cmp170hx_dp2a::dump_headless_coords_kernel", int_coords_twin);

KOVRA_STANDIN_BLOCK_TWIN("vorex_cmp170hx_scalar::headless_mine_kernel",
                         int_mine_twin<cmp170hx_int::ScalarDot>);
KOVRA_STANDIN_BLOCK_TWIN("vorex_cmp170hx_scalar::debug_gemm_tile_kernel",
                         int_debug_tile_twin<cmp170hx_int::ScalarDot>);
KOVRA_STANDIN_BLOCK_TWIN("vorex_cmp170hx_scalar::dump_headless_coords_kernel", int_coords_twin);

KOVRA_STANDIN_BLOCK_TWIN("vorex_volta::headless_mine_kernel",
                         int_mine_twin<cmp170hx_int::Dp4aDot>);
KOVRA_STANDIN_BLOCK_TWIN("vorex_volta::debug_gemm_tile_kernel",
                         int_debug_tile_twin<cmp170hx_int::Dp4aDot>);
KOVRA_STANDIN_BLOCK_TWIN("vorex_volta::dump_headless_coords_kernel", int_coords_twin);

}  // namespace

namespace prep_twins {

using standin::BlockCtx;

void fill_int8(const BlockCtx& b, int8_t* dst, long count, unsigned long seed) {
  emulated_launch::run_block(b, "fill_int8_kernel", {},
                             [&] { tc::prep::fill_int8<emu::EmulatedThreads>(dst, count, seed); });
}

void extract_sparse_indices(const BlockCtx& b, const int8_t* R, short* idx1, short* idx2,
                            int K, int rank) {
  emulated_launch::run_block(b, "extract_sparse_indices_kernel", {}, [&] {
    tc::prep::extract_sparse_indices<emu::EmulatedThreads>(R, idx1, idx2, K, rank);
  });
}

// The staging block's per-thread code with its row of L read in place: its own body (with
// the barrier) runs on the emulated block in emulated_prep_test.cpp; the operands of the
// orchestration tests are thousands of blocks.
void apply_sparse_noise(const BlockCtx& b, const int8_t* X, const int8_t* L,
                        const short* idx1, const short* idx2, int8_t* X_out, int rows, int K,
                        int rank) {
  const int64_t r = b.block_idx.x;
  if (r >= rows) return;
  // The kernel stages row r of L in `rank` bytes of dynamic shared memory.
  if (b.launch.shared_mem < static_cast<size_t>(rank)) {
    ADD_FAILURE() << "apply_sparse_noise_kernel launched with " << b.launch.shared_mem
                  << " bytes of shared memory for rank " << rank;
    return;
  }
  const int8_t* l_row = L + r * rank;
  for (unsigned t = 0; t < b.launch.block.x; ++t) {
    headless_common::apply_sparse_noise_thread(X, l_row, idx1, idx2, X_out, rows, K, r,
                                               static_cast<int>(b.block_idx.y),
                                               static_cast<int>(b.launch.grid.y),
                                               static_cast<int>(t),
                                               static_cast<int>(b.launch.block.x));
  }
}

}  // namespace prep_twins
}  // namespace kovra
