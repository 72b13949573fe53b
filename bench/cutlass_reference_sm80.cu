// CUTLASS's default int8 configuration for Ampere-class GPUs (128 x 256 x 64, 3 stages), and
// the same with the 128 x 128 tile of most mining kernels.
#include "cutlass_reference_gemm.h"

namespace kovra_census {

using reference_sm80_128x256x64_s3 =
    Int8Gemm<cutlass::arch::Sm80, cutlass::gemm::GemmShape<128, 256, 64>,
             cutlass::gemm::GemmShape<64, 64, 64>, cutlass::gemm::GemmShape<16, 8, 32>, 3>;
using reference_sm80_128x128x64_s3 =
    Int8Gemm<cutlass::arch::Sm80, cutlass::gemm::GemmShape<128, 128, 64>,
             cutlass::gemm::GemmShape<64, 64, 64>, cutlass::gemm::GemmShape<16, 8, 32>, 3>;

const void* const kReferenceSm80[] = {kernel_of<reference_sm80_128x256x64_s3>(),
                                      kernel_of<reference_sm80_128x128x64_s3>()};

}  // namespace kovra_census
