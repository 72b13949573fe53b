// Built once per seeded fault of the TMA first level (KOVRA_TMA_SEEDED_FAULT = 1..3): the
// emulated launch must catch it, through its mbarrier and shadow checks or through subroots
// that differ from the sequential tree.
#include <gtest/gtest.h>

#include <cstdio>

#include "vorex-gemm/emulated_tma_check.h"

namespace vorex::twins {
namespace {

using kovra::emu::Fault;

TEST(EmulatedTmaSeededFault, IsCaught) {
  static_assert(tensor_hash_tma_block::kSeededFault >= 1 && tensor_hash_tma_block::kSeededFault <= 3,
                "a seeded-fault build");
  // Two blocks of 256 chunks, and a third with 44: both box rows full and a partial block.
  const TmaLevelRun run = run_tma_level(256, 3, 556);
  std::printf("%s", run.report.text().c_str());
  switch (tensor_hash_tma_block::kSeededFault) {
    case 1:  // the swizzle decode left out: the bytes of other units are hashed
      EXPECT_EQ(run.wrong_subroots, run.blocks);
      break;
    case 2:  // the wait on the other parity: the first S slices are read before they land
      EXPECT_GT(run.report.count(Fault::kInFlightAccess) + run.report.count(Fault::kUnsyncedAsyncRead) +
                    run.report.count(Fault::kUninitialisedRead),
                0);
      break;
    case 3:  // no expect-tx: each phase completes on the arrival alone, before its box lands
      EXPECT_GT(run.report.count(Fault::kInFlightAccess) + run.report.count(Fault::kUnsyncedAsyncRead), 0);
      EXPECT_GT(run.report.count(Fault::kTransactionCount), 0);
      break;
  }
}

}  // namespace
}  // namespace vorex::twins
