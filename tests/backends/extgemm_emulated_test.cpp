// The external GEMM kernel's own body (extgemm_mine.h) on the emulated block: eight warps
// multiplying out of TMA stages, the ninth loading them and folding the sub-tile transcripts
// at each fold, the hint of the lowest hitting sub-tile. Every launch's report equals the CPU
// reference byte for byte, the first block's 256 sub-tile transcripts (each one computing
// thread's, of every warp) equal the reference's, and the emulator finds no race, unlanded
// read or missing wait. A target that only the launch's lowest hash meets puts the hit in a
// later sub-tile of a later tile.
// Built once more with each seeded fault (KOVRA_EXTGEMM_SEEDED_FAULT), which must be caught:
//   1: the transcript warp reads the XORs of a fold before the barrier that publishes them
//      (a race);
//   2: it stores the transcripts with the sub-tile index transposed (lane + 32 q in place of
//      8 lane + q), which leaves sub-tile 0 in place;
//   3: it folds the XOR of sub-tile lane + 32 q into sub-tile 8 lane + q (again all but
//      sub-tile 0);
// 2 and 3 are correct synchronisation around wrong data, caught by a hit in a later sub-tile;
//   4: the computing threads' XOR stores into a stage reach the TMA refill of that stage with
//      no fence.proxy.async (the GPU may land them after the refill);
//   5: the fence comes before the stores instead of after them;
//   6: the loading thread fences before the refill in place of the threads that stored;
// 4 to 6 are reported by the emulator's model of the async proxy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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
  bool lowest = false;  // instead: the lowest reference hash of the launch, which one sub-tile meets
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
    if (c.lowest) lowest_hash_target();
    // The slots as the launcher fills them.
    tc::TmaMaps maps;
    EXPECT_EQ(tc::encode_operand_map(maps.a, A.data(), M, K, kExtgemmTileM, kExtgemmTileK), 0);
    EXPECT_EQ(tc::encode_operand_map(maps.b, B.data(), N, K, kExtgemmTileN, kExtgemmTileK), 0);
    std::memcpy(tma_a.map, &maps.a, sizeof maps.a);
    std::memcpy(tma_b.map, &maps.b, sizeof maps.b);
  }

  // The reference transcripts of tile (tile_row, tile_col), word-major as the kernel keeps them.
  std::vector<uint32_t> transcripts(unsigned tile_row, unsigned tile_col) const {
    std::vector<uint32_t> table(extgemm_emulated::kTranscriptTableWords);
    for (int h = 0; h < subtile::kHints; ++h) {
      uint32_t state[kTranscriptWords];
      extgemm_emulated::reference_state(A.data(), B.data(), tile_row, tile_col, h, K, rank, key, state);
      for (int w = 0; w < kTranscriptWords; ++w) table[size_t(w) * subtile::kHints + size_t(h)] = state[w];
    }
    return table;
  }

 private:
  void lowest_hash_target() {
    bool first = true;
    for (unsigned y = 0; y < unsigned(N / kExtgemmTileN); ++y) {
      for (unsigned x = 0; x < unsigned(M / kExtgemmTileM); ++x) {
        const std::vector<uint32_t> table = transcripts(x, y);
        for (int h = 0; h < subtile::kHints; ++h) {
          uint32_t state[kTranscriptWords], hash[8];
          for (int w = 0; w < kTranscriptWords; ++w) state[w] = table[size_t(w) * subtile::kHints + size_t(h)];
          epilogue::transcript_hash(state, key, hash);
          if (first || hash_meets_target(hash, target)) std::memcpy(target, hash, sizeof target);
          first = false;
        }
      }
    }
  }
};

struct Outcome {
  HostSignalHeader header;
  HostSignalSync sync;
  emu::Report report;
  std::vector<uint32_t> transcripts;  // what the first block left in shared memory
};

