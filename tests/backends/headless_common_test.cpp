// The common headless kernels: fill generator (pow/operand_fill.h) and its launch shape,
// sparse-index extraction and sparse-noise application, each kernel's body (tc_prep.cuh) run
// over its whole grid on the block emulator.
#include "backends/headless_common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "backends/tensor_core/tc_prep.cuh"
#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"

namespace kovra {
namespace headless_common {
namespace {

using namespace operand_fill;

using P = emu::EmulatedThreads;

// `body` over a grid of `blocks` (x, y) blocks of `threads` threads; the emulator's report must
// be clean. Threads meet only where the kernel has a barrier (`threads_meet`).
void run_grid(emu::Dim3 blocks, int threads, int dynamic_smem, bool threads_meet, const std::function<void()>& body) {
  emu::Launch launch;
  launch.grid = blocks;
  launch.threads = threads;
  launch.dynamic_smem = dynamic_smem;
  launch.threads_meet = threads_meet;
  const emu::Report r = emu::run_grid(launch, body);
  EXPECT_TRUE(r.clean()) << r.text();
}

// Runs the fill kernel's whole grid on the emulated block, as the launch would, into a
// buffer of `buffer` bytes (count by default).
std::vector<int8_t> fill_on_host(int64_t count, uint64_t seed, size_t buffer = 0) {
  std::vector<int8_t> out(buffer != 0 ? buffer : static_cast<size_t>(count), 99);
  run_grid(emu::Dim3{unsigned(fill_blocks(count)), 1, 1}, kFillThreads, 0, false,
           [&] { tc::prep::fill_int8<P>(out.data(), count, seed); });
  return out;
}

TEST(FillInt8, GeneratorIsStandardSplitMix64) {
  // The first outputs of the reference SplitMix64 generator seeded with 0; splitmix64(x)
  // is the output for state x, the state advancing by the increment per output.
  const uint64_t expected[] = {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull,
                               0x06c45d188009454full};
  uint64_t state = 0;
  for (uint64_t e : expected) {
    EXPECT_EQ(splitmix64(state), e);
    state += 0x9e3779b97f4a7c15ull;
  }
}

TEST(FillInt8, GroupAndTailBytes) {
  const uint64_t seed = 0x0123456789abcdefull;
  // Group 0 is SM(seed), bytes from 7-bit fields.
  const uint32_t w0 = static_cast<uint32_t>(splitmix64(seed));
  const std::vector<int8_t> five = fill_on_host(5, seed);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(five[j], static_cast<int8_t>(static_cast<int>((w0 >> (7 * j)) & 0x7f) - 64)) << j;
  }
  // Byte 4 of a 5-byte fill is a tail byte: SM(seed ^ 4 * tail multiplier).
  const uint32_t w4 = static_cast<uint32_t>(splitmix64(seed ^ (4 * kTailMultiplier)));
  EXPECT_EQ(five[4], static_cast<int8_t>(static_cast<int>(w4 & 0x7f) - 64));
  EXPECT_EQ(fill_blocks(5), 1u);

