// The xk mining modes through run_miner on a fake 8.6 device with small planes (256 x 256):
// the native nonce mode (slots, nonce bases, job changes, the submit queue, share outcomes),
// the double-buffered pipeline and the self-test. Every share is verified from the job alone.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <atomic>
#include <future>
#include <chrono>
#include <unistd.h>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "finders/xk_test_support.h"
#include "frame/capture.h"
#include "frame/log.h"
#include "frame/util.h"
#include "orchestration/run_miner.h"
#include "orchestration/xk_modes.h"
#include "orchestration/xk_submit_queue.h"
#include "backends/prep_twins.h"
#include "finders/xk/xk_stages.h"
#include "pool/fake_gateway.h"
#include "pool/gateway.h"
#include "pool/json_fields.h"
#include "pool/stratum_client.h"
#include "pool/target.h"
#include "pow/job_key.h"
#include "pow/merkle.h"
#include "../pow/plain_proof_decoder.h"
#include "scripted_session.h"
#include "status_lines.h"

namespace kovra {
namespace {

using testing::Captured;
using xk_test::ScopedEnv;

constexpr int kSide = 256;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Uint256 all_ones() {
  Uint256 t;
  for (uint32_t& w : t.w) w = 0xffffffffu;
  return t;
}

MiningJob xk_job(uint64_t generation, const std::string& id) {
  MiningJob job;
  job.generation = generation;
  job.job_id = id;
  job.header = {0x05, 0x06, static_cast<uint8_t>(generation)};
  job.difficulty = 1.0;
  job.profile.m = kSide;
  job.profile.n = kSide;
  job.profile.k = 4096;
  job.profile.rank = 256;
  job.target = all_ones();
  return job;
}

// A scripted pool that serves one xk job from the start.
struct XkPool : testing::ScriptedSession {
  XkPool() {
    jobs = {xk_job(1, "j1")};
    switch_at = {0};
    pattern_pair = kFinderPatternPair;
  }
};

Config xk_config() {
  Config cfg;
  cfg.m = kSide;
  cfg.n = kSide;
  cfg.k = 4096;
  cfg.rank = 256;
  cfg.rank_given = true;
  cfg.pool_host = "pool.test";
  cfg.pool_requested = true;
  cfg.max_attempts = 2;
  cfg.status_interval_s = 1;
  cfg.devices = {0};
  return cfg;
}

int run_on_thread(const std::function<int()>& body) {
  int rc = -1;
  std::thread t([&] { rc = body(); });
  t.join();
  return rc;
}

class XkModes : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    standin::set_devices({xk_test::device(8, 6, "NVIDIA GeForce RTX 3090")});
    log_color_mode = ColorMode::kNever;
    log_debug_enabled = true;
    xk_test::seed_launch_log().clear();
  }
  void TearDown() override {
    log_debug_enabled = false;
    EXPECT_TRUE(standin::problems().empty());
  }
  ScopedEnv m_{"VOREX_XK_M", "256"};
  ScopedEnv n_{"VOREX_XK_N", "256"};
  ScopedEnv batch_{"VOREX_XK_BATCH", "2"};
  ScopedEnv pipeline_{"VOREX_XK_PIPELINE", nullptr};
};

