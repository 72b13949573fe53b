// The Hopper GEMM's own device code on the emulated cluster: launched through the backend on
// the stand-in, whose twin runs small launches through the kernel body (8 blocks of 384
// threads together, TMA multicast, mbarrier ring, warpgroup MMAs), compared byte for byte with
// the CPU reference run on the same parameter blocks (hit report, signal area, the debug
// instance's jackpot dump), with an emulation that found no race, overrun or missing wait.
// Host code compiled by nvcc, like the twin: the parameter blocks hold CuTe TMA copies.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cstring>
#include <string>
#include <vector>

#include "backends/hopper_gemm_runs.h"
#include "backends/hopper_mining_kernel.h"
#include "backends/hopper_test_support.h"
#include "backends/hopper_twins.h"
#include "common/standin_coverage.h"
#include "pow/hopper_tile_layout.h"

namespace kovra {
namespace {

namespace sd = standin;
namespace hl = hopper_layout;
using namespace hopper_testing;

enum class Target { kAllOnes, kSmallestHash, kZero };

struct Case {
  const char* name;
  int M, N, K, rank;
  Target target;
  bool done_before = false;  // the done flag already raised when the launch runs
  bool debug = false;        // the debug instance, with the jackpot dump
};

class EmulatedHopperGemm : public ::testing::Test {
 protected:
  void SetUp() override {
    sd::reset();
    sd::set_devices({h100()});
    KOVRA_SKIP_WITHOUT_IMAGE(h100(), coverage::unit::kHopper);
    hopper_twin::launches().clear();
    hopper_twin::emulated_reports().clear();
    hopper_stagger::forget_devices_for_test();
  }
  void TearDown() override { EXPECT_TRUE(sd::problems().empty()) << sd::problems().front(); }
};

// The target that exactly one transcript of the grid meets: the smallest of all hashes.
std::vector<uint32_t> smallest_hash_target(const Case& c) {
  Launch l(c.M, c.N, c.K, c.rank, all_ones());
  std::vector<uint32_t> best;
  for (int row = 0; row < c.M / 128; ++row) {
    for (int col = 0; col < c.N / 256; ++col) {
      int index = 0;
      const std::vector<uint32_t> w = words_of(smallest_hash(l, row, col, &index).hash);
      if (best.empty() || std::lexicographical_compare(w.rbegin(), w.rend(), best.rbegin(), best.rend())) best = w;
    }
  }
  return best;
}

struct Dump {
  std::vector<VorexHeadlessJackpotDumpEntry> entries;
  std::vector<int32_t> values;
  std::vector<uint32_t> counts;
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  hopper_twin::launches().clear();
  hopper_twin::emulated_reports().clear();
  const std::vector<uint32_t> target = c.target == Target::kAllOnes ? all_ones()
                                       : c.target == Target::kZero  ? zero_target()
                                                                    : smallest_hash_target(c);
  Launch l(c.M, c.N, c.K, c.rank, target);
  const HostSignalSync initial{0, c.done_before ? 1u : 0u};
  ASSERT_EQ(cudaMemcpy(l.sync.ptr, &initial, sizeof initial, cudaMemcpyHostToDevice), cudaSuccess);
  const int steps = c.K / c.rank;
  // Twice the entries of the launch's tiles: an entry index past them lands in the spare half
  // (which stays zero) instead of past the buffer.
  const size_t entries = 2 * size_t(c.M / 128) * (c.N / 256) * hl::kTranscripts * steps;
  DeviceArray<VorexHeadlessJackpotDumpEntry> d_entries(c.debug ? entries : 0);
  DeviceArray<int32_t> d_values(c.debug ? entries * 128 : 0);
  DeviceArray<uint32_t> d_counts(c.debug ? entries * 128 : 0);
  const JackpotDumpArgs dump{d_entries.ptr, d_values.ptr, d_counts.ptr, steps};
  ASSERT_EQ(vorex_hopper_headless_mine_raw(l.A.ptr, l.B.ptr, c.M, c.N, c.K, l.header, l.sync.ptr, l.target.ptr,
                                           l.key.ptr, c.rank, nullptr, c.debug ? &dump : nullptr),
            0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(hopper_twin::launches().size(), 1u);
  const hopper_twin::GemmLaunch& rec = hopper_twin::launches()[0];
  ASSERT_TRUE(rec.emulated) << "the launch ran the CPU reference, not the kernel's code";
  ASSERT_EQ(hopper_twin::emulated_reports().size(), 1u);
  EXPECT_TRUE(hopper_twin::emulated_reports()[0].clean()) << hopper_twin::emulated_reports()[0].text();

  // The reference, on the parameter blocks the launch passed, into outputs of its own.
  hopper_twin::GemmRun ref;
  std::memcpy(static_cast<void*>(&ref.mainloop), rec.mainloop.data(), sizeof ref.mainloop);
  std::memcpy(static_cast<void*>(&ref.scheduler), rec.scheduler.data(), sizeof ref.scheduler);
  ref.grid = rec.grid;
  ref.a = rec.a;
  ref.b = rec.b;
  HostSignalHeader header{};
  HostSignalSync sync = initial;
  ref.mainloop.header = &header;
  ref.mainloop.sync = &sync;
  Dump want{std::vector<VorexHeadlessJackpotDumpEntry>(c.debug ? entries : 0),
            std::vector<int32_t>(c.debug ? entries * 128 : 0), std::vector<uint32_t>(c.debug ? entries * 128 : 0)};
  ref.debug = c.debug;
  ref.dump = JackpotDumpArgs{want.entries.data(), want.values.data(), want.counts.data(), steps};
  hopper_twin::run_reference(ref, hopper_twin::row_major(ref.grid));
  if (c.target == Target::kAllOnes && !c.done_before) {
    // Every transcript meets the target and which one a run reports is the kernel's choice:
    // the report must be the reference's report of that transcript.
    EXPECT_EQ(l.header->found, 1u);
    header = HostSignalHeader{};
    sync = initial;
    hopper_twin::reference_report(ref, int(l.header->tile_row), int(l.header->tile_col), l.header->subtile_hint,
                                  &header, &sync);
  }

  if (c.target != Target::kZero && !c.done_before) EXPECT_EQ(l.header->found, 1u);
  EXPECT_EQ(std::memcmp(l.header, &header, sizeof header), 0)
      << "emulated: found " << l.header->found << " tile " << l.header->tile_row << "," << l.header->tile_col
      << " transcript " << l.header->subtile_hint << "; reference: found " << header.found << " tile "
      << header.tile_row << "," << header.tile_col << " transcript " << header.subtile_hint;
  HostSignalSync got_sync{};
  ASSERT_EQ(cudaMemcpy(&got_sync, l.sync.ptr, sizeof got_sync, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::memcmp(&got_sync, &sync, sizeof sync), 0);
  if (c.debug) {
    const auto e = d_entries.download();
    EXPECT_EQ(std::memcmp(e.data(), want.entries.data(), entries * sizeof(e[0])), 0) << "dump entries";
    EXPECT_TRUE(d_values.download() == want.values) << "dump values";
    EXPECT_TRUE(d_counts.download() == want.counts) << "dump value counts";
  }
}

// One cluster of one tile (seven idle blocks that still multicast their part of A), two
// clusters, two tiles of a cluster, a ring that wraps (more K blocks than stages) with folds
// two K blocks apart, K not a multiple of rank, 17 and 32 folds (the transcript's word index
// past its wrap at 16), a done flag raised before or by an earlier cluster, and the debug
// instance.
TEST_F(EmulatedHopperGemm, MiningKernelEqualsTheCpuReference) {
  const Case cases[] = {
      {"one tile, all-ones", 128, 256, 256, 128, Target::kAllOnes},
      {"one tile, zero target", 128, 256, 256, 128, Target::kZero},
      {"ring wraps: 6 K blocks in 4 stages, rank 256", 128, 256, 768, 256, Target::kSmallestHash},
      {"K not a multiple of rank", 128, 256, 384, 256, Target::kSmallestHash},
      {"17 folds: the transcript word index wraps", 128, 256, 17 * 128, 128, Target::kSmallestHash},
      {"the default k 4096 and rank 128: 32 folds", 128, 256, 4096, 128, Target::kSmallestHash},
      {"two clusters along M, smallest hash", 256, 256, 256, 128, Target::kSmallestHash},
      {"two tiles of one cluster, smallest hash", 128, 512, 256, 128, Target::kSmallestHash},
      {"two clusters, all-ones: the second leaves at its done test", 256, 256, 256, 128, Target::kAllOnes},
      {"done before the launch: every cluster leaves together", 256, 256, 256, 128, Target::kAllOnes, true},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(EmulatedHopperGemm, DebugInstanceDumpEqualsTheCpuReference) {
  const Case cases[] = {
      {"two tiles, three steps", 128, 512, 384, 128, Target::kZero, false, true},
      // Tile counts that differ (2 x 3) in two clusters: each tile's entries in its own slots.
      {"2 x 3 tiles, two steps", 256, 768, 256, 128, Target::kZero, false, true},
      {"a hit, folds of two K blocks", 128, 256, 512, 256, Target::kAllOnes, false, true},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace kovra
