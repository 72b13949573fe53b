// CUTLASS's own int8 tensor-core GEMMs, compiled only to be disassembled beside the mining
// kernels (scripts/kernel_census.py): the yardstick of instructions per MMA in a main loop
// that does nothing but multiply. Never linked into a program.
//
//   reference_sm80_128x256x64_s3   CUTLASS's default int8 configuration for Ampere-class GPUs
//   reference_sm80_128x128x64_s3   the same with a 128 x 128 tile, as the mining tiles
//   reference_sm75_128x256x64_s2   CUTLASS's default int8 configuration for Turing
#include <cutlass/gemm/device/gemm.h>

namespace kovra_census {

template <class Arch, class Block, class Warp, class Instruction, int Stages>
using Int8Gemm = cutlass::gemm::device::Gemm<
    int8_t, cutlass::layout::RowMajor, int8_t, cutlass::layout::ColumnMajor, int32_t,
    cutlass::layout::RowMajor, int32_t, cutlass::arch::OpClassTensorOp, Arch, Block, Warp,
    Instruction,
    cutlass::epilogue::thread::LinearCombinationClamp<int32_t, 4, int32_t, float>,
    cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<>, Stages>;

using reference_sm80_128x256x64_s3 =
    Int8Gemm<cutlass::arch::Sm80, cutlass::gemm::GemmShape<128, 256, 64>,
             cutlass::gemm::GemmShape<64, 64, 64>, cutlass::gemm::GemmShape<16, 8, 32>, 3>;
using reference_sm80_128x128x64_s3 =
    Int8Gemm<cutlass::arch::Sm80, cutlass::gemm::GemmShape<128, 128, 64>,
             cutlass::gemm::GemmShape<64, 64, 64>, cutlass::gemm::GemmShape<16, 8, 32>, 3>;
using reference_sm75_128x256x64_s2 =
    Int8Gemm<cutlass::arch::Sm75, cutlass::gemm::GemmShape<128, 256, 64>,
             cutlass::gemm::GemmShape<64, 64, 64>, cutlass::gemm::GemmShape<8, 8, 16>, 2>;

// Taking the kernels' addresses instantiates them for every target of the unit (each one
// compiles to an empty body on targets older than its architecture).
const void* const kReferenceKernels[] = {
    reinterpret_cast<const void*>(&cutlass::Kernel<reference_sm80_128x256x64_s3::GemmKernel>),
    reinterpret_cast<const void*>(&cutlass::Kernel<reference_sm80_128x128x64_s3::GemmKernel>),
    reinterpret_cast<const void*>(&cutlass::Kernel<reference_sm75_128x256x64_s2::GemmKernel>),
};

}  // namespace kovra_census

const void* const* kovra_census_reference_kernels() { return kovra_census::kReferenceKernels; }
