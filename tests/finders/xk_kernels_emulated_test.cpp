// The xk image's own code (xk_kernels.h) run instruction by instruction on the block emulator
// (shared memory shadowed, MMA and shuffles with the PTX ISA's semantics), each stage against
// a CPU reference that does not use the stage's functions:
//   - seed stage: the lanes' tails and A seeds against the BLAKE3 library;
//   - plane stage: every byte of the lanes' noised A against the noise generator's reference;
//   - main stage: the transcript state of every candidate of a whole tile, as its warps keep
//     them, and exactly the blocks whose reference transcript hash meets the target, each
//     once, with its lane and code, under the band rasterisation of the shipped images and of
//     bands of two row tiles whose last band is partial;
//   - the diagnostics (count clear, byte fill, row gather, one block's transcript);
// and the emulator reports no race, unlanded read, misaligned access or missing barrier.
// Every warp of a main-stage block runs the whole k loop (rows past the plane repeat its
// last), so a block costs the same however much of its tile the product covers (about 3 s
// emulated): the chained stages mine one whole tile per lane, so that every warp, both m16
// groups of each and every slab change the states compared; the band test covers the third
// row tile and the second column tile in part.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blake3.h"
#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"
#include "finders/xk/xk_blake3.h"
#include "finders/xk/xk_kernels.h"
#include "finders/xk_emulated.h"
#include "finders/xk_reference.h"

