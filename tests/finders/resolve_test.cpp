// The CPU resolution of an external-kernel hit and the extgemm path gate, on the stand-in:
// the sub-tile a hint names, the scan order when the hint misses, tiles outside the profile,
// the miss line, a failed copy; the gate's answer per device and its single warning.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/extgemm_image_skip.h"
#include "common/standin_coverage.h"
#include "contract/subtile.h"
#include "finders/gates.h"
#include "finders/resolve.h"
#include "frame/capture.h"
#include "frame/config.h"
#include "frame/log.h"
#include "pool/target.h"
#include "pow/transcript.h"

namespace kovra {
namespace {

namespace sd = standin;

// Operands of two tile rows and two tile columns on the device, with their host copies.
class Resolve : public ::testing::Test {
 protected:
  static constexpr int M = 256, N = 512, K = 256, kRank = 128;
  void SetUp() override {
    sd::reset();
    sd::set_devices({coverage::fake_device("NVIDIA GeForce RTX 5070", 12, 0)});
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    std::mt19937 rng(9);
    a.resize(size_t(M) * K);
    b.resize(size_t(N) * K);
    for (auto& x : a) x = int8_t(int(rng() % 256) - 128);
    for (auto& x : b) x = int8_t(int(rng() % 256) - 128);
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(3 * i + 1);
    ASSERT_EQ(cudaMalloc(&A, a.size()), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&B, b.size()), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dkey, 32), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dtarget, 32), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(A, a.data(), a.size(), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(B, b.data(), b.size(), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dkey, key.data(), 32, cudaMemcpyHostToDevice), cudaSuccess);
    cfg.m = M;
    cfg.n = N;
    cfg.k = K;
    cfg.rank = kRank;
  }
  void TearDown() override {
    sd::clear_faults();
    cudaFree(A);
    cudaFree(B);
    cudaFree(dkey);
    cudaFree(dtarget);
  }
  void set_target(const Uint256& t) {
    ASSERT_EQ(cudaMemcpy(dtarget, t.w, 32, cudaMemcpyHostToDevice), cudaSuccess);
  }
  // The CPU hash of sub-tile (ro, co) of tile (tcm, tcn), gathered here from the definition:
  // rows r0 + ro + 16 i, columns c0 + co + 32 j + e.
  Digest32 hash_of(int tcm, int tcn, int ro, int co) const {
    std::vector<uint8_t> rows, cols;
    RowColIndices shape;
    for (int i = 0; i < 8; ++i) {
      const size_t r = size_t(tcm) * 128 + ro + 16 * i;
      rows.insert(rows.end(), a.begin() + r * K, a.begin() + (r + 1) * K);
      shape.rows.push_back(r);
    }
    for (int j = 0; j < 8; ++j) {
      for (int e = 0; e < 2; ++e) {
        const size_t c = size_t(tcn) * 256 + co + 32 * j + e;
        cols.insert(cols.end(), b.begin() + c * K, b.begin() + (c + 1) * K);
        shape.cols.push_back(c);
      }
    }
    return tile_transcript_hash(rows.data(), cols.data(), shape, key, K, kRank);
  }
  // Checks that r is sub-tile (ro, co) of tile (tcm, tcn) with its hash.
  void expect_subtile(const GemmResolveResult& r, int tcm, int tcn, int ro, int co) const {
    ASSERT_EQ(r.indices.rows.size(), 8u);
    ASSERT_EQ(r.indices.cols.size(), 16u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.indices.rows[i], uint64_t(tcm * 128 + ro + 16 * i));
    for (int j = 0; j < 8; ++j) {
      EXPECT_EQ(r.indices.cols[2 * j], uint64_t(tcn * 256 + co + 32 * j));
      EXPECT_EQ(r.indices.cols[2 * j + 1], uint64_t(tcn * 256 + co + 32 * j + 1));
    }
    EXPECT_EQ(r.hash, hash_of(tcm, tcn, ro, co));
  }

  std::vector<int8_t> a, b;
  Digest32 key{};
  int8_t *A = nullptr, *B = nullptr;
  uint8_t *dkey = nullptr, *dtarget = nullptr;
  Config cfg;
};

