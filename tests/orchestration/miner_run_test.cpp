// The mining driver end to end on the CPU stand-in: run_miner with fake GPUs, the real
// backends through their twins, and a scripted job source (offline, a gateway on a unix
// socket, or a pool session). Every share that leaves the miner is verified from the job
// alone.
#include "orchestration/run_miner.h"

#include <gtest/gtest.h>
#include <standin/standin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/finder_buffers.h"
#include "common/standin_coverage.h"
#include "frame/capture.h"
#include "frame/log.h"
#include "pool/fake_gateway.h"
#include "pool/gateway.h"
#include "pool/json_fields.h"
#include "backends/tensor_core/tc_params.h"
#include "fill_recorder.h"
#include "orchestration/prep_schedule.h"
#include "run_helpers.h"
#include "scripted_session.h"
#include "share_verifier.h"
#include "status_lines.h"

namespace kovra {
namespace {

// These runs mine with the backends' own kernels, also on 8.6 and 8.9: the finders, which the
// path gates would choose there, have their own tests (xk_modes_test, xp_pool_run_test). Set
// before any gate runs.
const bool kFindersOff = (setenv("VOREX_XK_OFF", "1", 1), setenv("VOREX_XP_OFF", "1", 1), true);

using testing::ScriptedSession;
using testing::session_factory;

using testing::Captured;

// Operands with more than threads_per_block chunks each, so the tensor-hash roots are the
// Merkle roots a verifier recomputes.
constexpr int kM = 256, kN = 256, kK = 2048, kRank = 128;

struct BackendCase {
  const char* force;   // --force-backend
  standin::DeviceDesc device;
  const char* unit;    // a kernel of the backend's unit
};

standin::DeviceDesc device(const char* name, int major, int minor) {
  return coverage::fake_device(name, major, minor);
}

// The backends this build can mine with, each on a device its units cover. The Hopper
// backend's jobs have keys of their own tile pattern, which the shared verifiers below do not
// expect: it is listed only when asked for.
std::vector<BackendCase> built_backends(bool with_hopper = false) {
  const BackendCase all[] = {
      {"ampere", device("NVIDIA GeForce RTX 3090", 8, 6), coverage::unit::kAmpere},
      {"turing", device("NVIDIA GeForce RTX 2080", 7, 5), coverage::unit::kTuring},
      {"ada", device("NVIDIA GeForce RTX 4090", 8, 9), coverage::unit::kAda},
      {"cmp170hx", device("NVIDIA CMP 170HX", 8, 0), coverage::unit::kCmp170hx},
      {"cmp170hx-dp2a", device("NVIDIA CMP 170HX", 8, 0), coverage::unit::kCmp170hxDp2a},
      {"cmp170hx-scalar", device("NVIDIA CMP 170HX", 8, 0), coverage::unit::kCmp170hxScalar},
      {"blackwell", device("NVIDIA GeForce RTX 5090", 12, 0), coverage::unit::kBlackwell},
      {"volta", device("Tesla V100-SXM2-16GB", 7, 0), coverage::unit::kVolta},
      {"hopper", device("NVIDIA H100 80GB HBM3", 9, 0), coverage::unit::kHopper},
  };
  std::vector<BackendCase> out;
  for (const BackendCase& c : all) {
    if (!with_hopper && std::string(c.force) == "hopper") continue;
    cudaDeviceProp props{};
    const MiningBackend* be = select_mining_backend(c.force, props);
    const bool fused = be->sparse_headless_mine_raw != nullptr;
    const bool split = be->apply_sparse_noise != nullptr && be->headless_mine_raw != nullptr;
    if (be->fill_int8 != nullptr && be->noise_gen != nullptr && (fused || split) &&
        coverage::missing_mining_image(c.device, c.unit).empty()) {
      out.push_back(c);
    }
  }
  return out;
}

// A backend without separate sparse noise and mining kernel: pool runs on it mine through
// the general attempt loop.
BackendCase general_loop_backend() {
  return {"cmp170hx-dp2a", device("NVIDIA GeForce RTX 4090", 8, 9), coverage::unit::kCmp170hxDp2a};
}

Config base_config(const char* force) {
  return testing::profile_config(kM, kN, kK, kRank, force, 2);
}

Uint256 all_ones() {
  Uint256 t;
  for (uint32_t& w : t.w) w = 0xffffffffu;
  return t;
}

using testing::count_of;
using testing::run_on_thread;

class MinerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    log_color_mode = ColorMode::kNever;
    log_debug_enabled = true;
  }
  void TearDown() override { log_debug_enabled = false; }
};

// ---------------------------------------------------------------------------------------
// Offline dry run
// ---------------------------------------------------------------------------------------

TEST_F(MinerRunTest, OfflineDryRunOnEveryBuiltBackend) {
  const auto backends = built_backends(true);
  if (backends.empty()) GTEST_SKIP() << "no mining backend has images for its device in this build";
  for (const BackendCase& b : backends) {
    SCOPED_TRACE(b.force);
    standin::reset();
    standin::set_devices({b.device});
    const std::size_t baseline = testing::live_allocations_after_finders_load();
    Config cfg = base_config(b.force);
    cfg.dry_run = true;
    cfg.max_attempts = 3;
    int rc = -1;
    const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
    EXPECT_EQ(rc, 0) << cap.err;
    EXPECT_NE(cap.out.find("component=miner matrix_seed=0x"), std::string::npos);
    EXPECT_NE(cap.out.find("workspace_ready reason=startup profile_m=256 profile_n=256 profile_k=2048 rank=128"),
              std::string::npos)
        << cap.out;
    // The first status line follows the first attempt and shows a zero rate.
    EXPECT_NE(cap.out.find("component=miner status attempts=1 hits=0 hashrate_th_s=0.00 tmac_s=0.00"),
              std::string::npos)
        << cap.out;
    EXPECT_EQ(cap.err, "");
    // Everything was released: device, pinned and stream state.
    EXPECT_EQ(standin::live_allocations(), baseline);
    EXPECT_TRUE(standin::problems().empty()) << standin::problems().front();
  }
}