TEST_F(XkModes, NativeSlotsAlternateNonceBasesAdvanceAndEveryShareVerifies) {
  XkPool pool;
  Config cfg = xk_config();
  cfg.max_attempts = 3;
  int rc = -1;
  const std::size_t baseline = standin::live_allocations();
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, testing::session_factory(pool)); }); });
  ASSERT_EQ(rc, 0) << cap.err << cap.out;
  EXPECT_NE(cap.out.find("xk_pipeline_gate xk_on=1 use_stratum=1 dry_run=0 env=0"), std::string::npos);
  EXPECT_NE(cap.out.find("native batch=2 (per-nonce A planes ~"), std::string::npos) << cap.out;
  // The priming launch and one per attempt, alternating slots, consecutive nonce ranges.
  const auto& seeds = xk_test::seed_launch_log();
  ASSERT_EQ(seeds.size(), 4u);
  for (size_t i = 0; i < seeds.size(); ++i) {
    EXPECT_EQ(seeds[i].lanes, 2u);
    if (i > 0) EXPECT_EQ(seeds[i].nonce_base, seeds[i - 1].nonce_base + 2);
    if (i > 1) EXPECT_EQ(seeds[i].a_seeds, seeds[i - 2].a_seeds);
  }
  EXPECT_NE(seeds[0].a_seeds, seeds[1].a_seeds);
  // Every attempt finds a block at the all-ones target: three proofs of one job, the first
  // with A's whole tree, the later ones with its rightmost path only; all verify.
  EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
  EXPECT_EQ(pool.valid, 3);
  EXPECT_NE(cap.out.find("share_totals accepted=3 rejected=0 dropped=0"), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("status attempts=1 hits=1 accepted="), std::string::npos) << cap.out;
  EXPECT_EQ(standin::live_allocations() >= baseline, true);
}

// Proofs after the first of a job update only the rightmost path of A's tree: each A
// opening is byte for byte the one a whole tree built on the CPU gives for the lane's A (zero
// but for the tail of its nonce; the nonces are the run's, from its matrix seed on).
TEST_F(XkModes, NativeProofsEqualTheOpeningsOfAWholeTree) {
  XkPool pool;
  Config cfg = xk_config();
  cfg.max_attempts = 3;
  int rc = -1;
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, testing::session_factory(pool)); }); });
  ASSERT_EQ(rc, 0) << cap.err;
  ASSERT_EQ(pool.proofs.size(), 3u);
  const size_t at = cap.out.find("matrix_seed=0x");
  ASSERT_NE(at, std::string::npos);
  const uint64_t seed = std::stoull(cap.out.substr(at + 14, 16), nullptr, 16);
  const MiningJob job = xk_job(1, "j1");
  const Digest32 key = job_key_for_pattern(job.header, 4096, 256, kFinderPatternPair);
  const uint8_t zero_seed[32] = {};
  std::vector<uint8_t> a(size_t(kSide) * 4096, 0);
  for (size_t i = 0; i < pool.proofs.size(); ++i) {
    const testing::DecodedProof p = testing::decode_plain_proof(pool.proofs[i]);
    bool matched = false;
    // Attempt i collects the launch of nonces seed + 2i and seed + 2i + 1 (two lanes): a tree
    // left from an earlier proof would match none of them.
    for (uint64_t nonce = seed + 2 * i; nonce < seed + 2 * i + 2 && !matched; ++nonce) {
      xk::xk_lane_tail(zero_seed, nonce, a.data() + a.size() - 16);
      if (merkle_root_cpu(a.data(), a.size(), key) != p.a.root) continue;
      matched = true;
      const MerkleOpening want = build_merkle_opening_cpu(a.data(), a.size(), 4096, p.a.opened, key);
      EXPECT_EQ(p.a.chunks, want.chunks);
      EXPECT_EQ(p.a.chunk_indices, want.chunk_indices);
      EXPECT_EQ(p.a.leaf_count, want.leaf_count);
      EXPECT_EQ(p.a.siblings, want.siblings);
    }
    EXPECT_TRUE(matched) << "proof " << i << ": its A is the A of a nonce of its own launch";
  }
}

TEST_F(XkModes, NativeOneAttemptIsThePrimingLaunchOneLaunchAndOneCollect) {
  XkPool pool;
  Config cfg = xk_config();
  cfg.max_attempts = 1;
  int rc = -1;
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, testing::session_factory(pool)); }); });
  ASSERT_EQ(rc, 0) << cap.err;
  EXPECT_EQ(xk_test::seed_launch_log().size(), 2u);
  EXPECT_EQ(pool.valid, 1);  // the queue was sent before the mode ended
}

