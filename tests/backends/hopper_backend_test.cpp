// The hopper_sm90 backend and its warp-specialised GEMM launcher on the CPU stand-in: the
// refusals, the cluster launch (grid, attributes, descriptors, parameter blocks) as the
// stand-in recorded it, the failures that must launch nothing, the first-launch stagger,
// the scheduler, and the transcripts of the GEMM's twin against the CPU reference.
#include <cuda.h>
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend_table.h"
#include "backends/blackwell_mining_kernel.h"
#include "backends/hopper_mining_kernel.h"
#include "backends/hopper_twins.h"
#include "backends/hopper_test_support.h"
#include "contract/mining_epilogue.h"
#include "backends/opening_indices.h"
#include "common/standin_coverage.h"
#include "common/tma_map_expect.h"
#include "frame/capture.h"
#include "frame/log.h"
#include "pow/hopper_tile_layout.h"
#include "vorex-gemm/csrc/gemm/hopper_gemm_schedule.h"

namespace kovra {
namespace {

namespace sd = standin;
namespace hg = vorex::hopper_gemm;
namespace hl = hopper_layout;
using namespace hopper_testing;

constexpr const char* kGemm = "vorex::hopper_gemm_ws";

// Sleeps the stagger asked for, recorded instead of slept.
struct Sleeps {
  // Two launching threads may record at the same moment in the side-by-side test.
  std::mutex m;
  // Device ordinal and milliseconds, in the order the launcher asked for them.
  std::vector<std::pair<int, int64_t>> calls;
};
// A function-local static is constructed once even if two threads arrive together. The hook is a
// plain function without captures, so it needs a global place to write to.
Sleeps& sleeps() {
  static Sleeps s;
  return s;
}
// Returns at once, so a test that asks for two minutes of delay still finishes quickly.
void record_sleep(int device, int64_t ms) {
  std::lock_guard<std::mutex> l(sleeps().m);
  sleeps().calls.emplace_back(device, ms);
}

class HopperBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    sd::reset();
    sd::set_devices({h100()});
    KOVRA_SKIP_WITHOUT_IMAGE(h100(), coverage::unit::kHopper);
    hopper_twin::launches().clear();
    // Makes every device's next launch count as its first again; otherwise the recorded waits
    // would depend on which tests had run before.
    hopper_stagger::forget_devices_for_test();
    hopper_stagger::set_sleep_for_test(&record_sleep);
    sleeps().calls.clear();
    // With the variable unset the default step of 1500 ms per ordinal applies, which several tests
    // expect.
    unsetenv("VOREX_HOPPER_LAUNCH_STAGGER_MS");
    // Captured log text is searched for exact substrings, which colour codes would break up.
    log_color_mode = ColorMode::kNever;
  }
  void TearDown() override {
    hopper_stagger::set_sleep_for_test(nullptr);
    unsetenv("VOREX_HOPPER_LAUNCH_STAGGER_MS");
    // The streamed part is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(sd::problems().empty()) << sd::problems().front();
  }
};

// ---------------------------------------------------------------------------------------
// Descriptor and refusals.
// ---------------------------------------------------------------------------------------

TEST_F(HopperBackend, DescriptorIsASplitBackendThatBorrowsTheConsumerBlackwellPreparation) {
  const MiningBackend& be = hopper_sm90;
  EXPECT_STREQ(be.name, "hopper_sm90");
  EXPECT_TRUE(split_backend(be));
  // Compares addresses: the borrowed slots must be the very same functions, not copies that could
  // drift apart.
  EXPECT_EQ(be.fill_int8, &vorex_blackwell_fill_int8);
  EXPECT_EQ(be.noise_gen, &vorex_blackwell_noise_gen);
  EXPECT_EQ(be.apply_sparse_noise, &vorex_blackwell_apply_sparse_noise);
  EXPECT_EQ(be.debug_gemm_tile, &vorex_blackwell_debug_gemm_tile);
  EXPECT_NE(be.sparse_headless_mine_raw, nullptr);
  EXPECT_NE(be.sparse_headless_mine_debug, nullptr);
  EXPECT_NE(be.dump_headless_coords, nullptr);
  // The caller allocates the header and sync by these sizes, so a changed layout has to show up
  // here.
  EXPECT_EQ(be.signal_header_bytes(), 1280u);
  EXPECT_EQ(be.signal_sync_bytes(), 8u);
  EXPECT_EQ(be.tile_m, nullptr);
  EXPECT_EQ(be.candidate_cols, nullptr);
}

