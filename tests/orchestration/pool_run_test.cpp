// The mining driver against the scripted Stratum pool over loopback TCP and TLS: real pool
// client, real backends through their twins on the stand-in. The pool verifies every share
// from the job it announced.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "common/finder_buffers.h"
#include "common/standin_coverage.h"
#include "frame/capture.h"
#include "frame/log.h"
#include "frame/util.h"
#include "orchestration/run_miner.h"
#include "orchestration/stratum_session.h"
#include "pool/json_fields.h"
#include "pow/gpu/challenge_solver.h"
#include "pool/target.h"
#include "pool/test_certs.h"
#include "pool/test_pool.h"
#include "pool_run_support.h"
#include "share_verifier.h"
#include "status_lines.h"

namespace kovra {
namespace {

using namespace pool_run;

// These runs mine with the backends' own kernels, also on 8.6: the xk finder, which the path
// gates would choose there, has its own tests (xk_modes_test). Set before any gate runs.
const bool kXkOff = (setenv("VOREX_XK_OFF", "1", 1), true);

class PoolRunTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    standin::reset();
    KOVRA_SKIP_WITHOUT_MINING_IMAGE(ampere(), coverage::unit::kAmpere);
    standin::set_devices({ampere()});
    log_color_mode = ColorMode::kNever;
    log_debug_enabled = true;
  }
  void TearDown() override { log_debug_enabled = false; }
};

// Mines `cfg` against the pool, which verifies both shares of job-1 (with the job key of tile
// pattern pair `pattern_pair`) and accepts them; checks what every such run must show and
// returns its output.
testing::Captured expect_two_verified_shares(ScriptedPool& pool, const Config& cfg,
                                             int pattern_pair) {
  Shares shares;
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig");
    for (int i = 0; i < 2; ++i) c.send_line(accepted(read_share(c, shares, pattern_pair)));
    c.wait_closed(20000);
  });
  const std::size_t baseline = testing::live_allocations_after_finders_load();
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions()); });
  EXPECT_TRUE(pool.wait_idle(20000));
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(pool.failures().empty()) << pool.failures().front();
  EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.front();
  EXPECT_EQ(shares.valid, 2);
  EXPECT_EQ(standin::live_allocations(), baseline);
  EXPECT_TRUE(standin::problems().empty()) << standin::problems().front();
  return cap;
}

TEST_P(PoolRunTest, EverySubmittedShareVerifies) {
  const bool tls = std::get<0>(GetParam());
  const bool sync = std::get<1>(GetParam());
  testing::PoolOptions o;
  o.tls = tls;
  ScriptedPool pool(o);
  Config cfg = pool_config(pool, tls);
  cfg.sync_proof_submit = sync;
  const testing::Captured cap = expect_two_verified_shares(pool, cfg, 3);
  // The pool pipeline's rules, synchronous or not: only "result": true is an acceptance.
  EXPECT_EQ(count_of(cap.out, "component=share accepted job=job-1"), 2) << cap.out;
}

INSTANTIATE_TEST_SUITE_P(TransportsAndSubmission, PoolRunTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "tls" : "tcp") +
                                  (std::get<1>(info.param) ? "_sync" : "_async");
                         });

// The Hopper backend on a 9.0 device.
class PoolRunHopper : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    standin::DeviceDesc h100;
    h100.name = "NVIDIA H100 80GB HBM3";
    h100.major = 9;
    h100.minor = 0;
    h100.multiprocessors = 132;
    KOVRA_SKIP_WITHOUT_MINING_IMAGE(h100, coverage::unit::kHopper);
    standin::set_devices({h100});
    log_color_mode = ColorMode::kNever;
  }
};

// Against the pool over TCP: every share verifies.
TEST_F(PoolRunHopper, EverySubmittedShareVerifies) {
  ScriptedPool pool(testing::PoolOptions{});
  Config cfg = pool_config(pool, false);
  cfg.force_backend = "hopper";
  expect_two_verified_shares(pool, cfg, 2);
}

class PoolScenarioTest : public PoolRunTest {};

