// The xp finder end to end on the stand-in: the built-in images loaded through the driver
// half, launched on their twins (which share the kernels' fold, hash and target test), and
// collected; checked against the CPU reference transcript of every 16 x 16 block.
#include <gtest/gtest.h>
#include <cuda_runtime.h>
#include <standin/standin.h>

#include <algorithm>
#include <array>
#include <set>
#include <future>
#include <random>
#include <vector>

#include "finders/candidates.h"
#include "finders/xp_finder.h"
#include "frame/cli_env.h"
#include "pow/transcript.h"

namespace kovra {
namespace {

namespace sd = standin;

// Gives 128 x 16 = 2048 blocks of 16 x 16, twice the 1024 entries of the hit list, which the
// all-ones test relies on.
constexpr int M = 2048, N = 256;  // the smallest shape the finder takes

// Every block's reference hash, row-major over the blocks.
std::vector<Digest32> reference_hashes(const std::vector<int8_t>& a, const std::vector<int8_t>& b,
                                       const Digest32& key) {
  const int row_blocks = M / 16, col_blocks = N / 16;
  std::vector<Digest32> out(size_t(row_blocks) * col_blocks);
  RowColIndices idx;
  // The indices stay 0 to 15 for every block, because the operand pointers below are moved to the
  // block's first row and column instead.
  for (uint64_t i = 0; i < 16; ++i) {
    idx.rows.push_back(i);
    idx.cols.push_back(i);
  }
  std::vector<std::future<void>> parts;
  // Four tasks take every fourth block, each starting at its own offset. No two write the same
  // element and `out` is never resized, so no lock is needed.
  for (int p = 0; p < 4; ++p) {
    parts.push_back(std::async(std::launch::async, [&, p] {
      for (size_t t = size_t(p); t < out.size(); t += 4) {
        // Block number to position: with 16 column blocks, t = 35 gives row 35 / 16 * 16 = 32 and
        // column 35 % 16 * 16 = 48.
        const size_t row = t / col_blocks * 16, col = t % col_blocks * 16;
        out[t] = tile_transcript_hash(reinterpret_cast<const uint8_t*>(a.data()) + row * kXpK,
                                      reinterpret_cast<const uint8_t*>(b.data()) + col * kXpK, idx, key, kXpK,
                                      kXpRank);
      }
    }));
  }
  // Waits for every task before `out` is returned, and rethrows an exception raised in one.
  for (auto& p : parts) p.get();
  return out;
}

// Packs the digest little-endian, lowest byte first: the bytes 01 02 00 00 become 0x00000201.
std::array<uint32_t, 8> words(const Digest32& d) {
  std::array<uint32_t, 8> w;
  for (int i = 0; i < 8; ++i) w[i] = uint32_t(d[4 * i]) | uint32_t(d[4 * i + 1]) << 8 | uint32_t(d[4 * i + 2]) << 16 |
                                     uint32_t(d[4 * i + 3]) << 24;
  return w;
}

// Compares 256-bit numbers whose word 7 is the most significant, so the first difference from the
// top decides. Equal values count as meeting the target.
bool at_or_below(const std::array<uint32_t, 8>& h, const std::array<uint32_t, 8>& t) {
  for (int i = 7; i >= 0; --i)
    if (h[i] != t[i]) return h[i] < t[i];
  return true;
}

class XpFinder : public testing::CleanConfigEnvironment {
 protected:
  void SetUp() override {
    CleanConfigEnvironment::SetUp();
    sd::reset();
    sd::DeviceDesc ada;  // 8.9, 128 SMs
    sd::DeviceDesc blackwell;
    blackwell.major = 12;
    blackwell.minor = 0;
    blackwell.name = "NVIDIA GeForce RTX 5070";
    blackwell.multiprocessors = 48;
    sd::set_devices({ada, blackwell});
    // The fixed seed and the order of the draws (A, B, then key) give every test the same
    // operands, so the hashes and their ranking repeat from run to run.
    std::mt19937 rng(20);
    a.resize(size_t(M) * kXpK);
    b.resize(size_t(N) * kXpK);
    for (auto& x : a) x = int8_t(rng());
    for (auto& x : b) x = int8_t(rng());
    for (auto& x : key) x = uint8_t(rng());
  }
  void TearDown() override {
    // Runs after every test of the fixture, including the one that provokes an illegal address.
    EXPECT_TRUE(sd::problems().empty());
    CleanConfigEnvironment::TearDown();
  }

