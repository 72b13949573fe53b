// Noise generation: the parameter record and grid of every instance, and the generator
// (checked against the official BLAKE3 library and against the sparse-noise contract).
#include <gtest/gtest.h>

#include <blake3.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "vorex-gemm/csrc/gemm/noise_generation_host.h"
#include "vorex-gemm/csrc/gemm/noise_generation_kernel.h"
#include "vorex-gemm/csrc/gemm/noise_reference.h"
#include "backends/headless_common.h"
#include "common/standin_coverage.h"
#include "device_buffer.h"
#include "vorex-gemm/noise_emulated.h"
#include "standin/standin.h"

namespace vorex {
namespace {

using noise::Operand;

// Pins the byte offset of each listed field of the parameter record, so that reordering, inserting
// or resizing a field shows up here. The last field starts at 132 and takes 4 bytes, which gives
// the 136 bytes expected below without tail padding.
TEST(NoiseParams, LayoutIsPinned) {
  struct Field {
    size_t offset, expected;
  };
  const Field fields[] = {
      {offsetof(NoiseGenerationParams, a_left), 0},
      {offsetof(NoiseGenerationParams, a_left_aux), 8},
      {offsetof(NoiseGenerationParams, a_right), 16},
      {offsetof(NoiseGenerationParams, a_right_aux), 24},
      {offsetof(NoiseGenerationParams, b_right), 32},
      {offsetof(NoiseGenerationParams, b_right_aux), 40},
      {offsetof(NoiseGenerationParams, b_left), 48},
      {offsetof(NoiseGenerationParams, b_left_aux), 56},
      {offsetof(NoiseGenerationParams, a_k), 64},
      {offsetof(NoiseGenerationParams, b_k), 68},
      {offsetof(NoiseGenerationParams, m), 72},
      {offsetof(NoiseGenerationParams, n), 76},
      {offsetof(NoiseGenerationParams, a_noise_seed), 80},
      {offsetof(NoiseGenerationParams, b_noise_seed), 88},
      {offsetof(NoiseGenerationParams, extra), 96},
      {offsetof(NoiseGenerationParams, extra_count), 104},
      {offsetof(NoiseGenerationParams, a_left_blocks), 108},
      {offsetof(NoiseGenerationParams, a_right_blocks), 112},
      {offsetof(NoiseGenerationParams, a_right_aux_blocks), 116},
      {offsetof(NoiseGenerationParams, b_right_blocks), 120},
      {offsetof(NoiseGenerationParams, b_right_aux_blocks), 124},
      {offsetof(NoiseGenerationParams, b_left_blocks), 128},
      {offsetof(NoiseGenerationParams, extra_blocks), 132},
  };
  // EXPECT rather than ASSERT lets one run report all the offsets that moved, not just the first.
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected);
  // Two distant (R, C) pairs must give the same record size, since rank and thread count are
  // template parameters and not fields.
  EXPECT_EQ(sizeof(NoiseGenerationKernel<64, 32>::Params), 136u);
  EXPECT_EQ(sizeof(NoiseGenerationKernel<512, 128>::Params), 136u);
}

// Makes a non-null pointer that marks a region as present. It must not be dereferenced; the
// parameter and grid arithmetic needs no memory behind it.
int8_t* fake(uintptr_t v) { return reinterpret_cast<int8_t*>(v); }

// The expected counts follow two rules. A left factor takes ceil(rows * R / (32 * C)) blocks: 100
// rows at R 64, C 128 give 6400 / 4096, so 2. A right factor, an aux region or the extra one takes
// ceil(columns / (8 * C)): 1025 columns at C 128 give 1025 / 1024, so 2, and at C 64 they give 3.
// A region with a null pointer takes 0.
TEST(NoiseParams, GridOfEachRegion) {
  struct Case {
    int R, C;
    NoiseGenerationArguments args;
    int32_t blocks[7];  // a_left, a_right, a_right_aux, b_right, b_right_aux, b_left, extra
  };
  NoiseGenerationArguments only_a_left;
  only_a_left.a_left = fake(0x1000);
  only_a_left.m = 100;
  only_a_left.n = 77;
  only_a_left.k = 4096;
  NoiseGenerationArguments full;
  full.a_left = fake(0x1000);
  full.a_right = fake(0x2000);
  full.b_right = fake(0x3000);
  full.b_left = fake(0x4000);
  full.m = full.n = 131072;
  full.k = 4096;
  NoiseGenerationArguments k1000 = full, k1025 = full, rank512 = full, everything = full;
  k1000.k = 1000;
  k1025.k = 1025;
  // Only m shrinks, so the two left factors need different counts: 15104 * 512 / 4096 is 1888 for
  // A, while B keeps 131072 rows and 16384 blocks.
  rank512.m = 15104;
  everything.a_right_aux = fake(0x5000);
  everything.b_right_aux = fake(0x6000);
  everything.extra = fake(0x7000);
  everything.extra_count = 1025;
  const Case cases[] = {
      {64, 128, only_a_left, {2, 0, 0, 0, 0, 0, 0}},
      {128, 128, full, {4096, 4, 0, 4, 0, 4096, 0}},
      {128, 128, k1000, {4096, 1, 0, 1, 0, 4096, 0}},
      {128, 128, k1025, {4096, 2, 0, 2, 0, 4096, 0}},
      {512, 128, rank512, {1888, 4, 0, 4, 0, 16384, 0}},
      {64, 32, full, {8192, 16, 0, 16, 0, 8192, 0}},
      {256, 64, everything, {16384, 8, 8, 8, 8, 16384, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "R=" << c.R << " C=" << c.C << " m=" << c.args.m << " k=" << c.args.k);
    const NoiseGenerationParams p = make_noise_generation_params(c.args, c.R, c.C);
    const int32_t got[7] = {p.a_left_blocks, p.a_right_blocks, p.a_right_aux_blocks, p.b_right_blocks,
                            p.b_right_aux_blocks, p.b_left_blocks, p.extra_blocks};
    int64_t sum = 0;
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(got[i], c.blocks[i]) << "region " << i;
      sum += c.blocks[i];
    }
    // The launch uses this total as its grid width, so it has to equal the sum of the seven
    // regions, with no gap or overlap.
    EXPECT_EQ(p.total_blocks(), sum);
  }
  // The worked example: 8200 blocks for rank 128 at the default profile.
  EXPECT_EQ(make_noise_generation_params(full, 128, 128).total_blocks(), 8200);
  // Absent regions pass 0 as their dimension.
  const NoiseGenerationParams p = make_noise_generation_params(only_a_left, 64, 128);
  // The arguments did carry n 77 and k 4096, but only a_left has a pointer, so just m survives and
  // the dimensions of the absent regions become 0.
  EXPECT_EQ(p.m, 100);
  EXPECT_EQ(p.n, 0);
  EXPECT_EQ(p.a_k, 0);
  EXPECT_EQ(p.b_k, 0);
  EXPECT_EQ(p.extra_count, 0);
}

// One generator step is the standard keyed BLAKE3 hash of its 64-byte block.
TEST(NoiseGenerator, StepIsKeyedBlake3OfTheBlock) {
  // The fixed seed makes the twenty trials repeatable; each one draws a new key and the operand
  // and factor change with the trial number.
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    uint8_t seed[32];
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    const Operand op = trial % 2 ? Operand::kB : Operand::kA;
    const uint32_t factor = static_cast<uint32_t>(trial % 4);
    // Trial 0 pins step 0, and the later trials draw full 64-bit steps so that the upper half of
    // the counter is exercised too.
    const uint64_t step = trial == 0 ? 0 : rng();
    uint8_t block[64] = {};
    // Block layout: the operand's 8-byte tag at 0, the factor as 4 little-endian bytes at 8, the
    // step as 8 little-endian bytes at 12, and zeros from byte 20 to 63. All 64 bytes are hashed,
    // so the zero padding is part of the message.
    std::memcpy(block, op == Operand::kA ? "A_tensor" : "B_tensor", 8);
    for (int i = 0; i < 4; ++i) block[8 + i] = static_cast<uint8_t>(factor >> (8 * i));
    for (int i = 0; i < 8; ++i) block[12 + i] = static_cast<uint8_t>(step >> (8 * i));
    blake3_hasher h;
    blake3_hasher_init_keyed(&h, seed);
    blake3_hasher_update(&h, block, sizeof block);
    uint8_t expected[32];
    blake3_hasher_finalize(&h, expected, 32);

    uint32_t sw[8], w[8];
    noise::seed_words_from_bytes(seed, sw);
    noise::noise_step(sw, op, factor, step, w);
    uint8_t got[32];
    // The generator returns words while the library returns bytes, so the words are stored
    // little-endian before the comparison.
    for (int i = 0; i < 8; ++i) blake3_core::store_le32(got + 4 * i, w[i]);
    EXPECT_EQ(0, std::memcmp(got, expected, 32)) << "trial " << trial;
  }
}