Uint256 all_ones() {
  Uint256 t;
  for (uint32_t& w : t.w) w = 0xffffffffu;
  return t;
}

TEST_F(Resolve, AHintNamesItsSubtileAndNoHintScansFromTheFirst) {
  set_target(all_ones());
  struct Case {
    int hint, ro, co;
  } cases[] = {{255, 15, 30}, {0, 0, 0}, {64, 0, 8}, {4, 1, 0}, {256, 0, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("hint " + std::to_string(c.hint));
    expect_subtile(xk_resolve_tile(A, B, dkey, dtarget, 1, 1, cfg, c.hint), 1, 1, c.ro, c.co);
  }
}

TEST_F(Resolve, AWinningHintIsTakenAndAMissingOneFallsBackToTheScanOrder) {
  // Target: the median hash of all 496 sub-tiles of tile (0, 1), so about half of them win.
  struct Sub {
    int ro, co;
    Digest32 h;
  };
  std::vector<Sub> subs;  // scan order: row offset outer, column offset 0..30 inner
  for (int ro = 0; ro < 16; ++ro) {
    for (int co = 0; co < 31; ++co) subs.push_back({ro, co, hash_of(0, 1, ro, co)});
  }
  ASSERT_EQ(subs.size(), 496u);
  std::vector<Uint256> sorted;
  for (const Sub& s : subs) sorted.push_back(uint256_from_le_bytes(s.h.data()));
  std::nth_element(sorted.begin(), sorted.begin() + 248, sorted.end(),
                   [](const Uint256& x, const Uint256& y) {
                     for (int i = 7; i >= 0; --i) {
                       if (x.w[i] != y.w[i]) return x.w[i] < y.w[i];
                     }
                     return false;
                   });
  const Uint256 t = sorted[248];
  set_target(t);
  const Sub* first = nullptr;
  const Sub* later_hintable_winner = nullptr;
  const Sub* hintable_loser = nullptr;
  for (const Sub& s : subs) {
    const bool wins = hash_meets_target(s.h, t);
    if (wins && first == nullptr) {
      first = &s;
    } else if (wins && s.co % 2 == 0 && later_hintable_winner == nullptr) {
      later_hintable_winner = &s;
    }
    if (!wins && s.co % 2 == 0 && hintable_loser == nullptr) hintable_loser = &s;
  }
  ASSERT_TRUE(first != nullptr && later_hintable_winner != nullptr && hintable_loser != nullptr);

  const Sub& w = *later_hintable_winner;
  expect_subtile(xk_resolve_tile(A, B, dkey, dtarget, 0, 1, cfg, subtile::hint_of(w.ro, w.co)),
                 0, 1, w.ro, w.co);
  const Sub& l = *hintable_loser;
  expect_subtile(xk_resolve_tile(A, B, dkey, dtarget, 0, 1, cfg, subtile::hint_of(l.ro, l.co)),
                 0, 1, first->ro, first->co);
  expect_subtile(xk_resolve_tile(A, B, dkey, dtarget, 0, 1, cfg, -1), 0, 1, first->ro, first->co);
}

TEST_F(Resolve, TheOnlyWinnerIsFoundWhereverItLies) {
  // A target equal to the smallest hash of the tile: that sub-tile alone wins, at whatever
  // row and column offset (odd ones included) it lies.
  const Digest32* best = nullptr;
  int best_ro = -1, best_co = -1;
  std::vector<Digest32> hashes;
  hashes.reserve(496);
  for (int ro = 0; ro < 16; ++ro) {
    for (int co = 0; co < 31; ++co) {
      hashes.push_back(hash_of(1, 0, ro, co));
      const Uint256 h = uint256_from_le_bytes(hashes.back().data());
      if (best == nullptr || !hash_meets_target(best->data(), h)) {
        best = &hashes.back();
        best_ro = ro;
        best_co = co;
      }
    }
  }
  set_target(uint256_from_le_bytes(best->data()));
  expect_subtile(xk_resolve_tile(A, B, dkey, dtarget, 1, 0, cfg, -1), 1, 0, best_ro, best_co);
}

TEST_F(Resolve, TilesOutsideTheProfileAndMissesAreEmpty) {
  set_target(Uint256{});
  // One past the last tile row or column, or a negative index: nothing is copied.
  sd::inject_fault("cudaMemcpy", 1, cudaErrorInvalidValue);
  const std::pair<int, int> outside[] = {{M / 128, 0}, {0, N / 256}, {-1, 0}, {0, -1}};
  for (const auto& [tcm, tcn] : outside) {
    EXPECT_TRUE(xk_resolve_tile(A, B, dkey, dtarget, tcm, tcn, cfg, -1).indices.rows.empty());
  }
  sd::clear_faults();
  // The last tile, a zero target no sub-tile meets: empty, and the miss line when asked for.
  for (const bool dbg : {false, true}) {
    if (dbg) setenv("VOREX_XK_RESOLVE_DBG", "", 1);
    GemmResolveResult r;
    const testing::Captured cap = testing::capture_output(
        [&] { r = xk_resolve_tile(A, B, dkey, dtarget, M / 128 - 1, N / 256 - 1, cfg, 7); });
    unsetenv("VOREX_XK_RESOLVE_DBG");
    EXPECT_TRUE(r.indices.rows.empty());
    EXPECT_EQ(r.hash, Digest32{});
    if (!dbg) {
      EXPECT_EQ(cap.err, "");
      continue;
    }
    EXPECT_EQ(cap.err.rfind("[xk-resolve] MISS tcm=1 tcn=1 best_hi=", 0), 0u) << cap.err;
    EXPECT_NE(cap.err.find(" target_hi=00000000\n"), std::string::npos) << cap.err;
  }
}

TEST_F(Resolve, ACopyFailureThrowsWithItsLabel) {
  sd::inject_fault("cudaMemcpy", 2, cudaErrorInvalidValue);
  try {
    xk_resolve_tile(A, B, dkey, dtarget, 0, 0, cfg, -1);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("gemm resolve copy B tile: ", 0), 0u) << e.what();
  }
}

