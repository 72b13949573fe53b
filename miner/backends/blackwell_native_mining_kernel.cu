// The blackwell_native_sm120 backend: every 12.x GPU by default (forced elsewhere with
// "blackwell-native"). The Ada tile (128 x 256 x 128, 16x8x32 integer MMA, 256 threads) with
// both operands loaded by TMA into 128-byte-swizzled stages, a rank-128 instance of its own,
// and its tile geometry in slots 10..13. Where the device's mining path is the external GEMM
// kernel, slot 3 launches that kernel instead (extgemm.h); the debug operation always runs
// this unit's own kernel.
#include "backends/extgemm.h"
#include "backends/tensor_core/tc_unit.cuh"

#if defined(__CUDA_ARCH__) && !defined(CUTE_ARCH_TMA_SM90_ENABLED)
#error "the native unit loads through TMA: build it for sm_120f or sm_120a"
#endif

namespace vorex_blackwell_native_impl {
KOVRA_TC_TMA_MINING_KERNELS(kovra::tc::BlackwellNativeTraits)
KOVRA_TC_PREP_KERNELS()
}  // namespace vorex_blackwell_native_impl

namespace kovra {
namespace {

struct BlackwellNativeUnit : vorex_blackwell_native_impl::MiningKernels,
                             vorex_blackwell_native_impl::PrepKernels {
  using Traits = tc::BlackwellNativeTraits;

  static bool external_mine(const tc::MineParams& p, cudaStream_t stream, int* result) {
    return extgemm_mine(p.A, p.B, p.M, p.N, p.K, p.rank, p.target, p.key, p.sync, p.header,
                        stream, result);
  }
};

}  // namespace

// Constant-initialised: the datacenter entries (backend_table.cpp) copy its slots while the
// program's other globals are initialised.
namespace {
constexpr MiningBackend kBlackwellNative =
    tc::make_backend<BlackwellNativeUnit>("blackwell_native_sm120");
}  // namespace
const MiningBackend blackwell_native_sm120 = kBlackwellNative;

}  // namespace kovra