// Every pool mode's status line counts the shares: the two-slot pipeline, and the
// one-attempt-at-a-time loop that --profile, the transcript check and a Volta GPU mine in.
TEST(PoolRunStatus, EveryPoolModesStatusLineCarriesTheShareCounts) {
  const standin::DeviceDesc v100 = coverage::fake_device("Tesla V100-SXM2-16GB", 7, 0);
  const struct {
    const char* name;
    standin::DeviceDesc device;
    const char* unit;
    std::function<void(Config&)> set;
    bool general_loop;  // which writes the DEBUG line "xk_pipeline_gate"
  } cases[] = {
      {"pool pipeline", ampere(), coverage::unit::kAmpere, [](Config&) {}, false},
      {"--profile", ampere(), coverage::unit::kAmpere, [](Config& c) { c.profile = true; }, true},
      {"transcript check", ampere(), coverage::unit::kAmpere, [](Config& c) { c.debug_transcript = true; }, true},
      {"Volta", v100, coverage::unit::kVolta, [](Config& c) { c.force_backend.clear(); }, true},
  };
  std::string skipped;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    standin::reset();
    if (!coverage::unit_runs_on(tc.unit, tc.device)) {
      skipped += std::string(skipped.empty() ? "" : ", ") + tc.name;
      continue;
    }
    standin::set_devices({tc.device});
    log_color_mode = ColorMode::kNever;
    log_debug_enabled = true;
    ScriptedPool pool;
    Config cfg = pool_config(pool, false);
    cfg.status_interval_s = 1;
    tc.set(cfg);
    const testing::Captured cap = expect_two_verified_shares(pool, cfg, 3);
    log_debug_enabled = false;
    EXPECT_EQ(cap.out.find("xk_pipeline_gate") != std::string::npos, tc.general_loop) << cap.out;
    EXPECT_EQ(testing::status_share_counts_problem(cap.out), "");
  }
  if (!skipped.empty()) GTEST_SKIP() << "this build has no mining image for: " << skipped;
}

TEST_F(PoolScenarioTest, AJobChangeDropsObsoleteWork) {
  ScriptedPool pool;
  Shares shares;
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig");
    const std::string id = read_share(c, shares);
    // The new job arrives while the share is with the pool; the miner's next poll, after its
    // second attempt on job-1 has mined, sees it.
    c.send_line(testing::notify_line("job-2", kHeaderHex, kNbits, "true"));
    c.send_line(accepted(id));
    c.send_line(accepted(read_share(c, shares)));
    c.wait_closed(20000);
  });
  Config cfg = pool_config(pool, false);
  cfg.sync_proof_submit = true;
  // The pool pipeline (this backend's mode) polls after every attempt: the second attempt's
  // hit is dropped and the third mines the slot prepared again for job-2.
  cfg.stratum_job_refresh_attempts = 1;
  cfg.max_attempts = 3;
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions()); });
  EXPECT_TRUE(pool.wait_idle(20000));
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(pool.failures().empty()) << pool.failures().front();
  EXPECT_NE(cap.out.find("job_update previous=job-1 previous_generation=1 next=job-2 next_generation=2 clean=true "
                         "action=flush_pipeline"),
            std::string::npos)
      << cap.out;
  EXPECT_NE(cap.out.find("dropped reason=obsolete_job stage=found_candidate job=job-1"), std::string::npos)
      << cap.out;
  EXPECT_EQ(shares.job_ids, (std::vector<std::string>{"job-1", "job-2"}));
  EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.front();
}

TEST_F(PoolScenarioTest, ARejectedShareIsCountedAndMiningGoesOn) {
  ScriptedPool pool;
  Shares shares;
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig");
    const std::string id = read_share(c, shares);
    c.send_line("{\"id\":" + id + R"(,"result":null,"error":[23,"Low difficulty share",null]})");
    c.send_line(accepted(read_share(c, shares)));
    c.wait_closed(20000);
  });
  Config cfg = pool_config(pool, false);  // asynchronous submission, strict rules
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions()); });
  EXPECT_TRUE(pool.wait_idle(20000));
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_EQ(count_of(cap.err, "component=share rejected job=job-1 reason=pool"), 1) << cap.err;
  EXPECT_EQ(count_of(cap.out, "component=share accepted job=job-1"), 1) << cap.out;
  EXPECT_EQ(shares.valid, 2);
}