TEST_F(HopperBackend, RefusedShapesAndPointersLaunchNothingAndDoNotCountAsAFirstLaunch) {
  // Ordinal 0 has a wait of zero and records no sleep, so only a higher ordinal can show whether a
  // refused call was counted as a first launch.
  sd::set_devices({h100(), h100()});
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  Launch l(256, 512, 256, 128, all_ones());
  struct Case {
    const char* name;
    int M, N, K, rank;
    int null_field;  // 0 none, 1 A, 2 B, 3 header, 4 sync, 5 target, 6 key
  };
  // Starting from an accepted 256 x 512 x 256 launch with rank 128, each row spoils one argument,
  // so the refusal can only come from that one.
  const Case cases[] = {
      {"N 384", 256, 384, 256, 128, 0},  {"M 192", 192, 512, 256, 128, 0},
      {"K 192", 256, 512, 192, 128, 0},  {"rank 64", 256, 512, 256, 64, 0},
      {"M 0", 0, 512, 256, 128, 0},      {"K negative", 256, 512, -128, 128, 0},
      {"null A", 256, 512, 256, 128, 1}, {"null B", 256, 512, 256, 128, 2},
      {"null header", 256, 512, 256, 128, 3}, {"null sync", 256, 512, 256, 128, 4},
      {"null target", 256, 512, 256, 128, 5}, {"null key", 256, 512, 256, 128, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int rc = hopper_sm90.headless_mine_raw(
        c.null_field == 1 ? nullptr : l.A.ptr, c.null_field == 2 ? nullptr : l.B.ptr, c.M, c.N, c.K,
        c.null_field == 3 ? nullptr : l.header, c.null_field == 4 ? nullptr : l.sync.ptr,
        c.null_field == 5 ? nullptr : l.target.ptr, c.null_field == 6 ? nullptr : l.key.ptr, c.rank,
        nullptr, nullptr);
    EXPECT_EQ(rc, cudaErrorInvalidValue);
  }
  // Both lists must be empty: arguments are checked before the stagger marks the device and before
  // anything is launched.
  EXPECT_TRUE(sd::launches_of(kGemm).empty());
  EXPECT_TRUE(sleeps().calls.empty());
  // The smallest accepted shape; device 1's first real launch is the one that waits.
  Launch smallest(128, 256, 128, 128, zero_target());
  EXPECT_EQ(smallest.mine(), 0);
  EXPECT_EQ(sd::launches_of(kGemm).size(), 1u);
  ASSERT_EQ(sleeps().calls.size(), 1u);
  // Ordinal 1 times the default step of 1500 ms. Had a refused call used up the first launch, no
  // sleep would be recorded here.
  EXPECT_EQ(sleeps().calls[0], std::make_pair(1, int64_t{1500}));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(smallest.header->found, 0u);
}

// ---------------------------------------------------------------------------------------
// The launch as the stand-in recorded it.
// ---------------------------------------------------------------------------------------

TEST_F(HopperBackend, GridsClusterAttributesAndSharedMemory) {
  struct Case {
    int M, N;
    dim3 grid;
  };
  // The grid is M / 128 by the count of 256-wide tile columns, rounded up to whole clusters of
  // eight. N 2560 gives 10 columns and so 16 blocks; N 131072 gives 512, already a multiple of
  // eight.
  const Case cases[] = {{128, 256, dim3(1, 8, 1)},
                        {128, 2560, dim3(1, 16, 1)},
                        {4096, 4096, dim3(32, 16, 1)},
                        {128, 131072, dim3(1, 512, 1)}};
  // The launch never runs (nothing synchronises), so one small buffer stands for every
  // operand: the descriptors only need an aligned address.
  DeviceArray<int8_t> operand(4096);
  DeviceArray<uint32_t> words(8);
  DeviceArray<HostSignalSync> sync(1);
  HostSignalHeader header{};
  // Drops the queued launches before the buffers are freed (a free would run them).
  struct DropQueued {
    // Declared after the buffers, so it is destroyed before them. Placed above them, the frees
    // would come first and run launches whose stated extents go far beyond the 4096-byte operand.
    ~DropQueued() { sd::set_devices({h100()}); }
  } drop_queued;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.M) + " x " + std::to_string(c.N));
    // Entry 0 of the record must belong to the current case.
    hopper_twin::launches().clear();
    ASSERT_EQ(hopper_sm90.headless_mine_raw(operand.ptr, operand.ptr, c.M, c.N, 128, &header, sync.ptr,
                                            words.ptr, words.ptr, 128, nullptr, nullptr),
              0);
    ASSERT_EQ(hopper_twin::launches().size(), 1u);
    const hopper_twin::GemmLaunch& g = hopper_twin::launches()[0];
    EXPECT_EQ(g.grid.x, c.grid.x);
    EXPECT_EQ(g.grid.y, c.grid.y);
    EXPECT_EQ(g.grid.z, c.grid.z);
    EXPECT_EQ(g.block.x, 384u);
    EXPECT_EQ(g.block.y * g.block.z, 1u);
    // 193 KB per block, more than the 99 KB a 12.0 device offers in the refusal test below.
    EXPECT_EQ(g.shared_mem, 197632u);
    // One attribute: the 1 x 8 x 1 cluster; no programmatic dependent launch.
    ASSERT_EQ(g.attributes.size(), 1u);
    EXPECT_EQ(g.attributes[0].id, cudaLaunchAttributeClusterDimension);
    EXPECT_EQ(g.attributes[0].val.clusterDim.x, 1u);
    EXPECT_EQ(g.attributes[0].val.clusterDim.y, 8u);
    EXPECT_EQ(g.attributes[0].val.clusterDim.z, 1u);
  }
}