// The backends' sparse-noise step over these factors adds exactly left x right.
TEST(NoiseGenerator, SparseNoiseOfTheFactorsIsTheLowRankProduct) {
  for (int rank : {64, 128, 256, 512}) {
    SCOPED_TRACE(::testing::Message() << "rank=" << rank);
    const int rows = 12, k = 200;
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(rank + i);
    const auto left = noise::left_factor_reference(seed, Operand::kA, rows, rank);
    const auto right = noise::right_factor_reference(seed, Operand::kA, rank, k);
    std::vector<int8_t> x(size_t(rows) * k), out(x.size());
    // Multiplying by 37 and truncating spreads the inputs over the whole int8 range, so some of
    // the additions below wrap around.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int8_t>(i * 37);
    std::vector<int16_t> idx1(k), idx2(k);
    for (int c = 0; c < k; ++c) {
      // A right column has a single +1 and a single -1, so two row indices per column can replace
      // a multiplication by the full rank.
      kovra::headless_common::extract_sparse_indices_thread(right.data(), idx1.data(), idx2.data(), k, rank, c);
    }
    for (int r = 0; r < rows; ++r) {
      kovra::headless_common::apply_sparse_noise_thread(x.data(), left.data() + size_t(r) * rank, idx1.data(),
                                                        idx2.data(), out.data(), rows, k, r, 0, 1, 0, 1);
    }
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < k; ++c) {
        int32_t noise = 0;
        // The dense sum over the whole rank is the independent reference for the index-based path
        // above.
        for (int j = 0; j < rank; ++j) noise += int32_t(left[size_t(r) * rank + j]) * right[size_t(j) * k + c];
        // The sum wraps modulo 256 and does not saturate: 120 plus noise 20 is 140, which is
        // stored as -116.
        ASSERT_EQ(out[size_t(r) * k + c], static_cast<int8_t>(static_cast<uint8_t>(x[size_t(r) * k + c] + noise)))
            << "row " << r << " column " << c;
      }
    }
  }
}

