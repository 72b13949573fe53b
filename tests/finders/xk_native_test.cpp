// The xk native nonce pipeline on small planes (256 x 256) of a fake 8.6 device: the seed
// stage against the host hasher, the plane stage against the noise generator's CPU
// reference, the main stage's candidates against the CPU transcript, the slots and nonce
// bases, failed launches, the collect's bounds; and the two one-shot modes.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <vector>

#include "finders/xk/xk_blake3.h"
#include "finders/xk/xk_module.h"
#include "finders/xk/xk_native.h"
#include "finders/xk/xk_native_tools.h"
#include "finders/xk/xk_stages.h"
#include "finders/xk_test_support.h"

namespace kovra {
namespace {

using xk_test::device;
using xk_test::on_fresh_thread;
using xk_test::ScopedEnv;
using xk_test::to_device;

// Rows and columns alike. It equals the row count set through the environment in the fixture, and
// set_job is refused for larger planes.
constexpr int kRows = 256;
constexpr int kBatch = 3;

class XkNative : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    standin::set_devices({device(8, 6, "NVIDIA GeForce RTX 3090")});
  }
  void TearDown() override { EXPECT_TRUE(standin::problems().empty()); }
  ScopedEnv m_{"VOREX_XK_M", "256"};
  ScopedEnv n_{"VOREX_XK_N", "256"};
};

// With the default target, all ones, every block qualifies, so counts can be predicted as lanes *
// 256. B is empty until make_job fills it.
struct Job {
  std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x42);
  std::vector<uint8_t> b_seed = std::vector<uint8_t>(32, 0x17);
  std::vector<int8_t> B;
  std::vector<uint32_t> target = std::vector<uint32_t>(8, 0xffffffffu);
};

Job make_job(uint32_t seed) {
  Job j;
  std::mt19937 rng(seed);
  j.B.resize(size_t(kRows) * 4096);
  for (auto& x : j.B) x = int8_t(rng() & 0xff);
  return j;
}

// The key and the B seed are passed as host pointers, B and the target as device pointers. The
// callers run xk_native_ensure first. A failed assertion here ends this helper and not the test
// that called it.
void set_job(const Job& j) {
  ASSERT_EQ(xk_native_set_job(j.key.data(), j.b_seed.data(), to_device(j.B), kRows, kRows, 4096, nullptr), 1);
  ASSERT_EQ(xk_native_set_target(reinterpret_cast<uint8_t*>(to_device(j.target)), nullptr), 1);
}

std::vector<int8_t> lane_plane(const uint8_t tail[16], const uint8_t a_seed[32]) {
  return xk_test::lane_plane(tail, a_seed, kRows);
}

// Follows one launch through its stages: the tail of each lane is recomputed from its nonce, the
// seed from the tail, and the plane from both. Each step uses values that the previous step has
// confirmed, so the first failing check points to the stage at fault.
TEST_F(XkNative, StagesMatchTheHostHasherTheNoiseReferenceAndTheTranscript) {
  on_fresh_thread([] {
    ASSERT_EQ(xk_native_ensure(kBatch), 1);
    const Job job = make_job(1);
    set_job(job);
    // The second argument is the nonce of lane 0 and the lanes count up from it, so slot 0 holds
    // nonces 1000, 1001 and 1002.
    ASSERT_EQ(xk_native_launch(0, 1000), 1);
    std::vector<GemmCandidate> out(4096);
    std::vector<uint8_t> tails(kBatch * 16, 0xee);
    const int count = xk_native_collect(0, out.data(), tails.data(), 4096);
    // Every block meets the all-ones target: lanes x 16 x 16 candidates.
    ASSERT_EQ(count, kBatch * 256);
    // The B side of the noised A's derivation, from the job key and the B seed.
    const std::vector<uint8_t> zeros(size_t(kRows) * 4096 - 16, 0);
    std::set<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> seen;
    for (int i = 0; i < count; ++i) seen.insert({out[size_t(i)].lane, {out[size_t(i)].row, out[size_t(i)].col}});
    // The count alone could be reached by reporting some blocks twice; as a set of lane, row and
    // column, the records must still number 768.
    EXPECT_EQ(seen.size(), size_t(count));
    for (int lane = 0; lane < kBatch; ++lane) {
      const uint8_t* tail = tails.data() + 16 * lane;
      uint8_t want_tail[16];
      xk::xk_lane_tail(std::vector<uint8_t>(32, 0).data(), 1000 + lane, want_tail);
      EXPECT_EQ(std::memcmp(tail, want_tail, 16), 0) << "lane " << lane << " stands for nonce 1000 + lane";
      // a_noise_seed = BLAKE3(b_noise_seed || keyed hash of the lane's A).
      xk::XkBlake3Hasher a = xk::xk_b3_keyed(job.key.data());
      // A lane's A is a whole plane of zeros except for its last 16 bytes, which are the tail:
      // 1048560 zeros plus 16 make 256 * 4096 bytes. The lanes differ in nothing but that tail.
      xk::xk_b3_update(a, zeros.data(), zeros.size());
      xk::xk_b3_update(a, tail, 16);
      uint8_t a_root[32], want_seed[32], got_seed[32];
      xk::xk_b3_finalize(a, a_root);
      xk::XkBlake3Hasher sh = xk::xk_b3_plain();
      xk::xk_b3_update(sh, job.b_seed.data(), 32);
      xk::xk_b3_update(sh, a_root, 32);
      xk::xk_b3_finalize(sh, want_seed);
      ASSERT_EQ(xk_native_lane_seed(0, lane, got_seed), 1);
      EXPECT_EQ(std::memcmp(got_seed, want_seed, 32), 0) << "lane " << lane;
      // The plane stage's rows are the noise reference's.
      const std::vector<int8_t> plane = lane_plane(tail, want_seed);
      // The first and last rows test the ends of the plane, and 17 lies off the 16-row grid. The
      // rows arrive packed one after another in the order asked for, so row 17 starts at byte 4096
      // of the result.
      const std::vector<uint64_t> rows = {0, 17, 255};
      std::vector<int8_t> got(rows.size() * 4096);
      ASSERT_EQ(xk_native_extract_rows(0, lane, rows.data(), int(rows.size()), 4096, got.data()), 1);
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(std::memcmp(got.data() + i * 4096, plane.data() + rows[i] * 4096, 4096), 0) << "row " << rows[i];
      }
    }
    // Row 256 is the first one past the end.
    EXPECT_EQ(xk_native_extract_rows(0, 0, std::vector<uint64_t>{256}.data(), 1, 4096, std::vector<int8_t>(4096).data()),
              0)
        << "rows outside the plane are refused";
  });
}