namespace kovra {
namespace {

using xk_emulated::Candidates;
using test_data::random_int8;

constexpr int kShippedBand = 15104 / xk::kMainTileRows;  // the images' default A-plane band

std::array<uint8_t, 32> library_hash(const std::vector<uint8_t>& data, const uint8_t* key) {
  blake3_hasher h;
  if (key != nullptr) {
    blake3_hasher_init_keyed(&h, key);
  } else {
    blake3_hasher_init(&h);
  }
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

void expect_clean(const emu::Report& r, const char* stage) { EXPECT_TRUE(r.clean()) << stage << ":\n" << r.text(); }

// Seed, plane and main stage of `lanes` lanes with planes of one tile's rows, chained as the
// native pipeline chains them.
TEST(XkKernelsEmulated, StagesEqualTheCpuReferences) {
  constexpr int kLanes = 2, kRows = xk::kMainTileRows, kColGroups = xk::kMainTileCols / 16;
  constexpr uint64_t kNonceBase = 5000;
  const std::vector<uint8_t> job_key(32, 0x42), b_seed(32, 0x17);
  std::vector<uint8_t> tail_seed(32);
  for (int i = 0; i < 32; ++i) tail_seed[size_t(i)] = uint8_t(3 * i + 1);

  // Seed stage: one block of 128 threads over the lanes' prefix images.
  const std::vector<uint8_t> zeros(size_t(kRows) * 4096 - 16, 0);
  std::vector<uint8_t> prefix(kLanes * xk::kHasherImageBytes), scratch(prefix.size(), 0xcd);
  xk::xk_build_prefix_states(zeros.data(), zeros.size(), job_key.data(), prefix.data(), kLanes);
  std::vector<uint8_t> b_seeds, a_seeds(32 * kLanes, 0xcd), tails(16 * kLanes, 0xcd);
  for (int l = 0; l < kLanes; ++l) b_seeds.insert(b_seeds.end(), b_seed.begin(), b_seed.end());
  emu::Launch seed;
  seed.threads = xk::kSeedThreads;
  expect_clean(emu::run_grid(seed,
                             [&] {
                               xk::xk_seed_stage<emu::EmulatedMma>(scratch.data(), tail_seed.data(), prefix.data(),
                                                                   kLanes, kNonceBase, b_seeds.data(), a_seeds.data(),
                                                                   tails.data());
                             }),
               "seed stage");
  for (int l = 0; l < kLanes; ++l) {
    SCOPED_TRACE(testing::Message() << "lane " << l);
    std::vector<uint8_t> nonce(64, 0);
    for (int i = 0; i < 8; ++i) nonce[size_t(i)] = uint8_t((kNonceBase + uint64_t(l)) >> (8 * i));
    const auto tail = library_hash(nonce, tail_seed.data());
    ASSERT_EQ(std::memcmp(tails.data() + 16 * l, tail.data(), 16), 0);
    std::vector<uint8_t> lane_a = zeros;
    lane_a.insert(lane_a.end(), tail.begin(), tail.begin() + 16);
    const auto a_root = library_hash(lane_a, job_key.data());
    std::vector<uint8_t> pair = b_seed;
    pair.insert(pair.end(), a_root.begin(), a_root.end());
    const auto a_seed = library_hash(pair, nullptr);
    ASSERT_EQ(std::memcmp(a_seeds.data() + 32 * l, a_seed.data(), 32), 0);
  }

  // Plane stage: block (0, lane) writes the lane's rows.
  const uint64_t lane_stride = uint64_t(kRows) * 4096;
  std::vector<int8_t> planes(kLanes * lane_stride, int8_t(0xcd));
  emu::Launch plane;
  plane.grid = emu::Dim3{1, kLanes, 1};
  plane.threads = xk::kPlaneThreads;
  plane.static_smem = xk::kPlaneStaticSmem;
  expect_clean(emu::run_grid(plane,
                             [&] {
                               xk::xk_plane_stage<emu::EmulatedMma>(a_seeds.data(), tails.data(), xk::kTailBytes,
                                                                    kLanes, kRows, uint64_t(kRows), planes.data(),
                                                                    lane_stride);
                             }),
               "plane stage");
  for (int l = 0; l < kLanes; ++l) {
    const std::vector<int8_t> want = xk_test::lane_plane(tails.data() + 16 * l, a_seeds.data() + 32 * l, kRows);
    ASSERT_EQ(std::memcmp(planes.data() + l * lane_stride, want.data(), want.size()), 0) << "lane " << l;
  }

  // Main stage: each lane's block (0, 0), the whole tile: every candidate's state as its warp
  // left it, and the candidates meeting a target that about half of them meet.
  const std::vector<int8_t> B = random_int8(size_t(kColGroups) * 16 * 4096, 7);
  const auto blocks = xk_emulated::reference_blocks(planes, B, kRows / 16, kColGroups, a_seeds);
  const auto target = xk_emulated::median_target(blocks);
  const Candidates want = xk_emulated::meeting(blocks, target.data());
  ASSERT_GT(want.size(), 0u);
  ASSERT_LT(want.size(), blocks.size());
  const auto run = xk_emulated::run_main_stage<kShippedBand>(planes, B, kRows / 16, kColGroups, a_seeds,
                                                             target.data(), emu::Dim3{1, 1, kLanes});
  expect_clean(run.report, "main stage");
  ASSERT_EQ(blocks.size(), size_t(kLanes) * xk::kMainWarps * xk::kWarpBlocks);
  const auto wrong = xk_emulated::wrong_states(run, blocks);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " candidates' states differ from the reference, the first of lane "
                             << wrong[0].lane << " at row " << wrong[0].row << ", column " << wrong[0].col;
  EXPECT_EQ(run.count, want.size());
  EXPECT_EQ(run.candidates, want);
}

// Bands of two row tiles over a grid of 3 x 2 tiles: a whole band, then a last band of one row
// tile, as VOREX_XK_M and VOREX_XK_N make them. The 272 x 384 product covers the third row
// tile and the second column tile in part, so every warp's corner and both of its m16 groups
// report, and rows and columns past the product are repeated, not reported: each of its
// 17 x 24 blocks is reported once.
TEST(XkKernelsEmulated, MainStageMinesEveryTileOnceUnderItsBandRasterisation) {
  constexpr uint64_t kRowGroups = 17, kColGroups = 24;
  const std::vector<int8_t> plane = random_int8(kRowGroups * 16 * 4096, 11);
  const std::vector<int8_t> B = random_int8(kColGroups * 16 * 4096, 12);
  std::vector<uint8_t> seed(32);
  for (int i = 0; i < 32; ++i) seed[size_t(i)] = uint8_t(i * 7);
  const auto blocks = xk_emulated::reference_blocks(plane, B, kRowGroups, kColGroups, seed);
  const std::vector<uint32_t> all_ones(8, 0xffffffffu);
  const auto run =
      xk_emulated::run_main_stage<2>(plane, B, kRowGroups, kColGroups, seed, all_ones.data(), emu::Dim3{3, 2, 1});
  expect_clean(run.report, "main stage");
  EXPECT_EQ(run.count, kRowGroups * kColGroups);
  EXPECT_EQ(run.candidates, xk_emulated::meeting(blocks, all_ones.data()));
}

// Function 6: one thread's transcript state of a block equals the reference state.
TEST(XkKernelsEmulated, BlockTranscriptEqualsTheReference) {
  const std::vector<int8_t> A = random_int8(32 * 4096, 21), B = random_int8(32 * 4096, 22);
  const std::vector<uint8_t> key(32, 0);
  uint32_t got[kTranscriptWords] = {}, want[kTranscriptWords], hash[8];
  xk_test::block_transcript(A.data(), B.data(), 16, 3, key.data(), want, hash);
  emu::Launch one;
  one.threads = 32;
  expect_clean(emu::run_grid(one, [&] { xk::xk_block_state<emu::EmulatedMma>(A.data(), B.data(), 16, 3, got); }),
               "block transcript");
  EXPECT_EQ(std::memcmp(got, want, sizeof got), 0);
}

// Functions 2, 4 and 5 over grids that do not divide their work: each element written once,
// nothing past it.
TEST(XkKernelsEmulated, DiagnosticsWriteEachElementOnce) {
  emu::Launch grid;
  grid.grid = emu::Dim3{3, 1, 1};
  grid.threads = 64;
  {  // count clear: a grid-stride loop over more counts than threads
    std::vector<uint32_t> counts(1000, 7);
    expect_clean(emu::run_grid(grid, [&] { xk::xk_clear_counts<emu::EmulatedMma>(counts.data(), 999); }), "clear");
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 0u), 999);
    EXPECT_EQ(counts[999], 7u);
  }
  {  // byte fill: the grid's 192 threads, 150 bytes
    std::vector<int8_t> bytes(200, 0x55);
    expect_clean(emu::run_grid(grid, [&] { xk::xk_fill_bytes<emu::EmulatedMma>(bytes.data(), 150, 99); }), "fill");
    for (uint64_t i = 0; i < 200; ++i) {
      ASSERT_EQ(bytes[i], i < 150 ? operand_fill::fill_tail_byte(99, i) : int8_t(0x55)) << i;
    }
  }
  {  // row gather: rows 5, 0 and 2 of a 6 x 40 plane
    const std::vector<int8_t> plane = random_int8(6 * 40, 31);
    const std::vector<uint64_t> rows = {5, 0, 2};
    std::vector<int8_t> out(130, 0x55);
    expect_clean(emu::run_grid(grid,
                               [&] {
                                 xk::xk_gather_rows<emu::EmulatedMma>(plane.data(), out.data(), rows.data(), 3, 40);
                               }),
                 "gather");
    for (size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(std::memcmp(out.data() + 40 * r, plane.data() + 40 * rows[r], 40), 0) << r;
    }
    EXPECT_EQ(out[120], 0x55);
  }
}

}  // namespace
}  // namespace kovra
