#include "pool/mining_job.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

// The default profile's tile (rows {0, 32} x 64 columns, k = 4096) scales a pool target by
// 2^19.
TEST(MiningProfile, DefaultTileScalesTheTargetBy2To19) {
  const MiningProfile profile;
  EXPECT_EQ(difficulty_factor(profile.rows, profile.cols, profile.k), 524288u);
}

}  // namespace
}  // namespace kovra
