// The main stage built with one seeded fault (KOVRA_XK_SEEDED_FAULT):
//   1: the high half of the A fragment (rows g + 8) read from the low half's rows;
//   2: the warp corners' rows at wm * 64, as for 64 x 64 warps: only the warps below the
//      first 32 rows read wrong rows;
//   3: the second m16 group of every warp multiplies the first group's A fragment;
//   4: a partial last band of row tiles rasterised as a whole band: tiles of its second
//      column are never mined.
// Each changes only what the kernel computes, not how it synchronises: the emulated run (of
// one whole tile; for 4, of bands of two row tiles over 3 x 2 tiles) must catch it through
// candidates that differ from the CPU reference's.
#include "finders/xk_emulated.h"

#include <cstdio>

namespace kovra::xk_emulated {
namespace {

TEST(XkKernelsSeededFault, IsCaught) {
  static_assert(xk::kXkSeededFault != 0, "a seeded-fault build");
  constexpr bool kBands = xk::kXkSeededFault == 4;
  constexpr uint64_t kRowGroups = kBands ? 17 : xk::kMainTileRows / 16;
  constexpr uint64_t kColGroups = kBands ? 24 : xk::kMainTileCols / 16;
  const std::vector<int8_t> plane = random_int8(kRowGroups * 16 * 4096, 41);
  const std::vector<int8_t> B = random_int8(kColGroups * 16 * 4096, 42);
  const std::vector<uint8_t> seed(32, 0x5a);
  const auto blocks = reference_blocks(plane, B, kRowGroups, kColGroups, seed);
  const auto target = median_target(blocks);
  const MainRun run = kBands ? run_main_stage<2>(plane, B, kRowGroups, kColGroups, seed, target.data(),
                                                 emu::Dim3{3, 2, 1})
                             : run_main_stage<1>(plane, B, kRowGroups, kColGroups, seed, target.data(),
                                                 emu::Dim3{1, 1, 1});
  // What showed it, for the record: the emulator's report, and which candidates' states the
  // fault changed.
  std::printf("emulator report:\n%s", run.report.clean() ? "  none\n" : run.report.text().c_str());
  const auto wrong = wrong_states(run, blocks);
  std::printf("states differing from the reference: %zu of %zu candidates, at rows", wrong.size(), blocks.size());
  uint64_t row = ~uint64_t(0);
  for (const auto& b : wrong) {
    if (b.row != row) std::printf(" %llu", static_cast<unsigned long long>(row = b.row));
  }
  std::printf("\n");
  EXPECT_NE(run.candidates, meeting(blocks, target.data())) << "the faulty main stage gave the reference's blocks";
}

}  // namespace
}  // namespace kovra::xk_emulated
