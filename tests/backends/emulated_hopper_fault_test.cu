// Linked once per seeded fault of the Hopper GEMM body (hopper_emulated.cu built with
// KOVRA_HOPPER_SEEDED_FAULT = 1..6, see hopper_gemm_ws.cuh): the emulated run of its debug
// instance must catch it, through what the emulation reports or through a jackpot dump that
// differs from the CPU reference. Most run one cluster of one tile over more K blocks than
// stages; the fold-index fault 17 folds, the dump-index fault 2 x 3 tiles in two clusters.
// The parameter blocks are the launcher's own, with the stand-in's tensor maps.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "backends/hopper_gemm_runs.h"
#include "backends/hopper_test_support.h"

namespace kovra {
namespace {

namespace hg = vorex::hopper_gemm;
using emu::Fault;
using namespace hopper_testing;

struct Outputs {
  HostSignalHeader header{};
  HostSignalSync sync{};
  std::vector<VorexHeadlessJackpotDumpEntry> entries;
  std::vector<int32_t> values;
  std::vector<uint32_t> counts;

  explicit Outputs(size_t n) : entries(n), values(n * 128), counts(n * 128) {}
  JackpotDumpArgs dump(int steps) { return JackpotDumpArgs{entries.data(), values.data(), counts.data(), steps}; }
  void point(hopper_twin::GemmRun& run, int steps) {
    run.mainloop.header = &header;
    run.mainloop.sync = &sync;
    run.dump = dump(steps);
  }
};

TEST(EmulatedHopperSeededFault, IsCaught) {
  const int fault = hopper_twin::emulated_seeded_fault();
  ASSERT_TRUE(fault >= 1 && fault <= 6) << "a seeded-fault build";
  standin::reset();
  standin::set_devices({h100()});
  // More K blocks than stages, so that released stages are loaded again.
  const int M = fault == 6 ? 256 : 128, N = fault == 6 ? 768 : 256;
  const int K = (fault == 5 ? 17 : fault == 6 ? 2 : 6) * 128, rank = 128, steps = K / rank;
  Launch l(M, N, K, rank, all_ones());
  hopper_twin::GemmRun run;
  ASSERT_TRUE(vorex::make_hopper_mainloop_params(run.mainloop, l.A.ptr, l.B.ptr, nullptr, nullptr, M, N, K, rank, 0,
                                                 l.target.ptr, l.key.ptr));
  ASSERT_TRUE(standin::decode_tensor_map(run.mainloop.tma_a.get_tma_descriptor(), &run.a));
  ASSERT_TRUE(standin::decode_tensor_map(run.mainloop.tma_b.get_tma_descriptor(), &run.b));
  run.scheduler = hg::make_scheduler_params(M, N, 1, true);
  run.grid = vorex::hopper_gemm_grid(M, N);
  run.cluster = dim3(1, hg::kClusterN, 1);
  run.debug = true;
  // Twice the entries the launch writes: a dump index past its tiles lands in the spare half.
  const size_t entries = 2 * size_t(M / 128) * (N / 256) * hl::kTranscripts * steps;

  Outputs got(entries), want(entries);
  got.point(run, steps);
  const emu::Report report = hopper_twin::run_emulated(run, hopper_twin::row_major(run.grid));
  want.point(run, steps);
  hopper_twin::run_reference(run, hopper_twin::row_major(run.grid));
  const bool same_dump = got.values == want.values && got.counts == want.counts &&
                         std::memcmp(got.entries.data(), want.entries.data(), entries * sizeof(got.entries[0])) == 0;
  std::printf("%s", report.text().c_str());
  switch (fault) {
    case 1:  // the fold reads the accumulators before the wgmma wait
      EXPECT_GT(report.count(Fault::kAsyncRegisterAccess), 0);
      break;
    case 2:  // B's descriptors with half the stride byte offset: the MMAs read the wrong rows
      EXPECT_FALSE(same_dump) << "the accumulators equal the reference";
      break;
    case 3:  // a multicast mask without the last block: its stages never fill
      EXPECT_GT(report.count(Fault::kMbarrierNeverCompletes), 0);
      break;
    case 4:  // the stage released before the wgmma wait: a producer refills it under the MMAs
      EXPECT_GT(report.count(Fault::kAsyncOverwrite), 0);
      break;
    case 5:  // the transcript's word index does not wrap at 16: the 17th fold is lost
      EXPECT_FALSE(same_dump) << "the dump equals the reference";
      break;
    case 6:  // the dump's tiles counted along N: entries land in other tiles' slots
      EXPECT_FALSE(same_dump) << "the dump equals the reference";
      break;
  }
}

}  // namespace
}  // namespace kovra
