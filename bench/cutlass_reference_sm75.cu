// CUTLASS's default int8 configuration for Turing: 128 x 256 x 64, 2 stages.
#include "cutlass_reference_gemm.h"

namespace kovra_census {

using reference_sm75_128x256x64_s2 =
    Int8Gemm<cutlass::arch::Sm75, cutlass::gemm::GemmShape<128, 256, 64>,
             cutlass::gemm::GemmShape<64, 64, 64>, cutlass::gemm::GemmShape<8, 8, 16>, 2>;

const void* const kReferenceSm75[] = {kernel_of<reference_sm75_128x256x64_s2>()};

}  // namespace kovra_census
