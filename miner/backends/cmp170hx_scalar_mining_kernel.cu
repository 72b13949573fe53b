// The cmp170hx_scalar_int backend, chosen only by name ("--force-backend cmp170hx-scalar"):
// CMP 170HX mining with plain scalar integer multiply-adds.
#include "backends/cmp170hx_int_unit.cuh"

namespace vorex_cmp170hx_scalar {
KOVRA_INT_MINING_KERNELS(kovra::cmp170hx_int::ScalarDot)
}  // namespace vorex_cmp170hx_scalar

namespace kovra {

const MiningBackend cmp170hx_scalar_int =
    cmp170hx_int::make_backend<vorex_cmp170hx_scalar::MiningKernels>("cmp170hx_scalar_int");

}  // namespace kovra
