// The pool pipeline through the xp finder on a fake 8.9 device against the scripted Stratum
// pool over TCP, with the stand-in's hazard checker on: the real pool client replaces the
// announced profile with the finder's (scaled down here to planes a CPU twin mines in
// seconds), and the pool verifies every share from the job alone (16 x 16 blocks, the
// finder's tile pattern in the job key).
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cstdlib>
#include <string>

#include "common/standin_coverage.h"
#include "finders/xp/xp_params.h"
#include "frame/capture.h"
#include "frame/log.h"
#include "pool_run_support.h"

namespace kovra {
namespace {

using namespace pool_run;

// 16 x 16 x 8192 cells scale the pool's target 2^21 times: a mantissa below 2^19 keeps the
// share target within 256 bits, and so close to the top that every block meets it.
constexpr const char* kOpenNbits = "1e07ffff";
// A target below 2^220 after scaling: a block's hash meets it once in 2^36.
constexpr const char* kTightNbits = "197fffff";

FinderProfile small_xp(int32_t k = 8192) { return xp_finder_profile(2048, 256, k, 512); }

ShareProfile xp_share(const char* nbits) {
  ShareProfile p;
  p.m = 2048;
  p.n = 256;
  p.k = 8192;
  p.rank = 512;
  p.target = scale_target(compact_to_target(std::strtoul(nbits, nullptr, 16)), 16u * 16u * 8192u);
  return p;
}

class XpPoolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    ada_ = coverage::fake_device("NVIDIA GeForce RTX 4090", 8, 9);
    KOVRA_SKIP_WITHOUT_MINING_IMAGE(ada_, coverage::unit::kAda);
    standin::set_devices({ada_});
    standin::set_hazard_checking(true, 0x9e3779b97f4a7c15ull);
    log_color_mode = ColorMode::kNever;
    log_debug_enabled = true;
  }
  void TearDown() override {
    log_debug_enabled = false;
    EXPECT_TRUE(standin::problems().empty()) << standin::problems().front();
    standin::reset();
  }
  // Mines two attempts against a pool that runs `script` after the handshake with `nbits`.
  int mine(const char* nbits, const FinderProfile& finder, const std::function<void(PoolConnection&)>& script,
           testing::Captured* cap) {
    pool_.add([&, nbits](PoolConnection& c) {
      miner_handshake(c, 1, "job-1", "wallet.rig", nbits);
      script(c);
      c.wait_closed(30000);
    });
    Config cfg = pool_config(pool_, false);
    cfg.force_backend = "";
    cfg.rank_given = false;
    cfg.max_attempts = 2;
    int rc = -1;
    *cap = testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions(5000, false, finder)); });
    EXPECT_TRUE(pool_.wait_idle(30000));
    EXPECT_TRUE(pool_.failures().empty()) << pool_.failures().front();
    return rc;
  }
  standin::DeviceDesc ada_;
  ScriptedPool pool_;
};

TEST_F(XpPoolRun, EveryShareVerifiesFromTheJobAlone) {
  Shares shares;
  testing::Captured cap;
  const int rc = mine(kOpenNbits, small_xp(), [&](PoolConnection& c) {
    for (int i = 0; i < 2; ++i) c.send_line(accepted(read_share(c, shares, kFinderPatternPair, xp_share(kOpenNbits))));
  }, &cap);
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.front();
  EXPECT_EQ(shares.valid, 2);
  // One proof per attempt, for its first candidate: the finder's block, no header fields.
  EXPECT_EQ(count_of(cap.out, "found_candidate rows=16 cols=16 tile_m=0 tile_n=0 job=job-1 kernel_hash=" +
                                  std::string(64, '0')),
            2)
      << cap.out;
  EXPECT_NE(cap.out.find("share_totals accepted=2 rejected=0 dropped=0"), std::string::npos) << cap.out;
}

// A launch the finder refuses (its k must be 8192) mined nothing: the run ends with an error
// instead of counting the attempt, even though every block would meet the target.
TEST_F(XpPoolRun, ARefusedLaunchEndsTheRunAndCountsNoWork) {
  testing::Captured cap;
  const int rc = mine(kOpenNbits, small_xp(4096), [](PoolConnection&) {}, &cap);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(cap.err.find("[xp] shape mismatch m=2048 n=256 k=4096"), std::string::npos) << cap.err;
  EXPECT_NE(cap.err.find("pool pipeline xp launch failed"), std::string::npos) << cap.err;
  EXPECT_EQ(cap.out.find("found_candidate"), std::string::npos) << cap.out;
  EXPECT_EQ(cap.out.find("share_totals"), std::string::npos) << cap.out;
}

// A finder that reports block (0, 0) whatever its hash (this process's xp twin, replaced).
void lying_finder(const standin::LaunchCtx&, XpLaunchParams89 p) {
  uint32_t* count = standin::device_span(p.count, 1);
  XpHit* hit = standin::device_span(p.hits, 1);
  if (count == nullptr || hit == nullptr) return;
  *count = 1;
  *hit = XpHit{0, 0, {}};
}

// A candidate whose hash, recomputed on the CPU from the slot's operands, misses the target is
// logged and dropped: nothing reaches the pool. (Each case runs in a process of its own; this
// one replaces the finder's twin, so it comes last for a run of the whole binary.)
TEST_F(XpPoolRun, ACandidateTheCpuRecheckRefutesIsLoggedAndNotProven) {
  standin::register_twin(kXpEntry89, &lying_finder);
  testing::Captured cap;
  const int rc = mine(kTightNbits, small_xp(), [](PoolConnection&) {}, &cap);
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_EQ(count_of(cap.out, "found_candidate rows=16 cols=16 "), 2) << cap.out;
  EXPECT_EQ(count_of(cap.out, "mining.submit"), 0) << cap.out;
  EXPECT_NE(cap.out.find("share_totals accepted=0 rejected=0 dropped=0"), std::string::npos) << cap.out;
}

}  // namespace
}  // namespace kovra