TEST_F(XkModes, NativeJobChangeDrainsTheLaunchInFlightAndDropsOldShares) {
  XkPool pool;
  pool.jobs = {xk_job(1, "j1"), xk_job(2, "j2")};
  pool.switch_at = {0, 2};
  Config cfg = xk_config();
  cfg.max_attempts = 3;
  int rc = -1;
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, testing::session_factory(pool)); }); });
  ASSERT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
  // Polls 1 (attempt 1) and 2 (the change, not an attempt), then attempts 2 and 3: one more
  // launch than without the change, and the nonce bases never repeat.
  const auto& seeds = xk_test::seed_launch_log();
  ASSERT_EQ(seeds.size(), 5u);
  for (size_t i = 1; i < seeds.size(); ++i) EXPECT_EQ(seeds[i].nonce_base, seeds[i - 1].nonce_base + 2);
  EXPECT_NE(cap.out.find("share_totals accepted=3 "), std::string::npos) << cap.out;
  for (const std::string& id : pool.submitted_job_ids) EXPECT_TRUE(id == "j1" || id == "j2");
  EXPECT_EQ(pool.submitted_job_ids.back(), "j2");
}

TEST_F(XkModes, NativeRejectionsAndDropsAreCounted) {
  const std::pair<const char*, const char*> replies[] = {
      {R"({"id":5,"result":null,"error":null,"dropped":true,"rejected":true})", "accepted=0 rejected=2 dropped=0"},
      {R"({"id":5,"result":false,"error":null})", "accepted=0 rejected=2 dropped=0"},
      {R"({"id":5,"result":null,"error":null,"dropped":true})", "accepted=0 rejected=0 dropped=2"},
      {R"({"id":5,"result":true,"error":[21,"x"]})", "accepted=2 rejected=0 dropped=0"},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.first);
    standin::reset();
    standin::set_devices({xk_test::device(8, 6, "NVIDIA GeForce RTX 3090")});
    XkPool pool;
    pool.reply = r.first;
    Config cfg = xk_config();
    int rc = -1;
    const Captured cap =
        testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, testing::session_factory(pool)); }); });
    ASSERT_EQ(rc, 0) << cap.err;
    EXPECT_NE(cap.out.find(std::string("share_totals ") + r.second), std::string::npos) << cap.out;
  }
}

TEST_F(XkModes, PipelineMinesSeededOperandsAndCountsRejections) {
  ScopedEnv pipeline("VOREX_XK_PIPELINE", "");
  for (const bool reject : {false, true}) {
    SCOPED_TRACE(reject ? "rejected" : "accepted");
    standin::reset();
    standin::set_devices({xk_test::device(8, 6, "NVIDIA GeForce RTX 3090")});
    XkPool pool;
    pool.jobs = {xk_job(1, "j1"), xk_job(2, "j2")};
    pool.switch_at = {0, 1};
    if (reject) pool.reply = R"({"id":5,"result":false,"error":null})";
    Config cfg = xk_config();
    cfg.max_attempts = 3;
    int rc = -1;
    const Captured cap =
        testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, testing::session_factory(pool)); }); });
    ASSERT_EQ(rc, 0) << cap.err;
    EXPECT_NE(cap.out.find("double-buffered pipeline enabled"), std::string::npos);
    EXPECT_EQ(testing::status_share_counts_problem(cap.out), "");
    EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
    // The job changes at the first poll (after pass 1): pass 2 still mines the slot prepared
    // with j1, pass 3 the first slot prepared with j2.
    ASSERT_EQ(pool.submitted_job_ids.size(), 3u);
    EXPECT_EQ(pool.submitted_job_ids[0], "j1");
    EXPECT_EQ(pool.submitted_job_ids[1], "j1");
    EXPECT_EQ(pool.submitted_job_ids[2], "j2");
    EXPECT_NE(cap.out.find(reject ? "share_totals accepted=0 rejected=3" : "share_totals accepted=3 rejected=0"),
              std::string::npos)
        << cap.out;
  }
}