TEST_F(PoolScenarioTest, ADroppedConnectionReconnectsAndMiningGoesOn) {
  ScriptedPool pool;
  Shares shares;
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig");
    read_share(c, shares);
    c.close();  // the share's fate is unknown to the miner
  });
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 5, "job-2", "wallet.rig");
    c.send_line(accepted(read_share(c, shares)));
    c.wait_closed(20000);
  });
  Config cfg = pool_config(pool, false);
  cfg.sync_proof_submit = true;
  // Attempt 2 still mines job-1 (its hit is dropped once the new connection's job-2 is seen),
  // attempt 3 mines job-2.
  cfg.max_attempts = 3;
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions()); });
  EXPECT_TRUE(pool.wait_idle(20000));
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(pool.failures().empty()) << pool.failures().front();
  EXPECT_NE(cap.err.find("connection_lost phase=submit job=job-1"), std::string::npos) << cap.err;
  EXPECT_NE(cap.err.find("component=share dropped reason=stratum_reconnect"), std::string::npos) << cap.err;
  EXPECT_NE(cap.out.find("component=share accepted job=job-2"), std::string::npos) << cap.out;
  EXPECT_EQ(pool.connections(), 2);
  EXPECT_EQ(shares.valid, 2);
}

// --- a hostile pool: the run survives, keeps mining or reconnects, ends in bounded time, and
// its closing line counts exactly what the pool answered.

// What the pool answered, per outcome.
struct PoolAnswers {
  std::atomic<int> accepted{0}, rejected{0}, unanswered{0};
};

void accept_next(PoolConnection& c, Shares& shares, PoolAnswers& a) {
  c.send_line(accepted(read_share(c, shares)));
  ++a.accepted;
}

// Accepts every share until the miner closes the connection.
void accept_until_closed(PoolConnection& c, Shares& shares, PoolAnswers& a) {
  for (;;) {
    std::string id;
    try {
      id = read_share(c, shares);
    } catch (const testing::ScriptAbort&) {
      return;
    }
    c.send_line(accepted(id));
    ++a.accepted;
  }
}

std::string error_reply(const std::string& id) {
  return "{\"id\":" + id + R"(,"result":null,"error":[23,"Low difficulty share",null]})";
}

struct HostileCase {
  const char* name;
  std::vector<std::function<void(PoolConnection&, Shares&, PoolAnswers&)>> connections;
  int max_attempts = 2;
  bool sync = false;
  int32_t submit_read_ms = 5000;
  std::vector<std::string> logged;  // texts the run's output must hold
};

const std::string kSeed64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string challenge(const std::string& seed) {
  return R"({"id":null,"method":"vorex.challenge","params":{"seed":")" + seed + R"(","difficulty":1}})";
}