TEST_F(HopperBackend, TensorMapsOfAAndBAsTheEncoderStoredThem) {
  // The row counts 256 and 512 and the row length 384 all differ, so a swapped extent or stride
  // cannot go unnoticed.
  Launch l(256, 512, 384, 128, zero_target());
  ASSERT_EQ(l.mine(), 0);
  ASSERT_EQ(hopper_twin::launches().size(), 1u);
  const hopper_twin::GemmLaunch& g = hopper_twin::launches()[0];
  // Checked first, because the descriptors compared below are filled only when decoding succeeded.
  ASSERT_TRUE(g.maps_decoded);
  struct Expected {
    const char* name;
    const sd::TensorMapDesc& map;
    const void* address;
    uint64_t rows;
    unsigned box_rows;
  };
  // The boxes differ in height: A moves 16 rows at a time, so a 128-row tile takes eight boxes,
  // while one box of B covers all 256 of its rows.
  const Expected expected[] = {{"A", g.a, l.A.ptr, 256, 16}, {"B", g.b, l.B.ptr, 512, 256}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    kovra::testing::expect_int8_operand_map(e.map, e.address, 384, e.rows, e.box_rows);
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// The same operands launched twice must give the same bytes. A field or padding left uninitialised
// in a parameter block could differ between the two calls.
TEST_F(HopperBackend, TwoLaunchesGiveByteIdenticalParameterBlocks) {
  Launch l(128, 256, 128, 128, zero_target());
  ASSERT_EQ(l.mine(), 0);
  ASSERT_EQ(l.mine(), 0);
  ASSERT_EQ(hopper_twin::launches().size(), 2u);
  // Both references are taken after the second launch, because adding to the record could have
  // moved the first entry.
  const auto& a = hopper_twin::launches()[0];
  const auto& b = hopper_twin::launches()[1];
  EXPECT_TRUE(a.mainloop == b.mainloop);
  EXPECT_TRUE(a.epilogue == b.epilogue);
  EXPECT_TRUE(a.scheduler == b.scheduler);
  // The epilogue block carries only null operands and the extents.
  std::vector<uint8_t> zeros(7 * sizeof(void*), 0);
  // Looks only at the leading seven pointer slots; the extents that follow them are not zero.
  EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), a.epilogue.begin()));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// A device whose opt-in limit is below the GEMM's shared memory (a forced run on 12.0).
TEST_F(HopperBackend, SharedMemoryRefusalOnA120DeviceReportsTheLimitAndLaunchesNothing) {
  sd::set_devices({device("NVIDIA GeForce RTX 5090", 12, 0)});
  DeviceArray<int8_t> operand(128 * 256);
  DeviceArray<uint32_t> words(8);
  DeviceArray<HostSignalSync> sync(1);
  HostSignalHeader header{};
  int rc = -1;
  // The refusal is reported as text on the error stream, so the call runs under capture and the
  // text is checked together with the return code.
  const testing::Captured cap = testing::capture_output([&] {
    rc = hopper_sm90.headless_mine_raw(operand.ptr, operand.ptr, 128, 256, 128, &header, sync.ptr,
                                       words.ptr, words.ptr, 128, nullptr, nullptr);
  });
  EXPECT_EQ(rc, cudaErrorInvalidValue);
  // The sizes in the message come from the launch and the device: 197632 / 1024 is 193 and 101376
  // / 1024 is 99.
  EXPECT_NE(cap.err.find("TORCH_CHECK failed: false at miner/vorex-gemm/csrc/gemm/vorex_gemm_host.h:112: "
                         "Failed to set shared memory size. Requested: 197632 bytes (193 KB), Device "
                         "limit: 101376 bytes (99 KB). Error: "),
            std::string::npos)
      << cap.err;
  EXPECT_TRUE(sd::launches_of(kGemm).empty());
  // The failed attribute call must not leave its error pending, or the next unrelated check in the
  // caller would report it.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // Without a 9.0 image the unit's own coordinate dump refuses to run as well.
  DeviceArray<uint16_t> rows(262144), cols(262144);
  DeviceArray<int32_t> meta(2);
  EXPECT_EQ(hopper_sm90.dump_headless_coords(rows.ptr, cols.ptr, meta.ptr, nullptr),
            cudaErrorNoKernelImageForDevice);
}

