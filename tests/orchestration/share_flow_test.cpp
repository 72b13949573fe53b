// Every share a run finds reaches a pool that answers, whatever ends the run: its attempt
// limit, a stop signal, a difficulty rise, a chain of challenges, a clean job, a lost
// connection. The pool answers each request after 100 to 400 ms, as pools do, and verifies
// every share; each run must account for every share it found (found = accepted + rejected +
// dropped, each drop with its reason) and count as accepted exactly what the pool accepted.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "common/standin_coverage.h"
#include "frame/capture.h"
#include "frame/log.h"
#include "frame/stop_signal.h"
#include "latency_pool.h"
#include "pool_run_support.h"

namespace kovra {
namespace {

using namespace pool_run;
using share_flow::LatencyPool;
using share_flow::PoolLedger;
using share_flow::PoolPlan;

// The backends' own kernels, also on 8.6 (the xk finder has its own flow test).
const bool kXkOff = (setenv("VOREX_XK_OFF", "1", 1), true);

struct FlowRun {
  int rc = -1;
  testing::Captured cap;
  ShareTotals totals;
  PoolLedger ledger;
  double seconds = 0;
  std::string all() const { return cap.out + cap.err; }
};

class ShareFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    KOVRA_SKIP_WITHOUT_MINING_IMAGE(ampere(), coverage::unit::kAmpere);
    standin::set_devices({ampere()});
    log_color_mode = ColorMode::kNever;
    log_debug_enabled = true;
    clear_stop_request();
  }
  void TearDown() override {
    log_debug_enabled = false;
    clear_stop_request();
  }

  // Mines against the pool (or, with port set, a pool at that port) on a thread of its own
  // while `during` runs on another.
  static FlowRun run(LatencyPool* pool, Config cfg, const std::function<void()>& during = {},
                     int32_t submit_read_ms = 5000, share_flow::RunProbe* probe = nullptr,
                     const std::function<void(StratumServices&)>& adjust = {}) {
    FlowRun r;
    std::thread side;
    const auto start = std::chrono::steady_clock::now();
    r.cap = testing::capture_output([&] {
      if (during) side = std::thread(during);
      const PoolSessionFactory sessions = quick_sessions(submit_read_ms, false, std::nullopt, adjust);
      r.rc = mine_on_thread(cfg, probe != nullptr ? probe->watching(sessions) : sessions);
      if (side.joinable()) side.join();
    });
    r.seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() / 1e3;
    if (pool != nullptr) {
      pool->wait_sessions_done();
      r.ledger = pool->ledger();
      for (const std::string& f : pool->failures())
        if (f.find("client closed") == std::string::npos) ADD_FAILURE() << "pool: " << f;
    }
    r.totals = share_totals_of(r.cap.out);
    return r;
  }

  static Config config_for(LatencyPool& pool, int64_t max_attempts) {
    Config cfg = pool_config(pool.scripted(), false);
    cfg.max_attempts = max_attempts;
    return cfg;
  }

  // What every run must show: each share found ends in one count, the pool's verdicts are
  // counted as it gave them, and every share it got verifies.
  static void expect_every_share_accounted(const FlowRun& r) {
    EXPECT_EQ(r.rc, 0) << r.cap.err;
    EXPECT_GE(r.totals.found, 0) << "no share_totals line\n" << r.cap.out;
    EXPECT_EQ(r.totals.found, r.totals.accepted + r.totals.rejected + r.totals.dropped) << r.cap.out;
    EXPECT_EQ(r.totals.accepted, r.ledger.accepted) << r.all();
    EXPECT_TRUE(r.ledger.invalid.empty()) << r.ledger.invalid.front();
  }