TEST_F(PoolScenarioTest, HostilePoolTable) {
  using Conn = PoolConnection;
  const auto handshake = [](Conn& c, int first_id) { miner_handshake(c, first_id, "job-1", "wallet.rig"); };
  // An error reply to the first share, the second accepted: a rejection in either submission mode.
  const auto reject_then_accept = [&](Conn& c, Shares& s, PoolAnswers& a) {
    handshake(c, 1);
    c.send_line(error_reply(read_share(c, s)));
    ++a.rejected;
    accept_next(c, s, a);
    c.wait_closed(20000);
  };
  const HostileCase cases[] = {
      {"malformed lines between shares",
       {[&](Conn& c, Shares& s, PoolAnswers& a) {
         handshake(c, 1);
         for (const char* bad : {R"({"id":null,"method":"mining.set_difficulty","params":[0]})",
                                 R"({"id":null,"method":"mining.notify","params":["j","p","00","a","b","1d00ffff"]})",
                                 R"({"id":99999999999,"result":true,"error":null})", "\x1b[2J\r\x01garbage"})
           c.send_line(bad);
         c.send_line(challenge(kSeed64.substr(1)));
         accept_next(c, s, a);
         accept_next(c, s, a);
         c.wait_closed(20000);
       }},
       2, false, 5000,
       {"notification_dropped method=mining.set_difficulty error=\"invalid mining.set_difficulty value\"",
        "notification_dropped method=mining.notify error=\"malformed mining.notify\"",
        "notification_dropped method=vorex.challenge error=\"malformed vorex.challenge seed\""}},
      {"error reply, asynchronous", {reject_then_accept}, 2, false, 5000,
       {"component=share rejected job=job-1 reason=pool"}},
      {"error reply, synchronous", {reject_then_accept}, 2, true, 5000,
       {"component=share rejected job=job-1 reason=pool"}},
      {"held challenge chain during a submission",
       {[&](Conn& c, Shares& s, PoolAnswers& a) {
         handshake(c, 1);
         const std::string id = read_share(c, s);
         c.send_line(challenge(kSeed64));
         for (int i = 0; i < 300; ++i) {
           const std::string answer = c.read_line();
           const std::string next = i + 1 < 300 ? challenge(kSeed64) + "\n" : std::string();
           c.send_raw(next + "{\"id\":" + json_integer_field(answer, "id") + R"(,"result":true,"error":null})" "\n");
         }
         c.send_line(accepted(id));
         ++a.accepted;
         accept_next(c, s, a);
         c.wait_closed(20000);
       }},
       2, false, 5000, {"challenge_solved difficulty=1"}},
      {"accepts a share, then never answers",
       {[&](Conn& c, Shares& s, PoolAnswers& a) {
          handshake(c, 1);
          read_share(c, s);
          ++a.unanswered;
          c.wait_closed(20000);
        },
        [&](Conn& c, Shares& s, PoolAnswers& a) {
          miner_handshake(c, 5, "job-2", "wallet.rig");
          accept_next(c, s, a);
          c.wait_closed(20000);
        }},
       3, true, 400, {"stratum request deadline passed phase=submit.job-1"}},
      {"down for longer than the back-off",
       {[&](Conn& c, Shares&, PoolAnswers&) { c.close(); }, [&](Conn& c, Shares&, PoolAnswers&) { c.close(); },
        [&](Conn& c, Shares&, PoolAnswers&) { c.close(); },
        [&](Conn& c, Shares& s, PoolAnswers& a) {
          handshake(c, 1);
          accept_next(c, s, a);
          accept_next(c, s, a);
          c.wait_closed(20000);
        }},
       2, false, 5000, {"reconnect_failed error=\"stratum connection closed by peer"}},
      {"authorize refused",
       {[&](Conn& c, Shares&, PoolAnswers&) {
          c.expect_request(1, "mining.configure", R"([["vorex/v1"],{}])");
          c.send_line(R"({"id":1,"result":{"vorex/v1":true},"error":null})");
          c.expect_request(2, "mining.subscribe", R"(["kovra-miner/1.8.6"])");
          c.send_line(R"({"id":2,"result":[[],"00",4],"error":null})");
          c.read_line();
          c.send_line(R"({"id":3,"result":false,"error":null,"reason":"unknown wallet"})");
          c.wait_closed(20000);
        },
        [&](Conn& c, Shares& s, PoolAnswers& a) {
          handshake(c, 4);
          accept_next(c, s, a);
          accept_next(c, s, a);
          c.wait_closed(20000);
        }},
       2, false, 5000, {"reconnect_failed error=\"pool refused the login: {\\\"id\\\":3,\\\"result\\\":false"}},
      // The new profile arrives while the share waits for its reply: that share's fate is
      // unknown (dropped), the connection is rebuilt and mining goes on.
      {"profile changed mid-connection",
       {[&](Conn& c, Shares& s, PoolAnswers& a) {
          handshake(c, 1);
          read_share(c, s);
          ++a.unanswered;
          c.send_line(testing::params_line(kM, kN, kK, kRank, "[0,16]"));
          c.wait_closed(20000);
        },
        [&](Conn& c, Shares& s, PoolAnswers& a) {
          miner_handshake(c, 5, "job-2", "wallet.rig");
          accept_until_closed(c, s, a);
        }},
       3, false, 5000, {"error=\"pool mining config uses unsupported m/n/rank/row/col profile"}},
      // A pool announcing a rank this GPU's backend cannot mine gets the profile error naming
      // that rank and the ranks the backend mines; the miner reconnects and goes on.
      {"a rank the backend cannot mine",
       {[&](Conn& c, Shares&, PoolAnswers&) {
          ShareProfile rank512;
          rank512.rank = 512;
          miner_handshake(c, 1, "job-1", "wallet.rig", kNbits, rank512);
          c.wait_closed(20000);
        },
        [&](Conn& c, Shares& s, PoolAnswers& a) {
          miner_handshake(c, 4, "job-2", "wallet.rig");
          accept_next(c, s, a);
          accept_next(c, s, a);
          c.wait_closed(20000);
        }},
       2, false, 5000,
       {"reconnect_failed error=\"pool mining config uses unsupported m/n/rank/row/col profile: pool m=256 n=256 "
        "k=2048 rank=512 rows=0,32 cols=0-63; this GPU cannot mine rank 512: backend ampere_sm8x mines ranks 64, 128 "
        "and 256"}},
      {"never answers at the end of the run",
       {[&](Conn& c, Shares& s, PoolAnswers& a) {
         handshake(c, 1);
         read_share(c, s);
         ++a.unanswered;
         c.wait_closed(20000);
       }},
       1, false, 1500, {"drain_ended reason=pool_silent", "dropped reason=pool_silent job=job-1"}},
  };
  for (const HostileCase& hc : cases) {
    SCOPED_TRACE(hc.name);
    ScriptedPool pool;
    Shares shares;
    PoolAnswers answers;
    for (const auto& script : hc.connections)
      pool.add([&, script](PoolConnection& c) { script(c, shares, answers); });
    Config cfg = pool_config(pool, false);
    cfg.max_attempts = hc.max_attempts;
    cfg.sync_proof_submit = hc.sync;
    int rc = -1;
    const auto start = std::chrono::steady_clock::now();
    const testing::Captured cap =
        testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions(hc.submit_read_ms)); });
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() / 1e3;
    EXPECT_TRUE(pool.wait_idle(20000));
    EXPECT_EQ(rc, 0) << cap.err;
    for (const std::string& f : pool.failures()) ADD_FAILURE() << "pool: " << f;
    EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.front();
    EXPECT_EQ(pool.connections(), int(hc.connections.size()));
    // The end is bounded whatever the pool does: by the pool's deadline for its reply.
    EXPECT_LT(seconds, 12.0);
    const std::string all = cap.out + cap.err;
    // Every share found ends in one count; the pool's verdicts are counted as it gave them,
    // and a share it never answered is among the dropped.
    const ShareTotals t = share_totals_of(all);
    EXPECT_EQ(t.found, t.accepted + t.rejected + t.dropped) << all;
    EXPECT_EQ(t.accepted, answers.accepted.load()) << all;
    EXPECT_EQ(t.rejected, answers.rejected.load()) << all;
    EXPECT_GE(t.dropped, answers.unanswered.load()) << all;
    for (const std::string& text : hc.logged) EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
    // --color never: nothing the pool sent puts a control byte into the output.
    for (const char ch : all) {
      if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\n') || ch == 0x7f) {
        ADD_FAILURE() << "control byte " << int(ch) << " in the output";
        break;
      }
    }
  }
}

