// The xk native mode against the scripted Stratum pool over TCP: the real pool client
// replaces the announced profile with the finder's, and the pool verifies every share from
// the job alone (16 x 16 blocks, the finder's tile pattern in the job key).
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cstdlib>

#include "common/standin_coverage.h"
#include "frame/capture.h"
#include "frame/log.h"
#include "latency_pool.h"
#include "pool_run_support.h"
#include "status_lines.h"

namespace kovra {
namespace {

using namespace pool_run;

// Small planes and two lanes per launch, read whenever the finder asks.
const bool kSmallPlanes = (setenv("VOREX_XK_M", "256", 1), setenv("VOREX_XK_N", "256", 1),
                           setenv("VOREX_XK_BATCH", "2", 1), true);

// 16 x 16 x 4096 cells scale the pool's target four times more than the announced profile's:
// a quarter of its mantissa keeps the share target within 256 bits.
constexpr uint32_t kXkNbits = 0x1e0fffff;

TEST(XkPoolRun, NativeModeSharesVerifyFromTheJobAlone) {
  standin::reset();
  standin::set_devices({ampere()});
  log_color_mode = ColorMode::kNever;
  log_debug_enabled = true;
  ScriptedPool pool;
  Shares shares;
  ShareProfile xk;
  xk.k = 4096;
  xk.rank = 256;
  xk.target = scale_target(compact_to_target(kXkNbits), 16u * 16u * 4096u);
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig", "1e0fffff");
    for (int i = 0; i < 2; ++i) c.send_line(accepted(read_share(c, shares, kFinderPatternPair, xk)));
    c.wait_closed(20000);
  });
  Config cfg = pool_config(pool, false);
  cfg.max_attempts = 2;
  cfg.status_interval_s = 1;
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions()); });
  log_debug_enabled = false;
  EXPECT_EQ(testing::status_share_counts_problem(cap.out), "");
  EXPECT_TRUE(pool.wait_idle(20000));
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(pool.failures().empty()) << pool.failures().front();
  EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.front();
  EXPECT_EQ(shares.valid, 2);
  EXPECT_NE(cap.out.find("xk profile: m=256 n=256 k=4096 rank=256 (16x16, self-describing)"), std::string::npos)
      << cap.out;
  EXPECT_NE(cap.out.find("native batch=2 "), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("share_totals accepted=2 rejected=0 dropped=0"), std::string::npos) << cap.out;
}

// The run ends with shares still in the native queue (the pool answers the first share only
// once mining has ended, then in 200 to 300 ms): the submit thread sends every one of them
// before the run ends.
TEST(XkPoolRun, ABoundedNativeRunSendsEveryQueuedShare) {
  standin::reset();
  standin::set_devices({ampere()});
  log_color_mode = ColorMode::kNever;
  share_flow::PoolPlan plan;
  plan.min_reply_ms = 200;
  plan.max_reply_ms = 300;
  share_flow::RunProbe probe;
  plan.before_first_reply = [&] { probe.wait_drain(); };
  plan.nbits = "1e0fffff";
  plan.profile.k = 4096;
  plan.profile.rank = 256;
  plan.difficulty_factor = 16u * 16u * 4096u;
  plan.pattern_pair = kFinderPatternPair;
  share_flow::LatencyPool pool(plan);
  Config cfg = pool_config(pool.scripted(), false);
  cfg.max_attempts = 4;
  int rc = -1;
  const testing::Captured cap =
      testing::capture_output([&] { rc = mine_on_thread(cfg, probe.watching(quick_sessions())); });
  pool.wait_sessions_done();
  const share_flow::PoolLedger ledger = pool.ledger();
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(ledger.invalid.empty()) << ledger.invalid.front();
  const ShareTotals t = share_totals_of(cap.out);
  EXPECT_EQ(t.found, t.accepted + t.rejected + t.dropped) << cap.out;
  EXPECT_EQ(t.accepted, ledger.accepted) << cap.out;
  EXPECT_EQ(t.dropped, 0) << cap.out << cap.err;
  EXPECT_EQ(ledger.received, t.found);
  EXPECT_GE(t.found, 4);
  EXPECT_NE(cap.out.find("drain_started cause=end_of_run pending_shares=" + std::to_string(t.found)),
            std::string::npos)
      << cap.out;
}

}  // namespace
}  // namespace kovra