// Every block of the grid in launch order, from a clear header and sync area.
Outcome emulate(const Launch& r, bool done = false) {
  Outcome o;
  std::memset(&o.header, 0, sizeof o.header);
  std::memset(&o.sync, 0, sizeof o.sync);
  o.sync.done = done ? 1 : 0;
  const unsigned gx = unsigned(r.M / kExtgemmTileM), gy = unsigned(r.N / kExtgemmTileN);
  o.transcripts.resize(extgemm_emulated::kTranscriptTableWords);
  for (unsigned y = 0; y < gy; ++y) {
    for (unsigned x = 0; x < gx; ++x) {
      const emu::Report rep = extgemm_emulated::run_block(
          r.tma_a, r.tma_b, r.K, r.rank, r.target, r.key, &o.sync, &o.header, emu::Dim3{x, y, 1},
          emu::Dim3{gx, gy, 1}, x == 0 && y == 0 ? o.transcripts.data() : nullptr);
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

// The sub-tiles whose transcript words differ between two tables.
std::vector<int> differing_subtiles(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want) {
  std::vector<int> out;
  for (int h = 0; h < subtile::kHints; ++h) {
    for (int w = 0; w < kTranscriptWords; ++w) {
      if (got[size_t(w) * subtile::kHints + size_t(h)] != want[size_t(w) * subtile::kHints + size_t(h)]) {
        out.push_back(h);
        break;
      }
    }
  }
  return out;
}

// The warp whose computing thread hashes sub-tile h.
int warp_of_subtile(int h) {
  for (int t = 0; t < extgemm::kComputeThreads; ++t) {
    const auto cell = extgemm::accumulator_coords(t)(0);
    if (subtile::hint_of_cell(int(cute::get<0>(cell)), int(cute::get<1>(cell))) == h) return t / 32;
  }
  return -1;
}

// The case whose hit lies in a later sub-tile of a later tile, after every K step: the data
// of a sub-tile other than 0 decides the report.
const Case kLaterSubtile{"lowest_hash_2x1_tiles_3_folds", 2, 1, 3, 1, 0, true};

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
  const std::vector<int> wrong = differing_subtiles(got.transcripts, run.transcripts(0, 0));
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " sub-tile transcripts of the first block differ, the first "
                             << wrong[0];
  if (c.lowest) {  // not vacuous: the hit is not the first tile's, nor in the first warp's sub-tiles
    EXPECT_EQ(want.header.found, 1u);
    EXPECT_NE(want.header.tile_row + want.header.tile_col, 0u);
    EXPECT_GT(warp_of_subtile(int(want.header.subtile_hint)), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ExtgemmEmulated, ExtgemmEmulatedCase,
    ::testing::Values(
        // 17 folds: the transcript word index wraps.
        Case{"all_ones_17_folds", 1, 1, 17, 1, 0xffffffffu},
        Case{"median_two_folds_of_two_k_steps_2x1_tiles", 2, 1, 4, 2, 0x7fffffffu},
        Case{"one_in_2_14_1x2_tiles", 1, 2, 3, 1, 0x0003ffffu},
        Case{"zero", 2, 1, 2, 1, 0}, kLaterSubtile),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ExtgemmEmulated, ABlockThatStartsAfterAHitDoesNoWork) {
  const Launch run(Case{"done", 1, 1, 2, 1, 0xffffffffu});
  const Outcome got = emulate(run, /*done=*/true);
  EXPECT_TRUE(got.report.clean()) << got.report.text();
  EXPECT_EQ(got.header.found, 0u);
}

#elif KOVRA_EXTGEMM_SEEDED_FAULT == 1

TEST(ExtgemmEmulatedSeededFault, TranscriptWarpReadingAStageTooEarlyIsCaught) {
  const Launch run(Case{"seeded fault", 1, 1, 4, 1, 0xffffffffu});
  const Outcome got = emulate(run);
  std::printf("%s", got.report.text().c_str());
  EXPECT_GT(got.report.count(emu::Fault::kReadAfterWrite) + got.report.count(emu::Fault::kWriteAfterRead), 0);
}

#elif KOVRA_EXTGEMM_SEEDED_FAULT >= 4

void expect_an_unfenced_store_reported() {
  const Launch run(Case{"seeded fault", 1, 1, 4, 1, 0xffffffffu});
  const Outcome got = emulate(run);
  std::printf("%s", got.report.text().c_str());
  EXPECT_GT(got.report.count(emu::Fault::kAsyncProxyUnfenced), 0);
}

#if KOVRA_EXTGEMM_SEEDED_FAULT == 4
TEST(ExtgemmEmulatedSeededFault, MissingProxyFenceBeforeTheRefillIsCaught) { expect_an_unfenced_store_reported(); }
#elif KOVRA_EXTGEMM_SEEDED_FAULT == 5
TEST(ExtgemmEmulatedSeededFault, ProxyFenceBeforeTheStoresIsCaught) { expect_an_unfenced_store_reported(); }
#else
TEST(ExtgemmEmulatedSeededFault, ProxyFenceByTheLoaderAloneIsCaught) { expect_an_unfenced_store_reported(); }
#endif

#else

// Faults 2 and 3 leave sub-tile 0 right and synchronise correctly: the report of the hit in a
// later sub-tile differs from the reference's.
void expect_the_later_subtiles_report_differs() {
  const Launch run(kLaterSubtile);
  const Outcome got = emulate(run), want = reference(run);
  std::printf("emulator report:\n%s", got.report.clean() ? "  none\n" : got.report.text().c_str());
  std::printf("sub-tile transcripts of the first block differing from the reference: %zu\n",
              differing_subtiles(got.transcripts, run.transcripts(0, 0)).size());
  EXPECT_NE(std::memcmp(&got.header, &want.header, sizeof got.header), 0) << "the reference's report";
}

#if KOVRA_EXTGEMM_SEEDED_FAULT == 2
TEST(ExtgemmEmulatedSeededFault, TransposedTranscriptStoreIsCaught) { expect_the_later_subtiles_report_differs(); }
#else
TEST(ExtgemmEmulatedSeededFault, FoldWordOfAnotherSubtileIsCaught) { expect_the_later_subtiles_report_differs(); }
#endif

#endif

}  // namespace
}  // namespace kovra