// Slots 0, 1, 2 and 7 launch the consumer-Blackwell unit's kernels, whose image carries 9.0
// and 12.0: they run on both, where the Hopper unit's own kernels run on 9.0 only.
TEST_F(HopperBackend, BorrowedSlotsRunTheConsumerBlackwellKernelsOn90And120) {
  for (const sd::DeviceDesc& desc : {h100(), device("NVIDIA GeForce RTX 5090", 12, 0)}) {
    SCOPED_TRACE(desc.name);
    KOVRA_SKIP_WITHOUT_IMAGE(desc, coverage::unit::kBlackwell, coverage::unit::kNoise);
    sd::reset();
    sd::set_devices({desc});
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    // Fill: the common generator's bytes, as the sm120 descriptor's own fill gives them.
    DeviceArray<int8_t> filled(5000), expected(5000);
    ASSERT_EQ(hopper_sm90.fill_int8(filled.ptr, 5000, 42, nullptr), 0);
    ASSERT_EQ(blackwell_sm120.fill_int8(expected.ptr, 5000, 42, nullptr), 0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(filled.download(), expected.download());

    // Noise: rank 64 is offered (the mining launch refuses it), rank 32 is not.
    DeviceArray<uint8_t> seed(32);
    DeviceArray<int8_t> a_left(128 * 64), a_right(64 * 128), b_left(128 * 64), b_right(64 * 128);
    EXPECT_EQ(hopper_sm90.noise_gen(64, 128, 128, 128, a_left.ptr, a_right.ptr, b_right.ptr,
                                    b_left.ptr, seed.ptr, seed.ptr, nullptr),
              0);
    EXPECT_EQ(hopper_sm90.noise_gen(32, 128, 128, 128, a_left.ptr, a_right.ptr, b_right.ptr,
                                    b_left.ptr, seed.ptr, seed.ptr, nullptr),
              cudaErrorInvalidValue);

    // Sparse noise: right factors without +1 / -1 entries leave X as it was.
    const int rows = 2, K = 256, rank = 64;
    const std::vector<int8_t> x = random_bytes(size_t(rows) * K, 5);
    DeviceArray<int8_t> X(x.size()), L(size_t(rows) * rank), R(size_t(rank) * K), out(x.size());
    DeviceArray<int16_t> idx1(K), idx2(K);
    X.upload(x);
    // Cleared once per device, so the count of noise launches and the later count of tile launches
    // both start from zero.
    sd::clear_launch_log();
    ASSERT_EQ(hopper_sm90.apply_sparse_noise(X.ptr, L.ptr, R.ptr, out.ptr, idx1.ptr, idx2.ptr,
                                             rows, K, rank, nullptr),
              0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out.download(), x);
    EXPECT_EQ(sd::launches_of("vorex_headless_common::apply_sparse_noise_kernel").size(), 1u);

    // The single-tile check: the 128 x 256 origin tile, every cell once.
    const int tm = 128, tn = 256, tk = 256;
    const std::vector<int8_t> a = random_bytes(size_t(tm) * tk, 7), b = random_bytes(size_t(tn) * tk, 8);
    DeviceArray<int8_t> A(a.size()), B(b.size());
    A.upload(a);
    B.upload(b);
    DeviceArray<int32_t> C(size_t(tm) * tn), counts(size_t(tm) * tn);
    // 192 columns are refused. The buffers are sized for 256, so the shape is the only reason.
    EXPECT_EQ(hopper_sm90.debug_gemm_tile(A.ptr, B.ptr, C.ptr, counts.ptr, tm, tn - 64, tk, nullptr),
              cudaErrorInvalidValue);
    ASSERT_EQ(hopper_sm90.debug_gemm_tile(A.ptr, B.ptr, C.ptr, counts.ptr, tm, tn, tk, nullptr), 0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(sd::launches_of("vorex_blackwell::debug_gemm_tile_kernel").size(), 1u);
    const std::vector<int32_t> c = C.download(), n = counts.download();
    for (int r = 0; r < tm; ++r) {
      for (int col = 0; col < tn; ++col) {
        // 256 products of two int8 values stay below 2^23, so the reference cannot overflow.
        int32_t dot = 0;
        for (int k = 0; k < tk; ++k) dot += int32_t(a[size_t(r) * tk + k]) * b[size_t(col) * tk + k];
        ASSERT_EQ(c[size_t(r) * tn + col], dot) << r << "," << col;
        // A count of exactly one shows that no cell was written twice or left out, which the value
        // alone would not prove.
        ASSERT_EQ(n[size_t(r) * tn + col], 1);
      }
    }
    // Checked inside the loop, so that a problem is reported under the device that caused it.
    EXPECT_TRUE(sd::problems().empty());
  }
}

TEST_F(HopperBackend, FailedStepsBeforeTheLaunchReturnTheirErrorAndLaunchNothing) {
  struct Case {
    const char* name;
    const char* fault;  // injected fault, or "" for a misaligned operand
    // Names the call that should fail; nth below says which occurrence. The two attribute rows
    // therefore depend on call order: the carveout is the second cudaFuncSetAttribute and the
    // cluster permission the third, and another attribute set before them would shift both
    // numbers.
    int nth;
    int code;
    // What the mining call returns. CUDA runtime errors come back unchanged, while the missing
    // encoder entry is turned into an invalid-value error.
    int expected;
  };
  const Case cases[] = {
      {"carveout refused", "cudaFuncSetAttribute", 2, cudaErrorInvalidValue, cudaErrorInvalidValue},
      {"non-portable cluster size refused", "cudaFuncSetAttribute", 3, cudaErrorNotSupported,
       cudaErrorNotSupported},
      {"cluster launch refused", "launch", 1, cudaErrorLaunchOutOfResources,
       cudaErrorLaunchOutOfResources},
      {"encoder entry point missing", "entry:cuTensorMapEncodeTiled", 1, 1, cudaErrorInvalidValue},
      {"A not 16-byte aligned", "", 0, 0, cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sd::reset();
    sd::set_devices({h100()});
    hopper_twin::launches().clear();
    // With an all-ones target every candidate qualifies, so a launch that slipped through would
    // set found in the header.
    Launch l(128, 256, 128, 128, all_ones());
    const int8_t* a = l.A.ptr;
    if (c.fault[0] != '\0') {
      // Armed after the buffers exist, so their allocation and upload cannot use up the counted
      // occurrence.
      sd::inject_fault(c.fault, c.nth, c.code);
    } else {
      // One byte off breaks the 16-byte alignment that a tensor map address needs.
      a = l.A.ptr + 1;
    }
    int rc = -1;
    // Keeps the expected error messages out of the test output.
    testing::capture_output([&] {
      rc = hopper_sm90.headless_mine_raw(a, l.B.ptr, 128, 256, 128, l.header, l.sync.ptr, l.target.ptr,
                                         l.key.ptr, 128, nullptr, nullptr);
    });
    EXPECT_EQ(rc, c.expected);
    sd::clear_faults();
    EXPECT_TRUE(hopper_twin::launches().empty());
    // Runs whatever was queued, so that the header would show a launch the record had missed.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(l.header->found, 0u);
  }
}

// ---------------------------------------------------------------------------------------
// Scheduler.
// ---------------------------------------------------------------------------------------

TEST(HopperScheduler, FastDivmodAgreesWithDivisionAndModulus) {
  // The scheduler divides by multiplying and shifting, and an inexact multiplier is wrong only for
  // some dividends. A fixed seed keeps a failure repeatable.
  std::mt19937 rng(5);
  for (int d : {1, 2, 3, 5, 7, 8, 10, 16, 63, 64, 100, 255, 1024, 1025, 65535, 1 << 20, 123456789}) {
    const cutlass::FastDivmod f(d);
    // A divisor of 1 would need the multiplier 2^32, which does not fit in 32 bits. Zeros stand
    // for that case, and the quotient is the dividend itself.
    if (d == 1) {
      EXPECT_EQ(f.multiplier, 0u);
      EXPECT_EQ(f.shift_right, 0u);
    }
    // Rounding errors show first next to a multiple of the divisor and at the top of the int
    // range, so both are always tried; the random values fill the space between.
    std::vector<int> dividends = {0, 1, d - 1, d, d + 1, 2 * d - 1, 65535, 1 << 24, 0x7fffffff};
    for (int i = 0; i < 2000; ++i) dividends.push_back(static_cast<int>(rng() & 0x7fffffff));
    for (int n : dividends) {
      if (n < 0) continue;
      int q = -1, r = -1;
      f(q, r, n);
      ASSERT_EQ(q, n / d) << n << " / " << d;
      ASSERT_EQ(r, n % d) << n << " % " << d;
    }
  }
}

TEST(HopperScheduler, EveryTileHasExactlyOneBlockAndClustersShareATileRow) {
  struct Case {
    int M, N, tile_group;
    bool along_n;
  };
  // The first four rows use the mining setting, group 1 along N. The others change the group width
  // and direction, which may alter the order of the tiles but not their coverage.
  const Case cases[] = {{128, 256, 1, true},     {128, 2560, 1, true},   {4096, 4096, 1, true},
                        {1024, 131072, 1, true}, {640, 6144, 16, true},  {640, 6144, 3, false},
                        {1152, 2048, 4, false},  {384, 20480, 24, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.M) + " x " + std::to_string(c.N) + " group " + std::to_string(c.tile_group));
    const hg::SchedulerParams p = hg::make_scheduler_params(c.M, c.N, c.tile_group, c.along_n);
    // The same rounding as in the launch: 10 tile columns get a grid 16 blocks wide.
    const dim3 grid(hg::ceil_div(c.M, 128), 8 * hg::ceil_div(hg::ceil_div(c.N, 256), 8));
    const int tiles_m = c.M / 128, tiles_n = c.N / 256;
    // Counts the blocks assigned to each tile. A zero means a tile nobody mines, two means work
    // done twice.
    std::vector<int> owners(size_t(tiles_m) * tiles_n, 0);
    int idle = 0;
    // Steps by whole clusters; r below is the block's place within its cluster.
    for (unsigned y = 0; y < grid.y; y += 8) {
      for (unsigned x = 0; x < grid.x; ++x) {
        const hg::BlockTile first = hg::block_tile(p, int(x), int(y));
        for (unsigned r = 0; r < 8; ++r) {
          const hg::BlockTile t = hg::block_tile(p, int(x), int(y + r));
          ASSERT_EQ(t.tile_row, first.tile_row);
          // A cluster covers eight neighbouring columns of one tile row, starting at a multiple of
          // eight. This fixes the column of each member from its place alone.
          ASSERT_EQ(t.tile_col, first.tile_col + int(r));
          ASSERT_EQ(t.tile_col % 8, int(r));
          ASSERT_GE(t.tile_row, 0);
          ASSERT_LT(t.tile_row, tiles_m);
          // Rounding up to whole clusters leaves blocks past the last column. They have no tile
          // and must not be counted for one.
          if (t.tile_col >= tiles_n) {
            ++idle;
          } else {
            ++owners[size_t(t.tile_row) * tiles_n + t.tile_col];
          }
        }
      }
    }
    EXPECT_TRUE(std::all_of(owners.begin(), owners.end(), [](int n) { return n == 1; }));
    // With 10 of 16 columns in use, each tile row has 6 idle blocks. Together with the owner
    // counts this accounts for every block of the grid.
    EXPECT_EQ(idle, int(grid.x * grid.y) - tiles_m * tiles_n);
  }
  // The mining values: one column cluster per group, consecutive clusters walk its rows.
  const hg::SchedulerParams p = hg::make_scheduler_params(4096, 4096, 1, true);
  // 4096 / 128 is 32 tile rows, and the 16 tile columns make two groups of one cluster each.
  EXPECT_EQ(p.tiles_m, 32);
  EXPECT_EQ(p.groups, 2);
  EXPECT_EQ(p.group_width.divisor, 1);
  EXPECT_EQ(p.group_size.divisor, 32);
  EXPECT_EQ(p.last_group_width.divisor, 1);
  // Numbering clusters along x first, block (5, 8) is in cluster 5 + 32 = 37. 37 / 32 gives the
  // second group, whose columns start at 8, and 37 % 32 gives row 5.
  EXPECT_EQ(hg::block_tile(p, 5, 8).tile_row, 5);
  EXPECT_EQ(hg::block_tile(p, 5, 8).tile_col, 8);
}

// ---------------------------------------------------------------------------------------
// First-launch stagger.
// ---------------------------------------------------------------------------------------

class HopperStagger : public HopperBackend {
 protected:
  // The base set-up installs a single device, so the longer list has to come after it.
  void SetUp() override {
    HopperBackend::SetUp();
    sd::set_devices({h100(), h100(), h100(), h100()});
  }
  // One accepted launch on `device`.
  void launch_on(int device, bool fused = false) {
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    Launch l(128, 256, 128, 128, zero_target());
    if (fused) {
      // One left factor serves both operands, so it is sized for the larger, B with 256 rows. The
      // four index lists of K = 128 entries share a single allocation.
      DeviceArray<int8_t> left(256 * 128), right(128 * 128);
      DeviceArray<int16_t> idx(4 * 128);
      ASSERT_EQ(hopper_sm90.sparse_headless_mine_raw(l.A.ptr, l.B.ptr, left.ptr, left.ptr, right.ptr, right.ptr,
                                                     l.A.ptr, l.B.ptr, idx.ptr, idx.ptr + 128, idx.ptr + 256,
                                                     idx.ptr + 384, 128, 256, 128, 128, l.header, l.sync.ptr,
                                                     l.target.ptr, l.key.ptr, nullptr, nullptr),
                0);
    } else {
      ASSERT_EQ(l.mine(), 0);
    }
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
};

// The wait is the ordinal times the step, and only on a device's first accepted launch. A product
// of zero asks for no sleep at all.
TEST_F(HopperStagger, FirstLaunchOfEachDeviceWaitsInProportionToItsOrdinal) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    std::vector<int> devices;  // first launches, in order
    std::vector<std::pair<int, int64_t>> expected;
  };
  // With the variable unset, device 2 waits 2 x 1500 once; its second launch and both on device 0
  // leave no entry. A leading number is enough, so 250ms on device 3 gives 750. Zero, negative,
  // empty or non-numeric text switches the wait off and does not fall back to the default.
  const Case cases[] = {
      {"unset", nullptr, {0, 2, 2, 0}, {{2, 3000}}},
      {"250ms on device 3", "250ms", {3, 3}, {{3, 750}}},
      {"zero", "0", {1, 2, 3}, {}},
      {"negative", "-5", {1, 3}, {}},
      {"not a number", "abc", {2}, {}},
      {"empty", "", {3}, {}},
      {"leading blanks and sign", "  +40", {1, 2}, {{1, 40}, {2, 80}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts with no device seen, or later rows would find their first launches already
    // used up.
    hopper_stagger::forget_devices_for_test();
    sleeps().calls.clear();
    if (c.value != nullptr) {
      setenv("VOREX_HOPPER_LAUNCH_STAGGER_MS", c.value, 1);
    } else {
      unsetenv("VOREX_HOPPER_LAUNCH_STAGGER_MS");
    }
    for (int d : c.devices) launch_on(d);
    EXPECT_EQ(sleeps().calls, c.expected);
  }
}

// The cap applies to the step and not to the product: an hour becomes 60000 ms, and device 2 then
// waits twice that.
TEST_F(HopperStagger, AStepAboveOneMinuteIsCappedWithAWarning) {
  setenv("VOREX_HOPPER_LAUNCH_STAGGER_MS", "3600000", 1);
  const testing::Captured cap = testing::capture_output([&] { launch_on(2); });
  ASSERT_EQ(sleeps().calls.size(), 1u);
  EXPECT_EQ(sleeps().calls[0], std::make_pair(2, int64_t{120000}));
  EXPECT_NE(cap.err.find("level=WARN"), std::string::npos) << cap.err;
  EXPECT_NE(cap.err.find("component=gemm hopper_launch_stagger_capped value=\"3600000\" step_ms=60000"),
            std::string::npos)
      << cap.err;
  // Exactly one minute is accepted as it is.
  EXPECT_EQ(hopper_stagger::step_ms("60000"), 60000);
  // More digits than a 64-bit integer can hold still end at the cap, and do not wrap or count as
  // no number.
  EXPECT_EQ(hopper_stagger::step_ms("99999999999999999999"), 60000);
}

// Both mining entry points share one set of seen devices, so the wait is spent by whichever comes
// first.
TEST_F(HopperStagger, AFusedFirstLaunchCountsAndTheLaterPlainLaunchDoesNotWait) {
  launch_on(1, true);
  launch_on(1, false);
  EXPECT_EQ(sleeps().calls, (std::vector<std::pair<int, int64_t>>{{1, 1500}}));
}

// Two devices' threads are inside their sleeps at the same time: the set's lock is not held.
std::mutex g_meet_m;
std::condition_variable g_meet_cv;
int g_inside = 0;
bool g_met = false;
void meeting_sleep(int device, int64_t ms) {
  record_sleep(device, ms);
  std::unique_lock<std::mutex> l(g_meet_m);
  ++g_inside;
  g_meet_cv.notify_all();
  if (g_meet_cv.wait_for(l, std::chrono::seconds(10), [] { return g_inside >= 2; })) g_met = true;
}

TEST_F(HopperStagger, TwoDevicesSleepSideBySide) {
  hopper_stagger::set_sleep_for_test(&meeting_sleep);
  std::thread one([&] { launch_on(1); });
  std::thread two([&] { launch_on(2); });
  one.join();
  two.join();
  EXPECT_TRUE(g_met);
  std::vector<std::pair<int, int64_t>> calls = sleeps().calls;
  // Either thread may record first, so the order is fixed before comparing.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<int, int64_t>>{{1, 1500}, {2, 3000}}));
}

// ---------------------------------------------------------------------------------------
// Transcripts, hits and the coordinate dump.
// ---------------------------------------------------------------------------------------

TEST_F(HopperBackend, TheReportedTranscriptIsTheCpuReferenceOfItsCells) {
  // Two tile rows, two tile columns, three folds of rank 128 and one of a second word.
  Launch l(256, 512, 512, 128, all_ones());
  // Shuffling changes which block gets to report first, so the checks must take the tile from the
  // header and assume nothing about the winner.
  sd::set_block_order(sd::BlockOrder::shuffled, 7);
  ASSERT_EQ(l.mine(), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const HostSignalHeader& h = *l.header;
  ASSERT_EQ(h.found, 1u);
  EXPECT_EQ(h.tile_rows, 128);
  EXPECT_EQ(h.tile_cols, 256);
  EXPECT_EQ(h.count, 128);
  ASSERT_GE(h.subtile_hint, 0);
  ASSERT_LT(h.subtile_hint, 256);
  // The listed cells must follow the layout's slot order, not merely form the same set.
  for (int s = 0; s < 128; ++s) {
    EXPECT_EQ(h.rows[s], hl::cell_row(h.subtile_hint, s));
    EXPECT_EQ(h.cols[s], hl::cell_col(h.subtile_hint, s));
  }
  // The header lists 128 single cells; the opening needs their distinct rows and columns, here 2
  // and 64, whose product is again 128. This shape differs from the 8 x 16 sub-tiles of the
  // external kernel.
  const RowColIndices opened = jackpot_opening_indices(h);
  ASSERT_EQ(opened.rows.size(), 2u);
  ASSERT_EQ(opened.cols.size(), 64u);
  EXPECT_EQ(opened.rows[1] - opened.rows[0], 8u);
  // Computed from the host copies of the operands at the reported place, so a wrong tile, hint or
  // fold gives another state.
  const Reference ref = reference(l, int(h.tile_row), int(h.tile_col), h.subtile_hint);
  EXPECT_TRUE(std::equal(ref.state, ref.state + kTranscriptWords, h.transcript_state));
  EXPECT_EQ(std::memcmp(ref.hash.data(), h.kernel_hash, 32), 0);
}

TEST_F(HopperBackend, NothingIsReportedBelowEveryHashOrAfterAnotherBlockReported) {
  Launch none(128, 512, 256, 128, zero_target());
  ASSERT_EQ(none.mine(), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(none.header->found, 0u);
  // A done flag already set: every cluster leaves before its K loop.
  Launch done(128, 512, 256, 128, all_ones());
  // Every tile would hit with the all-ones target, so an empty header can only come from this
  // flag. The test relies on mine() leaving the sync words as they were uploaded.
  const HostSignalSync set{0, 1};
  ASSERT_EQ(cudaMemcpy(done.sync.ptr, &set, sizeof set, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(done.mine(), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(done.header->found, 0u);
}

// The debug instance: per tile, consumer thread and rank step one entry and the thread's 128
// accumulators, in the order the jackpot replay reads them (the transcript's rows and columns
// ascending, value 64 i + j at row i, column j), each written once; idle blocks write nothing.
TEST_F(HopperBackend, TheDebugInstanceDumpsEveryCandidateAtEveryStepInTheReplayOrder) {
  constexpr int kSteps = 3;
  Launch l(128, 512, kSteps * 128, 128, zero_target());
  // One tile row of two tiles, each with all its candidates at three steps: 2 x 256 x 3 = 1536
  // entries.
  const int tiles = 2, entries_n = tiles * hl::kTranscripts * kSteps;
  // One spare entry past the end, which nothing may write (the arrays start zeroed).
  DeviceArray<VorexHeadlessJackpotDumpEntry> entries(entries_n + 1);
  DeviceArray<int32_t> values(size_t(entries_n + 1) * 128);
  DeviceArray<uint32_t> counts(size_t(entries_n + 1) * 128);
  const auto mine_debug = [&](const JackpotDumpArgs& d) {
    return vorex_hopper_headless_mine_raw(l.A.ptr, l.B.ptr, l.M, l.N, l.K, l.header, l.sync.ptr, l.target.ptr,
                                          l.key.ptr, l.rank, nullptr, &d);
  };
  // Each row takes away one output array, and the last asks for zero steps. All are refused before
  // a launch.
  const JackpotDumpArgs refused[] = {{nullptr, values.ptr, counts.ptr, kSteps},
                                     {entries.ptr, nullptr, counts.ptr, kSteps},
                                     {entries.ptr, values.ptr, nullptr, kSteps},
                                     {entries.ptr, values.ptr, counts.ptr, 0}};
  for (const JackpotDumpArgs& d : refused) EXPECT_EQ(mine_debug(d), cudaErrorInvalidValue);
  EXPECT_TRUE(sd::launches_of("vorex::hopper_gemm_ws_debug").empty());

  ASSERT_EQ(mine_debug({entries.ptr, values.ptr, counts.ptr, kSteps}), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(sd::launches_of("vorex::hopper_gemm_ws_debug").size(), 1u);
  // The debug kernel takes the place of the ordinary one; the two do not run together.
  EXPECT_TRUE(sd::launches_of(kGemm).empty());
  EXPECT_EQ(l.header->found, 0u);
  const auto e = entries.download();
  const auto v = values.download();
  const auto n = counts.download();
  int bad_entries = 0, bad_values = 0, bad_counts = 0;
  for (int tile_col = 0; tile_col < tiles; ++tile_col) {
    for (int t = 0; t < hl::kTranscripts; ++t) {
      uint32_t state[kTranscriptWords] = {};
      std::vector<int> rows, cols;
      for (int slot = 0; slot < hl::kCellsPerTranscript; ++slot) {
        rows.push_back(hl::cell_row(t, slot));
        // Dumped columns are looked up in the whole of B, so the tile's offset is added. Rows need
        // none, because M = 128 is a single tile row.
        cols.push_back(tile_col * 256 + hl::cell_col(t, slot));
      }
      // The layout gives cells in slot order, while the replay walks rows and columns ascending.
      // Sorting and removing repeats recovers the two axes.
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      std::sort(cols.begin(), cols.end());
      cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
      ASSERT_EQ(rows.size() * cols.size(), 128u);
      for (int s = 0; s < kSteps; ++s) {
        // The step varies fastest, then the candidate, then the tile: with three steps, tile 1,
        // candidate 2 at step 1 is at 3 x (256 + 2) + 1 = 775.
        const size_t at = size_t(kSteps) * (size_t(hl::kTranscripts) * tile_col + t) + s;
        uint32_t x = 0;
        for (int i = 0; i < 128; ++i) {
          int32_t acc = 0;
          // Starts from k = 0 at every step, because the accumulators are running sums: step 1
          // covers k from 0 to 255.
          for (int k = 0; k < (s + 1) * l.rank; ++k) {
            acc += int32_t(l.a_host[size_t(rows[i / 64]) * l.K + k]) * int32_t(l.b_host[size_t(cols[i % 64]) * l.K + k]);
          }
          x ^= uint32_t(acc);
          // Mismatches are counted and not asserted one by one, so a wrong layout gives a single
          // number and not thousands of failures.
          bad_values += v[at * 128 + i] != acc;
          bad_counts += n[at * 128 + i] != 1u;
        }
        // The fold takes the step number from 1, while the word it changes is read at s, counted
        // from 0.
        transcript_fold(state, uint32_t(s + 1), x);
        const VorexHeadlessJackpotDumpEntry& got = e[at];
        // Over the three steps k_tile is 1, 3, 5 and ll is 128, 256, 384. block_x stays 0 with one
        // tile row, and block_y is the tile column.
        bad_entries += got.block_x != 0u || got.block_y != uint32_t(tile_col) || got.k_tile != uint32_t(2 * s + 1) ||
                       got.transcript_idx != uint32_t(s) || got.xored_tile != x ||
                       got.transcript_word != state[s] || got.ll != uint32_t((s + 1) * 128);
      }
    }
  }
  EXPECT_EQ(bad_entries, 0);
  EXPECT_EQ(bad_values, 0);
  EXPECT_EQ(bad_counts, 0);
  // N 512 fills two of the cluster's eight blocks. The untouched spare entry shows that the six
  // idle ones did not write past the two real tiles.
  EXPECT_TRUE(std::all_of(n.end() - 128, n.end(), [](uint32_t c) { return c == 0u; }));
}

TEST_F(HopperBackend, CoordinateDumpListsEveryTileCellOnceInTranscriptOrder) {
  DeviceArray<uint16_t> rows(262144), cols(262144);
  DeviceArray<int32_t> meta(2);
  EXPECT_EQ(hopper_sm90.dump_headless_coords(nullptr, cols.ptr, meta.ptr, nullptr), cudaErrorInvalidValue);
  ASSERT_EQ(hopper_sm90.dump_headless_coords(rows.ptr, cols.ptr, meta.ptr, nullptr), 0);
  const auto launches = sd::launches_of("vorex_hopper::dump_headless_coords_kernel");
  // A single launch, so the call refused just before for its null pointer started nothing.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].block.x, 256u);
  EXPECT_EQ(launches[0].shared_mem, 0u);
  const auto m = meta.download();
  EXPECT_EQ(m[0], 128);
  EXPECT_EQ(m[1], 256);
  const auto r = rows.download(), c = cols.download();
  std::set<std::pair<int, int>> seen;
  // The kernel's own body ran on the emulated block: value v of thread t is cell v of
  // transcript t, as the one definition of the transcripts has it.
  for (int t = 0; t < 256; ++t) {
    // The first cell of each transcript is its origin. Each thread's slots start 256 apart, though
    // only the first 128 are read here.
    EXPECT_EQ(r[t * 256], hl::origin_row(t));
    EXPECT_EQ(c[t * 256], hl::origin_col(t));
    for (int v = 0; v < 128; ++v) {
      seen.insert({r[t * 256 + v], c[t * 256 + v]});
      ASSERT_EQ(r[t * 256 + v], hl::cell_row(t, v)) << t << "/" << v;
      ASSERT_EQ(c[t * 256 + v], hl::cell_col(t, v)) << t << "/" << v;
    }
  }
  // 256 transcripts of 128 cells make 32768 pairs, so a set of that size means no cell belongs to
  // two transcripts.
  EXPECT_EQ(seen.size(), 128u * 256u);
  // The set is ordered by row first, so its two ends give the lowest and the highest row.
  EXPECT_EQ(seen.begin()->first, 0);
  EXPECT_EQ(seen.rbegin()->first, 127);
}

}  // namespace
}  // namespace kovra
