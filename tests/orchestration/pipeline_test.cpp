// The offline double-buffered pipeline and the headless benchmark on the stand-in, with the
// hazard checker on and the streams interleaved at random: slot alternation, seeds, the
// once-per-slot key copies, the hit branch, the overlap read from the launch order, and each
// cross-stream wait shown to matter by leaving it out.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/tensor_core/tc_params.h"
#include "common/standin_coverage.h"
#include "frame/capture.h"
#include "frame/log.h"
#include "orchestration/prep_schedule.h"
#include "orchestration/run_miner.h"
#include "fill_recorder.h"
#include "run_helpers.h"

namespace kovra {
namespace {

using testing::Captured;

// The candidate finders take over pool mining on some GPUs; these tests mine with the backend.
const bool kFindersOff = (setenv("VOREX_XK_OFF", "1", 1), setenv("VOREX_XP_OFF", "1", 1), true);

constexpr int kM = 256, kN = 512, kK = 2048, kRank = 128;
constexpr const char* kFill = "vorex_headless_common::fill_int8_kernel";
constexpr const char* kSparse = "vorex_headless_common::apply_sparse_noise_kernel";

using testing::count_of;
using testing::run_on_thread;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    device_ = coverage::fake_device("NVIDIA GeForce RTX 4090", 8, 9);
    KOVRA_SKIP_WITHOUT_MINING_IMAGE(device_, coverage::unit::kAda);
    standin::set_devices({device_});
    log_color_mode = ColorMode::kNever;
    log_debug_enabled = true;
    recorder_ = std::make_unique<testing::FillRecorder>();
    standin::set_hazard_checking(true, 0x9e3779b97f4a7c15ull);
  }
  void TearDown() override {
    log_debug_enabled = false;
    recorder_.reset();
    for (const PipelineWait w : {PipelineWait::setup_ready, PipelineWait::hash_b_done, PipelineWait::noise_done,
                                 PipelineWait::sparse_b_done, PipelineWait::prep_done, PipelineWait::slot_reusable}) {
      omit_pipeline_wait_for_test(w, false);
    }
    standin::reset();
  }

  Config offline_config(int64_t attempts) const {
    Config cfg = testing::profile_config(kM, kN, kK, kRank, "ada", attempts);
    cfg.status_interval_s = 0;
    cfg.dry_run = true;
    return cfg;
  }

  int run(const Config& cfg, Captured* cap) {
    int rc = -1;
    *cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
    return rc;
  }

  static std::string race_text() {
    const auto r = standin::races();
    return r.empty() ? std::string() : r.front().text;
  }

  standin::DeviceDesc device_;
  std::unique_ptr<testing::FillRecorder> recorder_;
};

TEST_F(PipelineTest, OfflinePipelineAlternatesSlotsSeedsAndCopiesKeysOncePerSlot) {
  Captured cap;
  ASSERT_EQ(run(offline_config(4), &cap), 0) << cap.err;
  EXPECT_TRUE(standin::races().empty()) << race_text();
  EXPECT_TRUE(standin::problems().empty()) << standin::problems().front();
  EXPECT_EQ(cap.err, "");

  // Four preparations: A of attempt a from seed + 2a, B from seed + 2a + 1, on slots 0, 1, 0,
  // 1. (A and B are filled on two streams, in either order.)
  std::vector<testing::FillCall> a_fills, b_fills;
  for (const testing::FillCall& f : testing::recorded_fills()) {
    (f.count == long{kM} * kK ? a_fills : b_fills).push_back(f);
  }
  ASSERT_EQ(a_fills.size(), 4u);
  ASSERT_EQ(b_fills.size(), 4u);
  for (std::size_t a = 0; a < 4; ++a) {
    SCOPED_TRACE("attempt " + std::to_string(a));
    EXPECT_EQ(b_fills[a].count, long{kN} * kK);
    EXPECT_EQ(a_fills[a].seed, a_fills[0].seed + 2 * a);
    EXPECT_EQ(b_fills[a].seed, a_fills[0].seed + 2 * a + 1);
    EXPECT_EQ(a_fills[a].dst, a_fills[a % 2].dst);
    EXPECT_EQ(b_fills[a].dst, b_fills[a % 2].dst);
  }
  EXPECT_NE(a_fills[0].dst, a_fills[1].dst);

  // Key and target are copied to each slot once (two 32-byte host copies per slot).
  int key_copies = 0;
  for (const auto& act : standin::activity_log()) {
    if (act.kind == standin::Activity::copy && act.kernel == "cudaMemcpyAsync HtoD 32 bytes") ++key_copies;
  }
  EXPECT_EQ(key_copies, 4);
  EXPECT_EQ(standin::launches_of(coverage::unit::kAda).size(), 4u);
  EXPECT_EQ(count_of(cap.out, "found_candidate"), 0);
}

