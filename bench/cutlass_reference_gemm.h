#pragma once
// CUTLASS's own int8 tensor-core GEMMs, compiled only to be disassembled beside the mining
// kernels (scripts/kernel_census.py): the yardstick of instructions per MMA in a main loop
// that does nothing but multiply. Never linked into a program. One unit per generation, each
// built for the targets of that generation only.
#include <cutlass/gemm/device/gemm.h>

namespace kovra_census {

template <class Arch, class Block, class Warp, class Instruction, int Stages>
using Int8Gemm = cutlass::gemm::device::Gemm<
    int8_t, cutlass::layout::RowMajor, int8_t, cutlass::layout::ColumnMajor, int32_t,
    cutlass::layout::RowMajor, int32_t, cutlass::arch::OpClassTensorOp, Arch, Block, Warp,
    Instruction,
    cutlass::epilogue::thread::LinearCombinationClamp<int32_t, 4, int32_t, float>,
    cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<>, Stages>;

// Taking a kernel's address instantiates it for every target of the unit.
template <class Gemm>
const void* kernel_of() {
  return reinterpret_cast<const void*>(&cutlass::Kernel<typename Gemm::GemmKernel>);
}

}  // namespace kovra_census
