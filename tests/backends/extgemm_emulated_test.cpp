// The external GEMM kernel's own body (extgemm_mine.h) on the emulated block: eight warps
// multiplying out of TMA stages, the ninth loading them and folding the sub-tile transcripts
// at each fold, the hint of the lowest hitting sub-tile. Every block's report equals the CPU
// reference byte for byte, and the emulator finds no race, unlanded read or missing wait.
// Built once more with the seeded fault (KOVRA_EXTGEMM_SEEDED_FAULT = 1: the transcript warp
// reads the XORs of a fold before the barrier that publishes them), which must be caught.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backends/extgemm_emulated.h"
#include "backends/same_hit_report.h"
#include "backends/tensor_core/tc_tma_maps.h"

namespace kovra {
namespace {

struct Case {
  const char* name;
  int tiles_m, tiles_n;
  int k_steps, rank_steps;
  uint32_t target_top;  // the others all ones, or all zeros with a zero top
};

struct Launch {
  std::vector<int8_t> A, B;
  ExtgemmTmaSlot tma_a{}, tma_b{};
  uint32_t target[8], key[8];
  int M, N, K, rank;

  explicit Launch(const Case& c) {
    M = c.tiles_m * kExtgemmTileM;
    N = c.tiles_n * kExtgemmTileN;
    K = c.k_steps * kExtgemmTileK;
    rank = c.rank_steps * kExtgemmTileK;
    std::mt19937 rng(uint32_t(K + rank + M));
    A.resize(size_t(M) * K);
    B.resize(size_t(N) * K);
    for (auto& x : A) x = int8_t(rng());
    for (auto& x : B) x = int8_t(rng());
    for (int i = 0; i < 8; ++i) {
      target[i] = c.target_top == 0 ? 0 : 0xffffffffu;
      key[i] = 0x0b0a0908u * uint32_t(i + 3);
    }
    target[7] = c.target_top;
    // The slots as the launcher fills them.
    tc::TmaMaps maps;
    EXPECT_EQ(tc::encode_operand_map(maps.a, A.data(), M, K, kExtgemmTileM, kExtgemmTileK), 0);
    EXPECT_EQ(tc::encode_operand_map(maps.b, B.data(), N, K, kExtgemmTileN, kExtgemmTileK), 0);
    std::memcpy(tma_a.map, &maps.a, sizeof maps.a);
    std::memcpy(tma_b.map, &maps.b, sizeof maps.b);
  }
};

struct Outcome {
  HostSignalHeader header;
  HostSignalSync sync;
  emu::Report report;
};

// Every block of the grid in launch order, from a clear header and sync area.
Outcome emulate(const Launch& r, bool done = false) {
  Outcome o;
  std::memset(&o.header, 0, sizeof o.header);
  std::memset(&o.sync, 0, sizeof o.sync);
  o.sync.done = done ? 1 : 0;
  const unsigned gx = unsigned(r.M / kExtgemmTileM), gy = unsigned(r.N / kExtgemmTileN);
  for (unsigned y = 0; y < gy; ++y) {
    for (unsigned x = 0; x < gx; ++x) {
      const emu::Report rep = extgemm_emulated::run_block(r.tma_a, r.tma_b, r.K, r.rank, r.target, r.key,
                                                          &o.sync, &o.header, emu::Dim3{x, y, 1},
                                                          emu::Dim3{gx, gy, 1});
      for (const auto& [f, n] : rep.counts) o.report.counts[f] += n;
      for (const auto& m : rep.messages) o.report.messages.push_back(m);
    }
  }
  return o;
}

Outcome reference(const Launch& r) {
  Outcome o;
  std::memset(&o.header, 0, sizeof o.header);
  std::memset(&o.sync, 0, sizeof o.sync);
  for (unsigned y = 0; y < unsigned(r.N / kExtgemmTileN); ++y) {
    for (unsigned x = 0; x < unsigned(r.M / kExtgemmTileM); ++x) {
      extgemm_emulated::reference_block(r.A.data(), r.B.data(), x, y, r.K, r.rank, r.target, r.key,
                                        &o.sync, &o.header);
    }
  }
  return o;
}

#if KOVRA_EXTGEMM_SEEDED_FAULT == 0

// One test per case, so that they run side by side.
class ExtgemmEmulatedCase : public ::testing::TestWithParam<Case> {};

TEST_P(ExtgemmEmulatedCase, ReportEqualsTheCpuReference) {
  const Case& c = GetParam();
  const Launch run(c);
  const Outcome got = emulate(run), want = reference(run);
  EXPECT_TRUE(got.report.clean()) << got.report.text();
  expect_same_hit_report(got.header, got.sync, want.header, want.sync);
  if (c.target_top == 0xffffffffu) EXPECT_EQ(got.header.found, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ExtgemmEmulated, ExtgemmEmulatedCase,
    ::testing::Values(
        // 17 folds: the transcript word index wraps.
        Case{"all_ones_17_folds", 1, 1, 17, 1, 0xffffffffu},
        Case{"median_two_folds_of_two_k_steps_2x1_tiles", 2, 1, 4, 2, 0x7fffffffu},
        Case{"one_in_2_14_1x2_tiles", 1, 2, 3, 1, 0x0003ffffu},
        Case{"zero", 2, 1, 2, 1, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ExtgemmEmulated, ABlockThatStartsAfterAHitDoesNoWork) {
  const Launch run(Case{"done", 1, 1, 2, 1, 0xffffffffu});
  const Outcome got = emulate(run, /*done=*/true);
  EXPECT_TRUE(got.report.clean()) << got.report.text();
  EXPECT_EQ(got.header.found, 0u);
}

#else

TEST(ExtgemmEmulatedSeededFault, TranscriptWarpReadingAStageTooEarlyIsCaught) {
  const Launch run(Case{"seeded fault", 1, 1, 4, 1, 0xffffffffu});
  const Outcome got = emulate(run);
  std::printf("%s", got.report.text().c_str());
  EXPECT_GT(got.report.count(emu::Fault::kReadAfterWrite) + got.report.count(emu::Fault::kWriteAfterRead), 0);
}

#endif

}  // namespace
}  // namespace kovra
