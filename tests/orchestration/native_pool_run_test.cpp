// A 12.x GPU against the scripted pool with the backend automatic selection gives it (the
// native one). Where the external GEMM kernel loads, every attempt runs it, each hit is
// narrowed to its 8 x 16 sub-tile on the CPU and the job key names that pattern; without the
// kernel (a build without the image, or a named file that cannot be read) the native kernel
// mines under its own pattern. Either way the pool verifies every share from the job alone.
// Built twice: with the program's built-in image and without it.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "backends/extgemm.h"
#include "common/finder_buffers.h"
#include "common/standin_coverage.h"
#include "frame/capture.h"
#include "frame/log.h"
#include "pool_run_support.h"

namespace kovra {
namespace {

using namespace pool_run;

// These runs leave the 12.0 device to the native and the external kernels: the xp finder,
// which the path gates would choose there, has its own pool run (xp_pool_run_test). Set
// before any gate runs.
const bool kXpOff = (setenv("VOREX_XP_OFF", "1", 1), true);

// The parameter: VOREX_EXTGEMM_KERNEL names a file that does not exist.
class NativePoolRun : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    standin::reset();
    blackwell = coverage::fake_device("NVIDIA GeForce RTX 5070", 12, 0);
    KOVRA_SKIP_WITHOUT_MINING_IMAGE(blackwell,
                                    "vorex_blackwell_native_impl::headless_mine_kernel<false, 1>");
    // The kernel's load is decided once per device for the process: each case has its own.
    standin::set_devices({blackwell, blackwell});
    log_color_mode = ColorMode::kNever;
    log_debug_enabled = true;
  }
  void TearDown() override {
    log_debug_enabled = false;
    unsetenv("VOREX_EXTGEMM_KERNEL");
  }
  standin::DeviceDesc blackwell;
};

TEST_P(NativePoolRun, EverySubmittedShareVerifies) {
  const bool named_missing_file = GetParam();
  const int device = named_missing_file ? 1 : 0;
  if (named_missing_file) setenv("VOREX_EXTGEMM_KERNEL", "/nonexistent/extgemm.cubin", 1);
  const bool external = extgemm_builtin_image() != nullptr && !named_missing_file;

  ScriptedPool pool(testing::PoolOptions{});
  Shares shares;
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig");
    for (int i = 0; i < 2; ++i) c.send_line(accepted(read_share(c, shares, external ? 1 : 3)));
    c.wait_closed(20000);
  });
  Config cfg = pool_config(pool, false);
  cfg.force_backend = "";
  cfg.devices = {device};
  standin::clear_launch_log();
  const std::size_t baseline = testing::live_allocations_after_finders_load(device);
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] {
    std::thread([&] { rc = run_miner(cfg, device, 0, 1, quick_sessions()); }).join();
  });
  EXPECT_TRUE(pool.wait_idle(20000));
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(pool.failures().empty()) << pool.failures().front();
  EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.front();
  EXPECT_EQ(shares.valid, 2);
  EXPECT_EQ(standin::live_allocations(), baseline);
  EXPECT_TRUE(standin::problems().empty()) << standin::problems().front();

  // Every attempt ran exactly one of the two kernels (rank 128: the native R = 1 instance).
  const size_t ext = standin::launches_of("vorex_extgemm::mine_kernel").size();
  const size_t native =
      standin::launches_of("vorex_blackwell_native_impl::headless_mine_kernel<false, 1>").size();
  EXPECT_EQ(ext, external ? 2u : 0u);
  EXPECT_EQ(native, external ? 0u : 2u);
  // The share opens the resolved sub-tile, or the native kernel's 2 x 64 candidate.
  EXPECT_EQ(count_of(cap.out, external ? "found_candidate rows=8 cols=16 "
                                       : "found_candidate rows=2 cols=64 "),
            2)
      << cap.out;
  EXPECT_EQ(count_of(cap.out + cap.err, "gemm_resolve_failed"), 0);
  if (external) EXPECT_EQ(count_of(cap.out + cap.err, "extgemm kernel did NOT load"), 0);
}

INSTANTIATE_TEST_SUITE_P(ExternalKernel, NativePoolRun, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "named_missing_file" : "built_in");
                         });

}  // namespace
}  // namespace kovra
