// The pool pipeline through the xp finder on a fake 8.9 device against the scripted Stratum
// pool over TCP, with the stand-in's hazard checker on: the real pool client replaces the
// announced profile with the finder's (scaled down here to planes a CPU twin mines in
// seconds), and the pool verifies every share from the job alone (16 x 16 blocks, the
// finder's tile pattern in the job key).
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "common/standin_coverage.h"
#include "finders/xp/xp_params.h"
#include "frame/capture.h"
#include "frame/log.h"
#include "pool_run_support.h"
#include "run_helpers.h"
#include "scripted_session.h"

namespace kovra {
namespace {

using namespace pool_run;

// 16 x 16 x 8192 cells scale the pool's target 2^21 times: a mantissa below 2^19 keeps the
// share target within 256 bits, and so close to the top that every block meets it.
constexpr const char* kOpenNbits = "1e07ffff";
// A target below 2^220 after scaling: a block's hash meets it once in 2^36.
constexpr const char* kTightNbits = "197fffff";

// The finder's profile in these runs: its k and rank, planes a CPU twin mines in a second.
const FinderProfile kSmallXp = xp_finder_profile(2048, 256, 8192, 512);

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
  int mine(const char* nbits, const std::function<void(PoolConnection&)>& script, testing::Captured* cap) {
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
    *cap = testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions(5000, false, kSmallXp)); });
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
  const int rc = mine(kOpenNbits, [&](PoolConnection& c) {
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

// In process, with the in-process pool: the finder, not the backend's kernel, mines each slot
// and its first candidate's 16 x 16 block is opened. A launch that queues nothing (a profile
// xp does not take) ends the run instead of counting as work.
TEST_F(XpPoolRun, ThePoolPipelineLaunchesAndCollectsTheFinder) {
  const struct {
    int m;
    bool mines;
  } cases[] = {{2048, true}, {256, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("m=" + std::to_string(c.m));
    standin::clear_launch_log();
    testing::ScriptedSession pool;
    MiningJob job;
    job.generation = 1;
    job.job_id = "j1";
    job.header = {0x01, 0x02, 0x01};
    job.header_b64 = "AQI=";
    job.difficulty = 1.0;
    job.profile.m = c.m;
    job.profile.n = 256;
    job.profile.k = 8192;
    job.profile.rank = 512;
    for (uint32_t& w : job.target.w) w = 0xffffffffu;
    pool.jobs = {job};
    pool.switch_at = {0};
    pool.pattern_pair = kFinderPatternPair;
    Config cfg = testing::profile_config(c.m, 256, 8192, 512, "ada", 2);
    cfg.pool_host = "pool.test";
    cfg.pool_requested = true;
    cfg.sync_proof_submit = true;
    int rc = -1;
    const testing::Captured cap = testing::capture_output(
        [&] { rc = testing::run_on_thread([&] { return run_miner(cfg, 0, 0, 1, testing::session_factory(pool)); }); });
    EXPECT_TRUE(standin::launches_of(coverage::unit::kAda).empty()) << "the backend's kernel mined";
    if (!c.mines) {
      EXPECT_EQ(rc, 1);
      EXPECT_NE(cap.err.find("[xp] shape mismatch m=256 n=256 k=8192"), std::string::npos) << cap.err;
      EXPECT_NE(cap.err.find("error=\"pool pipeline xp launch: not launched for this profile\""), std::string::npos)
          << cap.err;
      EXPECT_EQ(count_of(cap.out, "found_candidate"), 0) << cap.out;
      EXPECT_EQ(count_of(cap.out, "status attempts="), 0) << cap.out;
      continue;
    }
    EXPECT_EQ(rc, 0) << cap.err;
    EXPECT_EQ(standin::launches_of(kXpEntry89).size(), 2u);
    // Every block meets the all-ones target: the first candidate's block is opened and proven.
    EXPECT_EQ(count_of(cap.out, "component=share found_candidate rows=16 cols=16 tile_m=0 tile_n=0 job=j1 kernel_hash=" +
                                    std::string(64, '0')),
              2)
        << cap.out;
    EXPECT_EQ(pool.valid, 2) << (pool.invalid.empty() ? std::string() : pool.invalid.front());
  }
}

// "VOREX_XP_PROFILE": the launches and preparations of 25 attempts make one "[xp-prof]" line
// (both slots built B once; every later preparation reused it), and the sums restart.
TEST_F(XpPoolRun, ProfilingSumsTwentyFiveLaunchesIntoOneLine) {
  standin::set_hazard_checking(false);  // 25 attempts: only the line is under test
  setenv("VOREX_XP_PROFILE", "", 1);
  testing::ScriptedSession pool;
  MiningJob job;
  job.generation = 1;
  job.job_id = "j1";
  job.header = {0x01, 0x02, 0x01};
  job.profile.m = 2048;
  job.profile.n = 256;
  job.profile.k = 8192;
  job.profile.rank = 512;
  for (uint32_t& w : job.target.w) w = 0xffffffffu;
  pool.jobs = {job};
  pool.switch_at = {0};
  pool.pattern_pair = kFinderPatternPair;
  Config cfg = testing::profile_config(2048, 256, 8192, 512, "ada", 25);
  cfg.pool_host = "pool.test";
  cfg.pool_requested = true;
  cfg.dry_run = true;
  cfg.stratum_job_refresh_attempts = 1000;
  int rc = -1;
  const testing::Captured cap = testing::capture_output(
      [&] { rc = testing::run_on_thread([&] { return run_miner(cfg, 0, 0, 1, testing::session_factory(pool)); }); });
  unsetenv("VOREX_XP_PROFILE");
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_EQ(count_of(cap.err, "[xp-prof] "), 1) << cap.err;
  const std::regex line(
      R"(\[xp-prof\] win=25 gemm=\d+\.\d\dms prep=\d+\.\d\dms \(fill=\d+\.\d\d hash=\d+\.\d\d noise=\d+\.\d\d )"
      R"(sparse=\d+\.\d\d\) brebuild=2/25 prep_tax=\d+\.\d%\n)");
  EXPECT_TRUE(std::regex_search(cap.err, line)) << cap.err;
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
  const int rc = mine(kTightNbits, [](PoolConnection&) {}, &cap);
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_EQ(count_of(cap.out, "found_candidate rows=16 cols=16 "), 2) << cap.out;
  EXPECT_EQ(count_of(cap.out, "mining.submit"), 0) << cap.out;
  EXPECT_NE(cap.out.find("share_totals accepted=0 rejected=0 dropped=0"), std::string::npos) << cap.out;
}

}  // namespace
}  // namespace kovra
