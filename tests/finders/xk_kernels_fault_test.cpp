// Built with KOVRA_XK_SEEDED_FAULT = 1: the main stage reads the high half of its A fragment
// (rows g + 8) from the low half's rows. The emulated run must catch it through candidates
// that differ from the CPU reference's.
#include "finders/xk_emulated.h"

namespace kovra::xk_emulated {
namespace {

TEST(XkKernelsSeededFault, IsCaught) {
  static_assert(xk::kXkSeededFault == 1, "a seeded-fault build");
  constexpr uint64_t kColGroups = 8;
  const std::vector<int8_t> plane = random_int8(16 * 4096, 41);
  const std::vector<int8_t> B = random_int8(kColGroups * 16 * 4096, 42);
  const std::vector<uint8_t> seed(32, 0x5a);
  const auto blocks = reference_blocks(plane, B, 1, kColGroups, seed);
  const auto target = median_target(blocks);
  const MainRun run = run_main_stage<1>(plane, B, 1, kColGroups, seed, target.data(), emu::Dim3{1, 1, 1});
  std::printf("%s", run.report.text().c_str());
  EXPECT_NE(run.candidates, meeting(blocks, target.data())) << "the wrong fragment rows gave the reference's blocks";
}

}  // namespace
}  // namespace kovra::xk_emulated
