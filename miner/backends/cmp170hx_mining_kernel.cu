// The cmp170hx_sm80 backend: the CMP 170HX through its tensor cores, fused attempts only.
// 128 x 128 x 128 tiles, 16x8x32 integer MMA, 2-stage cp.async, 128 threads.
#include "backends/tensor_core/tc_unit.cuh"

namespace vorex_cmp170hx {
KOVRA_TC_MINING_KERNELS(kovra::tc::Cmp170hxTraits)
KOVRA_TC_PREP_KERNELS()
}  // namespace vorex_cmp170hx

namespace kovra {
namespace {

struct Cmp170hxUnit : vorex_cmp170hx::MiningKernels, vorex_cmp170hx::PrepKernels {
  using Traits = tc::Cmp170hxTraits;
};

}  // namespace

const MiningBackend cmp170hx_sm80 = tc::make_backend<Cmp170hxUnit>("cmp170hx_sm80");

}  // namespace kovra
