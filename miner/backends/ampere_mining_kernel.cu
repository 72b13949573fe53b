// The ampere_sm8x backend: compute capability 8.0 to 8.8 and the fallback of every device no
// other rule claims. 128 x 128 tiles, 64-deep K steps, 16x8x32 integer MMA, 3-stage cp.async,
// 128 threads.
#include "backends/tensor_core/tc_unit.cuh"

namespace vorex_ampere {
KOVRA_TC_MINING_KERNELS(kovra::tc::AmpereTraits)
KOVRA_TC_PREP_KERNELS()
}  // namespace vorex_ampere

namespace kovra {
namespace {

struct AmpereUnit : vorex_ampere::MiningKernels, vorex_ampere::PrepKernels {
  using Traits = tc::AmpereTraits;
};

}  // namespace

const MiningBackend ampere_sm8x = tc::make_backend<AmpereUnit>("ampere_sm8x");

}  // namespace kovra
