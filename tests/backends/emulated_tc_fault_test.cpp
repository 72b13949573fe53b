// Built once per seeded fault of the kernel (KOVRA_TC_SEEDED_FAULT = 1..11): the emulated
// run must catch it, through the shadow of shared memory or through a result that differs
// from the CPU reference.
#include "backends/emulated_tc_tma.h"

namespace kovra::emulated_tc {
namespace {

using emu::Fault;

// Fault 6 lives in the Turing loop (two MMA k blocks per copy block), 8 and 9 in the TMA
// pipeline of the native Blackwell family; the others in the cp.async pipeline and the
// register fold of Ampere's mining instance.
#if KOVRA_TC_SEEDED_FAULT == 6
using T = tc::TuringTraits;
constexpr tc::DumpMode kMode = tc::DumpMode::kDumpWhenGiven;
#elif KOVRA_TC_SEEDED_FAULT == 8 || KOVRA_TC_SEEDED_FAULT == 9
using T = tc::BlackwellNativeTraits;
constexpr tc::DumpMode kMode = tc::DumpMode::kMining;
#elif KOVRA_TC_SEEDED_FAULT == 10
using T = tc::AmpereTraits;
constexpr tc::DumpMode kMode = tc::DumpMode::kDumpWhenGiven;
#else
using T = tc::AmpereTraits;
constexpr tc::DumpMode kMode = tc::DumpMode::kMining;
#endif

TEST(EmulatedSeededFault, IsCaught) {
  static_assert(tc::kSeededFault >= 1 && tc::kSeededFault <= 11, "a seeded-fault build");
  // Four folds; the dump's tile index over 3 x 2 tiles without a hit (every tile dumps); the
  // fold index over 17 folds.
  const bool dump = tc::kSeededFault == 10;
  const MineCase c = dump                      ? MineCase{"seeded fault", 1, 2, 0, true, true, 3, 2}
                     : tc::kSeededFault == 11 ? MineCase{"seeded fault", 1, 17, 0xffffffffu, false, false}
                                              : MineCase{"seeded fault", 1, 4, 0xffffffffu, false, false};
  MineRun run(c, T{});
  MineOutputs ref, got;
  emu::Report report;
  if constexpr (tc::TmaOf<T>::kTma) {
    tc::TmaMaps maps;
    report = run_mine<T, kMode, TmaPolicy, 1>(run, false, ref, got, encode_run_maps<T>(run, maps));
  } else {
    report = run_mine<T, kMode>(run, dump, ref, got);
  }
  const bool same = std::memcmp(&got.header, &ref.header, sizeof(HostSignalHeader)) == 0 && same_dump(got, ref);
  std::printf("%s", report.text().c_str());
  switch (tc::kSeededFault) {
    case 1:  // no barrier after the pipeline wait: other threads' stages read unsynchronised
      EXPECT_GT(report.count(Fault::kReadAfterWrite) + report.count(Fault::kInFlightAccess), 0);
      break;
    case 2:  // the wait one group too shallow: a stage read while its copy is in flight
      EXPECT_GT(report.count(Fault::kInFlightAccess), 0);
      break;
    case 3:  // the next K step copied into the stage being read
      EXPECT_GT(report.count(Fault::kWriteAfterRead) + report.count(Fault::kInFlightAccess), 0);
      break;
    case 4:  // the fold's slot partials not cleared between folds: a wrong transcript
      EXPECT_FALSE(same) << "the transcript equals the reference";
      break;
    case 5:  // the report flag written while other threads still read it
      EXPECT_GT(report.count(Fault::kWriteAfterRead), 0);
      break;
    case 6:  // copy blocks indexed by MMA k block: writes past the register fragments, or,
             // where the frame puts another fragment there, into it (a wrong transcript)
      EXPECT_TRUE(report.count(Fault::kFragmentOverrun) > 0 || !same)
          << "neither an overrun nor a wrong transcript";
      break;
    case 7:  // a fold's rows XORed one k block before their last MMAs of the K step: a
             // wrong transcript
      EXPECT_FALSE(same) << "the transcript equals the reference";
      break;
    case 8:  // a wait on the other parity returns at once: the stage is read before it lands
      EXPECT_GT(report.count(Fault::kInFlightAccess), 0);
      break;
    case 9:  // a stage refilled before the barrier that ends its K step: the copy lands over
             // bytes other threads read with nothing ordering their reads before it
      EXPECT_GT(report.count(Fault::kWriteAfterRead) + report.count(Fault::kInFlightAccess), 0);
      break;
    case 10:  // the dump's tiles counted along N: entries land in other tiles' slots
      EXPECT_FALSE(same) << "the dump equals the reference";
      break;
    case 11:  // the transcript's word index does not wrap at 16: the 17th fold is lost
      EXPECT_FALSE(same) << "the transcript equals the reference";
      break;
  }
}

}  // namespace
}  // namespace kovra::emulated_tc