// Poses a challenge and accepts the miner's answer, which must come next.
void pose_challenge_and_accept_answer(PoolConnection& c) {
  c.send_line(challenge(kSeed64));
  const std::string answer = c.read_line();
  if (answer.find("\"method\":\"vorex.challenge_response\"") == std::string::npos)
    throw testing::ScriptAbort{"expected the challenge response, got " + answer};
  c.send_line("{\"id\":" + json_integer_field(answer, "id") + R"(,"result":true,"error":null})");
}

// Two GPUs, the run on the second: a challenge the pool poses while a share waits for its reply
// is solved by the submit worker, on the run's GPU.
TEST_F(PoolScenarioTest, AChallengeDuringASubmissionIsSolvedOnTheRunsGpu) {
  standin::set_devices({ampere(), ampere()});
  ScriptedPool pool;
  Shares shares;
  PoolAnswers answers;
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig");
    const std::string id = read_share(c, shares);
    pose_challenge_and_accept_answer(c);
    c.send_line(accepted(id));
    ++answers.accepted;
    accept_until_closed(c, shares, answers);
  });
  const PoolSessionFactory gpu_solver = quick_sessions(5000, true);
  Config cfg = pool_config(pool, false);
  standin::clear_launch_log();
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] {
    std::thread([&] { rc = run_miner(cfg, 1, 0, 1, gpu_solver); }).join();
  });
  EXPECT_TRUE(pool.wait_idle(20000));
  EXPECT_EQ(rc, 0) << cap.err;
  for (const std::string& f : pool.failures()) ADD_FAILURE() << "pool: " << f;
  const auto launches = standin::launches_of("kovra::solve_blake3_challenge_kernel");
  ASSERT_FALSE(launches.empty()) << cap.out;
  for (const auto& launch : launches) EXPECT_EQ(launch.device, 1);
  EXPECT_NE(cap.out.find("challenge_solved difficulty=1"), std::string::npos) << cap.out;
}