  // Count 8: bytes 0..3 are the same, byte 4 comes from group 1.
  const std::vector<int8_t> eight = fill_on_host(8, seed);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(eight[j], five[j]);
  const uint32_t w1 = static_cast<uint32_t>(splitmix64(seed ^ kGroupMultiplier));
  EXPECT_EQ(eight[4], static_cast<int8_t>(static_cast<int>(w1 & 0x7f) - 64));
}

TEST(FillInt8, RangePrefixAndExactExtent) {
  const uint64_t seed = 42;
  const std::vector<int8_t> big = fill_on_host(4096 + 3, seed);
  for (int8_t b : big) {
    ASSERT_GE(b, -64);
    ASSERT_LE(b, 63);
  }
  // Multiples of 4: a shorter fill is a prefix of a longer one.
  const std::vector<int8_t> a = fill_on_host(1024, seed);
  const std::vector<int8_t> b = fill_on_host(2048, seed);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
  // Nothing is written past count (the host buffer would be overrun otherwise; check the
  // tail threads leave the last group alone when count % 4 == 0).
  const std::vector<int8_t> buf = fill_on_host(8, seed, 12);
  EXPECT_EQ(buf[8], 99);
  EXPECT_EQ(buf[11], 99);
  // Different seeds give different bytes.
  EXPECT_NE(fill_on_host(64, 1), fill_on_host(64, 2));
  // Block counts: one thread per 4 bytes, 256 threads per block.
  EXPECT_EQ(fill_blocks(1), 1u);
  EXPECT_EQ(fill_blocks(1024), 1u);
  EXPECT_EQ(fill_blocks(1025), 2u);
  EXPECT_EQ(fill_blocks(int64_t{1} << 34), (uint64_t{1} << 32) / 256);
}

TEST(SparseNoise, IndexExtractionTakesTheLastPlusAndMinusOne) {
  const int rank = 8, K = 3;
  std::vector<int8_t> R(rank * K, 0);
  // Column 0: 1 in rows 2 and 5, -1 in row 7, other values ignored.
  R[2 * K + 0] = 1;
  R[5 * K + 0] = 1;
  R[7 * K + 0] = -1;
  R[3 * K + 0] = 5;
  // Column 1: nothing. Column 2: -1 in rows 0 and 4, 1 in row 6.
  R[0 * K + 2] = -1;
  R[4 * K + 2] = -1;
  R[6 * K + 2] = 1;
  std::vector<int16_t> idx1(K, -9), idx2(K, -9);
  run_grid(emu::Dim3{1, 1, 1}, kExtractThreads, 0, false,
           [&] { tc::prep::extract_sparse_indices<P>(R.data(), idx1.data(), idx2.data(), K, rank); });
  EXPECT_EQ(idx1, (std::vector<int16_t>{5, 0, 6}));
  EXPECT_EQ(idx2, (std::vector<int16_t>{7, 0, 4}));
}

TEST(SparseNoise, ApplyWrapsAndCoversEveryColumnOnce) {
  EXPECT_EQ(sparse_noise_value(100, 100, -50), static_cast<int8_t>(-6));  // 250 mod 256
  EXPECT_EQ(sparse_noise_value(-128, 0, 1), static_cast<int8_t>(127));

  // 3 rows, K = 5000 over two bands of the 4096-wide launch, one block of 256 threads per
  // (row, band); X_out = X + L[idx1] - L[idx2].
  const int rows = 3, K = 5000, rank = 4, bands = (K + 4095) / 4096;
  std::vector<int8_t> X(rows * K), L(rows * rank), out(rows * K, 0);
  std::vector<int16_t> idx1(K), idx2(K);
  for (int i = 0; i < rows * K; ++i) X[i] = static_cast<int8_t>(i * 7);
  for (int i = 0; i < rows * rank; ++i) L[i] = static_cast<int8_t>(i * 31 - 50);
  for (int c = 0; c < K; ++c) {
    idx1[c] = static_cast<int16_t>(c % rank);
    idx2[c] = static_cast<int16_t>((c / 3) % rank);
  }
  // One row beyond the matrix does nothing.
  run_grid(emu::Dim3{unsigned(rows + 1), unsigned(bands), 1}, kApplyThreads, rank, true, [&] {
    tc::prep::apply_sparse_noise<P>(X.data(), L.data(), idx1.data(), idx2.data(), out.data(), rows, K, rank);
  });
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < K; ++c) {
      const int expect = X[r * K + c] + L[r * rank + idx1[c]] - L[r * rank + idx2[c]];
      ASSERT_EQ(out[r * K + c], static_cast<int8_t>(static_cast<uint8_t>(expect))) << r << "," << c;
    }
  }
  // K = 1 still has one band per row.
  int8_t x1 = 10, l1[1] = {3}, o1 = 0;
  int16_t z = 0;
  run_grid(emu::Dim3{1, 1, 1}, kApplyThreads, 1, true,
           [&] { tc::prep::apply_sparse_noise<P>(&x1, l1, &z, &z, &o1, 1, 1, 1); });
  EXPECT_EQ(o1, 10);
}

}  // namespace
}  // namespace headless_common
}  // namespace kovra