// The performance point: while attempt i's kernel runs, the host has already queued the next
// slot's whole preparation (fill through sparse noise) before it waits for the mine stream.
TEST_F(PipelineTest, NextSlotIsPreparedBeforeTheHostWaitsForTheKernel) {
  Captured cap;
  ASSERT_EQ(run(offline_config(3), &cap), 0) << cap.err;
  const auto log = standin::activity_log();
  cudaStream_t mine = nullptr;
  for (const auto& a : log) {
    if (a.kind == standin::Activity::launch && a.kernel.find("headless_mine_kernel") != std::string::npos) mine = a.stream;
  }
  ASSERT_NE(mine, nullptr);
  std::vector<std::vector<std::string>> overlapped;  // per attempt: launches between mine and its wait
  bool in_attempt = false;
  for (const auto& a : log) {
    if (a.kind == standin::Activity::launch && a.stream == mine) {
      in_attempt = true;
      overlapped.emplace_back();
    } else if (a.kind == standin::Activity::host_waits_stream && a.stream == mine) {
      in_attempt = false;
    } else if (in_attempt && a.kind == standin::Activity::launch) {
      EXPECT_NE(a.stream, mine);
      overlapped.back().push_back(a.kernel);
    }
  }
  ASSERT_EQ(overlapped.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i));
    EXPECT_EQ(std::count(overlapped[i].begin(), overlapped[i].end(), std::string(kFill)), 2);
    EXPECT_GE(std::count(overlapped[i].begin(), overlapped[i].end(), std::string(kSparse)), 2);
  }
  EXPECT_TRUE(overlapped[2].empty()) << "the last attempt prepares nothing";
}

// Target 0 makes a real hit all but impossible; a mining twin that always reports one shows
// the hit branch: the candidate line, the dry-run line, no proof.
TEST_F(PipelineTest, OfflinePipelineForcedHitTakesTheHitBranch) {
  Captured cap;
  ASSERT_EQ(run(offline_config(1), &cap), 0) << cap.err;
  const auto mines = standin::launches_of(coverage::unit::kAda);
  ASSERT_EQ(mines.size(), 1u);
  const std::string mangled = mines[0].kernel;
  standin::register_raw_twin(mangled, [](const standin::LaunchCtx&, void** args) -> standin::DeferredWork {
    const tc::MineParams p = *static_cast<const tc::MineParams*>(args[0]);
    return [p](const standin::LaunchCtx&) {
      std::memset(p.header, 0, sizeof *p.header);
      p.header->found = 1;
      p.header->tile_row = 1;
      p.header->tile_col = 2;
      p.header->count = 1;
      p.header->tile_rows = 128;
      p.header->tile_cols = 128;
      std::memset(p.header->kernel_hash, 0xab, 32);
    };
  });
  Config cfg = offline_config(2);
  cfg.status_interval_s = 1;
  const int rc = run(cfg, &cap);
  standin::remove_twin(mangled);
  ASSERT_EQ(rc, 0) << cap.err;
  std::string hash;
  for (int i = 0; i < 32; ++i) hash += "ab";
  EXPECT_EQ(count_of(cap.out, "component=share found_candidate rows=1 cols=1 tile_m=1 tile_n=2 job= kernel_hash=" + hash),
            2)
      << cap.out;
  EXPECT_EQ(count_of(cap.out, "dry_run_skip_plainproof_construction_submission=true"), 2);
  EXPECT_NE(cap.out.find("component=miner status attempts=1 hits=1 "), std::string::npos) << cap.out;
  EXPECT_TRUE(standin::races().empty()) << race_text();
}

// Each cross-stream wait of a preparation, and the mine stream's wait for it, left out in
// turn: the hazard checker names the unordered pair.
TEST_F(PipelineTest, EachRemovedWaitIsReportedAsARace) {
  const struct {
    PipelineWait wait;
    const char* name;
    const char* unordered;  // the operation the missing wait leaves unordered
  } waits[] = {{PipelineWait::setup_ready, "setup ready", "then cudaMemcpyAsync DtoD 32 bytes"},
               {PipelineWait::hash_b_done, "hash B done", "then cutlass::device_kernel<vorex::CommitmentHash"},
               {PipelineWait::noise_done, "noise done", "then vorex_headless_common::extract_sparse_indices_kernel"},
               {PipelineWait::sparse_b_done, "sparse B done", "then vorex_ada::headless_mine_kernel"},
               {PipelineWait::prep_done, "prep done", "then vorex_ada::headless_mine_kernel"}};
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    standin::set_hazard_checking(true, 7);
    standin::clear_races();
    omit_pipeline_wait_for_test(w.wait, true);
    Captured cap;
    const int rc = run(offline_config(3), &cap);
    omit_pipeline_wait_for_test(w.wait, false);
    EXPECT_EQ(rc, 0) << cap.err;
    const auto races = standin::races();
    ASSERT_FALSE(races.empty());
    std::string all;
    for (const auto& r : races) all += r.text + "\n";
    EXPECT_NE(all.find(w.unordered), std::string::npos) << all;
    EXPECT_NE(races[0].first_stream, races[0].second_stream);
    EXPECT_NE(cap.err.find("[standin] race: "), std::string::npos);
  }
}