TEST_F(MinerRunTest, DryRunWithoutADeviceFailsWithOneErrorLine) {
  standin::set_devices({});
  Config cfg = base_config("");
  cfg.dry_run = true;
  int rc = -1;
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(count_of(cap.err, "level=ERROR"), 1) << cap.err;
  EXPECT_NE(cap.err.find("component=miner error=\"cudaSetDevice: "), std::string::npos) << cap.err;
}

// ---------------------------------------------------------------------------------------
// Local gateway
// ---------------------------------------------------------------------------------------

// A gateway that hands out one job and checks every submitted share from the job alone.
struct VerifyingGateway {
  std::vector<uint8_t> header{0x76, 0x72, 0x78, 0x01, 0x02, 0x03, 0x04, 0x05};
  std::string header_b64 = "dnJ4AQIDBAU=";
  std::string target_digits;  // the largest target whose scaled value fits 256 bits
  Uint256 share_target;
  std::mutex m;
  int valid = 0;
  std::vector<std::string> invalid;
  std::vector<uint8_t> last_proof;
  int pattern_pair = 3;  // the tile patterns of the job key (2: the Hopper backend's)

  VerifyingGateway() {
    // floor((2^256 - 1) / 524288) = 2^237 - 1: its 237 low bits set.
    Uint256 t;
    for (int i = 0; i < 7; ++i) t.w[i] = 0xffffffffu;
    t.w[7] = 0x1fffu;
    target_digits = to_decimal(t);
    share_target = scale_target(t, 64 * 2 * kK);
  }
  static std::string to_decimal(Uint256 v) {
    std::string digits;
    for (;;) {
      uint64_t rem = 0;
      bool zero = true;
      for (int i = 7; i >= 0; --i) {
        const uint64_t cur = (rem << 32) | v.w[i];
        v.w[i] = static_cast<uint32_t>(cur / 10);
        rem = cur % 10;
        if (v.w[i] != 0) zero = false;
      }
      digits.insert(digits.begin(), static_cast<char>('0' + rem));
      if (zero) break;
    }
    return digits;
  }
  std::string handle(const std::string& req) {
    if (req.find("\"getMiningInfo\"") != std::string::npos) {
      return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"incomplete_header_bytes\":\"" + header_b64 +
             "\",\"target\":" + target_digits + "},\"error\": null}\n";
    }
    const std::string proof_b64 = json_string_field(req, "plain_proof");
    const std::vector<uint8_t> proof = gateway_base64_decode(proof_b64);
    const std::string why = testing::verify_share(proof, header, kM, kN, kK, kRank, share_target, pattern_pair);
    std::lock_guard<std::mutex> l(m);
    last_proof = proof;
    if (why.empty()) {
      ++valid;
      return "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"accepted\":true},\"error\":null}\n";
    }
    invalid.push_back(why);
    return "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":false,\"error\":null}\n";
  }
};

TEST_F(MinerRunTest, GatewaySharesVerify) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend has images for its device in this build";
  const BackendCase& b = backends.front();
  standin::set_devices({b.device});
  const std::string dir = testing::FakeGateway::temp_dir();
  const std::string path = dir + "/gw.sock";
  VerifyingGateway verifier;
  int rc = -1;
  Captured cap;
  {
    testing::FakeGateway gw(path, [&](const std::string& req, bool&) { return verifier.handle(req); });
    Config cfg = base_config(b.force);
    cfg.pool_requested = true;
    cfg.gateway_socket_path = path;
    cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
    const auto reqs = gw.requests();
    // One getMiningInfo per attempt, one submitPlainProof per hit, ids counted across both.
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_NE(reqs[0].find("\"method\":\"getMiningInfo\",\"id\":1,"), std::string::npos);
    EXPECT_NE(reqs[1].find("\"method\":\"submitPlainProof\",\"id\":2,"), std::string::npos);
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(verifier.invalid.empty()) << verifier.invalid.front();
  EXPECT_EQ(verifier.valid, 2);  // every attempt hits with this target
  EXPECT_EQ(count_of(cap.out, "component=share submitted job="), 2) << cap.out;
  EXPECT_NE(cap.out.find("component=gateway connected transport=uds path=\"" + path + "\""), std::string::npos);
  // A gateway run ends as a pool run does: its drain, then the closing line.
  EXPECT_NE(cap.out.find("component=share drain_started cause=end_of_run pending_shares=0\n"), std::string::npos)
      << cap.out;
  EXPECT_NE(cap.out.find("share_totals accepted=2 rejected=0 dropped=0 found=2 "), std::string::npos) << cap.out;
  // Its status lines count the shares as a pool run's do.
  EXPECT_EQ(testing::status_share_counts_problem(cap.out), "");

  // The check is not vacuous: a changed byte or a harder target fails it.
  ASSERT_FALSE(verifier.last_proof.empty());
  std::vector<uint8_t> bad = verifier.last_proof;
  bad[32 + 8 + 8 + 100] ^= 1;  // inside A's first opened chunk
  EXPECT_EQ(testing::verify_share(bad, verifier.header, kM, kN, kK, kRank, verifier.share_target),
            "A: opening does not hash to its root");
  EXPECT_EQ(testing::verify_share(verifier.last_proof, {9, 9}, kM, kN, kK, kRank, verifier.share_target),
            "A: opening does not hash to its root");  // another job's key
  EXPECT_EQ(testing::verify_share(verifier.last_proof, verifier.header, kM, kN, kK, kRank, Uint256{}),
            "transcript hash above the target");
}