// A Volta GPU (7.0) mines with the backend chosen for it, on its own sm_70 machine code: the
// pool verifies every share and answers with a realistic delay, poses a challenge that the
// run's GPU solves, and every kernel of the run comes from a unit built for 7.0.
TEST(PoolRunVolta, EverySubmittedShareVerifiesOnSm70) {
  standin::reset();
  const standin::DeviceDesc v100 = coverage::fake_device("Tesla V100-SXM2-16GB", 7, 0);
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(v100, coverage::unit::kVolta);
  KOVRA_SKIP_WITHOUT_IMAGE(v100, coverage::unit::kChallengeSolver);
  standin::set_devices({v100});
  log_color_mode = ColorMode::kNever;
  ScriptedPool pool;
  Shares shares;
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig");
    const std::string first = read_share(c, shares);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    pose_challenge_and_accept_answer(c);
    c.send_line(accepted(first));
    const std::string second = read_share(c, shares);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.send_line(accepted(second));
    c.wait_closed(20000);
  });
  Config cfg = pool_config(pool, false);
  cfg.force_backend.clear();
  standin::clear_launch_log();
  const std::size_t baseline = testing::live_allocations_after_finders_load();
  int rc = -1;
  const testing::Captured cap =
      testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions(5000, true)); });
  EXPECT_TRUE(pool.wait_idle(20000));
  EXPECT_EQ(rc, 0) << cap.err;
  for (const std::string& f : pool.failures()) ADD_FAILURE() << "pool: " << f;
  EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.front();
  EXPECT_EQ(shares.valid, 2);
  EXPECT_NE(cap.out.find("challenge_solved difficulty=1"), std::string::npos) << cap.out;
  // Each of the two attempts hits at this target: found = accepted + rejected + dropped.
  EXPECT_EQ(standin::launches_of("vorex_volta::headless_mine_kernel").size(), 2u);
  EXPECT_NE(cap.out.find("share_totals accepted=2 rejected=0 dropped=0"), std::string::npos) << cap.out;
  EXPECT_EQ(standin::live_allocations(), baseline);
  EXPECT_TRUE(standin::problems().empty()) << standin::problems().front();

  // Every launch ran on the 7.0 device, which refuses a unit without machine code for it.
  for (const standin::LaunchRecord& l : standin::launch_log()) EXPECT_EQ(l.result, 0) << l.kernel;
  // The path a 7.0 GPU takes: fill and sparse noise (the Volta unit's), low-rank noise, tensor
  // hash, mining, GPU proof, challenge solver; each unit with its own sm_70 image.
  for (const char* k : {coverage::unit::kVolta, "cutlass::device_kernel<vorex::NoiseGenerationKernel<128, 128> >",
                        coverage::unit::kTensorHash, coverage::unit::kGpuProof, coverage::unit::kChallengeSolver}) {
    EXPECT_FALSE(standin::launches_of(k).empty()) << k << " was not launched";
    const std::vector<int> archs = standin::kernel_architectures(k);
    EXPECT_NE(std::find(archs.begin(), archs.end(), 70), archs.end()) << k << " has no sm_70 image";
  }
}

