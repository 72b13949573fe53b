// The xp kernel body itself, run instruction by instruction on the block emulator (shared
// memory shadowed, MMA and ldmatrix with the ISA's semantics): every hit it reports is a
// block whose reference transcript hash meets the target, every block that meets it is
// reported once, and the emulator sees no race, unlanded read or bank of misaligned access.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <vector>

#include "finders/xp_emulated.h"
#include "pow/transcript.h"

namespace kovra {
namespace {

// Two tiles down and two across, run by three blocks: block 0 takes tiles 0 and 3 (the first
// tile of a column, then, with its successor's first slabs already copied, the second tile
// of the next column), blocks 1 and 2 one tile each.
constexpr int M = 2 * xp::kTileRows, N = 2 * xp::kTileCols;
constexpr unsigned kGrid = 3;

TEST(XpKernelEmulated, ReportsExactlyTheBlocksWhoseReferenceHashMeetsTheTarget) {
  std::mt19937 rng(89);
  std::vector<int8_t> a(size_t(M) * kXpK), b(size_t(N) * kXpK);
  for (auto& x : a) x = int8_t(rng());
  for (auto& x : b) x = int8_t(rng());
  std::vector<uint8_t> key(32);
  for (auto& x : key) x = uint8_t(rng());
  Digest32 key32;
  std::copy(key.begin(), key.end(), key32.begin());

  // The reference: every 16 x 16 block's transcript hash.
  RowColIndices idx;
  for (uint64_t i = 0; i < 16; ++i) {
    idx.rows.push_back(i);
    idx.cols.push_back(i);
  }
  std::vector<std::pair<std::array<uint32_t, 8>, std::pair<uint32_t, uint32_t>>> blocks;
  for (uint32_t r = 0; r < uint32_t(M); r += 16) {
    for (uint32_t c = 0; c < uint32_t(N); c += 16) {
      const Digest32 h = tile_transcript_hash(reinterpret_cast<const uint8_t*>(a.data()) + size_t(r) * kXpK,
                                              reinterpret_cast<const uint8_t*>(b.data()) + size_t(c) * kXpK, idx,
                                              key32, kXpK, kXpRank);
      std::array<uint32_t, 8> w;
      for (int i = 0; i < 8; ++i) w[i] = blake3_core::load_le32(h.data() + 4 * i);
      blocks.push_back({w, {r, c}});
    }
  }
  // A target between two blocks' hashes: about a third of the blocks meet it.
  std::vector<std::array<uint32_t, 8>> sorted;
  for (const auto& blk : blocks) sorted.push_back(blk.first);
  std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
    for (int i = 7; i >= 0; --i)
      if (x[i] != y[i]) return x[i] < y[i];
    return false;
  });
  const std::array<uint32_t, 8> target = sorted[sorted.size() / 3];
  std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 8>> want;
  for (const auto& blk : blocks)
    if (hash_meets_target(blk.first.data(), target.data())) want[blk.second] = blk.first;
  ASSERT_EQ(want.size(), sorted.size() / 3 + 1);

  const xp::EmulatedRun run = xp::run_emulated(a, b, M, N, key, target.data(), kGrid);
  EXPECT_TRUE(run.report.clean()) << run.report.text();
  EXPECT_EQ(run.count, want.size());
  std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 8>> got;
  for (const XpHit& h : run.hits) {
    std::array<uint32_t, 8> w;
    std::copy(h.hash, h.hash + 8, w.begin());
    EXPECT_TRUE(got.emplace(std::make_pair(h.row, h.col), w).second) << "block reported twice";
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kovra
