#pragma once
// The tensor-core kernel of a family with TMA stages (the native Blackwell unit) on the
// emulated block, loading through descriptors encoded as the launcher encodes them
// (encode_mining_maps, over the stand-in's cuTensorMapEncodeTiled) and read back by the
// emulated TMA unit: each stage's boxes land with the 128-byte swizzle on the transaction
// barrier of the stage, at the latest moment the wait of the right parity allows.

#include <gtest/gtest.h>

#include <vector>

#include "backends/emulated_tc.h"
#include "backends/tensor_core/tc_tma_maps.h"
#include "emulator/cute_tma_emulation.h"

namespace kovra::emulated_tc {

using TmaPolicy = emu::EmulatedTmaPrimitives;

// The descriptors of a mining run's operands.
template <class T>
const tc::TmaMaps* encode_run_maps(MineRun& run, tc::TmaMaps& maps) {
  const int rc = tc::encode_mining_maps<T>(maps, run.A.data(), run.B.data(), run.M, run.N, run.K);
  EXPECT_EQ(rc, 0) << "the operands' tensor maps";
  return &maps;
}

template <class T>
const tc::TmaMaps* encode_operand_maps(const std::vector<int8_t>& A, const std::vector<int8_t>& B,
                                       int M, int N, int K, tc::TmaMaps& maps) {
  const int rc = tc::encode_mining_maps<T>(maps, A.data(), B.data(), M, N, K);
  EXPECT_EQ(rc, 0) << "the operands' tensor maps";
  return &maps;
}

// Every case of mine_cases() on the instance the launcher picks for it: R = 1 where rank is
// one K step, R = 0 for other ranks, the debug instance (R = 0) where the case dumps.
template <class T>
void check_tma_mining_kernel() {
  for (const MineCase& c : mine_cases()) {
    if (c.dump) {
      check_mine<T, tc::DumpMode::kDebug, TmaPolicy, 0>(c, &encode_run_maps<T>);
    } else if (c.rank_steps == 1) {
      check_mine<T, tc::DumpMode::kMining, TmaPolicy, 1>(c, &encode_run_maps<T>);
    } else {
      check_mine<T, tc::DumpMode::kMining, TmaPolicy, 0>(c, &encode_run_maps<T>);
    }
  }
}

}  // namespace kovra::emulated_tc