// Walks the row-major rank x k matrix column by column and counts what it finds. The third counter
// catches stray values, for example a 99 left from the initial fill of the emulated buffers.
void expect_one_plus_one_minus(const std::vector<int8_t>& right, int rank, int k) {
  for (int c = 0; c < k; ++c) {
    int plus = 0, minus = 0, other = 0;
    for (int r = 0; r < rank; ++r) {
      const int8_t v = right[size_t(r) * k + c];
      plus += v == 1;
      minus += v == -1;
      other += v != 0 && v != 1 && v != -1;
    }
    ASSERT_EQ(plus, 1) << "column " << c;
    ASSERT_EQ(minus, 1) << "column " << c;
    ASSERT_EQ(other, 0) << "column " << c;
  }
}

// Runs one instance on the emulator and compares all four factors with the element-wise reference.
// Since the buffers start filled with 99, which no right factor may contain, an element skipped by
// the thread mapping shows up as a difference there.
template <int R, int C>
void check_instance(int m, int n, int k) {
  SCOPED_TRACE(::testing::Message() << "R=" << R << " C=" << C << " m=" << m << " n=" << n << " k=" << k);
  noise_emulated::Factors f(m, n, k, R);
  // The arguments hold raw pointers into the vectors and seeds of f, so f has to outlive the run
  // and its vectors must not be resized before it.
  const kovra::emu::Report report = noise_emulated::run<R, C>(f.args);
  EXPECT_TRUE(report.clean()) << report.text();

  EXPECT_EQ(f.a_left, noise::left_factor_reference(f.a_seed, Operand::kA, m, R));
  EXPECT_EQ(f.b_left, noise::left_factor_reference(f.b_seed, Operand::kB, n, R));
  EXPECT_EQ(f.a_right, noise::right_factor_reference(f.a_seed, Operand::kA, R, k));
  EXPECT_EQ(f.b_right, noise::right_factor_reference(f.b_seed, Operand::kB, R, k));
  expect_one_plus_one_minus(f.a_right, R, k);
  expect_one_plus_one_minus(f.b_right, R, k);
  EXPECT_NE(f.a_left, f.b_left);  // the two operands' factors differ
}

// The kernel's thread mapping writes every element of every factor exactly as the
// element-wise reference, for odd row counts and k that is not a multiple of 8.
TEST(NoiseGenerator, ThreadsOfEveryInstanceMatchTheReference) {
  // With 32 threads this case needs two blocks for a_left (20 * 64 / 1024) and two for a right
  // factor (300 / 256), so both have a partly used last block.
  check_instance<64, 32>(20, 33, 300);
  check_instance<64, 64>(20, 33, 300);
  check_instance<64, 128>(100, 65, 1000);
  check_instance<128, 32>(9, 17, 257);
  check_instance<128, 64>(9, 17, 257);
  check_instance<128, 128>(33, 31, 1025);
  check_instance<256, 32>(5, 3, 264);
  check_instance<256, 64>(5, 3, 264);
  check_instance<256, 128>(17, 16, 1030);
  check_instance<512, 128>(9, 8, 1031);
}