  // Runs the finder on `device` with the target's words; returns the collected candidates
  // (up to `max`) and the device's count.
  std::vector<GemmCandidate> mine(int device, const std::array<uint32_t, 8>& target, uint32_t* count,
                                  int max = 2048) {
    // EXPECT is used throughout this helper because a fatal ASSERT needs a void function, and this
    // one returns the candidates.
    EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
    int8_t *da = nullptr, *db = nullptr;
    uint8_t *dkey = nullptr, *dtarget = nullptr;
    EXPECT_EQ(cudaMalloc(&da, a.size()), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&db, b.size()), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&dkey, 32), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&dtarget, 32), cudaSuccess);
    cudaMemcpy(da, a.data(), a.size(), cudaMemcpyHostToDevice);
    cudaMemcpy(db, b.data(), b.size(), cudaMemcpyHostToDevice);
    cudaMemcpy(dkey, key.data(), 32, cudaMemcpyHostToDevice);
    cudaMemcpy(dtarget, target.data(), 32, cudaMemcpyHostToDevice);
    cudaStream_t stream;
    EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    EXPECT_EQ(xp_launch(da, db, M, N, kXpK, dkey, dtarget, stream), 1);
    // The launch is asynchronous, so the stream is drained before the hits are collected and the
    // counter is read.
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<GemmCandidate> out(static_cast<size_t>(max));
    const int got = xp_collect(out.data(), max);
    EXPECT_GE(got, 0);
    // A failed collect returns a negative number; clamping it yields an empty list rather than a
    // huge size.
    out.resize(size_t(std::max(got, 0)));
    // The counter is read separately from the list since it can exceed the number of stored hits:
    // 2048 against 1024 in the all-ones test.
    cudaMemcpy(count, xp_device_state()->count, 4, cudaMemcpyDeviceToHost);
    cudaStreamDestroy(stream);
    cudaFree(da);
    cudaFree(db);
    cudaFree(dkey);
    cudaFree(dtarget);
    return out;
  }

  std::vector<int8_t> a, b;
  Digest32 key;
};

TEST_F(XpFinder, AnAllOnesTargetHitsEveryBlockAndTheCountIsTheTrueTotal) {
  std::array<uint32_t, 8> all;
  // The largest 256-bit value, which no hash can exceed, so each block must hit.
  all.fill(0xffffffffu);
  for (int device : {0, 1}) {
    uint32_t count = 0;
    const std::vector<GemmCandidate> got = mine(device, all, &count);
    // Evaluated left to right: 2048 / 16 = 128, times 256 = 32768, divided by 16 = 2048.
    EXPECT_EQ(count, uint32_t(M / 16 * N / 16)) << "device " << device;
    ASSERT_EQ(got.size(), size_t(kXpMaxHits)) << "the list holds the first 1024";
    for (size_t j = 0; j < got.size(); ++j) {
      // Codes must equal their list positions, so the stored hits are blocks 0 to 1023 in order,
      // not just some 1024 of the 2048.
      EXPECT_EQ(got[j].code, uint32_t(j));
      EXPECT_EQ(got[j].lane, 0u);
      EXPECT_EQ(got[j].row % 16, 0u);
      EXPECT_EQ(got[j].col % 16, 0u);
    }
  }
  const auto log = sd::launch_log();
  // One launch per entry over both devices shows that each architecture got its own kernel. The
  // grids of 128 and 48 blocks match the devices' multiprocessor counts.
  ASSERT_EQ(sd::launches_of(kXpEntry89).size(), 1u);
  ASSERT_EQ(sd::launches_of(kXpEntry120).size(), 1u);
  EXPECT_EQ(sd::launches_of(kXpEntry89)[0].grid.x, 128u);
  EXPECT_EQ(sd::launches_of(kXpEntry120)[0].grid.x, 48u);
}

TEST_F(XpFinder, ATargetFromOneBlocksHashFindsExactlyTheBlocksAtOrBelowIt) {
  const std::vector<Digest32> ref = reference_hashes(a, b, key);
  std::vector<std::array<uint32_t, 8>> sorted;
  for (const Digest32& d : ref) sorted.push_back(words(d));
  // std::sort needs a strict order, and at_or_below is true for equal values, so equality is
  // excluded explicitly.
  std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return at_or_below(x, y) && x != y; });
  // Index 99 is the hundredth smallest hash, and the target test includes equality, so this block
  // hits as well.
  const std::array<uint32_t, 8> target = sorted[99];  // 100 blocks at or below it
  std::set<std::pair<uint32_t, uint32_t>> want;
  for (size_t t = 0; t < ref.size(); ++t) {
    if (at_or_below(words(ref[t]), target)) want.insert({uint32_t(t / (N / 16) * 16), uint32_t(t % (N / 16) * 16)});
  }
  // Fails if ties at the target value would push the number above 100, which the counts below
  // depend on.
  ASSERT_EQ(want.size(), 100u);
  for (int device : {0, 1}) {
    uint32_t count = 0;
    const std::vector<GemmCandidate> got = mine(device, target, &count);
    EXPECT_EQ(count, 100u);
    // Sets make the comparison independent of the order in which hits were stored. Together with
    // the count of exactly 100, a block reported twice would also show, since another would then
    // be missing.
    std::set<std::pair<uint32_t, uint32_t>> found;
    for (const GemmCandidate& c : got) found.insert({c.row, c.col});
    EXPECT_EQ(found, want) << "device " << device;
  }
}

