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
#include "scripted_session.h"
#include "share_verifier.h"

namespace kovra {
namespace {

// These runs mine with the backends' own kernels, also on 8.6: the xk finder, which the path
// gates would choose there, has its own tests (xk_modes_test). Set before any gate runs.
const bool kXkOff = (setenv("VOREX_XK_OFF", "1", 1), true);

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
      // A Volta part on the oldest target the toolkit builds Volta's unit for.
      {"volta", device("Tesla V100-SXM2-16GB", 7, 5), coverage::unit::kVolta},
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

Config base_config(const char* force) {
  Config cfg;
  cfg.m = kM;
  cfg.n = kN;
  cfg.k = kK;
  cfg.rank = kRank;
  cfg.rank_given = true;
  cfg.force_backend = force;
  cfg.max_attempts = 2;
  cfg.status_interval_s = 1;
  cfg.devices = {0};
  return cfg;
}

Uint256 all_ones() {
  Uint256 t;
  for (uint32_t& w : t.w) w = 0xffffffffu;
  return t;
}

// run_miner on a thread of its own, as main gives each GPU: the status throttle and the
// hashrate samples are per thread.
int run_on_thread(const std::function<int()>& body) {
  int rc = -1;
  std::thread([&] { rc = body(); }).join();
  return rc;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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
  EXPECT_NE(cap.out.find("component=gateway connected transport=uds path=" + path), std::string::npos);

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
    EXPECT_EQ(count_of(cap.out, sync ? "component=share submitted job=j1" : "component=share accepted job=j1"), 2)
        << cap.out;
    EXPECT_EQ(count_of(cap.out, "component=proof plainproof backend=gpu"), 2);
    if (!sync) EXPECT_NE(cap.out.find("gpu_plainproof=true async_submit=true job_refresh_attempts=1"), std::string::npos);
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
  EXPECT_EQ(count_of(cap.err, "component=share submission_error response={\"jsonrpc\":\"2.0\",\"id\":2,"), 2)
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
                         "clean=true action=drop_obsolete_work"),
            std::string::npos)
      << cap.out;
  EXPECT_NE(cap.out.find("component=share dropped reason=obsolete_job stage=found_candidate job=j1 generation=1 "
                         "active_generation=2"),
            std::string::npos)
      << cap.out;
  EXPECT_EQ(pool.submitted_job_ids, std::vector<std::string>{"j2"});
  EXPECT_TRUE(pool.invalid.empty());
}

TEST_F(MinerRunTest, AProfileChangeRebuildsTheWorkspace) {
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
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_NE(cap.out.find("workspace_ready reason=pool_profile_change profile_m=512 profile_n=256"),
            std::string::npos)
      << cap.out;
  EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
  EXPECT_EQ(pool.valid, 2);  // the two attempts on the 512-row job
  EXPECT_EQ(standin::live_allocations(), baseline);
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
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no mining backend has images for its device in this build";
  standin::set_devices({backends.front().device, backends.front().device});
  // GPU 0's proof worker meets a failed event wait; GPU 1 mines a dry run and proves nothing.
  standin::inject_fault("cudaEventSynchronize", 1, cudaErrorLaunchFailure);
  ScriptedSession pool0, pool1;
  pool0.jobs = pool1.jobs = {pool_job(1, "j1")};
  pool0.switch_at = pool1.switch_at = {0};
  Config cfg0 = base_config(backends.front().force);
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
  const struct {
    const char* function;
    int nth;
    bool sync;
    const char* error;
  } cases[] = {
      // Attempt 2 fails while attempt 1's share is with the submitter.
      {"cudaStreamSynchronize", 2, false, "error=\"attempt synchronize: "},
      {"cudaStreamSynchronize", 2, true, "error=\"attempt synchronize: "},
      // The first hit fails after it reserved its GPU proof.
      {"launch:kovra::(anonymous namespace)::fill_proof_kernel", 1, false, "error=\"fill_proof_kernel: "},
      // The proof worker fails; the mining thread meets the stored error.
      {"cudaEventSynchronize", 1, false, "error=\"async encoded proof proof worker failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + (c.sync ? " sync" : " async"));
    standin::reset();
    standin::set_devices({backends.front().device});
    const std::size_t baseline = testing::live_allocations_after_finders_load();
    ScriptedSession pool;
    pool.jobs = {pool_job(1, "j1")};
    pool.switch_at = {0};
    Config cfg = base_config(backends.front().force);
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
    const std::string step = split_backend(*be) ? "headless_mine" : "sparse_headless_mine";
    Config cfg = base_config(b.force);
    cfg.dry_run = true;
    standin::inject_fault(std::string("launch:") + b.unit, 1, cudaErrorLaunchOutOfResources);
    int rc = -1;
    const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
    standin::clear_faults();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(count_of(cap.err, "level=ERROR"), 1) << cap.err;
    EXPECT_NE(cap.err.find("error=\"" + std::string(be->name) + " " + step + ": " +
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
  EXPECT_EQ(error_of(), "--devices with multiple GPUs is not supported for debug modes");
  cfg.debug_dump = false;
  cfg.pool_host.clear();
  EXPECT_EQ(error_of(), "--devices with multiple GPUs currently requires Stratum mode");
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

  // A GPU whose run fails makes the process result 1 while the other one mines to its end.
  sessions.clear();
  cfg.force_backend.clear();
  standin::DeviceDesc volta = device("Tesla V100", 7, 0);
  standin::set_devices({rtx3090, volta});
  cap = testing::capture_output([&] { rc = run_mining(cfg, factory); });
  EXPECT_EQ(rc, 1);
  EXPECT_NE(cap.err.find("gpu=1:Tesla V100 component=miner error="), std::string::npos) << cap.err;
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

}  // namespace
}  // namespace kovra