// ---------------------------------------------------------------- through the stand-in

namespace standin = kovra::standin;
using testing::DeviceBuffer;

class NoiseLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // A skip raised in SetUp keeps the test body from running, so no test launches a kernel whose
    // image is not available.
    KOVRA_SKIP_WITHOUT_IMAGE(kovra::coverage::current_device(), kovra::coverage::unit::kNoise);
  }
  void TearDown() override { EXPECT_TRUE(standin::problems().empty()); }
};

// Launches the instance with 128 threads through the host code, then compares the downloaded
// factors with the same references as the emulated runs.
template <int R>
void launch_and_compare(int m, int n, int k) {
  SCOPED_TRACE(::testing::Message() << "R=" << R << " m=" << m << " n=" << n << " k=" << k);
  std::vector<uint8_t> a_seed(32), b_seed(32);
  for (int i = 0; i < 32; ++i) {
    a_seed[i] = static_cast<uint8_t>(3 * i);
    b_seed[i] = static_cast<uint8_t>(5 * i + 1);
  }
  DeviceBuffer da(a_seed), db(b_seed);
  DeviceBuffer a_left(static_cast<size_t>(m) * R), a_right(static_cast<size_t>(R) * k);
  DeviceBuffer b_right(static_cast<size_t>(R) * k), b_left(static_cast<size_t>(n) * R);
  NoiseGenerationArguments args;
  args.a_left = a_left.get<int8_t>();
  args.a_right = a_right.get<int8_t>();
  args.b_right = b_right.get<int8_t>();
  args.b_left = b_left.get<int8_t>();
  args.m = m;
  args.n = n;
  args.k = k;
  args.rank = R;
  args.a_noise_seed = da.get<uint8_t>();
  args.b_noise_seed = db.get<uint8_t>();
  // Cleared right before the launch, so the log holds this call's work alone and its size can be
  // required to be one.
  standin::clear_launch_log();
  launch_noise_generation<R, 128>(args, nullptr);

  const auto log = standin::launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].grid.x, unsigned(make_noise_generation_params(args, R, 128).total_blocks()));
  EXPECT_EQ(log[0].block.x, 128u);
  // The same amount is expected for all four ranks, so it must not grow with R.
  EXPECT_EQ(log[0].shared_mem, 8192u);

  // Downloads arrive as unsigned bytes; the conversion turns 255 back into -1 so they compare with
  // the signed references.
  auto as_int8 = [](const std::vector<uint8_t>& v) { return std::vector<int8_t>(v.begin(), v.end()); };
  EXPECT_EQ(as_int8(a_left.download(a_left.size())), noise::left_factor_reference(a_seed.data(), Operand::kA, m, R));
  EXPECT_EQ(as_int8(b_left.download(b_left.size())), noise::left_factor_reference(b_seed.data(), Operand::kB, n, R));
  EXPECT_EQ(as_int8(a_right.download(a_right.size())), noise::right_factor_reference(a_seed.data(), Operand::kA, R, k));
  EXPECT_EQ(as_int8(b_right.download(b_right.size())), noise::right_factor_reference(b_seed.data(), Operand::kB, R, k));
}

// The sizes mix full and partial blocks: 24 rows at rank 512 fill exactly three blocks, while 9
// rows need two with the second mostly empty.
TEST_F(NoiseLaunch, BackendInstancesFillTheReferenceFactors) {
  launch_and_compare<64>(130, 64, 1000);
  launch_and_compare<128>(96, 33, 1025);
  launch_and_compare<256>(40, 17, 2048);
  launch_and_compare<512>(24, 9, 640);
}

TEST_F(NoiseLaunch, LaunchFailureIsRaisedWithTheHeaderLine) {
  DeviceBuffer seed(32), left(64 * 64);
  NoiseGenerationArguments args;
  args.a_left = left.get<int8_t>();
  args.m = 64;
  args.a_noise_seed = seed.get<uint8_t>();
  // Makes the first launch fail, so the call below must turn the CUDA error code into an
  // exception.
  standin::inject_fault("launch", 1, cudaErrorLaunchOutOfResources);
  try {
    launch_noise_generation<64, 128>(args, nullptr);
    ADD_FAILURE() << "not raised";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("CUDA error: ", 0), 0u) << text;
    // The text includes the line number of the launch check, so moving that statement inside the
    // header means updating this string.
    EXPECT_NE(text.find("noise_generation_host.h:54"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vorex