// Works in two passes. The first launch, with a target that everything meets, supplies the tail
// and the seed from which the CPU rebuilds the plane and ranks all 256 hashes. The second repeats
// the nonce with a target taken from that ranking.
TEST_F(XkNative, TargetFindsExactlyTheBlocksAtOrBelowIt) {
  on_fresh_thread([] {
    ASSERT_EQ(xk_native_ensure(1), 1);
    Job job = make_job(2);
    set_job(job);
    ASSERT_EQ(xk_native_launch(0, 5), 1);
    std::vector<uint8_t> tails(16);
    std::vector<GemmCandidate> out(4096);
    ASSERT_EQ(xk_native_collect(0, out.data(), tails.data(), 4096), 256);
    uint8_t seed[32];
    ASSERT_EQ(xk_native_lane_seed(0, 0, seed), 1);
    const std::vector<int8_t> plane = lane_plane(tails.data(), seed);
    std::vector<std::pair<std::array<uint32_t, 8>, std::pair<uint32_t, uint32_t>>> all;
    for (uint32_t r = 0; r < kRows; r += 16) {
      for (uint32_t c = 0; c < kRows; c += 16) all.push_back({xk_test::block_hash(plane, job.B, r, c, seed), {r, c}});
    }
    // Word 7 is the most significant, so the comparison starts there.
    auto less = [](const auto& x, const auto& y) {
      for (int i = 7; i >= 0; --i) {
        if (x.first[size_t(i)] != y.first[size_t(i)]) return x.first[size_t(i)] < y.first[size_t(i)];
      }
      return false;
    };
    std::sort(all.begin(), all.end(), less);
    // Taking the hash at index 40 as the target leaves indices 0 to 40, which is 41 of the 256
    // blocks.
    const size_t cut = 40;
    job.target.assign(all[cut].first.begin(), all[cut].first.end());
    ASSERT_EQ(xk_native_set_target(reinterpret_cast<uint8_t*>(to_device(job.target)), nullptr), 1);
    ASSERT_EQ(xk_native_launch(1, 5), 1);  // the same nonce: the same lane
    // The tails may be left out by passing null; the nonce is the same as before, so they are
    // already known.
    const int n = xk_native_collect(1, out.data(), nullptr, 4096);
    ASSERT_EQ(n, int(cut + 1));
    std::set<std::pair<uint32_t, uint32_t>> want, got;
    for (size_t i = 0; i <= cut; ++i) want.insert(all[i].second);
    for (int i = 0; i < n; ++i) got.insert({out[size_t(i)].row, out[size_t(i)].col});
    EXPECT_EQ(got, want);
  });
}