// A difficulty rise re-targets the job: the hits found before it still go out (the pool
// judges them), and what the miner mines afterwards is tested against the new target. The
// pool raises the difficulty while the first share is with it and keeps taking the shares
// found at the old one.
TEST_F(PoolScenarioTest, ADifficultyRiseSendsWhatWasFoundBeforeIt) {
  ScriptedPool pool;
  Shares shares;
  std::atomic<int> accepted_by_pool{0};
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig");
    const std::string id = read_share(c, shares);
    c.send_line(R"({"id":null,"method":"mining.set_difficulty","params":[1e9]})");
    c.sleep_ms(150);
    c.send_line(accepted(id));
    ++accepted_by_pool;
    for (;;) {
      std::string next;
      try {
        next = read_share(c, shares);  // verified against the target the job was issued with
      } catch (const testing::ScriptAbort&) {
        return;  // the run ended
      }
      c.send_line(accepted(next));
      ++accepted_by_pool;
    }
  });
  Config cfg = pool_config(pool, false);
  cfg.max_attempts = 4;
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions()); });
  EXPECT_TRUE(pool.wait_idle(20000));
  EXPECT_EQ(rc, 0) << cap.err;
  for (const std::string& f : pool.failures()) ADD_FAILURE() << "pool: " << f;
  EXPECT_NE(cap.out.find("target_update job=job-1 share_nbits="), std::string::npos) << cap.out;
  EXPECT_EQ((cap.out + cap.err).find("below_new_target"), std::string::npos);
  EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.front();
  // Every hit went to the pool; at this difficulty no tile of a 256 x 256 attempt meets the
  // new target, so the hits are those found before the change, and more than the first.
  const ShareTotals t = share_totals_of(cap.out);
  EXPECT_EQ(t.found, t.accepted + t.rejected + t.dropped) << cap.out;
  EXPECT_EQ(t.accepted, accepted_by_pool.load()) << cap.out;
  EXPECT_EQ(t.dropped, 0) << cap.out;
  EXPECT_EQ(shares.valid, t.found);
  EXPECT_GE(shares.valid, 2);
}

// --- shares of profiles and jobs that change the proof's shape or the job key. The pool answers
// each share after 150 ms, as a real one does, and every found share is accounted for.

// Every found share was accepted, rejected or dropped with a reason, and the pool counted
// what the miner counts as accepted.
void expect_every_share_accounted(const testing::Captured& cap, int pool_accepted) {
  const ShareTotals t = share_totals_of(cap.out);
  ASSERT_GE(t.found, 0) << cap.out;
  EXPECT_EQ(t.found, t.accepted + t.rejected + t.dropped) << cap.out;
  EXPECT_GE(t.found, count_of(cap.out, "component=share found_candidate")) << cap.out;
  EXPECT_EQ(t.accepted, pool_accepted) << cap.out;
}

// Reads shares (verified with tile pattern pair `pattern_pair`) until the miner closes the
// connection, answering each after 150 ms; `after_share` may send notifications once the
// reply is out.
int answer_until_closed(PoolConnection& c, Shares& shares, const ShareProfile& profile, int pattern_pair,
                        const std::function<void(int)>& after_share = nullptr) {
  int answered = 0;
  try {
    for (;;) {
      const std::string id = read_share(c, shares, pattern_pair, profile);
      c.sleep_ms(150);
      c.send_line(accepted(id));
      ++answered;
      if (after_share) after_share(answered);
    }
  } catch (const testing::ScriptAbort&) {
    return answered;  // the miner closed the connection
  }
}

