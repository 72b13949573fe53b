#include "orchestration/workspace.h"

#include <gtest/gtest.h>
#include <standin/standin.h>

#include <regex>
#include <string>
#include <vector>

#include "frame/capture.h"
#include "frame/config.h"
#include "frame/log.h"
#include "orchestration/run_state.h"

namespace kovra {
namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  // The reset comes before the baseline is read, so faults and counts from an earlier test cannot
  // shift it. Colour is off because the rebuild tests match log text literally, and the header
  // variable is unset because the sizes test expects its default.
  void SetUp() override {
    standin::reset();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    baseline_ = standin::live_allocations();
    log_color_mode = ColorMode::kNever;
    unsetenv("VOREX_EXTGEMM_DEVHDR");
  }
  void TearDown() override {
    unsetenv("VOREX_EXTGEMM_DEVHDR");
    EXPECT_EQ(standin::live_allocations(), baseline_) << "device or pinned memory leaked";
  }
  static MiningProfile profile(int m, int n, int k, int rank) {
    MiningProfile p;
    p.m = m;
    p.n = n;
    p.k = k;
    p.rank = rank;
    return p;
  }
  std::size_t baseline_ = 0;
};

// 256 * 1001 = 256256 bytes is 250 chunks of 1024 and 256 bytes over, so padding must add
// something and the strict size comparison holds. A k that fills whole chunks would leave no tail
// to check.
TEST_F(WorkspaceTest, SizesFollowTheProfileAndOperandsEndInWholeZeroedChunks) {
  MiningWorkspace ws(profile(256, 300, 1001, 7), cmp170hx_dp2a_int, true, 128);
  EXPECT_EQ(ws.a_bytes, 256u * 1001);
  EXPECT_EQ(ws.a.bytes(), chunk_padded_bytes(256u * 1001));
  EXPECT_EQ(ws.a.bytes() % 1024, 0u);
  EXPECT_GT(ws.a.bytes(), ws.a_bytes);
  EXPECT_EQ(ws.a_snapshot.bytes(), ws.a.bytes());
  EXPECT_EQ(ws.b_snapshot.bytes(), ws.b.bytes());
  for (const DeviceBuffer* op : {&ws.a, &ws.b, &ws.a_snapshot, &ws.b_snapshot}) {
    const uint64_t own = op == &ws.a || op == &ws.a_snapshot ? ws.a_bytes : ws.b_bytes;
    // Prefilled with a nonzero byte, so the zeros found below can only have come from the device.
    std::vector<uint8_t> tail(op->bytes() - own, 0xee);
    ASSERT_EQ(cudaMemcpy(tail.data(), op->as<uint8_t>() + own, tail.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    for (uint8_t v : tail) ASSERT_EQ(v, 0);
  }
  EXPECT_EQ(ws.a_nodes.bytes(), 32 * ws.a_layout.total);
  EXPECT_EQ(ws.b_nodes.bytes(), 32 * ws.b_layout.total);
  EXPECT_EQ(ws.proof_template_capacity(), 1048576u);
  EXPECT_EQ(ws.chunk_job_capacity(), 1024u);
  EXPECT_EQ(ws.node_job_capacity(), 4096u);
  EXPECT_EQ(ws.a_noise_left.bytes(), 256u * 7);
  EXPECT_EQ(ws.b_noise_left.bytes(), 300u * 7);
  EXPECT_EQ(ws.b_noise_right.bytes(), 1001u * 7);
  EXPECT_EQ(ws.a_sparse_idx1.bytes(), 1001u * 2);
  // Subroots of the larger operand for 128-chunk blocks (more than 256-chunk blocks need).
  EXPECT_EQ(ws.a_group_roots.bytes(), 32 * subroot_count(300u * 1001, 128));
  EXPECT_EQ(ws.signal_sync.bytes(), 8u);
  EXPECT_EQ(ws.signal_header.bytes(), 1280u);
  EXPECT_FALSE(ws.use_device_header);
  EXPECT_EQ(ws.device_header.bytes(), 0u);
  // Without the device header the kernel is handed the pinned host header itself, so both pointers
  // must be equal.
  EXPECT_EQ(ws.kernel_header(), ws.signal_header.as<HostSignalHeader>());
}

TEST_F(WorkspaceTest, NoSnapshotsUnlessAsked) {
  MiningWorkspace ws(profile(256, 256, 1024, 64), cmp170hx_dp2a_int, false);
  EXPECT_EQ(ws.a_snapshot.bytes(), 0u);
  EXPECT_EQ(ws.snapshot_key.bytes(), 0u);
  EXPECT_EQ(ws.a_snapshot.as<void>(), nullptr);
}

TEST_F(WorkspaceTest, DeviceHeaderOnRequest) {
  const struct {
    const char* value;
    bool device_header;
  } cases[] = {{"0", false}, {"F", false}, {"N", false}, {"f", false}, {"no", false}, {"false", false},
               {"1", true},  {"yes", true}, {"true", true}, {"", true}};
  for (const auto& c : cases) {
    // The final 1 makes `setenv` overwrite the previous case's value. The variable has to be set
    // before the constructor runs, since the workspace is checked straight after it.
    setenv("VOREX_EXTGEMM_DEVHDR", c.value, 1);
    MiningWorkspace ws(profile(256, 256, 1024, 64), cmp170hx_dp2a_int, false);
    EXPECT_EQ(ws.use_device_header, c.device_header) << c.value;
    EXPECT_EQ(ws.device_header.bytes(), c.device_header ? 1280u : 0u) << c.value;
  }
}

// A constructor that throws never gets its destructor run; only members already built are
// destroyed, so each buffer must free itself. The faults hit an early, a middle and a late
// `cudaMalloc`. Snapshots are on, and the build must make at least 20 such calls, or the last case
// completes and fails the test.
TEST_F(WorkspaceTest, AFailedAllocationReleasesWhatWasBuilt) {
  for (int nth : {1, 5, 20}) {
    standin::inject_fault("cudaMalloc", nth, cudaErrorMemoryAllocation);
    try {
      MiningWorkspace ws(profile(256, 256, 1024, 64), cmp170hx_dp2a_int, true);
      ADD_FAILURE() << "built despite the failed allocation " << nth;
    } catch (const std::runtime_error& e) {
      // The failed allocation is named with the bytes it asked for.
      EXPECT_TRUE(std::regex_match(std::string(e.what()), std::regex("cudaMalloc [0-9]+ bytes: out of memory")))
          << e.what();
    }
    standin::clear_faults();
    // Compared inside the loop as well as in `TearDown`, so a leak is reported with the allocation
    // that caused it.
    EXPECT_EQ(standin::live_allocations(), baseline_) << nth;
  }
  standin::inject_fault("cudaHostAlloc", 1, cudaErrorMemoryAllocation);
  try {
    MiningWorkspace ws(profile(256, 256, 1024, 64), cmp170hx_dp2a_int, false);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // `rfind` with position 0 matches only at the start of the text, so this is a prefix test that
    // leaves the error wording after it open.
    EXPECT_EQ(std::string(e.what()).rfind("cudaHostAlloc signal header: ", 0), 0u) << e.what();
  }
  standin::clear_faults();
}

class RebuildTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    run_.backend = &cmp170hx_dp2a_int;
    cfg_.dry_run = false;
    cfg_.pool_host = "pool.example";
  }
  // The fixture's members outlive `TearDown`, so the run's buffers are released by hand before the
  // base class counts live allocations; otherwise they would be reported as leaked.
  void TearDown() override {
    run_.workspace.reset();
    run_.jackpot_entry_buf.reset();
    run_.jackpot_value_buf.reset();
    run_.jackpot_count_buf.reset();
    WorkspaceTest::TearDown();
  }
  // Returns the exception's text, or an empty string when the rebuild succeeded. The exception is
  // caught inside the captured call, so the capture ends normally, and the log output is dropped.
  std::string rebuild_error(const MiningProfile& p) {
    std::string error;
    testing::capture_output([&] {
      try {
        rebuild_mining_workspace(run_, p, "pool_profile");
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    return error;
  }
  // Declared before `run_`, which is built from it: the rebuild reads its flags from this object
  // and writes the accepted profile back to it.
  Config cfg_;
  MinerRun run_{cfg_};
};

// The first three shapes also have operands too small for the tensor hash (256 * 1000 = 256000
// bytes), so their messages show that k and rank are checked first. The bounds follow from the
// sizes: 256 * 1024 is exactly 262144, which is not more, hence m >= 257; 4294966272 / 8192 is
// 524287.875, hence m <= 524287.
TEST_F(RebuildTest, RefusesShapesBeforeBuildingAnything) {
  // The profile may be the pool's: the values are named, not the options.
  EXPECT_EQ(rebuild_error(profile(256, 256, 1000, 64)),
            "unsupported mining k/rank shape: k=1000 rank=64 (k must be a positive multiple of rank)");
  EXPECT_EQ(rebuild_error(profile(256, 256, 1024, 0)),
            "unsupported mining k/rank shape: k=1024 rank=0 (k must be a positive multiple of rank)");
  EXPECT_EQ(rebuild_error(profile(256, 256, 0, 64)),
            "unsupported mining k/rank shape: k=0 rank=64 (k must be a positive multiple of rank)");
  // Two to T chunks: the tensor hash would not be the Merkle root. The message names the
  // profile and the rows the operand needs.
  EXPECT_EQ(rebuild_error(profile(64, 256, 1024, 64)),
            "mining profile m=64 n=256 k=1024 rank=64: A (m x k = 65536 bytes) has no Merkle root from the tensor "
            "hash, which needs one chunk (1 to 1024 bytes) or more than 262144 bytes (threads_per_block 256 chunks "
            "of 1024); at k=1024 that is m >= 257 or m <= 1");
  EXPECT_EQ(rebuild_error(profile(600, 3, 512, 64)),
            "mining profile m=600 n=3 k=512 rank=64: B (n x k = 1536 bytes) has no Merkle root from the tensor "
            "hash, which needs one chunk (1 to 1024 bytes) or more than 262144 bytes (threads_per_block 256 chunks "
            "of 1024); at k=512 that is n >= 513 or n <= 2");
  EXPECT_EQ(rebuild_error(profile(1048576, 257, 8192, 64)),
            "mining profile m=1048576 n=257 k=8192 rank=64: A (m x k = 8589934592 bytes) is more than the tensor "
            "hash takes (4294966272 bytes); at k=8192 it needs m <= 524287");
  EXPECT_EQ(run_.workspace, nullptr);
  // An operand of one chunk is its own root: accepted.
  EXPECT_EQ(rebuild_error(profile(1, 600, 1024, 64)), "");
  EXPECT_NE(run_.workspace, nullptr);
  EXPECT_EQ(rebuild_error(profile(257, 257, 1024, 64)), "");
  EXPECT_NE(run_.workspace, nullptr);
  EXPECT_EQ(cfg_.m, 257);
}

TEST_F(RebuildTest, JackpotDumpLimits) {
  cfg_.debug_dump = true;
  EXPECT_EQ(rebuild_error(profile(1000, 1024, 1024, 128)),
            "--debug-dump requires m,n multiples of 128, k multiple of rank, and rank multiple of 64");
  // This shape meets every divisibility rule above, so only the size limit can refuse it: 131072 *
  // 131072 is already more than 17 billion entries.
  EXPECT_EQ(rebuild_error(profile(131072, 131072, 4096, 128)),
            "--debug-dump buffer would exceed 1.5 GiB; use a smaller fixture such as --m 2048 --n 2048 --k "
            "1024 --rank 128");
  log_debug_enabled = true;
  testing::Captured cap;
  // The 65536 entries equal 256 * 256, and 128 steps for each give the 8388608 values.
  cap = testing::capture_output([&] { rebuild_mining_workspace(run_, profile(256, 256, 2048, 256), "startup"); });
  log_debug_enabled = false;
  // D = 4 * 4 * 8 = 128 tile steps.
  EXPECT_NE(cap.out.find("component=debug jackpot_debug_dump entries=65536 values=8388608 bytes=68943872 "
                         "target=all_ones dry_run=true"),
            std::string::npos)
      << cap.out;
  EXPECT_EQ(run_.jackpot_entry_buf.bytes(), 28u * 65536);
  EXPECT_EQ(run_.jackpot_value_buf.bytes(), 4u * 8388608);
  // Rebuilding with the dump off must also release the buffers left from the previous build.
  cfg_.debug_dump = false;
  EXPECT_EQ(rebuild_error(profile(256, 256, 2048, 256)), "");
  EXPECT_EQ(run_.jackpot_entry_buf.bytes(), 0u);
}

TEST_F(RebuildTest, SnapshotsOnlyWhereTheGeneralLoopBuildsProofs) {
  const struct {
    bool dry_run, general_loop;
    bool snapshots;
  } cases[] = {
      {true, true, false},    // dry run: no proof
      {false, true, true},    // the general loop proves from snapshots
      {false, false, false},  // a pipelined mode proves from its slot's own operands
  };
  for (const auto& c : cases) {
    cfg_.dry_run = c.dry_run;
    run_.general_loop = c.general_loop;
    ASSERT_EQ(rebuild_error(profile(256, 256, 2048, 64)), "");
    EXPECT_EQ(run_.workspace->a_snapshot.bytes() != 0, c.snapshots) << c.dry_run << c.general_loop;
  }
}

// The replacement has to be complete before the old workspace is let go, so both hold memory for a
// while during a rebuild. The config and the subroot count may change only after that succeeds;
// otherwise they would describe m = 512 while the buffers are still sized for 256.
TEST_F(RebuildTest, TheOldWorkspaceStaysWhenTheNewOneFails) {
  testing::Captured cap = testing::capture_output([&] { rebuild_mining_workspace(run_, profile(256, 256, 2048, 64), "startup"); });
  EXPECT_NE(cap.out.find("component=miner workspace_ready reason=startup profile_m=256 profile_n=256 "
                         "profile_k=2048 rank=64 estimated_vram_bytes=2855403520"),
            std::string::npos)
      << cap.out;
  // Kept as a bare pointer for comparison only; the run still owns the workspace.
  MiningWorkspace* old = run_.workspace.get();
  standin::inject_fault("cudaMalloc", 3, cudaErrorMemoryAllocation);
  EXPECT_NE(rebuild_error(profile(512, 256, 2048, 64)), "");
  standin::clear_faults();
  EXPECT_EQ(run_.workspace.get(), old);
  EXPECT_EQ(run_.workspace->profile.m, 256);
  // The run keeps the profile of the workspace it still has.
  EXPECT_EQ(cfg_.m, 256);
  EXPECT_EQ(run_.a_subroots, static_cast<int32_t>(subroot_count(256ull * 2048, run_.threads_per_block)));
}

}  // namespace
}  // namespace kovra
