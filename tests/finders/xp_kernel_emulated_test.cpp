// The xp kernel body itself, run instruction by instruction on the block emulator (shared
// memory shadowed, MMA and ldmatrix with the ISA's semantics): every hit it reports is a
// block whose reference transcript hash meets the target, every block that meets it is
// reported once, and the emulator sees no race, unlanded read or bank of misaligned access.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "emulator/block_emulator.h"
#include "finders/xp/xp_mine.h"
#include "finders/xp_emulated.h"
#include "pow/transcript.h"

namespace kovra {
namespace {

// Two tiles across and one down, run by one block (grid stride) and by two blocks.
constexpr int M = xp::kTileRows, N = 2 * xp::kTileCols;

struct EmulatedRun {
  std::vector<XpHit> hits;
  uint32_t count = 0;
  std::string faults;
};

EmulatedRun run_blocks(const std::vector<int8_t>& a, const std::vector<int8_t>& b, const std::vector<uint8_t>& key,
               const uint32_t target[8], unsigned grid) {
  EmulatedRun out;
  out.hits.assign(kXpMaxHits, XpHit{});
  XpJob job{a.data(), b.data(), M, N, {}, out.hits.data(), &out.count, key.data()};
  for (int i = 0; i < 8; ++i) job.target[i] = target[i];
  for (unsigned blk = 0; blk < grid; ++blk) {
    emu::Block block(kXpThreads, kXpDynamicSmem, 0, emu::Dim3{blk, 1, 1}, emu::Dim3{grid, 1, 1});
    const emu::Report& report = block.run([&] { xp::mine<xp::EmulatedPrimitives>(job); });
    if (!report.clean()) out.faults += report.text();
  }
  out.hits.resize(std::min<size_t>(out.count, kXpMaxHits));
  return out;
}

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

  for (unsigned grid : {1u, 2u}) {
    const EmulatedRun run = run_blocks(a, b, key, target.data(), grid);
    EXPECT_EQ(run.faults, "") << "grid " << grid;
    EXPECT_EQ(run.count, want.size()) << "grid " << grid;
    std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 8>> got;
    for (const XpHit& h : run.hits) {
      std::array<uint32_t, 8> w;
      std::copy(h.hash, h.hash + 8, w.begin());
      EXPECT_TRUE(got.emplace(std::make_pair(h.row, h.col), w).second) << "block reported twice";
    }
    EXPECT_EQ(got, want) << "grid " << grid;
  }
}

}  // namespace
}  // namespace kovra