// Seeds of the fills the run made, in order (block 0 of each launch records it).
std::vector<uint64_t>& fill_seeds() {
  static std::vector<uint64_t> seeds;
  return seeds;
}

void recording_fill(const standin::BlockCtx& b, int8_t* dst, long count, unsigned long seed) {
  if (b.block_idx.x == 0) fill_seeds().push_back(seed);
  prep_twins::fill_int8(b, dst, count, seed);
}

TEST_F(XkModes, PipelineFillsEachSlotWithTheNextPairOfSeeds) {
  ScopedEnv pipeline("VOREX_XK_PIPELINE", "1");
  standin::register_block_twin("vorex_ampere::fill_int8_kernel", &recording_fill);
  fill_seeds().clear();
  XkPool pool;
  Config cfg = xk_config();
  cfg.max_attempts = 2;
  int rc = -1;
  std::string seed_line;
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1, testing::session_factory(pool)); }); });
  standin::register_block_twin("vorex_ampere::fill_int8_kernel", &prep_twins::fill_int8);
  ASSERT_EQ(rc, 0) << cap.err;
  const size_t at = cap.out.find("matrix_seed=0x");
  ASSERT_NE(at, std::string::npos);
  const uint64_t c = std::stoull(cap.out.substr(at + 14, 16), nullptr, 16);
  // Slot 0 before the first pass, then one slot per pass: A from 2c, B from 2c + 1.
  const std::vector<uint64_t> want = {2 * c, 2 * c + 1, 2 * (c + 1), 2 * (c + 1) + 1, 2 * (c + 2), 2 * (c + 2) + 1};
  EXPECT_EQ(fill_seeds(), want);
  EXPECT_TRUE(pool.invalid.empty()) << pool.invalid.front();
  EXPECT_EQ(pool.valid, 2);
}

