// Built once per seeded fault of the xp kernel body (KOVRA_XP_SEEDED_FAULT = 1..3): one
// tile on the block emulator, whose shadow of shared memory must catch it.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "finders/xp_emulated.h"

namespace kovra {
namespace {

using emu::Fault;

TEST(XpEmulatedSeededFault, IsCaught) {
  static_assert(xp::kSeededFault >= 1 && xp::kSeededFault <= 3, "a seeded-fault build");
  std::mt19937 rng(120);
  std::vector<int8_t> a(size_t(xp::kTileRows) * kXpK), b(size_t(xp::kTileCols) * kXpK);
  for (auto& x : a) x = int8_t(rng());
  for (auto& x : b) x = int8_t(rng());
  const std::vector<uint8_t> key(32, 7);
  const uint32_t target[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  const xp::EmulatedRun run = xp::run_emulated(a, b, xp::kTileRows, xp::kTileCols, key, target, 1);
  const emu::Report& r = run.report;
  std::printf("%s", r.text().c_str());
  switch (xp::kSeededFault) {
    case 1:  // no barrier between the slabs: stages read and refilled unsynchronised
      EXPECT_GT(r.count(Fault::kReadAfterWrite) + r.count(Fault::kWriteAfterRead) + r.count(Fault::kInFlightAccess), 0);
      break;
    case 2:  // the wait one group too shallow: the next slab read while its copy is in flight
      EXPECT_GT(r.count(Fault::kInFlightAccess), 0);
      break;
    case 3:  // the slab three ahead copied into the stage of the next slab, still to be read
      EXPECT_GT(r.count(Fault::kWriteAfterRead) + r.count(Fault::kInFlightAccess), 0);
      break;
  }
}

}  // namespace
}  // namespace kovra