  static void wait_for_shares(LatencyPool& pool, int received) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.ledger().received < received && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// The time stamp of the first log line that holds `what` (empty: none); stamps compare as text.
std::string time_of(const std::string& log, const std::string& what) {
  const size_t at = log.find(what);
  if (at == std::string::npos) return "";
  const size_t start = log.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return log.substr(from, log.find(' ', from) - from);
}

// A share's deadline for the runs whose pool holds the first reply until the run drains (or
// has mined): far beyond any run's mining time on a busy machine.
constexpr int32_t kHeldReplyMs = 30000;

PoolPlan replies_in(int min_ms, int max_ms) {
  PoolPlan p;
  p.min_reply_ms = min_ms;
  p.max_reply_ms = max_ms;
  return p;
}

// The run ends at its attempt limit with shares still queued behind the pool's replies (the
// pool answers the first one only once mining has ended): every one of them is sent and
// answered before the run ends, however long that takes (here 10 x 200..300 ms).
TEST_F(ShareFlowTest, ABoundedRunSendsEveryQueuedShare) {
  const struct {
    const char* name;
    bool sync, general_loop;
    int attempts;
  } cases[] = {{"pool pipeline, asynchronous", false, false, 10},
               {"general loop, asynchronous", false, true, 10},
               {"pool pipeline, synchronous", true, false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    share_flow::RunProbe probe;
    PoolPlan plan = replies_in(200, 300);
    if (!c.sync) plan.before_first_reply = [&] { probe.wait_drain(); };
    LatencyPool pool(plan);
    Config cfg = config_for(pool, c.attempts);
    cfg.sync_proof_submit = c.sync;
    cfg.profile = c.general_loop;  // "--profile" mines in the general loop
    const FlowRun r = run(&pool, cfg, {}, kHeldReplyMs, &probe);
    expect_every_share_accounted(r);
    EXPECT_EQ(r.totals.dropped, 0) << r.all();
    EXPECT_EQ(r.ledger.received, r.totals.found);
    EXPECT_GE(r.totals.found, c.attempts);
    if (c.general_loop) EXPECT_NE(r.cap.out.find("attempt_profile attempt=1 "), std::string::npos);
    // Asynchronous runs end their mining with every share still waiting for its verdict.
    const std::string pending = c.sync ? "0" : std::to_string(r.totals.found);
    EXPECT_NE(r.cap.out.find("drain_started cause=end_of_run pending_shares=" + pending + "\n"), std::string::npos)
        << r.cap.out;
  }
}

// A stop signal ends mining between attempts and the run in order: every share found is sent
// and answered, the closing line is written and the result is 0. The flag is raised from
// another thread, as the signal handler does.
TEST_F(ShareFlowTest, AStopEndsTheRunInOrderWhereverItComes) {
  const struct {
    const char* name;
    bool sync;
    int raise_after_shares;  // -1: while the miner connects to a pool that is not there
  } cases[] = {{"at connect", false, -1},
               {"while mining", false, 2},
               {"while a share is submitted, synchronous", true, 2},
               {"while a share is submitted, asynchronous", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_stop_request();
    LatencyPool pool(replies_in(300, 400));
    Config cfg = config_for(pool, 0);  // no attempt limit: only the stop ends the run
    cfg.sync_proof_submit = c.sync;
    if (c.raise_after_shares < 0) cfg.stratum_port = testing::closed_port();
    std::chrono::steady_clock::time_point raised;
    const FlowRun r = run(c.raise_after_shares < 0 ? nullptr : &pool, cfg, [&] {
      if (c.raise_after_shares < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      } else {
        wait_for_shares(pool, c.raise_after_shares);  // the share just read waits for its reply
      }
      raised = std::chrono::steady_clock::now();
      request_stop_for_signal(SIGINT);
    });
    EXPECT_EQ(r.rc, 0) << r.cap.err;
    EXPECT_EQ(count_of(r.cap.out, "component=miner stop_requested signal=SIGINT "), 1) << r.cap.out;
    if (c.raise_after_shares < 0) {
      // The back-off against the missing pool notices the stop at once.
      EXPECT_NE(r.cap.err.find("reconnect_failed"), std::string::npos);
      EXPECT_NE(r.cap.out.find("share_totals accepted=0 rejected=0 dropped=0 found=0 "), std::string::npos)
          << r.cap.out;
      EXPECT_LT(r.seconds, 2.0);
      continue;
    }
    expect_every_share_accounted(r);
    EXPECT_EQ(r.totals.dropped, 0) << r.all();
    EXPECT_EQ(r.ledger.received, r.totals.found);
    EXPECT_GE(r.totals.accepted, c.raise_after_shares);
    EXPECT_NE(r.cap.out.find("drain_started cause=stop "), std::string::npos);
  }
}

// A difficulty rise while shares wait for the pool (it holds the first one until the miner
// has mined four attempts): they were found at the old difficulty and go out; the pool judges
// them (this one still takes them). Mining goes on at the new difficulty.
TEST_F(ShareFlowTest, ADifficultyRiseDropsNothingFoundBeforeIt) {
  share_flow::RunProbe probe;
  PoolPlan plan = replies_in(200, 300);
  plan.before_first_reply = [&] { probe.wait_polls(4); };
  plan.raise_difficulty_after = 1;
  LatencyPool pool(plan);
  const FlowRun r = run(&pool, config_for(pool, 16), {}, kHeldReplyMs, &probe);
  expect_every_share_accounted(r);
  EXPECT_NE(r.cap.out.find("target_update job=job-1 "), std::string::npos) << r.cap.out;
  EXPECT_EQ(r.all().find("below_new_target"), std::string::npos);
  EXPECT_EQ(r.totals.dropped, 0) << r.all();
  EXPECT_EQ(r.ledger.received, r.totals.found);
  EXPECT_GE(r.ledger.received, 4);  // shares queued when the difficulty rose
  // The attempts mined after the rise test their tiles against the new target: none hits.
  EXPECT_LT(r.totals.found, 16);
}

// A pool poses a chain of challenges while a share waits for its reply: held back until the
// chain's last answer (3), or each behind the next challenge (20,000). Each is answered inside
// the wait; nothing stalls and no share is lost.
TEST_F(ShareFlowTest, AChallengeChainDuringASubmissionStallsNothing) {
  const struct {
    int chain;
    bool hold;
  } cases[] = {{3, true}, {20000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    PoolPlan plan = replies_in(100, 150);
    plan.challenge_after = 1;
    plan.chain = c.chain;
    plan.hold_chain_replies = c.hold;
    LatencyPool pool(plan);
    // A share's deadline runs from its send, challenges or not, once the run drains: the long
    // chain takes about 4 s here and must fit it on a machine far busier than this one.
    const FlowRun r = run(&pool, config_for(pool, 4), {}, kHeldReplyMs);
    expect_every_share_accounted(r);
    EXPECT_EQ(r.totals.dropped, 0) << r.all();
    EXPECT_EQ(r.ledger.received, r.totals.found);
    EXPECT_EQ(r.ledger.challenges_answered, c.chain);
    EXPECT_EQ(pool.connections(), 1);
    if (c.hold) EXPECT_LT(r.ledger.longest_reply_wait_ms, 3000);
  }
}

// The pool replaces the job with a clean job while shares of the old job wait (the first
// reply comes once mining has ended): none of them reaches the pool after the replacement;
// they are counted as dropped (obsolete).
TEST_F(ShareFlowTest, ACleanJobDropsTheQueuedSharesOfTheOldJob) {
  share_flow::RunProbe probe;
  PoolPlan plan = replies_in(200, 300);
  plan.before_first_reply = [&] { probe.wait_drain(); };
  plan.new_job_every = 2;
  plan.announce_before_reply = true;
  LatencyPool pool(plan);
  const FlowRun r = run(&pool, config_for(pool, 6), {}, kHeldReplyMs, &probe);
  expect_every_share_accounted(r);
  EXPECT_EQ(r.ledger.late, 0) << r.all();
  EXPECT_EQ(r.ledger.received, 2);  // the rest were of job-1, replaced at the second share
  EXPECT_EQ(r.totals.dropped, r.totals.found - 2);
  EXPECT_NE(r.cap.out.find("dropped reason=obsolete_job stage="), std::string::npos);
  EXPECT_EQ(r.ledger.received, r.totals.accepted);
}

// The pool drops the connection while the run drains its shares: the client reconnects and
// the remaining shares go out on the new connection (its job leaves the old one open). Only
// the share the pool never answered is lost.
TEST_F(ShareFlowTest, AReconnectDuringTheDrainSendsTheRest) {
  share_flow::RunProbe probe;
  PoolPlan plan = replies_in(200, 300);
  plan.before_first_reply = [&] { probe.wait_drain(); };
  plan.close_after = 3;
  LatencyPool pool(plan);
  const FlowRun r = run(&pool, config_for(pool, 5), {}, kHeldReplyMs, &probe);
  expect_every_share_accounted(r);
  EXPECT_EQ(pool.connections(), 2);
  EXPECT_EQ(r.totals.dropped, 1) << r.all();
  EXPECT_EQ(r.ledger.received, r.totals.found);
  // The connection was lost after mining had ended (the lines' times say so).
  const std::string drained = time_of(r.cap.out, "drain_started cause=end_of_run");
  const std::string lost = time_of(r.cap.err, "connection_lost phase=submit");
  ASSERT_FALSE(drained.empty());
  ASSERT_FALSE(lost.empty());
  EXPECT_LE(drained, lost);
  EXPECT_NE(r.cap.err.find("dropped reason=stratum_reconnect job=job-1"), std::string::npos);
}

// After a reconnect in the middle of the drain the pool announces the job it had again (same id
// and header, clean flag set): that is the same work, and the queued shares of it still go
// out and are accepted. A new clean job, in its place, makes them obsolete: none is sent.
TEST_F(ShareFlowTest, AJobAnnouncedAgainAfterAReconnectKeepsItsQueuedShares) {
  const struct {
    const char* name;
    PoolPlan::Reconnect reconnect;
    bool kept;
  } cases[] = {{"the same job again", PoolPlan::Reconnect::same_job_clean, true},
               {"a new clean job", PoolPlan::Reconnect::new_clean_job, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    share_flow::RunProbe probe;
    PoolPlan plan = replies_in(100, 400);
    plan.before_first_reply = [&] { probe.wait_drain(); };
    plan.close_after = 3;
    plan.reconnect = c.reconnect;
    LatencyPool pool(plan);
    const FlowRun r = run(&pool, config_for(pool, 6), {}, kHeldReplyMs, &probe);
    expect_every_share_accounted(r);
    EXPECT_EQ(pool.connections(), 2);
    EXPECT_EQ(r.ledger.late, 0) << r.all();
    EXPECT_GE(r.totals.found, 6);
    if (c.kept) {
      // Only the share the pool never answered is lost.
      EXPECT_EQ(r.totals.dropped, 1) << r.all();
      EXPECT_EQ(r.ledger.received, r.totals.found);
      EXPECT_EQ(r.all().find("reason=obsolete_job"), std::string::npos) << r.all();
    } else {
      EXPECT_EQ(r.ledger.received, 3);
      EXPECT_EQ(r.totals.accepted, 2);
      EXPECT_EQ(r.totals.dropped, r.totals.found - 2) << r.all();
      EXPECT_NE(r.all().find("reason=obsolete_job"), std::string::npos) << r.all();
    }
  }
}

// A pool holds the replies of a chain of challenges while the run drains. Up to 16 unanswered
// answers it is only busy; the 17th cuts the connection like any other loss: the share waiting
// on it is lost (the pool may have it), the drain reconnects and the rest go out.
TEST_F(ShareFlowTest, AChallengeChainHeldDuringTheDrainCostsAtMostOneShare) {
  for (const int chain : {16, 17}) {
    SCOPED_TRACE(chain);
    share_flow::RunProbe probe;
    PoolPlan plan = replies_in(100, 400);
    plan.before_first_reply = [&] { probe.wait_drain(); };
    plan.challenge_after = 2;
    plan.chain = chain;
    plan.hold_chain_replies = true;
    LatencyPool pool(plan);
    const FlowRun r = run(&pool, config_for(pool, 5), {}, kHeldReplyMs, &probe);
    expect_every_share_accounted(r);
    const bool cut = chain > 16;
    EXPECT_EQ(r.all().find("drain_ended"), std::string::npos) << r.all();
    EXPECT_EQ(pool.connections(), cut ? 2 : 1);
    EXPECT_EQ(r.totals.dropped, cut ? 1 : 0) << r.all();
    EXPECT_EQ(r.ledger.received, r.totals.found);
    EXPECT_GE(r.totals.found, 5);
  }
}

// The pool's port closes mid-drain and opens again 8.5 s later: the drain keeps trying until
// 10 s after the loss (its last attempt at that mark), so the pool gets the queued shares.
TEST_F(ShareFlowTest, APoolBackWithinTheDrainsBoundGetsTheQueuedShares) {
  share_flow::RunProbe probe;
  PoolPlan plan = replies_in(100, 400);
  plan.before_first_reply = [&] { probe.wait_drain(); };
  plan.close_after = 2;
  plan.refuse_after_close_ms = 8500;
  LatencyPool pool(plan);
  const auto real_bounds = [](StratumServices& s) {
    s.sleep_ms = nullptr;  // the real back-off: 250 ms doubling to 4 s
    s.timeouts.drain_reconnect_ms = 10000;
  };
  const FlowRun r = run(&pool, config_for(pool, 5), {}, kHeldReplyMs, &probe, real_bounds);
  expect_every_share_accounted(r);
  EXPECT_EQ(r.all().find("drain_ended"), std::string::npos) << r.all();
  EXPECT_EQ(pool.connections(), 2);
  EXPECT_EQ(r.totals.dropped, 1) << r.all();  // the share the pool never answered
  EXPECT_EQ(r.ledger.received, r.totals.found);
  EXPECT_GE(r.seconds, 8.5);
}

// Only a pool that stays silent past a share's deadline, or cannot be reached, costs the
// shares that wait: they are dropped with a reason that says so, in bounded time. (A pool lost
// before the run drains is reconnected to as always; the drain ends the same way.)
TEST_F(ShareFlowTest, ADrainEndsOnlyWhenThePoolIsSilentOrUnreachable) {
  const struct {
    const char* name;
    bool silent;  // else: the connection is dropped at the first share and none follows
    const char* reason;
  } cases[] = {{"silent", true, "pool_silent"}, {"unreachable", false, "pool_unreachable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolPlan plan = replies_in(300, 400);
    if (c.silent) {
      plan.silent_after = 1;  // on every connection
      plan.connections = 2;
    } else {
      plan.close_after = 1;
      plan.connections = 1;
    }
    LatencyPool pool(plan);
    const FlowRun r = run(&pool, config_for(pool, 3), {}, 2000);
    expect_every_share_accounted(r);
    EXPECT_NE(r.cap.err.find(std::string("drain_ended reason=") + c.reason), std::string::npos) << r.cap.err;
    EXPECT_NE(r.cap.err.find(std::string("dropped reason=") + c.reason + " job=job-"), std::string::npos)
        << r.cap.err;
    EXPECT_EQ(r.totals.accepted, 0);
    EXPECT_EQ(r.totals.dropped, r.totals.found);
    EXPECT_GE(r.totals.found, 3);
    EXPECT_LT(r.seconds, 10.0);
  }
}

}  // namespace
}  // namespace kovra
