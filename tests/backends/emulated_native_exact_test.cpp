// The native exact debug kernels' own code (native_exact.h) on the emulated block: the rank
// tile's 256 threads, and blocks of the owner kernels (each block owns one candidate, so a
// few blocks of the 256 stand for all), against a CPU reference written from the kernels'
// definition: per candidate (rows r and r + 32, 64 columns) and rank step, v = the XOR of
// the 128 cells' dot products over the step's 128 K values, folded into word step % 16 of the
// transcript and XORed into the hash word. The block reduction's shuffles and barriers run
// as the PTX ISA defines them; the shadow of shared memory reports no race, and without the
// barrier that frees the reduction's words for the next step it reports one.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "backends/native_exact.h"
#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"
#include "pow/transcript_core.h"

namespace kovra {
namespace {

using namespace native_exact;

struct Tile {
  int K = 2 * kTileK;
  int tile_row = 1, tile_col = 0;
  std::vector<int8_t> A, B;
  std::vector<uint32_t> transcript_in;
  Tile() {
    std::mt19937 rng{uint32_t(K)};
    A.resize(size_t(2 * kTileM) * K);
    B.resize(size_t(kTileN) * K);
    for (auto& x : A) x = int8_t(rng());
    for (auto& x : B) x = int8_t(rng());
    transcript_in.resize(size_t(kCandidates) * kTranscriptWords);
    for (auto& w : transcript_in) w = rng();
  }

  // v of candidate n over rank step s, from the definition.
  uint32_t step_value(int n, int s) const {
    const int r = ((n / 32) % 2) * 64 + n % 32, c0 = 64 * ((n / 32) / 2);
    uint32_t v = 0;
    for (int dr : {0, 32}) {
      for (int c = c0; c < c0 + 64; ++c) {
        const int8_t* a = A.data() + (int64_t(tile_row) * kTileM + r + dr) * K + s * kTileK;
        const int8_t* b = B.data() + (int64_t(tile_col) * kTileN + c) * K + s * kTileK;
        uint32_t dot = 0;
        for (int k = 0; k < kTileK; ++k) dot += uint32_t(int32_t(a[k]) * int32_t(b[k]));
        v ^= dot;
      }
    }
    return v;
  }
};

// The barrier that frees the reduction's words left out: every thread skips the second
// barrier of each reduction.
struct NoSecondBarrier : emu::EmulatedThreads {
  static inline std::vector<int> syncs;
  static void sync() {
    if (++syncs[thread_index()] % 2 == 0) return;
    emu::EmulatedThreads::sync();
  }
};

TEST(EmulatedNativeExact, RankTileEqualsTheReference) {
  const Tile t;
  std::vector<uint32_t> hashes(kCandidates, 0), out(t.transcript_in.size(), 0);
  emu::Launch launch;
  launch.threads = kRankTileThreads;
  const emu::Report report = emu::run_grid(launch, [&] {
    debug_rank_tile<emu::EmulatedThreads>(t.A.data(), t.B.data(), t.transcript_in.data(), hashes.data(), out.data(),
                                          t.K, t.tile_row, t.tile_col, kTileK, 3);
  });
  EXPECT_TRUE(report.clean()) << report.text();
  for (int n = 0; n < kCandidates; ++n) {
    const uint32_t v = t.step_value(n, 1);
    ASSERT_EQ(hashes[n], v) << n;
    for (int w = 0; w < kTranscriptWords; ++w) {
      const uint32_t in = t.transcript_in[size_t(n) * kTranscriptWords + w];
      ASSERT_EQ(out[size_t(n) * kTranscriptWords + w], w == 3 ? transcript_fold_word(in, v) : in) << n << "/" << w;
    }
  }
}

TEST(EmulatedNativeExact, OwnerBlocksEqualTheReference) {
  const Tile t;
  for (const unsigned n : {0u, 37u, 200u, 255u}) {
    SCOPED_TRACE(testing::Message() << "candidate " << n);
    std::vector<uint32_t> hashes(kCandidates, 0), rank_out(t.transcript_in.size(), 0), full_out = rank_out;
    emu::Block rank(kOwnerThreads, 0, kOwnerRankStaticSmem, emu::Dim3{n, 1, 1}, emu::Dim3{kOwnerBlocks, 1, 1});
    const emu::Report& r1 = rank.run([&] {
      owner_debug_rank_tile<emu::EmulatedThreads>(t.A.data(), t.B.data(), t.transcript_in.data(), hashes.data(),
                                                  rank_out.data(), t.K, t.tile_row, t.tile_col, 0, 17);
    });
    EXPECT_TRUE(r1.clean()) << r1.text();
    const uint32_t v0 = t.step_value(int(n), 0), v1 = t.step_value(int(n), 1);
    EXPECT_EQ(hashes[n], v0);
    const uint32_t* in = t.transcript_in.data() + size_t(n) * kTranscriptWords;
    EXPECT_EQ(rank_out[size_t(n) * kTranscriptWords + 1], transcript_fold_word(in[1], v0));

    hashes[n] = 0xdeadbeefu;  // the full tile writes its hash word, not XORs it
    emu::Block full(kOwnerThreads, 0, kOwnerFullStaticSmem, emu::Dim3{n, 1, 1}, emu::Dim3{kOwnerBlocks, 1, 1});
    const emu::Report& r2 = full.run([&] {
      owner_debug_full_tile<emu::EmulatedThreads>(t.A.data(), t.B.data(), t.transcript_in.data(), hashes.data(),
                                                  full_out.data(), t.K, t.tile_row, t.tile_col);
    });
    EXPECT_TRUE(r2.clean()) << r2.text();
    EXPECT_EQ(hashes[n], v0 ^ v1);
    for (int w = 0; w < kTranscriptWords; ++w) {
      const uint32_t want = w == 0 ? transcript_fold_word(in[0], v0) : w == 1 ? transcript_fold_word(in[1], v1) : in[w];
      EXPECT_EQ(full_out[size_t(n) * kTranscriptWords + w], want) << w;
    }
  }
}

TEST(EmulatedNativeExact, AReductionWithoutItsSecondBarrierIsARace) {
  const Tile t;
  std::vector<uint32_t> hashes(kCandidates, 0), out(t.transcript_in.size(), 0);
  NoSecondBarrier::syncs.assign(kOwnerThreads, 0);
  emu::Block full(kOwnerThreads, 0, kOwnerFullStaticSmem, emu::Dim3{5, 1, 1}, emu::Dim3{kOwnerBlocks, 1, 1});
  const emu::Report& r = full.run([&] {
    owner_debug_full_tile<NoSecondBarrier>(t.A.data(), t.B.data(), t.transcript_in.data(), hashes.data(), out.data(),
                                           t.K, t.tile_row, t.tile_col);
  });
  EXPECT_GT(r.count(emu::Fault::kWriteAfterRead), 0) << r.text();
}

}  // namespace
}  // namespace kovra
