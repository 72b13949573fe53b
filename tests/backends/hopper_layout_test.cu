// The Hopper GEMM's accumulator layout, as CuTe partitions its 64 x 256 x 32 warpgroup MMA
// over the two consumer warp groups, is the one definition of the transcripts that the
// reports, the twin, the coordinate dump and the replay check follow. Host code compiled by
// nvcc: CuTe's layouts run on the host.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "pow/hopper_tile_layout.h"
#include "vorex-gemm/csrc/gemm/vorex_gemm_host.h"

namespace kovra {
namespace {

namespace hl = hopper_layout;

TEST(HopperLayout, EachConsumerThreadsAccumulatorsAreItsTranscriptCellsInOrder) {
  using namespace cute;
  vorex::KernelTraits::TiledMma mma;
  std::set<std::pair<int, int>> covered;
  for (int t = 0; t < hl::kTranscripts; ++t) {
    auto coords = mma.get_slice(t).partition_C(make_identity_tensor(Shape<_128, _256>{}));
    ASSERT_EQ(int(size(coords)), hl::kCellsPerTranscript);
    for (int v = 0; v < hl::kCellsPerTranscript; ++v) {
      ASSERT_EQ(int(get<0>(coords(v))), hl::cell_row(t, v)) << "thread " << t << " value " << v;
      ASSERT_EQ(int(get<1>(coords(v))), hl::cell_col(t, v)) << "thread " << t << " value " << v;
      covered.insert({hl::cell_row(t, v), hl::cell_col(t, v)});
    }
  }
  EXPECT_EQ(covered.size(), size_t(hl::kTileRows) * hl::kTileCols);
}

TEST(HopperLayout, TheReplayEnumerationVisitsEveryTranscriptOnce) {
  std::set<int> seen;
  for (int g = 0; g < 2; ++g)
    for (int c = 0; c < 4; ++c)
      for (int o = 0; o < 32; ++o) {
        const int t = hl::transcript_of_replay(g, c, o);
        EXPECT_EQ(hl::origin_row(t), 16 * (4 * g + o / 8) + o % 8);
        EXPECT_EQ(hl::origin_col(t), 2 * c);
        seen.insert(t);
      }
  EXPECT_EQ(seen.size(), size_t(hl::kTranscripts));
}

}  // namespace
}  // namespace kovra
