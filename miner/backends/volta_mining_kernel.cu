// The volta_sm70 backend: compute capability 7.0 (also forced with "volta" on any GPU). Plain
// integer kernels, one block of 128 threads per 128 x 128 tile with each thread's candidate
// in registers and dp4a multiply-adds; fused-only, noise ranks 64 and 128. Built for 7.0 (by
// the CUDA 12.9 assembler from this toolkit's compute_75 PTX) and every newer target.
#include "backends/cmp170hx_int_unit.cuh"

namespace vorex_volta {
KOVRA_INT_MINING_KERNELS(kovra::cmp170hx_int::Dp4aDot)
}  // namespace vorex_volta

namespace kovra {

const MiningBackend volta_sm70 =
    cmp170hx_int::make_backend<vorex_volta::MiningKernels>("volta_sm70");

}  // namespace kovra