TEST_F(XkNative, SlotsAlternateAndAFailedLaunchNeverYieldsOlderCandidates) {
  on_fresh_thread([] {
    ASSERT_EQ(xk_native_ensure(2), 1);
    set_job(make_job(3));
    // Both slots are launched before either is collected, slot 0 with nonces 10 and 11, slot 1
    // with 12 and 13. If the slots shared buffers, the second launch would overwrite what the
    // first collect is to return.
    ASSERT_EQ(xk_native_launch(0, 10), 1);
    ASSERT_EQ(xk_native_launch(1, 12), 1);
    std::vector<GemmCandidate> out(8);
    std::vector<uint8_t> tails(32);
    // The return value is the full count, 2 lanes * 256, although only 8 records fit.
    EXPECT_EQ(xk_native_collect(0, out.data(), tails.data(), 8), 512);
    uint8_t want[16];
    xk::xk_lane_tail(std::vector<uint8_t>(32, 0).data(), 11, want);
    EXPECT_EQ(std::memcmp(tails.data() + 16, want, 16), 0);
    EXPECT_EQ(xk_native_collect(1, out.data(), tails.data(), 8), 512);
    xk::xk_lane_tail(std::vector<uint8_t>(32, 0).data(), 12, want);
    EXPECT_EQ(std::memcmp(tails.data(), want, 16), 0);
    const auto launches = standin::launches_of("procstage3");
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].grid.z, 2u);
    EXPECT_EQ(launches[0].grid.x, 2u);
    EXPECT_EQ(launches[0].grid.y, 1u);
    // Slot 0's next launch fails at its main stage: its collect must not give the old results.
    standin::inject_fault("launch:procstage3", 1, 700);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xk_native_launch(0, 14), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("@ 822"), std::string::npos);
    standin::clear_faults();
    // The slot still had 512 candidates from its earlier launch. Returning -1 instead keeps them
    // from being taken for results of nonces 14 and 15. The launch after it shows that the slot
    // works again.
    EXPECT_EQ(xk_native_collect(0, out.data(), tails.data(), 8), -1);
    ASSERT_EQ(xk_native_launch(0, 16), 1);
    EXPECT_EQ(xk_native_collect(0, out.data(), tails.data(), 8), 512);
  });
}

// On a consumer 12.0 GPU the stages' parameters travel packed in one buffer.
TEST_F(XkNative, TwelveZeroLaunchesThePackedForm) {
  // Replaces the 8.6 device that the fixture has set. It must happen before the new thread makes
  // its first call.
  standin::set_devices({device(12, 0, "NVIDIA GeForce RTX 5090")});
  on_fresh_thread([] {
    ASSERT_EQ(xk_native_ensure(1), 1);
    set_job(make_job(5));
    ASSERT_EQ(xk_native_launch(0, 7), 1);
    std::vector<GemmCandidate> out(8);
    std::vector<uint8_t> tails(16);
    // The results have to be the same as with separate parameters: one lane gives 256 blocks, and
    // the tail belongs to nonce 7. A parameter at a wrong offset in the buffer would show here.
    EXPECT_EQ(xk_native_collect(0, out.data(), tails.data(), 8), 256);
    uint8_t want[16];
    xk::xk_lane_tail(std::vector<uint8_t>(32, 0).data(), 7, want);
    EXPECT_EQ(std::memcmp(tails.data(), want, 16), 0);
    EXPECT_EQ(standin::launches_of("blockproc3").size(), 1u);
  });
}

TEST_F(XkNative, CollectBoundsAndRefusedJobs) {
  on_fresh_thread([] {
    ASSERT_EQ(xk_native_ensure(1), 1);
    const Job job = make_job(4);
    EXPECT_EQ(xk_native_set_job(job.key.data(), job.b_seed.data(), to_device(job.B), 512, kRows, 4096, nullptr), -1);
    EXPECT_EQ(xk_native_set_job(job.key.data(), job.b_seed.data(), to_device(job.B), kRows, kRows, 2048, nullptr), -1);
    set_job(job);
    std::vector<uint32_t> none(8, 0);
    ASSERT_EQ(xk_native_set_target(reinterpret_cast<uint8_t*>(to_device(none)), nullptr), 1);
    ASSERT_EQ(xk_native_launch(0, 1), 1);
    std::vector<uint8_t> tails(16, 0xab);
    std::vector<GemmCandidate> out(2, GemmCandidate{9, 9, 9, 9});
    // A target of zero is met by no block, so the collect returns 0 and must leave both the tails
    // and the records untouched.
    EXPECT_EQ(xk_native_collect(0, out.data(), tails.data(), 8), 0);
    EXPECT_EQ(tails, std::vector<uint8_t>(16, 0xab));
    EXPECT_EQ(out[0].row, 9u);
    ASSERT_EQ(xk_native_set_target(reinterpret_cast<uint8_t*>(to_device(job.target)), nullptr), 1);
    ASSERT_EQ(xk_native_launch(1, 1), 1);
    std::vector<GemmCandidate> nine(10, GemmCandidate{9, 9, 9, 9});
    // One record more than the limit of nine is provided, and the tenth has to keep its marks.
    EXPECT_EQ(xk_native_collect(1, nine.data(), nullptr, 9), 256);
    EXPECT_EQ(nine[9].row, 9u);
    // The code numbers the blocks row by row: row 32 and column 48 give 2 * 16 + 3 = 35.
    EXPECT_EQ(nine[0].code, nine[0].row / 16 * 16 + nine[0].col / 16);  // 16 column groups
    uint8_t seed[32];
    // With a batch of one, lane 0 is the only lane, so lane 1 is the first to be refused.
    EXPECT_EQ(xk_native_lane_seed(1, 1, seed), 0) << "lane beyond the batch";
  });
}

