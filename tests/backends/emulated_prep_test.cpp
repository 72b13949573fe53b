// The sparse-noise kernel's own code on the emulated block: each block stages its row of L
// in shared memory, synchronises, and writes its band of X_out; the result equals the
// per-thread rule applied with the row read directly, the shadow finds no race, and without
// the staging barrier it finds the reads of other threads' unsynchronised writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "backends/headless_common.h"
#include "backends/tensor_core/tc_prep.cuh"
#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"

namespace kovra {
namespace {

// The staging barrier left out.
struct NoBarrier : emu::EmulatedThreads {
  static void sync() {}
};

struct SparseCase {
  int rows, K, rank, band_cols;
};

template <class P>
emu::Report run_sparse_noise(const SparseCase& c, std::vector<int8_t>& out,
                             std::vector<int8_t>& expected) {
  std::mt19937 rng(uint32_t(c.K * 7 + c.rank));
  std::vector<int8_t> X(size_t(c.rows) * c.K), L(size_t(c.rows) * c.rank), R(size_t(c.rank) * c.K);
  for (auto& x : X) x = int8_t(rng());
  for (auto& x : L) x = int8_t(rng());
  // Each column of R holds a +1 and a -1 in two different rows of the rank.
  for (int k = 0; k < c.K; ++k) {
    const int plus = int(rng() % c.rank);
    const int minus = (plus + 1 + int(rng() % (c.rank - 1))) % c.rank;
    R[size_t(plus) * c.K + k] = 1;
    R[size_t(minus) * c.K + k] = -1;
  }
  std::vector<int16_t> idx1(c.K), idx2(c.K);
  for (int k = 0; k < c.K; ++k) {
    headless_common::extract_sparse_indices_thread(R.data(), idx1.data(), idx2.data(), c.K, c.rank, k);
  }
  const unsigned bands = unsigned((c.K + c.band_cols - 1) / c.band_cols);
  expected.assign(X.size(), 0);
  for (int r = 0; r < c.rows; ++r) {
    for (unsigned band = 0; band < bands; ++band) {
      headless_common::apply_sparse_noise_thread(X.data(), L.data() + size_t(r) * c.rank, idx1.data(),
                                                 idx2.data(), expected.data(), c.rows, c.K, r, int(band),
                                                 int(bands), 0, 1);
    }
  }
  out.assign(X.size(), 0);
  emu::Report all;
  for (int r = 0; r < c.rows; ++r) {
    for (unsigned band = 0; band < bands; ++band) {
      emu::Block block(headless_common::kApplyThreads, c.rank, 0, emu::Dim3{unsigned(r), band, 1},
                       emu::Dim3{unsigned(c.rows), bands, 1});
      const emu::Report& rep = block.run([&] {
        tc::prep::apply_sparse_noise<P>(X.data(), L.data(), idx1.data(), idx2.data(), out.data(),
                                        c.rows, c.K, c.rank);
      });
      for (const auto& [f, n] : rep.counts) all.counts[f] += n;
    }
  }
  return all;
}

TEST(EmulatedSparseNoise, StagedRowsGiveTheRuleResultWithoutRaces) {
  for (const SparseCase& c : {SparseCase{3, 1100, 64, 512}, SparseCase{2, 512, 128, 512},
                              SparseCase{1, 300, 128, 128}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.K << " rank " << c.rank);
    std::vector<int8_t> out, expected;
    const emu::Report report = run_sparse_noise<emu::EmulatedThreads>(c, out, expected);
    EXPECT_TRUE(report.clean()) << report.text();
    EXPECT_EQ(out, expected);
  }
}

TEST(EmulatedSparseNoise, AMissingStagingBarrierIsARace) {
  std::vector<int8_t> out, expected;
  const emu::Report report = run_sparse_noise<NoBarrier>(SparseCase{1, 512, 128, 512}, out, expected);
  EXPECT_GT(report.count(emu::Fault::kReadAfterWrite) + report.count(emu::Fault::kUninitialisedRead), 0)
      << report.text();
}

}  // namespace
}  // namespace kovra
