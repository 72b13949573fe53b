// The cmp170hx_dp2a_int backend, chosen only by name ("--force-backend cmp170hx-dp2a"): CMP
// 170HX mining with the two-way dot-product instruction (dp2a). A's bytes are widened to int16
// pairs once per K step, each column then takes two dp2a.
#include "backends/cmp170hx_int_unit.cuh"

namespace vorex_cmp170hx_dp2a {
KOVRA_INT_MINING_KERNELS(kovra::cmp170hx_int::Dp2aDot)
}  // namespace vorex_cmp170hx_dp2a

namespace kovra {

const MiningBackend cmp170hx_dp2a_int =
    cmp170hx_int::make_backend<vorex_cmp170hx_dp2a::MiningKernels>("cmp170hx_dp2a_int");

}  // namespace kovra
