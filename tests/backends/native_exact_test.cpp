// The native exact debug kernels' launchers and the "--debug-native-exact-rank-tile" self-test
// on the CUDA stand-in: argument rules and launch shapes from the launch log, the report line
// with correct and with faulty kernels, geometry refusals and CUDA failures at every step.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/backend_table.h"
#include "backends/native_exact.h"
#include "backends/native_exact_self_test.h"
#include "backends/native_exact_twins.h"
#include "common/standin_coverage.h"
#include "pow/transcript_core.h"

namespace kovra {
namespace {

namespace sd = standin;
using namespace native_exact;

// Used twice: the fixture skips its tests when this kernel has no image, and the device test asks
// which architectures it was built for. The launch checks spell the kernel names out again, so a
// rename has to reach those strings too.
constexpr const char* kExactUnit = "vorex_blackwell_native_exact::debug_rank_tile_kernel";

// Compute capability 12.0. The device test below copies this description and overwrites major and
// minor to get GPUs the kernels do not support.
sd::DeviceDesc rtx5090() { return coverage::fake_device("NVIDIA GeForce RTX 5090", 12, 0); }

// Compared as a whole string, so field order, spacing and the absence of a trailing part all
// count. The first_..._idx fields appear only when a comparison fails, which is why none are here.
const std::string kGolden =
    "debug_native_exact_rank_tile candidates=256 hash_mismatches=0 transcript_mismatches=0 "
    "owner_hash_mismatches=0 owner_transcript_mismatches=0 backend_hash_mismatches=0 "
    "backend_bad_counts=0 full_rank_steps=32 full_owner_transcript_mismatches=0 "
    "full_tile_hash_mismatches=0 full_tile_transcript_mismatches=0";

class NativeExact : public ::testing::Test {
 protected:
  void SetUp() override {
    sd::reset();
    KOVRA_SKIP_WITHOUT_IMAGE(rtx5090(), kExactUnit, coverage::unit::kBlackwell);
    sd::set_devices({rtx5090()});
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // Cleared last, so that the launch counts in a test start from zero.
    sd::clear_launch_log();
  }
  void TearDown() override {
    sd::clear_faults();
    native_exact_twins::register_all();  // undo any faulty twin
    EXPECT_TRUE(sd::problems().empty());
  }
};

// ---------------------------------------------------------------------------------------
// Launchers

TEST_F(NativeExact, LauncherArgumentRulesAndLaunchShapes) {
  // One 2 MiB buffer plays every array at once, because only return codes and launch shapes are
  // checked, not results. The largest accepted input is N x K = 256 x 4096 bytes, 1 MiB, so it
  // fits.
  void* buf = nullptr;
  ASSERT_EQ(cudaMalloc(&buf, 256 * 4096 * 2), cudaSuccess);
  auto* p8 = static_cast<const int8_t*>(buf);
  auto* p32 = static_cast<uint32_t*>(buf);
  struct Case {
    const char* what;
    bool null_a, null_hashes;
    int M, N, K, tile_row, tile_col, k_offset, step;
    // The two differ only in the cases with a bad k_offset or step, since the full-tile launcher
    // takes neither argument.
    bool rank_ok, full_ok;  // accepted by the rank-tile launchers / the full-tile launcher
  };
  // The rank tile covers K indices k_offset to k_offset + 127: with K = 4096, offset 3968 ends
  // exactly at 4096 and is accepted, while 3969 would end at 4097 and is refused. Tiles are 128 x
  // 256, so tile_col 1 needs columns 256 to 511: N = 256 is refused and N = 512 fits.
  const Case cases[] = {
      {"one tile, one K block", false, false, 128, 256, 128, 0, 0, 0, 3, true, true},
      {"k_offset = K - 128", false, false, 128, 256, 4096, 0, 0, 4096 - 128, 0, true, true},
      {"k_offset = K - 127", false, false, 128, 256, 4096, 0, 0, 4096 - 127, 0, false, true},
      {"negative k_offset", false, false, 128, 256, 256, 0, 0, -128, 0, false, true},
      {"M = 127", false, false, 127, 256, 128, 0, 0, 0, 0, false, false},
      {"N = 256, tile_col 1", false, false, 128, 256, 128, 0, 1, 0, 0, false, false},
      {"second tile row fits", false, false, 256, 512, 128, 1, 1, 0, 0, true, true},
      {"negative tile row", false, false, 256, 256, 128, -1, 0, 0, 0, false, false},
      {"step -1", false, false, 128, 256, 128, 0, 0, 0, -1, false, true},
      {"K not a multiple of 128", false, false, 128, 256, 192, 0, 0, 0, 0, false, false},
      {"K 0", false, false, 128, 256, 0, 0, 0, 0, 0, false, false},
      {"null A", true, false, 128, 256, 128, 0, 0, 0, 0, false, false},
      {"null hashes", false, true, 128, 256, 128, 0, 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int8_t* A = c.null_a ? nullptr : p8;
    uint32_t* hashes = c.null_hashes ? nullptr : p32;
    // Cleared for each case, so the counts below belong to this case alone.
    sd::clear_launch_log();
    EXPECT_EQ(native_exact_debug_rank_tile(A, p8, p32, hashes, p32, c.M, c.N, c.K, c.tile_row,
                                           c.tile_col, c.k_offset, c.step, nullptr),
              c.rank_ok ? cudaSuccess : cudaErrorInvalidValue);
    EXPECT_EQ(native_exact_owner_debug_rank_tile(A, p8, p32, hashes, p32, c.M, c.N, c.K,
                                                 c.tile_row, c.tile_col, c.k_offset, c.step,
                                                 nullptr),
              c.rank_ok ? cudaSuccess : cudaErrorInvalidValue);
    EXPECT_EQ(native_exact_owner_debug_full_tile(A, p8, p32, hashes, p32, c.M, c.N, c.K,
                                                 c.tile_row, c.tile_col, nullptr),
              c.full_ok ? cudaSuccess : cudaErrorInvalidValue);
    // A refused call must launch nothing. Two launchers share rank_ok and one has full_ok, so an
    // ordinary case logs 3 launches and the offset K - 127 logs 1. Checking the total also catches
    // a launch of some other kernel.
    EXPECT_EQ(sd::launch_log().size(), size_t(c.rank_ok) * 2 + size_t(c.full_ok));
    const auto rank = sd::launches_of("vorex_blackwell_native_exact::debug_rank_tile_kernel");
    const auto owner = sd::launches_of("vorex_blackwell_native_exact::owner_debug_rank_tile_kernel");
    const auto full = sd::launches_of("vorex_blackwell_native_exact::owner_debug_full_tile_kernel");
    ASSERT_EQ(rank.size(), size_t(c.rank_ok));
    ASSERT_EQ(owner.size(), size_t(c.rank_ok));
    ASSERT_EQ(full.size(), size_t(c.full_ok));
    // The same tile is split differently: the first kernel runs as one block of 256 threads, the
    // owner kernel as 256 blocks of 128 threads.
    if (c.rank_ok) {
      EXPECT_EQ(rank[0].grid.x, 1u);
      EXPECT_EQ(rank[0].block.x, 256u);
      EXPECT_EQ(owner[0].grid.x, 256u);
      EXPECT_EQ(owner[0].block.x, 128u);
    }
    if (c.full_ok) {
      EXPECT_EQ(full[0].grid.x, 256u);
      EXPECT_EQ(full[0].block.x, 128u);
      EXPECT_EQ(full[0].shared_mem, 0u);
    }
    // Waits inside the loop so that an error while a kernel runs is reported under the case that
    // launched it, and so that no kernel still uses the buffer when it is freed.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  cudaFree(buf);
}

TEST(NativeExactDevices, OnlyComputeCapability120HasTheKernels) {
  sd::reset();
  for (const auto& [major, minor] : {std::pair{8, 9}, std::pair{9, 0}, std::pair{10, 0}}) {
    sd::DeviceDesc d = rtx5090();
    d.major = major;
    d.minor = minor;
    sd::set_devices({d});
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    void* buf = nullptr;
    ASSERT_EQ(cudaMalloc(&buf, 1 << 16), cudaSuccess);
    auto* p32 = static_cast<uint32_t*>(buf);
    // The geometry is the accepted "one tile, one K block" shape from the test above, so the error
    // can only come from the device. B needs 256 x 128 = 32768 bytes, within the 65536 allocated.
    EXPECT_EQ(native_exact_debug_rank_tile(static_cast<int8_t*>(buf), static_cast<int8_t*>(buf),
                                           p32, p32, p32, 128, 256, 128, 0, 0, 0, 0, nullptr),
              cudaErrorNoKernelImageForDevice)
        << major << "." << minor;
    // Reads and resets the recorded error, so it does not carry over into the next device's round.
    cudaGetLastError();
    cudaFree(buf);
  }
  const std::vector<int> archs = sd::kernel_architectures(kExactUnit);
  EXPECT_EQ(archs, std::vector<int>{120});
}

// ---------------------------------------------------------------------------------------
// The self-test

TEST_F(NativeExact, CorrectKernelsGiveTheGoldenLine) {
  // Taken after SetUp, so the later comparison covers just what the self-test allocates and must
  // free.
  const std::size_t baseline = sd::live_allocations();
  const NativeExactReport r = run_debug_native_exact_rank_tile(blackwell_sm120);
  EXPECT_EQ(r.line, kGolden);
  EXPECT_TRUE(r.clean);
  EXPECT_EQ(sd::live_allocations(), baseline);
  // One launch of each rank-tile kernel and of the debug tile, 32 sequence steps, one full tile.
  EXPECT_EQ(sd::launches_of("vorex_blackwell_native_exact::debug_rank_tile_kernel").size(), 1u);
  EXPECT_EQ(sd::launches_of("vorex_blackwell_native_exact::owner_debug_rank_tile_kernel").size(), 33u);
  EXPECT_EQ(sd::launches_of("vorex_blackwell_native_exact::owner_debug_full_tile_kernel").size(), 1u);
  EXPECT_EQ(sd::launches_of("vorex_blackwell::debug_gemm_tile_kernel").size(), 1u);
}

// The owner kernel folding into the word of the next step: its transcripts are wrong in two
// words per candidate (3 and 4 for step 3), its hashes are right, and the step-by-step
// sequence goes wrong from word 0 on; the full-tile kernel is untouched.
void owner_one_step_late(const sd::BlockCtx& b, const int8_t* A, const int8_t* B,
                         const unsigned* in, unsigned* hashes, unsigned* out, int K, int tile_row,
                         int tile_col, int k_offset, int step) {
  // Only the step is shifted; the data range still comes from k_offset, which is why the hashes
  // stay right while the transcript words move.
  native_exact_twins::owner_rank_tile(b, A, B, in, hashes, out, K, tile_row, tile_col, k_offset,
                                      step + 1);
}

TEST_F(NativeExact, AnOwnerKernelOneStepLateIsReportedWithItsFirstIndex) {
  // Replaces the registered twin for this kernel name; TearDown registers the correct one again.
  sd::register_block_twin("vorex_blackwell_native_exact::owner_debug_rank_tile_kernel",
                          &owner_one_step_late);
  const NativeExactReport r = run_debug_native_exact_rank_tile(blackwell_sm120);
  EXPECT_FALSE(r.clean);
  // 512 is 256 candidates times 2 wrong words. The expected text stops at the equals sign of the
  // full-sequence count, so that number is left open.
  EXPECT_NE(r.line.find(" hash_mismatches=0 transcript_mismatches=0 owner_hash_mismatches=0 "
                        "owner_transcript_mismatches=512 backend_hash_mismatches=0 "
                        "backend_bad_counts=0 full_rank_steps=32 full_owner_transcript_mismatches="),
            std::string::npos)
      << r.line;
  // Index 3 is word 3 of candidate 0, the first word that the shifted step leaves wrong.
  EXPECT_NE(r.line.find(" full_tile_hash_mismatches=0 full_tile_transcript_mismatches=0 "
                        "first_owner_transcript_idx=3 owner_transcript="),
            std::string::npos)
      << r.line;
  EXPECT_NE(r.line.find(" first_full_owner_transcript_idx=0 full_owner_transcript="),
            std::string::npos)
      << r.line;
  // Comparisons that passed must not add a first-index field.
  EXPECT_EQ(r.line.find("first_hash_idx"), std::string::npos);
  EXPECT_EQ(r.line.find("first_full_tile"), std::string::npos);
}

// A debug tile of the consumer-Blackwell unit that leaves columns 192..255 unwritten.
int debug_tile_without_last_band(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts,
                                 int tile_m, int tile_n, int K, cudaStream_t stream) {
  // Runs the real tile first and then zeroes the band. The memsets go to the same stream, so they
  // take effect after the kernel has written.
  const int rc = blackwell_sm120.debug_gemm_tile(A, B, C, counts, tile_m, tile_n, K, stream);
  if (rc != 0) return rc;
  for (int r = 0; r < tile_m; ++r) {
    // Start of the band in row r: with tile_n = 256, row 1 starts at 256 + 192 = 448. The 64 cells
    // cleared from there reach the row's end only for that width.
    const size_t row = size_t(r) * tile_n + 192;
    cudaMemsetAsync(C + row, 0, 64 * 4, stream);
    cudaMemsetAsync(counts + row, 0, 64 * 4, stream);
  }
  return 0;
}

TEST_F(NativeExact, ADebugTileWithAnUnwrittenBandIsReportedWithTheCheckedTile) {
  // A copy of the descriptor with one slot replaced, so the shared blackwell_sm120 stays as it is
  // for other tests.
  MiningBackend partial = blackwell_sm120;
  partial.debug_gemm_tile = &debug_tile_without_last_band;
  const NativeExactReport r = run_debug_native_exact_rank_tile(partial);
  EXPECT_FALSE(r.clean);
  // Columns 192..255 are candidates 192..255 (the fourth column group): every cell of theirs
  // is a bad count, and their hashes differ from the first of them on.
  EXPECT_NE(r.line.find(" backend_hash_mismatches=64 backend_bad_counts=8192 "), std::string::npos)
      << r.line;
  EXPECT_NE(r.line.find(" first_backend_hash_idx=192 backend_hash=0 cpu_hash="), std::string::npos)
      << r.line;
  EXPECT_NE(r.line.find(" checked_tile=128x256 backend_written_tile=128x192"), std::string::npos)
      << r.line;
  EXPECT_NE(r.line.find(" hash_mismatches=0 transcript_mismatches=0 owner_hash_mismatches=0 "
                        "owner_transcript_mismatches=0 "),
            std::string::npos);
}

// Tile slots for a descriptor under test.
int tile_96() { return 96; }
int tile_128() { return 128; }
int tile_256() { return 256; }
int tile_64() { return 64; }

TEST_F(NativeExact, GeometryErrorsAllocateNothing) {
  struct Case {
    const char* what;
    // A null slot is not an error in itself: the "tile_k 256" case leaves the other three null and
    // still gets as far as the tile_k message.
    TileGeometryFn m, n, k, cc;
    const char* error;
  };
  // Must outlive the table below, which keeps pointers into this string.
  const std::string invalid = "blackwell-native exact debug received invalid tile geometry";
  // 256 columns do not divide into groups of 96, as 2 x 96 leaves 64. The Turing case has a usable
  // 128 x 128 tile and is refused for its rank step alone.
  const Case cases[] = {
      {"tile_m 96", tile_96, nullptr, nullptr, nullptr, invalid.c_str()},
      {"tile_n 256 with 96 candidate columns", nullptr, tile_256, nullptr, tile_96,
       invalid.c_str()},
      {"tile_k 256", nullptr, nullptr, tile_256, nullptr,
       "blackwell-native exact debug needs tile_k=128, the exact kernels' rank step; backend "
       "test has tile_k=256"},
      {"Turing's 128 x 128 x 64 tile", tile_128, tile_128, tile_64, nullptr,
       "blackwell-native exact debug needs tile_k=128, the exact kernels' rank step; backend "
       "test has tile_k=64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MiningBackend be = blackwell_sm120;
    // The name is part of the tile_k message, so it is fixed here to match the expected text.
    be.name = "test";
    be.tile_m = c.m;
    be.tile_n = c.n;
    be.tile_k = c.k;
    be.candidate_cols = c.cc;
    sd::clear_launch_log();
    const std::size_t baseline = sd::live_allocations();
    try {
      run_debug_native_exact_rank_tile(be);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Together with the empty launch log, this shows that the refusal leaves no memory behind and
    // comes before any kernel runs.
    EXPECT_EQ(sd::live_allocations(), baseline);
    EXPECT_TRUE(sd::launch_log().empty());
  }
}

TEST_F(NativeExact, ACudaFailureAtAnyStepNamesItAndLeaksNothing) {
  struct Case {
    const char* function;
    int nth;
    const char* label;
  };
  // nth counts calls of that one function within a run, in the self-test's own order. Launches 1
  // to 3 are the single rank-tile checks, 4 to 35 the 32 sequence steps and 36 the full tile.
  // Adding or moving a call in the self-test shifts the later numbers here.
  const Case cases[] = {
      {"cudaMalloc", 1, "cudaMalloc"},
      {"cudaMalloc", 9, "cudaMalloc"},
      {"cudaMalloc", 16, "cudaMalloc"},
      {"cudaMemcpy", 1, "copy native exact debug A"},
      {"cudaMemcpy", 2, "copy native exact debug B"},
      {"cudaMemcpy", 3, "copy native exact debug transcript"},
      {"cudaMemset", 1, "clear native exact debug hashes"},
      {"cudaMemset", 2, "clear native exact debug transcript out"},
      {"cudaMemset", 3, "clear native exact owner debug hashes"},
      {"cudaMemset", 4, "clear native exact owner debug transcript out"},
      {"cudaMemset", 5, "clear backend rank tile C"},
      {"cudaMemset", 6, "clear backend rank tile counts"},
      {"launch", 1, "native_exact_debug_rank_tile"},
      {"launch", 2, "native_exact_owner_debug_rank_tile"},
      {"launch", 3, "backend_debug_rank_tile_gemm"},
      {"cudaDeviceSynchronize", 1, "native exact debug synchronize"},
      {"cudaMemcpy", 4, "copy native exact hashes"},
      {"cudaMemcpy", 5, "copy native exact transcript"},
      {"cudaMemcpy", 6, "copy native exact owner hashes"},
      {"cudaMemcpy", 7, "copy native exact owner transcript"},
      {"cudaMemcpy", 8, "copy backend rank tile C"},
      {"cudaMemcpy", 9, "copy backend rank tile counts"},
      {"cudaMemcpy", 10, "copy native exact full A"},
      {"cudaMemcpy", 11, "copy native exact full B"},
      {"cudaMemcpy", 12, "copy native exact sequence transcript"},
      {"cudaMemset", 7, "clear native exact full-tile hashes"},
      {"cudaMemset", 8, "clear native exact full-tile transcript"},
      {"launch", 4, "native_exact_owner_debug_rank_tile_sequence"},
      {"launch", 35, "native_exact_owner_debug_rank_tile_sequence"},
      {"launch", 36, "native_exact_owner_debug_full_tile"},
      {"cudaDeviceSynchronize", 2, "native exact full sequence synchronize"},
      {"cudaMemcpy", 13, "copy native exact full owner transcript"},
      {"cudaMemcpy", 14, "copy native exact full-tile transcript"},
      {"cudaMemcpy", 15, "copy native exact full-tile hashes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    const std::size_t baseline = sd::live_allocations();
    sd::inject_fault(c.function, c.nth, cudaErrorLaunchFailure);
    try {
      run_debug_native_exact_rank_tile(blackwell_sm120);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 matches only at the start, so the message must begin with the label
      // and a colon; the error text after it is left open.
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.label) + ": ", 0), 0u) << e.what();
    }
    // The fault has to go before the calls below and the next case. Then the recorded error is
    // reset, and the wait lets work launched before the failure finish.
    sd::clear_faults();
    cudaGetLastError();
    cudaDeviceSynchronize();
    EXPECT_EQ(sd::live_allocations(), baseline);
  }
}

}  // namespace
}  // namespace kovra