// The Hopper backend on a 9.0 device: its GEMM's twin finds hits with the gateway's easiest
// target, and every share verifies from the job alone with the job key of the Hopper tile
// pattern (and not with the default one).
TEST_F(MinerRunTest, HopperSharesVerifyFromTheJobAlone) {
  const standin::DeviceDesc h100 = device("NVIDIA H100 80GB HBM3", 9, 0);
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(h100, coverage::unit::kHopper);
  standin::set_devices({h100});
  const std::string dir = testing::FakeGateway::temp_dir();
  const std::string path = dir + "/gw.sock";
  VerifyingGateway verifier;
  verifier.pattern_pair = 2;
  const std::size_t baseline = testing::live_allocations_after_finders_load();
  int rc = -1;
  Captured cap;
  {
    testing::FakeGateway gw(path, [&](const std::string& req, bool&) { return verifier.handle(req); });
    Config cfg = base_config("hopper");
    cfg.pool_requested = true;
    cfg.gateway_socket_path = path;
    cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(verifier.invalid.empty()) << verifier.invalid.front();
  EXPECT_EQ(verifier.valid, 2);
  EXPECT_EQ(count_of(cap.out, "component=share submitted job="), 2) << cap.out;
  EXPECT_EQ(standin::live_allocations(), baseline);
  EXPECT_TRUE(standin::problems().empty()) << standin::problems().front();
  ASSERT_FALSE(verifier.last_proof.empty());
  EXPECT_EQ(testing::verify_share(verifier.last_proof, verifier.header, kM, kN, kK, kRank, verifier.share_target),
            "A: opening does not hash to its root");
}

// ---------------------------------------------------------------------------------------
// Pool session (in process)
// ---------------------------------------------------------------------------------------

MiningJob pool_job(uint64_t generation, const std::string& id, int m = kM) {
  MiningJob job;
  job.generation = generation;
  job.job_id = id;
  job.header = {0x01, 0x02, static_cast<uint8_t>(generation)};
  job.header_b64 = "AQI=";
  job.difficulty = 1.0;
  job.profile.m = m;
  job.profile.n = kN;
  job.profile.k = kK;
  job.profile.rank = kRank;
  job.target = all_ones();
  return job;
}

TEST_F(MinerRunTest, PoolSharesVerifySyncAndAsync) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend has images for its device in this build";
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "async");
    standin::reset();
    standin::set_devices({backends.front().device});
    const std::size_t baseline = testing::live_allocations_after_finders_load();
    ScriptedSession pool;
    pool.jobs = {pool_job(1, "j1")};
    pool.switch_at = {0};
    pool.reply_ms = 250;  // the second share still waits for the pool when mining ends
    Config cfg = base_config(backends.front().force);
    cfg.pool_host = "pool.test";
    cfg.pool_requested = true;
    cfg.sync_proof_submit = sync;
    int rc = -1;
    const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
    EXPECT_EQ(rc, 0) << cap.err;
    EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
    EXPECT_EQ(pool.valid, 2);
    EXPECT_NE(cap.out.find("workspace_ready reason=pool_profile"), std::string::npos);
    // The pool pipeline (a split backend's pool mode) judges replies by the strict rules in
    // both submission modes.
    EXPECT_EQ(count_of(cap.out, "component=share accepted job=j1"), 2) << cap.out;
    EXPECT_EQ(count_of(cap.out, "component=proof plainproof backend=gpu"), 2);
    if (!sync) EXPECT_NE(cap.out.find("gpu_plainproof=true async_submit=true job_refresh_attempts=1"), std::string::npos);
    EXPECT_NE(cap.out.find("share_totals accepted=2 rejected=0 dropped=0 found=2 "), std::string::npos) << cap.out;
    // Work credited before the status line shows as the share-equivalent rate.
    if (sync) EXPECT_NE(cap.out.find("share_equiv_th_s="), std::string::npos) << cap.out;
    EXPECT_EQ(standin::live_allocations(), baseline);
  }
}