// The general attempt loop on an xk GPU (here for the local gateway): the finder's
// single-matrix path mines every attempt and its first candidate is proven; every proof
// verifies from the job alone with the finder's tile pattern.
TEST_F(XkModes, GeneralLoopMinesThroughTheSingleMatrixPath) {
  const std::string dir = testing::FakeGateway::temp_dir();
  const std::string path = dir + "/gw.sock";
  // The largest target whose scaled value (16 x 16 x 4096 cells) fits 256 bits: 2^236 - 1.
  Uint256 base;
  for (int i = 0; i < 7; ++i) base.w[i] = 0xffffffffu;
  base.w[7] = 0x0fffu;
  std::string digits;
  for (Uint256 v = base;;) {
    uint64_t rem = 0;
    bool zero = true;
    for (int i = 7; i >= 0; --i) {
      const uint64_t cur = (rem << 32) | v.w[i];
      v.w[i] = uint32_t(cur / 10);
      rem = cur % 10;
      if (v.w[i] != 0) zero = false;
    }
    digits.insert(digits.begin(), char('0' + rem));
    if (zero) break;
  }
  const Uint256 share_target = scale_target(base, 16u * 16u * 4096u);
  const std::vector<uint8_t> header{0x76, 0x72, 0x78, 0x01, 0x02, 0x03, 0x04, 0x05};
  std::mutex m;
  int valid = 0;
  std::vector<std::string> invalid;
  int rc = -1;
  Captured cap;
  {
    testing::FakeGateway gw(path, [&](const std::string& req, bool&) -> std::string {
      if (req.find("\"getMiningInfo\"") != std::string::npos) {
        return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"incomplete_header_bytes\":\"dnJ4AQIDBAU=\","
               "\"target\":" + digits + "},\"error\": null}\n";
      }
      const std::vector<uint8_t> proof = gateway_base64_decode(json_string_field(req, "plain_proof"));
      const std::string why =
          testing::verify_share(proof, header, kSide, kSide, 4096, 256, share_target, kFinderPatternPair);
      std::lock_guard<std::mutex> l(m);
      if (why.empty()) ++valid;
      else invalid.push_back(why);
      return "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"accepted\":true},\"error\":null}\n";
    });
    Config cfg = xk_config();
    cfg.pool_host.clear();
    cfg.gateway_socket_path = path;
    cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_TRUE(invalid.empty()) << invalid.front();
  EXPECT_EQ(valid, 2);
  EXPECT_EQ(count_of(cap.out, "found_candidate rows=16 cols=16 tile_m=0 tile_n=0 job="), 2) << cap.out;
  EXPECT_EQ(standin::launches_of("procstage3").size(), 2u);
}

// ---------------------------------------------------------------------------------------
// The self-test

// Main stages of the self-test's cases: none found; the first eight blocks reported, each
// with the hash the stage computed from the finder's own planes and seed recorded here.
std::vector<std::string>& recorded_hashes() {
  static std::vector<std::string> h;
  return h;
}

void nothing_found(const standin::BlockCtx&, const int8_t*, const int8_t*, const int32_t*, uint64_t, const int32_t*,
                   uint64_t, const uint8_t*, uint64_t, const uint32_t*, uint32_t* count, uint32_t*, uint32_t*) {
  *count = 0;
}

void first_eight(const standin::BlockCtx& b, const int8_t* planes, const int8_t* B, const int32_t*, uint64_t row_groups,
                 const int32_t*, uint64_t col_groups, const uint8_t* seeds, uint64_t, const uint32_t*, uint32_t* count,
                 uint32_t* lanes, uint32_t* codes) {
  if (b.block_idx.x != 0 || b.block_idx.y != 0) return;
  const size_t bytes = size_t(row_groups) * 16 * 4096;
  const std::vector<int8_t> A(planes, planes + bytes), Bv(B, B + size_t(col_groups) * 16 * 4096);
  recorded_hashes().clear();
  for (uint32_t i = 0; i < 8; ++i) {
    const auto h = xk_test::block_hash(A, Bv, 0, 16 * i, seeds);
    recorded_hashes().push_back(hex32(reinterpret_cast<const uint8_t*>(h.data())));
    lanes[i] = 0;
    codes[i] = i;
  }
  *count = 8;
}

TEST_F(XkModes, SelfTestReplaysTheFindersBlocksFromTheWorkspace) {
  struct Case {
    void (*stage)(const standin::BlockCtx&, const int8_t*, const int8_t*, const int32_t*, uint64_t, const int32_t*,
                  uint64_t, const uint8_t*, uint64_t, const uint32_t*, uint32_t*, uint32_t*, uint32_t*);
    const char* line;
  } cases[] = {{&nothing_found, "no candidates (unexpected at top-16-zero)"},
               {&first_eight, "xk_selftest RESULT verified="}};
  for (const Case& c : cases) {
    standin::reset();
    standin::set_devices({xk_test::device(8, 6, "NVIDIA GeForce RTX 3090")});
    standin::remove_twin("procstage3");
    standin::register_block_twin("procstage3", c.stage);
    Config cfg = xk_config();
    cfg.pool_host.clear();
    cfg.pool_requested = false;
    cfg.xk_selftest = cfg.benchmark_headless_only = cfg.dry_run = true;
    int rc = -1;
    const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
    standin::remove_twin("procstage3");
    xk_test::restore_xk_stage_twins();
    EXPECT_EQ(rc, 1) << cap.err;  // nothing found, or blocks that miss the top-16-zero target
    EXPECT_NE((cap.out + cap.err).find(c.line), std::string::npos) << cap.out << cap.err;
    if (c.stage == &first_eight) {
      EXPECT_NE(cap.out.find("xk_selftest candidates=8 profile m=256 n=256 k=4096 rank=256"), std::string::npos);
      // The CPU replay from the workspace's A' and B' hashes every block exactly as the finder
      // computed it from its own planes: the planes are the workspace's operands.
      ASSERT_EQ(recorded_hashes().size(), 8u);
      for (int i = 0; i < 8; ++i) {
        EXPECT_NE(cap.out.find("xk_selftest cand=" + std::to_string(i) + " a_row=0 b_col=" + std::to_string(16 * i) +
                               " replay_hash=" + recorded_hashes()[size_t(i)]),
                  std::string::npos)
            << cap.out;
      }
      EXPECT_NE(cap.out.find("xk_selftest GEN throughput (pipelined): 80 iters "), std::string::npos);
    }
  }
}

TEST_F(XkModes, SelfTestNamesWhyTheFinderDidNotLoad) {
  ScopedEnv file("VOREX_XK_KERNEL", "/nonexistent/xk.cubin");
  Config cfg = xk_config();
  cfg.pool_host.clear();
  cfg.pool_requested = false;
  cfg.xk_selftest = cfg.benchmark_headless_only = cfg.dry_run = true;
  int rc = -1;
  const Captured cap = testing::capture_output([&] { rc = run_on_thread([&] { return run_miner(cfg, 0, 0, 1); }); });
  EXPECT_EQ(rc, 1);
  EXPECT_NE(cap.err.find("[xk] DRV xk_load_module(&g_mod) @ 570: "), std::string::npos) << cap.err;
  EXPECT_NE(cap.err.find("(\"/nonexistent/xk.cubin\") was refused"), std::string::npos) << cap.err;
}

TEST(XkNativeMode, BatchFromTheEnvironment) {
  log_color_mode = ColorMode::kNever;
  const std::pair<const char*, int> cases[] = {{nullptr, 32}, {"128", 128}, {"1", 1}, {"0", 32}, {"129", 32}, {"abc", 32}};
  for (const auto& c : cases) {
    ScopedEnv e("VOREX_XK_BATCH", c.first);
    int got = 0;
    const Captured cap = testing::capture_output([&] { got = xk_native_mode_batch(32); });
    EXPECT_EQ(got, c.second) << (c.first ? c.first : "unset");
    const bool warned = cap.err.find(std::string("component=gemm unsupported_tuning_value variable=VOREX_XK_BATCH value=\"") +
                                     (c.first ? c.first : "") + "\" takes=\"1 to 128\" using=32\n") != std::string::npos;
    EXPECT_EQ(warned, c.first != nullptr && c.second == 32) << cap.err;
  }
}

// ---------------------------------------------------------------------------------------
// The submit queue

MiningJob queued_job(uint64_t generation) {
  MiningJob j = xk_job(generation, "q" + std::to_string(generation));
  return j;
}

TEST(NativeSubmitQueue, BoundFromTheEnvironment) {
  log_color_mode = ColorMode::kNever;
  const std::pair<const char*, int> cases[] = {{nullptr, 16}, {"0", 16}, {"2000", 16}, {"1024", 1024}, {"3", 3}};
  for (const auto& c : cases) {
    ScopedEnv e("VOREX_XK_SUBMIT_QUEUE", c.first);
    int got = 0;
    const Captured cap = testing::capture_output([&] { got = NativeSubmitQueue::bound_from_environment(); });
    EXPECT_EQ(got, c.second) << (c.first ? c.first : "unset");
    const bool refused = c.first != nullptr && c.second == 16;
    EXPECT_EQ(cap.err.find(std::string("unsupported_tuning_value variable=VOREX_XK_SUBMIT_QUEUE value=\"") +
                           (c.first ? c.first : "") + "\" takes=\"1 to 1024\" using=16\n") != std::string::npos,
              refused)
        << cap.err;
  }
}

TEST(NativeSubmitQueue, FullQueueDropsWithALineAndStopSendsEveryQueuedShare) {
  log_color_mode = ColorMode::kNever;
  // Holds the first submission until the test lets it go (a promise: a mutex may be unlocked
  // only by the thread that locked it).
  std::promise<void> release_gate;
  const std::shared_future<void> gate = release_gate.get_future().share();
  std::atomic<bool> sending{false};
  std::vector<std::string> sent;
  Captured cap = testing::capture_output([&] {
    NativeSubmitQueue q(
        [&](const std::string& text, const MiningJob&) {
          sending = true;
          gate.wait();
          sent.push_back(text);
          return std::string(R"({"id":1,"result":true,"error":null})");
        },
        nullptr, 0, "0:test", 2, nullptr);
    EXPECT_TRUE(q.push("a", queued_job(1)));
    while (!sending) std::this_thread::yield();  // the thread has taken "a" and waits
    EXPECT_TRUE(q.push("b", queued_job(1)));
    EXPECT_TRUE(q.push("c", queued_job(1)));
    EXPECT_FALSE(q.push("d", queued_job(1)));
    EXPECT_EQ(q.dropped(), 1u);
    // The stop comes while "a" is still with the pool: "b" and "c" go out all the same.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release_gate.set_value();
    });
    q.stop();
    release.join();
    EXPECT_EQ(q.found(), 4u);
    EXPECT_EQ(q.accepted(), 3u);
    EXPECT_EQ(q.dropped(), 1u);
  });
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(count_of(cap.err, "level=WARN ver=1.8.6 gpu=0:test component=share dropped reason=submit_queue_full job=q1"), 1)
      << cap.err;
}

