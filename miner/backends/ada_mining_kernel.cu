// The ada_sm89 backend: compute capability 8.9 (also forced with "ada" on 8.0, 8.6, 9.0 and
// 12.0). 128 x 256 tiles, 16x8x32 integer MMA, 2-stage cp.async, 256 threads; the operands are
// prepared by the common kernels.
#include "backends/tensor_core/tc_unit.cuh"

namespace vorex_ada {
KOVRA_TC_MINING_KERNELS(kovra::tc::AdaTraits)
}  // namespace vorex_ada

namespace kovra {
namespace {

struct AdaUnit : vorex_ada::MiningKernels, vorex_headless_common::PrepKernels {
  using Traits = tc::AdaTraits;
};

}  // namespace

const MiningBackend ada_sm89 = tc::make_backend<AdaUnit>("ada_sm89");

}  // namespace kovra