// Consumer Blackwell and Volta are fused-only backends with their own tile and kernel: a
// pool run on each gives shares that verify.
TEST_F(MinerRunTest, PoolSharesVerifyOnBlackwellAndVolta) {
  int ran = 0;
  for (const BackendCase& b : built_backends()) {
    if (std::string(b.force) != "blackwell" && std::string(b.force) != "volta") continue;
    SCOPED_TRACE(b.force);
    ++ran;
    standin::reset();
    standin::set_devices({b.device});
    const std::size_t baseline = testing::live_allocations_after_finders_load();
    ScriptedSession pool;
    pool.jobs = {pool_job(1, "j1")};
    pool.switch_at = {0};
    Config cfg = base_config(b.force);
    cfg.pool_host = "pool.test";
    cfg.pool_requested = true;
    int rc = -1;
    const Captured cap = testing::capture_output(
        [&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
    EXPECT_EQ(rc, 0) << cap.err;
    EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
    EXPECT_EQ(pool.valid, 2);
    EXPECT_EQ(count_of(cap.out, "component=share accepted job=j1"), 2) << cap.out;
    EXPECT_EQ(standin::live_allocations(), baseline);
  }
  if (ran == 0) GTEST_SKIP() << "this build has no images for the Blackwell and Volta devices";
}

TEST_F(MinerRunTest, SettingsThatChangeTheDataPathStillGiveValidShares) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend has images for its device in this build";
  const struct {
    const char* name;
    const char* variable;
    const char* value;
    bool profile;
    const char* expect;
  } cases[] = {
      // The kernels write a device copy of the header, copied back after every attempt.
      {"device header", "VOREX_EXTGEMM_DEVHDR", "1", false, ""},
      // Twice the subroots per hash: the workspace sizes its arrays for them.
      {"128-chunk hash blocks", "VOREX_HASH_THREADS", "128", false, ""},
      // Every step timed between device synchronisations.
      {"attempt profile", nullptr, nullptr, true, "component=profile attempt_profile attempt=2 total_seconds="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin::reset();
    standin::set_devices({backends.front().device});
    if (c.variable != nullptr) setenv(c.variable, c.value, 1);
    ScriptedSession pool;
    pool.jobs = {pool_job(1, "j1")};
    pool.switch_at = {0};
    Config cfg = base_config(backends.front().force);
    cfg.pool_host = "pool.test";
    cfg.pool_requested = true;
    cfg.profile = c.profile;
    int rc = -1;
    const Captured cap = testing::capture_output(
        [&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
    if (c.variable != nullptr) unsetenv(c.variable);
    EXPECT_EQ(rc, 0) << cap.err;
    EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
    EXPECT_EQ(pool.valid, 2);
    if (*c.expect != '\0') EXPECT_NE(cap.out.find(c.expect), std::string::npos) << cap.out;
  }
}

TEST_F(MinerRunTest, AGatewayErrorReplyIsLoggedAndMiningGoesOn) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend has images for its device in this build";
  standin::set_devices({backends.front().device});
  const std::string dir = testing::FakeGateway::temp_dir();
  const std::string path = dir + "/gw.sock";
  VerifyingGateway verifier;
  int rc = -1;
  Captured cap;
  {
    testing::FakeGateway gw(path, [&](const std::string& req, bool&) {
      if (req.find("\"getMiningInfo\"") != std::string::npos) return verifier.handle(req);
      return std::string(R"({"jsonrpc":"2.0","id":2,"result":null,"error":{"code":-1,"message":"stale"}})") + "\n";
    });
    Config cfg = base_config(backends.front().force);
    cfg.pool_requested = true;
    cfg.gateway_socket_path = path;
    cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_EQ(count_of(cap.err, "component=share submission_error response={\"jsonrpc\":\"2.0\",\"id\":2,"), 1)
      << cap.err;
  EXPECT_EQ(count_of(cap.err, "component=share submission_error response={\"jsonrpc\":\"2.0\",\"id\":4,"), 1)
      << cap.err;
}

TEST_F(MinerRunTest, AJobChangeDropsTheHitOfTheOldJob) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend has images for its device in this build";
  standin::set_devices({backends.front().device});
  ScriptedSession pool;
  // The poll after the first attempt already sees job 2: the first attempt's hit is obsolete.
  pool.jobs = {pool_job(1, "j1"), pool_job(2, "j2")};
  pool.switch_at = {0, 1};
  Config cfg = base_config(backends.front().force);
  cfg.pool_host = "pool.test";
  cfg.pool_requested = true;
  int rc = -1;
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_NE(cap.out.find("component=pool job_update previous=j1 previous_generation=1 next=j2 next_generation=2 "
                         "clean=true action=flush_pipeline"),
            std::string::npos)
      << cap.out;
  EXPECT_NE(cap.out.find("component=share dropped reason=obsolete_job stage=found_candidate job=j1 generation=1 "
                         "active_generation=2"),
            std::string::npos)
      << cap.out;
  EXPECT_EQ(pool.submitted_job_ids, std::vector<std::string>{"j2"});
  EXPECT_TRUE(pool.invalid.empty());
}

// The general attempt loop (a backend without separate sparse noise and mining kernel)
// rebuilds its workspace for a new profile.
TEST_F(MinerRunTest, AProfileChangeRebuildsTheWorkspace) {
  const standin::DeviceDesc d = device("NVIDIA GeForce RTX 4090", 8, 9);
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(d, coverage::unit::kCmp170hxDp2a);
  standin::set_devices({d});
  const std::size_t baseline = testing::live_allocations_after_finders_load();
  ScriptedSession pool;
  pool.jobs = {pool_job(1, "j1"), pool_job(2, "j2", 2 * kM)};
  pool.switch_at = {0, 1};
  Config cfg = base_config("cmp170hx-dp2a");
  cfg.pool_host = "pool.test";
  cfg.pool_requested = true;
  cfg.max_attempts = 3;
  int rc = -1;
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_NE(cap.out.find("workspace_ready reason=pool_profile_change profile_m=512 profile_n=256"),
            std::string::npos)
      << cap.out;
  EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
  EXPECT_EQ(pool.valid, 2);  // the two attempts on the 512-row job
  EXPECT_EQ(standin::live_allocations(), baseline);
}

// The pool pipeline takes its profile from the first job: a job of another profile ends the
// run with its error (a restart rebuilds the pipeline), after the flush line.
TEST_F(MinerRunTest, APoolPipelineProfileChangeEndsTheRun) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend has images for its device in this build";
  standin::set_devices({backends.front().device});
  const std::size_t baseline = testing::live_allocations_after_finders_load();
  ScriptedSession pool;
  pool.jobs = {pool_job(1, "j1"), pool_job(2, "j2", 2 * kM)};
  pool.switch_at = {0, 1};
  Config cfg = base_config(backends.front().force);
  cfg.pool_host = "pool.test";
  cfg.pool_requested = true;
  cfg.max_attempts = 3;
  int rc = -1;
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
  EXPECT_EQ(rc, 1);
  EXPECT_NE(cap.out.find("job_update previous=j1 previous_generation=1 next=j2 next_generation=2 clean=true "
                         "action=flush_pipeline"),
            std::string::npos)
      << cap.out;
  EXPECT_NE(cap.err.find("component=miner error=\"pool pipeline profile changed; restart miner to rebuild pipeline\""),
            std::string::npos)
      << cap.err;
  EXPECT_EQ(standin::live_allocations(), baseline);
}

// The pool pipeline with "--sync-proof-submit" judges each reply as the submit worker does:
// only "result": true is an acceptance; null, a stale status and an error are rejections that
// show why.
TEST_F(MinerRunTest, ThePoolPipelineJudgesSynchronousRepliesStrictly) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend has images for its device in this build";
  const struct {
    const char* reply;
    const char* line;
    const char* totals;
  } cases[] = {
      {R"({"id":5,"result":null,"error":null})", "component=share rejected job=j1 reason=no_result_true result=null",
       "share_totals accepted=0 rejected=2 dropped=0 found=2 "},
      {R"({"id":5,"result":{"status":"stale"},"error":null})",
       R"(component=share rejected job=j1 reason=no_result_true result={"status":"stale"})",
       "share_totals accepted=0 rejected=2 dropped=0 found=2 "},
      {R"({"id":5,"result":null,"error":null,"dropped":true,"rejected":true})", "component=share rejected job=j1 reason=pool",
       "share_totals accepted=0 rejected=2 dropped=0 found=2 "},
      {R"({"id":5,"result":true,"error":null})", "component=share accepted job=j1",
       "share_totals accepted=2 rejected=0 dropped=0 found=2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    standin::reset();
    standin::set_devices({backends.front().device});
    ScriptedSession pool;
    pool.jobs = {pool_job(1, "j1")};
    pool.switch_at = {0};
    pool.reply = c.reply;
    Config cfg = base_config(backends.front().force);
    cfg.pool_host = "pool.test";
    cfg.pool_requested = true;
    cfg.sync_proof_submit = true;
    int rc = -1;
    const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
    EXPECT_EQ(rc, 0) << cap.err;
    EXPECT_EQ(count_of(cap.out + cap.err, c.line), 2) << cap.out << cap.err;
    EXPECT_EQ(count_of(cap.out, "submitted job="), 0) << cap.out;
    EXPECT_NE(cap.out.find(c.totals), std::string::npos) << cap.out;
  }
}

TEST_F(MinerRunTest, RejectedAndErrorRepliesAreCountedOrLogged) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend has images for its device in this build";
  standin::set_devices({backends.front().device});
  ScriptedSession pool;
  pool.jobs = {pool_job(1, "j1")};
  pool.switch_at = {0};
  pool.reply = R"({"id":5,"result":null,"error":null,"dropped":true,"rejected":true})";
  Config cfg = base_config(backends.front().force);
  cfg.pool_host = "pool.test";
  cfg.pool_requested = true;
  cfg.status_interval_s = 0;
  int rc = -1;
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_EQ(count_of(cap.err, "component=share rejected job=j1 reason=pool"), 2) << cap.err;
  EXPECT_EQ(cap.out.find("status attempts="), std::string::npos);
}

TEST_F(MinerRunTest, AProofWorkerFailureEndsOneGpuWhileTheOtherMines) {
  // The general attempt loop, whose first event wait is the proof worker's.
  const BackendCase b = general_loop_backend();
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(b.device, b.unit);
  standin::set_devices({b.device, b.device});
  // GPU 0's proof worker meets a failed event wait; GPU 1 mines a dry run and proves nothing.
  standin::inject_fault("cudaEventSynchronize", 1, cudaErrorLaunchFailure);
  ScriptedSession pool0, pool1;
  pool0.jobs = pool1.jobs = {pool_job(1, "j1")};
  pool0.switch_at = pool1.switch_at = {0};
  Config cfg0 = base_config(b.force);
  cfg0.pool_host = "pool.test";
  cfg0.pool_requested = true;
  cfg0.max_attempts = 4;
  Config cfg1 = cfg0;
  cfg1.dry_run = true;
  int rc0 = -1, rc1 = -1;
  const Captured cap = testing::capture_output([&] {
    std::thread t0([&] { rc0 = run_miner(cfg0, 0, 0, 2, session_factory(pool0)); });
    std::thread t1([&] { rc1 = run_miner(cfg1, 1, 1, 2, session_factory(pool1)); });
    t0.join();
    t1.join();
  });
  standin::clear_faults();
  EXPECT_EQ(rc0, 1);
  EXPECT_EQ(rc1, 0);
  EXPECT_NE(cap.err.find("component=miner error=\"async encoded proof proof worker failed: async GPU proof "
                         "synchronize: "),
            std::string::npos)
      << cap.err;
  EXPECT_NE(cap.out.find("dry_run_skip_plainproof_construction_submission=true"), std::string::npos);
}

TEST_F(MinerRunTest, AFailedRunReleasesEverythingWithOneErrorLine) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend is built yet";
  const BackendCase general = general_loop_backend();
  const struct {
    bool pipeline;  // the pool pipeline (a split backend), else the general attempt loop
    const char* function;
    int nth;
    bool sync;
    const char* error;
  } cases[] = {
      // Attempt 2 fails while attempt 1's share is with the submitter.
      {false, "cudaStreamSynchronize", 2, false, "error=\"attempt synchronize: "},
      {false, "cudaStreamSynchronize", 2, true, "error=\"attempt synchronize: "},
      {true, "cudaStreamSynchronize", 2, false, "error=\"pool pipeline attempt synchronize: "},
      {true, "cudaStreamSynchronize", 2, true, "error=\"pool pipeline attempt synchronize: "},
      // The first hit fails after it reserved its GPU proof.
      {false, "launch:kovra::(anonymous namespace)::fill_proof_kernel", 1, false, "error=\"fill_proof_kernel: "},
      {true, "launch:kovra::(anonymous namespace)::fill_proof_kernel", 1, false, "error=\"fill_proof_kernel: "},
      // The proof worker fails; the mining thread meets the stored error.
      {false, "cudaEventSynchronize", 1, false, "error=\"async encoded proof proof worker failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + (c.sync ? " sync" : " async") + (c.pipeline ? " pipeline" : ""));
    const BackendCase& b = c.pipeline ? backends.front() : general;
    if (!coverage::missing_mining_image(b.device, b.unit).empty()) continue;
    standin::reset();
    standin::set_devices({b.device});
    const std::size_t baseline = testing::live_allocations_after_finders_load();
    ScriptedSession pool;
    pool.jobs = {pool_job(1, "j1")};
    pool.switch_at = {0};
    Config cfg = base_config(b.force);
    cfg.pool_host = "pool.test";
    cfg.pool_requested = true;
    cfg.sync_proof_submit = c.sync;
    cfg.max_attempts = 3;
    standin::inject_fault(c.function, c.nth, cudaErrorLaunchFailure);
    int rc = -1;
    const Captured cap = testing::capture_output(
        [&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
    standin::clear_faults();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(count_of(cap.err, "level=ERROR"), 1) << cap.err;
    EXPECT_NE(cap.err.find(c.error), std::string::npos) << cap.err;
    EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
    EXPECT_EQ(standin::live_allocations(), baseline);
    EXPECT_EQ(standin::pending_operations(), 0u);
  }
}

// A failed mining launch ends the run with one error naming the backend and its step.
TEST_F(MinerRunTest, AFailedMiningStepNamesTheBackendAndTheStep) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend is built yet";
  for (const BackendCase& b : backends) {
    SCOPED_TRACE(b.force);
    standin::reset();
    standin::set_devices({b.device});
    const MiningBackend* be = select_mining_backend(b.force, cudaDeviceProp{});
    // A split backend mines an offline dry run in the offline pipeline, whose steps are named
    // by the pipeline; the general loop names the backend.
    const std::string step =
        split_backend(*be) ? "pipeline headless mine" : std::string(be->name) + " sparse_headless_mine";
    Config cfg = base_config(b.force);
    cfg.dry_run = true;
    standin::inject_fault(std::string("launch:") + b.unit, 1, cudaErrorLaunchOutOfResources);
    int rc = -1;
    const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
    standin::clear_faults();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(count_of(cap.err, "level=ERROR"), 1) << cap.err;
    EXPECT_NE(cap.err.find("error=\"" + step + ": " +
                           cudaGetErrorString(cudaErrorLaunchOutOfResources)),
              std::string::npos)
        << cap.err;
  }
}

// ---------------------------------------------------------------------------------------
// Several GPUs from the entry
// ---------------------------------------------------------------------------------------

TEST_F(MinerRunTest, SeveralGpusRefuseDebugModesAndGatewayMode) {
  standin::set_devices({device("A", 8, 6), device("B", 8, 6)});
  Config cfg = base_config("");
  cfg.devices = {0, 1};
  cfg.debug_dump = true;
  cfg.pool_host = "pool.test";
  auto error_of = [&] {
    std::string error;
    testing::capture_output([&] {
      try {
        run_mining(cfg);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    });
    return error;
  };
  // The GPUs are named: without --devices they are every GPU, which the user did not list.
  EXPECT_EQ(error_of(),
            "--devices with multiple GPUs is not supported for debug modes: GPUs 0,1 are selected (without "
            "--devices, every GPU is); choose one with --devices N");
  cfg.debug_dump = false;
  cfg.pool_host.clear();
  EXPECT_EQ(error_of(),
            "--devices with multiple GPUs currently requires Stratum mode: GPUs 0,1 are selected (without "
            "--devices, every GPU is); choose one with --devices N, or mine for a pool with --pool");
}

TEST_F(MinerRunTest, TwoGpusAndTheProcessResult) {
  // Each GPU gets its own pool session; both verify their shares.
  std::mutex m;
  std::vector<std::unique_ptr<ScriptedSession>> sessions;
  std::vector<std::string> logins;
  PoolSessionFactory factory = [&](const Config& cfg, MinerRun&) -> std::unique_ptr<PoolSession> {
    std::lock_guard<std::mutex> l(m);
    sessions.push_back(std::make_unique<ScriptedSession>());
    sessions.back()->jobs = {pool_job(1, "j1")};
    sessions.back()->switch_at = {0};
    logins.push_back(cfg.login);
    return borrow(*sessions.back());
  };
  const standin::DeviceDesc rtx3090 = device("NVIDIA GeForce RTX 3090", 8, 6);
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(rtx3090, coverage::unit::kAmpere);
  Config cfg = base_config("ampere");
  cfg.pool_host = "pool.test";
  cfg.pool_requested = true;
  cfg.login = "wallet.rig";
  cfg.max_attempts = 1;
  cfg.devices = {0, 1};
  standin::set_devices({rtx3090, rtx3090});
  int rc = -1;
  Captured cap = testing::capture_output([&] { rc = run_mining(cfg, factory); });
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_NE(cap.out.find("gpu=system component=miner starting_multi_gpu devices=0,1"), std::string::npos);
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    EXPECT_EQ(s->valid, 1);
    EXPECT_TRUE(s->invalid.empty());
  }
  std::sort(logins.begin(), logins.end());
  EXPECT_EQ(logins, (std::vector<std::string>{"wallet.rig.gpu0", "wallet.rig.gpu1"}));

  // A GPU whose run fails makes the process result 1 while the other one mines to its end
  sessions.clear();
  cfg.force_backend.clear();
  // (a datacenter Blackwell GPU: its backend is not built).
  standin::DeviceDesc b200 = device("NVIDIA B200", 10, 0);
  standin::set_devices({rtx3090, b200});
  cap = testing::capture_output([&] { rc = run_mining(cfg, factory); });
  EXPECT_EQ(rc, 1);
  EXPECT_NE(cap.err.find("gpu=1:NVIDIA B200 component=miner error="), std::string::npos) << cap.err;
  int valid = 0;
  for (const auto& s : sessions) valid += s->valid;
  EXPECT_EQ(valid, 1);
}

TEST_F(MinerRunTest, SetUpRulesOfTheGpuAndTheProfile) {
  const struct {
    const char* name;
    standin::DeviceDesc device;
    const char* password;
    bool rank_given;
    int k;
    const char* out;  // in standard output, empty for none
    const char* err;  // in the ERROR line
  } cases[] = {
      {"hopper below its minimum difficulty", device("NVIDIA H100", 9, 0), "x;d=500000", true, kK, "",
       "error=\"Hopper requires a minimum static difficulty of 1000000; got d=500000. Raise the d= value in "
       "--password (e.g. ...;d=1000000) or omit d= to use pool vardiff.\""},
      // What follows these set-up steps depends on the backends this build has.
      {"hopper at its minimum difficulty", device("NVIDIA H100", 9, 0), "x;d=1000000", true, kK, "", ""},
      {"native rank override", device("NVIDIA GeForce RTX 5090", 12, 0), "x", false, 4096,
       "component=miner blackwell rank override: mining rank=256 regardless of pool", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin::reset();
    standin::set_devices({c.device});
    Config cfg = base_config("");
    cfg.dry_run = true;
    cfg.password = c.password;
    cfg.rank_given = c.rank_given;
    cfg.k = c.k;
    int rc = -1;
    const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
    if (*c.err != '\0') {
      EXPECT_EQ(rc, 1);
      EXPECT_NE(cap.err.find(c.err), std::string::npos) << cap.err;
    }
    if (*c.out != '\0') EXPECT_NE(cap.out.find(c.out), std::string::npos) << cap.out;
    EXPECT_EQ(cap.err.find("Hopper requires") != std::string::npos,
              std::string(c.name) == "hopper below its minimum difficulty");
  }
}

TEST(PerGpuLogin, PlaceholdersOrSuffix) {
  EXPECT_EQ(per_gpu_login("wallet.rig", 0, 0), "wallet.rig.gpu0");
  EXPECT_EQ(per_gpu_login("wallet.rig", 3, 1), "wallet.rig.gpu3");
  EXPECT_EQ(per_gpu_login("w.{index}", 5, 1), "w.1");
  EXPECT_EQ(per_gpu_login("w.{device}-{index}-{device}", 2, 1), "w.2-1-2");
}

TEST(MatrixSeed, NeverZeroAndDifferentPerGpu) {
  const uint64_t a = derive_matrix_seed(0, 0, 2);
  const uint64_t b = derive_matrix_seed(1, 1, 2);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
}


// Ampere's noise generation always writes B's factors and refuses the A-only call the pool
// pipeline makes while B is reused: the pipeline then regenerates B's factors from B's
// unchanged seed (the same values) instead of ending the run.
TEST_F(MinerRunTest, BReuseOnABackendThatAlwaysGeneratesBFactors) {
  const standin::DeviceDesc d = device("NVIDIA GeForce RTX 3090", 8, 6);
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(d, coverage::unit::kAmpere);
  standin::set_devices({d});
  ScriptedSession pool;
  pool.jobs = {pool_job(1, "j1")};
  pool.switch_at = {0};
  Config cfg = base_config("ampere");
  cfg.pool_host = "pool.test";
  cfg.pool_requested = true;
  cfg.max_attempts = 5;
  int rc = -1;
  const Captured cap = testing::capture_output(
      [&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
  EXPECT_EQ(pool.valid, 5);
}

// ---------------------------------------------------------------------------------------
// Pool pipeline, with the stand-in's hazard checker on and the streams interleaved at random
// ---------------------------------------------------------------------------------------

class PoolPipelineTest : public MinerRunTest {
 protected:
  void SetUp() override {
    MinerRunTest::SetUp();
    ada_ = device("NVIDIA GeForce RTX 4090", 8, 9);
    KOVRA_SKIP_WITHOUT_MINING_IMAGE(ada_, coverage::unit::kAda);
    standin::set_devices({ada_});
    recorder_ = std::make_unique<testing::FillRecorder>();
    standin::set_hazard_checking(true, 0x5eedull);
  }
  void TearDown() override {
    recorder_.reset();
    omit_pipeline_wait_for_test(PipelineWait::slot_reusable, false);
    standin::reset();
    MinerRunTest::TearDown();
  }
  Config pool_config(int64_t attempts) const {
    Config cfg = base_config("ada");
    cfg.pool_host = "pool.test";
    cfg.pool_requested = true;
    cfg.max_attempts = attempts;
    return cfg;
  }
  int mine(const Config& cfg, ScriptedSession& pool, Captured* cap) {
    int rc = -1;
    *cap = testing::capture_output(
        [&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
    return rc;
  }
  static std::string first_race() {
    const auto r = standin::races();
    return r.empty() ? std::string() : r.front().text;
  }
  standin::DeviceDesc ada_;
  std::unique_ptr<testing::FillRecorder> recorder_;
};

// Twenty asynchronous attempts on one job with an easy target: every attempt hits, every
// share verifies from the job alone, the counters are the pool's, and B is filled once per
// slot (twice in all) while its key and profile stay.
TEST_F(PoolPipelineTest, TwentyAttemptsAllSharesVerifyAndBIsReused) {
  const std::size_t baseline = testing::live_allocations_after_finders_load();
  ScriptedSession pool;
  pool.jobs = {pool_job(1, "j1")};
  pool.switch_at = {0};
  Captured cap;
  ASSERT_EQ(mine(pool_config(20), pool, &cap), 0) << cap.err;
  EXPECT_TRUE(standin::races().empty()) << first_race();
  EXPECT_TRUE(standin::problems().empty()) << standin::problems().front();
  EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
  EXPECT_EQ(pool.valid, 20);
  EXPECT_NE(cap.out.find("share_totals accepted=20 rejected=0 dropped=0"), std::string::npos) << cap.out;
  // 20 fills of A and 2 of B (A and B have the same size here).
  EXPECT_EQ(testing::recorded_fills().size(), 22u);
  // B's Merkle tree is built by the first proof on each slot only.
  EXPECT_EQ(count_of(cap.out, "component=proof plainproof backend=gpu"), 20);
  EXPECT_EQ(standin::live_allocations(), baseline);
}

TEST_F(PoolPipelineTest, DisabledBReuseRefillsBEveryPreparation) {
  ScriptedSession pool;
  pool.jobs = {pool_job(1, "j1")};
  pool.switch_at = {0};
  Config cfg = pool_config(6);
  cfg.disable_b_reuse = true;
  Captured cap;
  ASSERT_EQ(mine(cfg, pool, &cap), 0) << cap.err;
  // A and B of every preparation: seeds seed + 2a and seed + 2a + 1 for attempts 0 to 5.
  std::vector<unsigned long> seeds;
  for (const auto& f : testing::recorded_fills()) seeds.push_back(f.seed);
  ASSERT_EQ(seeds.size(), 12u);
  std::sort(seeds.begin(), seeds.end());
  for (std::size_t i = 0; i < seeds.size(); ++i) EXPECT_EQ(seeds[i], seeds[0] + i);
  EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
  EXPECT_EQ(pool.valid, 6);
  EXPECT_TRUE(standin::races().empty()) << first_race();
}

// A new job mid-run: the flush line, the next slot prepared again under the new job's key
// (its shares verify with that key), B rebuilt for the new key, the flushed attempt's hit
// dropped.
TEST_F(PoolPipelineTest, ANewJobFlushesThePreparedSlot) {
  ScriptedSession pool;
  pool.jobs = {pool_job(1, "j1"), pool_job(2, "j2")};
  pool.switch_at = {0, 3};
  Captured cap;
  ASSERT_EQ(mine(pool_config(6), pool, &cap), 0) << cap.err;
  EXPECT_EQ(count_of(cap.out, "component=pool job_update previous=j1 previous_generation=1 next=j2 "
                              "next_generation=2 clean=true action=flush_pipeline"),
            1)
      << cap.out;
  EXPECT_NE(cap.out.find("dropped reason=obsolete_job stage=found_candidate job=j1 generation=1 active_generation=2"),
            std::string::npos)
      << cap.out;
  // (The submitter polls too, and drops queued shares of the old job, so the switch comes
  // after one or two attempts and j1 has at most two shares.)
  ASSERT_GE(pool.submitted_job_ids.size(), 3u);
  EXPECT_GE(std::count(pool.submitted_job_ids.begin(), pool.submitted_job_ids.end(), "j2"), 3);
  EXPECT_EQ(pool.submitted_job_ids.back(), "j2");
  EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
  // Seven preparations of A (six attempts and the flushed slot again); B once per slot under
  // j1 and once per slot under j2 (A and B have the same size here).
  EXPECT_EQ(testing::recorded_fills().size(), 11u);
  EXPECT_TRUE(standin::races().empty()) << first_race();
}

// The fused generate-and-hash of A, checked against a full hash of the filled A on every
// preparation: no mismatch.
TEST_F(PoolPipelineTest, FusedLcgRootEqualsTheFullHash) {
  setenv("VOREX_FUSED_LCG_VERIFY", "1", 1);
  ScriptedSession pool;
  pool.jobs = {pool_job(1, "j1")};
  pool.switch_at = {0};
  Captured cap;
  const int rc = mine(pool_config(4), pool, &cap);
  unsetenv("VOREX_FUSED_LCG_VERIFY");
  ASSERT_EQ(rc, 0) << cap.err;
  EXPECT_EQ(standin::launches_of("cutlass::device_kernel<vorex::LcgMerkleTreeRootsKernelDirect<256> >").size(), 4u);
  EXPECT_EQ(cap.err.find("fused_lcg_verify"), std::string::npos) << cap.err;
  EXPECT_EQ(pool.valid, 4);
  EXPECT_TRUE(standin::races().empty()) << first_race();
}

// A slot with a queued proof is prepared again while its proof may still run: only the
// first attempt hits here, and the refill of its slot two attempts later is ordered after the
// proof's reads. (The proof's copy into pageable host memory already makes the mining thread
// wait for the proof, so even without the reusable-slot wait the checker finds the refill
// ordered; the wait keeps the slot safe should that copy ever become asynchronous.)
TEST_F(PoolPipelineTest, ASlotWithAQueuedProofIsRefilledOnlyAfterIt) {
  Captured cap;
  {
    Config offline = base_config("ada");
    offline.dry_run = true;
    offline.max_attempts = 1;
    ASSERT_EQ(run_on_thread([&] { return run_miner(offline, 0, 0, 1); }), 0);
  }
  const std::string mangled = standin::launches_of(coverage::unit::kAda).at(0).kernel;
  static std::atomic<int> launches{0};
  launches = 0;
  standin::register_raw_twin(mangled, [](const standin::LaunchCtx&, void** args) -> standin::DeferredWork {
    const tc::MineParams p = *static_cast<const tc::MineParams*>(args[0]);
    const bool hit = launches++ == 0;
    return [p, hit](const standin::LaunchCtx&) {
      if (!hit) return;
      p.header->found = 1;
      p.header->count = 1;
      p.header->rows[0] = 0;
      p.header->cols[0] = 0;
      p.header->tile_rows = 128;
      p.header->tile_cols = 256;
    };
  });
  for (const bool omitted : {false, true}) {
    SCOPED_TRACE(omitted ? "reusable wait left out" : "reusable wait kept");
    omit_pipeline_wait_for_test(PipelineWait::slot_reusable, omitted);
    standin::set_hazard_checking(true, 0x5eedull);
    launches = 0;
    ScriptedSession pool;
    pool.jobs = {pool_job(1, "j1")};
    pool.switch_at = {0};
    EXPECT_EQ(mine(pool_config(4), pool, &cap), 0) << cap.err;
    EXPECT_EQ(count_of(cap.out, "component=share found_candidate"), 1) << cap.out;
    EXPECT_EQ(pool.submitted_job_ids.size(), 1u);
    EXPECT_TRUE(standin::races().empty()) << first_race();
  }
  standin::remove_twin(mangled);
}

// Incremental hashing of A (Hopper), every incremental root checked against a full hash of
// A: it always agrees, also across a job change, and also with VOREX_INCREMENTAL_KEYCHECK=0
// (subroots saved under the old key are never combined with the new key).
TEST_F(MinerRunTest, IncrementalARootIsCheckedAgainstTheFullHashOnHopper) {
  const standin::DeviceDesc h100 = device("NVIDIA H100 80GB HBM3", 9, 0);
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(h100, coverage::unit::kHopper);
  for (const bool keycheck : {true, false}) {
    SCOPED_TRACE(keycheck ? "key check on" : "key check off");
    standin::reset();
    standin::set_devices({h100});
    testing::ScopedEnv verify("VOREX_INCREMENTAL_VERIFY", "1");
    testing::ScopedEnv check("VOREX_INCREMENTAL_KEYCHECK", keycheck ? nullptr : "0");
    ScriptedSession pool;
    pool.jobs = {pool_job(1, "j1"), pool_job(2, "j2")};
    pool.switch_at = {0, 4};
    Config cfg = base_config("hopper");
    cfg.pool_host = "pool.test";
    cfg.pool_requested = true;
    cfg.dry_run = true;  // Hopper jobs carry their own tile pattern's key: no shares here
    cfg.max_attempts = 8;
    int rc = -1;
    const Captured cap = testing::capture_output(
        [&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, session_factory(pool)); }); });
    EXPECT_EQ(rc, 0) << cap.err;
    EXPECT_NE(cap.out.find("action=flush_pipeline"), std::string::npos) << cap.out;
    EXPECT_EQ(cap.err.find("MISMATCH"), std::string::npos) << cap.err;
  }
}

}  // namespace
}  // namespace kovra