// Every share pushed ends in one counter, whatever the pool session answers or throws.
TEST(NativeSubmitQueue, EveryShareEndsInOneCounter) {
  log_color_mode = ColorMode::kNever;
  const struct {
    const char* name;
    std::function<std::string(int)> answer;  // for the share's index
    uint64_t accepted, rejected, dropped;
    const char* line;
  } cases[] = {
      {"pool replies", [](int i) {
         const char* r[] = {R"({"id":1,"result":true,"error":null})", R"({"id":1,"result":null,"error":null})",
                            R"({"id":1,"result":null,"error":null,"dropped":true,"reason":"pool_silent"})",
                            R"({"result":null,"error":null,"dropped":true,"reason":"obsolete_job"})"};
         return std::string(r[i]);
       }, 1, 1, 2, "dropped reason=pool_silent job=q1"},
      {"a failing session", [](int i) -> std::string {
         if (i == 1) throw std::runtime_error("handler failed");
         return R"({"id":1,"result":true,"error":null})";
       }, 3, 0, 1, "dropped reason=submit_failed job=q1"},
      {"a session stopped hard", [](int i) -> std::string {
         if (i == 1) throw StratumStopped("pool client stopped");
         return R"({"id":1,"result":true,"error":null})";
       }, 1, 0, 3, "dropped reason=shutdown job=q1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    int calls = 0;
    Captured cap = testing::capture_output([&] {
      NativeSubmitQueue q(
          [&](const std::string&, const MiningJob&) {
            started.wait();
            return c.answer(calls++);
          },
          nullptr, 0, "0:test", 16, nullptr);
      for (int i = 0; i < 4; ++i) q.push("s", queued_job(1));
      go.set_value();
      q.stop();
      EXPECT_EQ(q.found(), 4u);
      EXPECT_EQ(q.accepted(), c.accepted);
      EXPECT_EQ(q.rejected(), c.rejected);
      EXPECT_EQ(q.dropped(), c.dropped);
    });
    EXPECT_NE(cap.err.find(c.line), std::string::npos) << cap.err;
  }
}

TEST(NativeSubmitQueue, SharesOfAJobReplacedByACleanJobAreNotSent) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean" : "not clean");
    std::vector<std::string> sent;
    NativeSubmitQueue q(
        [&](const std::string& text, const MiningJob&) {
          sent.push_back(text);
          return std::string(R"({"id":1,"result":true,"error":null})");
        },
        nullptr, 0, "0:test", 16, nullptr);
    MiningJob next = queued_job(2);
    next.clean = clean;
    q.set_active_job(next);
    q.push("old", queued_job(1));
    q.push("new", queued_job(2));
    q.stop();
    // A job replaced without the clean flag still takes shares.
    const std::vector<std::string> want = clean ? std::vector<std::string>{"new"} : std::vector<std::string>{"old", "new"};
    EXPECT_EQ(sent, want);
    EXPECT_EQ(q.dropped(), clean ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kovra