// A profile the pool client accepts with k = 16384: a default tile's proof opens 64 columns of
// 16 chunks, more than a 1 MiB proof buffer holds. Every hit is proven and verifies.
TEST_F(PoolScenarioTest, ALongKProfileProvesEveryHit) {
  ScriptedPool pool;
  Shares shares;
  ShareProfile long_k;
  long_k.k = 16384;
  // The easiest target that still fits 256 bits once scaled for this k.
  const char* const nbits = "1e07ffff";
  long_k.target = scale_target(compact_to_target(0x1e07ffff), 2u * 64u * 16384u);
  std::atomic<int> answered{0};
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig", nbits, long_k);
    answered = answer_until_closed(c, shares, long_k, 3);
  });
  Config cfg = pool_config(pool, false);
  cfg.k = 16384;
  cfg.max_attempts = 2;
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions()); });
  EXPECT_TRUE(pool.wait_idle(20000));
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(pool.failures().empty()) << pool.failures().front();
  EXPECT_EQ(cap.err.find("buffer is too small"), std::string::npos) << cap.err;
  EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.front();
  EXPECT_EQ(shares.valid, 2);
  expect_every_share_accounted(cap, answered);
}

// Incremental hashing of A on Hopper with VOREX_INCREMENTAL_KEYCHECK=0 and a new job header
// (a new job key) every second share: the subroots saved under the old key are never reused,
// so every share verifies against its own job.
TEST_F(PoolRunHopper, KeyChangesWithTheKeyCheckOffStillVerify) {
  testing::ScopedEnv keycheck("VOREX_INCREMENTAL_KEYCHECK", "0");
  ScriptedPool pool(testing::PoolOptions{});
  Shares shares;
  ShareProfile profile;
  // A quarter of all transcript hashes meet this target: nearly every attempt still hits, and a
  // share mined with noise from a wrong root fails the pool's check three times in four.
  const char* const nbits = "1e0fffff";
  profile.target = scale_target(compact_to_target(0x1e0fffff), 2u * 64u * kK);
  for (int j = 1; j <= 8; ++j) {
    char header[17];
    std::snprintf(header, sizeof header, "00112233445566%02x", 0x70 + j);
    profile.job_headers["job-" + std::to_string(j)] = header;
  }
  std::atomic<int> answered{0};
  int job = 1;
  pool.add([&](PoolConnection& c) {
    miner_handshake(c, 1, "job-1", "wallet.rig", nbits, profile);
    answered = answer_until_closed(c, shares, profile, 2, [&](int n) {
      if (n % 2 != 0 || job >= 8) return;
      ++job;
      const std::string id = "job-" + std::to_string(job);
      c.send_line(testing::notify_line(id, profile.header_of(id), nbits, "true"));
    });
  });
  Config cfg = pool_config(pool, false);
  cfg.force_backend = "hopper";
  cfg.sync_proof_submit = true;
  cfg.stratum_job_refresh_attempts = 1;
  cfg.max_attempts = 10;
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] { rc = mine_on_thread(cfg, quick_sessions()); });
  EXPECT_TRUE(pool.wait_idle(30000));
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(pool.failures().empty()) << pool.failures().front();
  EXPECT_TRUE(shares.invalid.empty()) << shares.invalid.size() << " of " << shares.job_ids.size()
                                      << " shares invalid: " << shares.invalid.front();
  // Shares of at least three job keys, and after a key change as well.
  std::vector<std::string> jobs = shares.job_ids;
  jobs.erase(std::unique(jobs.begin(), jobs.end()), jobs.end());
  EXPECT_GE(jobs.size(), 3u) << cap.out;
  EXPECT_GE(shares.valid, 5);
  expect_every_share_accounted(cap, answered);
}

}  // namespace
}  // namespace kovra
