// The turing_sm75 backend: compute capability 7.5. 128 x 128 tiles, 64-deep K steps, 8x8x16
// integer MMA, one synchronous stage, 128 threads; one mining kernel serves mining and the
// jackpot dump.
#include "backends/tensor_core/tc_unit.cuh"

namespace vorex_turing {
KOVRA_TC_SINGLE_MINING_KERNEL(kovra::tc::TuringTraits)
KOVRA_TC_PREP_KERNELS()
}  // namespace vorex_turing

namespace kovra {
namespace {

struct TuringUnit : vorex_turing::MiningKernels, vorex_turing::PrepKernels {
  using Traits = tc::TuringTraits;
};

}  // namespace

const MiningBackend turing_sm75 = tc::make_backend<TuringUnit>("turing_sm75");

}  // namespace kovra