// ---------------------------------------------------------------------------------------
// The gate

TEST(ExtgemmGate, AnswersPerDeviceAndWarnsOncePerProcess) {
  KOVRA_SKIP_WITHOUT_EXTGEMM_IMAGE();
  // xp, which 12.0 gives the device to before the external kernel, is off (the switch is read
  // at the first question in the process: each case of this binary runs in its own).
  setenv("VOREX_XP_OFF", "1", 1);
  ASSERT_FALSE(xp_enabled());
  sd::reset();
  // 0 and 1 load the built-in sm_120a image; 2 is not 12.x; the image does not run on 3 and
  // 4 (12.1).
  sd::set_devices({coverage::fake_device("NVIDIA GeForce RTX 5070", 12, 0),
                   coverage::fake_device("NVIDIA GeForce RTX 5070", 12, 0),
                   coverage::fake_device("NVIDIA GeForce RTX 4090", 8, 9),
                   coverage::fake_device("NVIDIA DGX Spark", 12, 1),
                   coverage::fake_device("NVIDIA DGX Spark", 12, 1)});
  log_color_mode = ColorMode::kNever;
  std::string logged;
  for (int dev : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE("device " + std::to_string(dev));
    ASSERT_EQ(cudaSetDevice(dev), cudaSuccess);
    bool on = false, again = false;
    const testing::Captured cap = testing::capture_output([&] {
      on = extgemm_resolve_enabled();
      again = extgemm_resolve_enabled();
    });
    logged += cap.out + cap.err;
    EXPECT_EQ(on, dev <= 1);
    EXPECT_EQ(again, on) << "the thread's answer is kept";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the gate leaves no error behind";
  }
  size_t count = 0;
  for (size_t at = logged.find("extgemm kernel did NOT load on this GPU -> extgemm resolve "
                               "DISABLED, running native kernel");
       at != std::string::npos; at = logged.find("extgemm kernel did NOT load", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << logged;
  EXPECT_NE(logged.find("level=WARN"), std::string::npos) << logged;
  EXPECT_NE(logged.find("component=gemm"), std::string::npos) << logged;
}

TEST(ExtgemmGate, NoDeviceMeansNoPath) {
  sd::reset();
  sd::set_devices({});
  EXPECT_FALSE(extgemm_resolve_enabled());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace kovra
