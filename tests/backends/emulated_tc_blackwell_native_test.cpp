// The native Blackwell family's kernel code run on the emulated block: its three mining
// instances through the TMA pipeline (transaction barriers, the refill of a stage after the
// barrier that ends its K step, the parity of every wait, the 128-byte swizzle that ldmatrix
// reads back), with the dynamic shared memory placed as the GPU places it, past the
// kernel's static shared memory (none: the transcripts live in registers) at the next
// 1,024-byte boundary.
#include "backends/emulated_tc_tma.h"

namespace kovra::emulated_tc {
namespace {

using T = tc::BlackwellNativeTraits;

TEST(EmulatedBlackwellNative, TmaMainloopAccumulatorsEqualTheGemmAfterEveryKStep) {
  check_mainloop_gemm<T, true, TmaPolicy>(&encode_operand_maps<T>);
  check_mainloop_gemm<T, false, TmaPolicy>(&encode_operand_maps<T>);
}

TEST(EmulatedBlackwellNative, EveryMiningInstanceEqualsTheCpuReference) {
  check_tma_mining_kernel<T>();
}

TEST(EmulatedBlackwellNative, DoneRaisedMidLoopEndsEveryBlockUniformly) {
  check_early_exit<T, tc::DumpMode::kMining, TmaPolicy, 1>(&encode_run_maps<T>);
}

TEST(EmulatedBlackwellNative, DebugTileComputesTheTileOnce) { check_debug_tile<T, TmaPolicy>(); }

// The stages sit where the GPU puts them: the dynamic block declared 1024-byte aligned starts
// at the first 1024-byte boundary past the static shared memory (at byte 0: the kernel has
// none), and each box lands on a 1024-byte boundary, so the swizzle the TMA unit applies by
// address is the one the shared-memory layout decodes.
TEST(EmulatedBlackwellNative, StagesStartAtTheGpusAlignedOffset) {
  static_assert(T::kStaticSmem == 0, "the transcripts live in registers");
  emu::Block block(T::kThreads, T::kDynamicSmem, T::kStaticSmem, emu::Dim3{}, emu::Dim3{});
  size_t dynamic_at = 1;
  block.run([&] {
    if (TmaPolicy::thread_index() != 0) return;
    emu::Block& b = emu::Block::current();
    dynamic_at = b.smem_offset(tc::family_dynamic_smem<T, TmaPolicy>());
  });
  EXPECT_TRUE(block.report().clean()) << block.report().text();
  EXPECT_EQ(dynamic_at, 0u);
  static_assert(tc::Derived<T>::kStageBytesA % 1024 == 0 && tc::Derived<T>::kStageBytesB % 1024 == 0,
                "every stage of A and B starts on a 1024-byte boundary");
}

}  // namespace
}  // namespace kovra::emulated_tc