TEST_F(XpFinder, ACandidateIsRecheckedFromTheDevicesOperandsAndOpensItsBlock) {
  // Row 48 and column 160 are the fourth row block and the eleventh column block. The opening
  // covers 16 indices from each start, so it ends at 63 and 175. No kernel is launched in this
  // test; the candidate is made by hand.
  const GemmCandidate c{48, 160, 0, 0};
  const RowColIndices open = candidate_opening(c);
  ASSERT_EQ(open.rows.size(), 16u);
  ASSERT_EQ(open.cols.size(), 16u);
  EXPECT_EQ(open.rows.front(), 48u);
  EXPECT_EQ(open.rows.back(), 63u);
  EXPECT_EQ(open.cols.front(), 160u);
  EXPECT_EQ(open.cols.back(), 175u);

  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  int8_t *da = nullptr, *db = nullptr;
  uint8_t *dkey = nullptr, *dtarget = nullptr;
  ASSERT_EQ(cudaMalloc(&da, a.size()), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&db, b.size()), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dkey, 32), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dtarget, 32), cudaSuccess);
  cudaMemcpy(da, a.data(), a.size(), cudaMemcpyHostToDevice);
  cudaMemcpy(db, b.data(), b.size(), cudaMemcpyHostToDevice);
  cudaMemcpy(dkey, key.data(), 32, cudaMemcpyHostToDevice);
  // The reference hash of the block, by the CPU transcript over the host operands.
  RowColIndices local;
  for (uint64_t i = 0; i < 16; ++i) {
    local.rows.push_back(i);
    local.cols.push_back(i);
  }
  const Digest32 want = tile_transcript_hash(reinterpret_cast<const uint8_t*>(a.data()) + 48 * kXpK,
                                             reinterpret_cast<const uint8_t*>(b.data()) + 160 * kXpK, local, key,
                                             kXpK, kXpRank);
  // Equal meets; one below does not.
  std::array<uint32_t, 8> target = words(want);
  for (bool equal : {true, false}) {
    // With a non-zero low word the subtraction borrows nothing from the higher words, so the
    // target becomes exactly the hash minus one: the closest value that must be refused.
    if (!equal) target[0] -= 1;  // the low word of this hash is not 0 (checked below)
    cudaMemcpy(dtarget, target.data(), 32, cudaMemcpyHostToDevice);
    const XpRecheck r = xp_cpu_recheck(da, db, dkey, dtarget, c, kXpK, kXpRank);
    // The hash must be the same in both rounds, as only the target changed.
    EXPECT_EQ(r.hash, want);
    EXPECT_EQ(r.meets, equal);
  }
  EXPECT_NE(words(want)[0], 0u);
  cudaFree(da);
  cudaFree(db);
  cudaFree(dkey);
  cudaFree(dtarget);
}

TEST_F(XpFinder, AnOperandShorterThanTheShapeIsAnIllegalAddressNotAnAnswer) {
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  int8_t *da = nullptr, *db = nullptr;
  uint8_t *dkey = nullptr, *dtarget = nullptr;
  ASSERT_EQ(cudaMalloc(&da, a.size() - 1), cudaSuccess);  // one byte short of m x 8192
  ASSERT_EQ(cudaMalloc(&db, b.size()), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dkey, 32), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dtarget, 32), cudaSuccess);
  // The launch itself still reports success; the bad address shows up only when the device is
  // synchronized.
  ASSERT_EQ(xp_launch(da, db, M, N, kXpK, dkey, dtarget, nullptr), 1);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  GemmCandidate out[8];
  EXPECT_EQ(xp_collect(out, 8), -1) << "the lost context fails the collect";
  // The reset drops the lost context and its allocations, which is why the buffers are not freed
  // one by one here.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

}  // namespace
}  // namespace kovra