// The commitment's launch is not checked by the hash library: a failed one ends the run at
// that preparation, before noise from stale seeds is mined and counted.
TEST_F(PipelineTest, AFailedCommitmentLaunchEndsTheRun) {
  standin::inject_fault("launch:cutlass::device_kernel<vorex::CommitmentHashFromMerkleRootsKernel>", 2,
                        cudaErrorLaunchOutOfResources);
  Config cfg = offline_config(3);
  cfg.status_interval_s = 1;
  Captured cap;
  EXPECT_EQ(run(cfg, &cap), 1);
  standin::clear_faults();
  EXPECT_NE(cap.err.find("error=\"pipeline commitment: " +
                         std::string(cudaGetErrorString(cudaErrorLaunchOutOfResources)) + "\""),
            std::string::npos)
      << cap.err;
  // The second preparation overlaps the first attempt's kernel: only that one was mined.
  EXPECT_EQ(standin::launches_of(coverage::unit::kAda).size(), 1u);
  EXPECT_EQ(count_of(cap.out, "status attempts="), 0) << cap.out;
}

TEST_F(PipelineTest, HeadlessBenchmarkPreparesOnceAndLaunchesNTimes) {
  Config cfg = offline_config(3);
  cfg.benchmark_headless_only = true;
  Captured cap;
  ASSERT_EQ(run(cfg, &cap), 0) << cap.err;
  EXPECT_EQ(count_of(cap.out, "component=benchmark "), 2) << cap.out;
  EXPECT_NE(cap.out.find("component=benchmark headless_only_prepared prep_seconds="), std::string::npos);
  EXPECT_NE(cap.out.find(" attempts=3 target=zero\n"), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("component=benchmark headless_only_final attempts=3 hits=0 tmac_s="), std::string::npos);
  ASSERT_EQ(testing::recorded_fills().size(), 2u);  // one preparation
  EXPECT_EQ(testing::FillRecorder::count_of(long{kM} * kK), 1);
  const auto& f = testing::recorded_fills();
  EXPECT_EQ(f[0].seed > f[1].seed ? f[0].seed - f[1].seed : f[1].seed - f[0].seed, 1u);
  EXPECT_EQ(standin::launches_of(coverage::unit::kAda).size(), 3u);
  EXPECT_TRUE(standin::races().empty()) << race_text();
  EXPECT_EQ(cap.err, "");
}

TEST_F(PipelineTest, HeadlessBenchmarkRefusals) {
  // A backend without separate sparse noise and mining kernel.
  {
    Config cfg = offline_config(1);
    cfg.benchmark_headless_only = true;
    cfg.force_backend = "cmp170hx-dp2a";
    Captured cap;
    EXPECT_EQ(run(cfg, &cap), 1);
    EXPECT_NE(cap.err.find("error=\"--benchmark-headless-only requires split sparse/headless backend\""),
              std::string::npos)
        << cap.err;
  }
  // A pool: refused before anything connects.
  {
    Config cfg = offline_config(1);
    cfg.benchmark_headless_only = true;
    cfg.pool_host = "pool.test";
    cfg.pool_requested = true;
    bool opened = false;
    Captured cap;
    int rc = -1;
    cap = testing::capture_output([&] {
      rc = run_on_thread([&] {
        return run_miner(cfg, 0, 0, 1, [&opened](const Config&, MinerRun&) -> std::unique_ptr<PoolSession> {
          opened = true;
          return nullptr;
        });
      });
    });
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(opened);
    EXPECT_NE(cap.err.find("error=\"--benchmark-headless-only mines no pool job; run it without --pool\""),
              std::string::npos)
        << cap.err;
  }
}

// The pool option given empty (a gateway run): the benchmark mines under a zero key and opens
// no gateway connection (there is none to open here).
TEST_F(PipelineTest, HeadlessBenchmarkWithEmptyPoolOptionOpensNoGateway) {
  Config cfg = offline_config(2);
  cfg.benchmark_headless_only = true;
  cfg.pool_requested = true;
  cfg.gateway_socket_path = "/nonexistent/kovra-test-gateway.sock";
  Captured cap;
  ASSERT_EQ(run(cfg, &cap), 0) << cap.err;
  EXPECT_EQ(cap.out.find("component=gateway"), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("headless_only_final attempts=2 hits=0"), std::string::npos) << cap.out;
}

}  // namespace
}  // namespace kovra