TEST_F(XkNative, SelfTestAgreesOnEveryLane) {
  testing::internal::CaptureStdout();
  // The self test returns 0 when all lanes agree and, as the next test shows, 1 when the module
  // cannot be loaded.
  EXPECT_EQ(xk_native_selftest(3), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[xk] native-selftest NVIDIA GeForce RTX 3090: 3/3 lanes emit CONSENSUS a_noise_seed"),
            std::string::npos)
      << out;
}

TEST_F(XkNative, SelfTestReportsAnUnsupportedDevice) {
  standin::set_devices({device(8, 0, "NVIDIA A100")});
  testing::internal::CaptureStderr();
  EXPECT_EQ(xk_native_selftest(1), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[xk] DRV xk_load_module(&mod) @ 1157: "), std::string::npos) << err;
}

// A main stage that only reads the corners of what it is given: the benchmark's planes are
// too large for the CPU transcript, and its result is not read.
void corner_main(const standin::BlockCtx& b, const int8_t* planes, const int8_t* B, const int32_t*, uint64_t row_groups,
                 const int32_t*, uint64_t col_groups, const uint8_t* seeds, uint64_t seed_count, const uint32_t* target,
                 uint32_t* count, uint32_t*, uint32_t*) {
  // Lets one block per lane through, since the lane is the z index of the grid. Repeating the
  // range checks in the other blocks would add nothing.
  if (b.block_idx.x != 0 || b.block_idx.y != 0) return;
  const uint64_t lane = b.block_idx.z;
  const uint64_t plane = row_groups * 16 * 4096;
  // An out-of-range range makes the stand-in record an illegal address, which the
  // benchmark's closing synchronisation would report.
  if (!standin::device_span(planes + lane * plane, plane) || !standin::device_span(B, col_groups * 16 * 4096) ||
      !standin::device_span(seeds, 32 * seed_count) || !standin::device_span(target, 8)) {
    return;
  }
  // The lanes share one counter, so a single lane sets it.
  if (lane == 0) *count = 0;
}

TEST_F(XkNative, BenchmarkReportsItsRate) {
  standin::remove_twin("procstage3");
  standin::register_block_twin("procstage3", &corner_main);
  testing::internal::CaptureStdout();
  EXPECT_EQ(xk_native_bench(1, 1), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[xk] native-bench NVIDIA GeForce RTX 3090: k0->k1->k2 batch=1 iters=1  "), std::string::npos)
      << out;
  // The rate counts every multiply-add of the main stage: 16384 x 16384 cells per nonce over
  // the planes' 4096-byte rows. Read back through the printed time per nonce (three decimals
  // of a millisecond), it agrees with the printed rate to its one decimal.
  std::smatch m;
  // The match object keeps iterators into the output string, so that string has to stay alive and
  // unchanged while the groups are read.
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(  ([0-9.]+) TMAC/s  \(([0-9.]+) ms/nonce\)\n)"))) << out;
  const double rate = std::stod(m[1].str()), ms_per_nonce = std::stod(m[2].str());
  ASSERT_GT(ms_per_nonce, 0.0) << out;
  // For a time of 100 ms per nonce this gives about 1.0995e12 / 0.1 / 1e12 = 11.0.
  const double expected = 16384.0 * 16384.0 * 4096.0 / (ms_per_nonce / 1000.0) / 1e12;
  // The 0.05 is half of the rate's last printed digit. The extra one percent makes up for the
  // rounding of the printed time.
  EXPECT_NEAR(rate, expected, 0.05 + 0.01 * expected) << out;
  const auto plane = standin::launches_of("procstage1");
  ASSERT_EQ(plane.size(), 2u);  // warm-up and one iteration
  EXPECT_EQ(plane[0].grid.x, 128u);
  EXPECT_EQ(plane[0].grid.y, 1u);
  // This kernel is launched once in all, although the plane stage ran for both the warm-up and the
  // iteration; its work must not be repeated per iteration.
  EXPECT_EQ(standin::launches_of("vorex_xk::xk_kf").size(), 1u);
  standin::remove_twin("procstage3");
  xk_test::restore_xk_stage_twins();
}

}  // namespace
}  // namespace kovra
