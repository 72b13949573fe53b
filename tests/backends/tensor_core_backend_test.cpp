// The tensor-core backends (turing_sm75, ampere_sm8x, cmp170hx_sm80, ada_sm89,
// blackwell_sm120, blackwell_native_sm120) through their
// descriptors, on the CPU stand-in: refusal rules and launch geometry from the launch log,
// hits checked against the CPU transcript, the jackpot dump, the debug tile and the
// coordinate dump. One parameterised fixture runs every family.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cuda.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backends/backend_table.h"
#include "backends/opening_indices.h"
#include "backends/tensor_core/tc_candidates.h"
#include "backends/tensor_core/tc_families.h"
#include "backends/tensor_core/tc_shapes.h"
#include "backends/tma_twins.h"
#include "common/device_array.h"
#include "common/standin_coverage.h"
#include "common/tma_map_expect.h"
#include "contract/mining_epilogue.h"
#include "pow/transcript.h"

namespace kovra {
namespace {

namespace sd = standin;

// What the tests expect of one backend, and the parameter of the TensorCoreBackend fixture. The
// geometry comes from the family's traits, while the names, the noise ranks and the sparse band
// are written out by hand in families().
struct Family {
  const char* backend_name;
  const MiningBackend* backend;
  const char* ns;  // kernel namespace
  int tile_m, tile_n, tile_k, group, threads, dynamic_smem;
  std::vector<int> noise_ranks;
  int sparse_band = 0;       // columns per block of the sparse-noise application
  const char* prep_ns = "";  // namespace of the preparation kernels it launches
  bool single_instance = false;  // one mining kernel, which dumps when given dump buffers
  bool rank_step_instance = false;  // TMA family: mining instances <false, R>, R = 1 for rank tile_k
  int tile_smem = 0;                // dynamic shared memory of the debug tile
  bool b_factors_optional = false;  // noise_gen leaves null B factors out
  bool reports_threads = false;     // the coordinate dump writes meta[1]
};

// Builds the record from the traits of F. The initialiser is positional, so a field added to or
// moved within Family must be moved here too; neighbouring ints would otherwise swap without a
// compile error.
template <class F>
Family family(const char* name, const MiningBackend* backend, const char* ns,
              std::vector<int> ranks, int band, const char* prep_ns) {
  return Family{name,      backend,     ns,          F::kTileM,        F::kTileN, F::kTileK,
                F::kGroup, F::kThreads, F::kDynamicSmem, std::move(ranks), band,      prep_ns,
                F::kSingleMiningInstance, tc::TmaOf<F>::kTma, tc::TmaOf<F>::kStageBytes,
                !F::kNoiseNeedsBFactors, F::kReportsThreadCount};
}

// Test names and failure messages show the backend, not the record's bytes.
void PrintTo(const Family& f, std::ostream* os) { *os << f.backend_name; }

// The namespaces must match the kernel names in the launch log exactly. A misspelt one makes
// launches_of return an empty list, which the refusal tests would accept as proof that nothing was
// launched. Two of the families launch their preparation kernels from the common namespace, so
// prep_ns is kept apart from ns.
std::vector<Family> families() {
  return {family<tc::TuringFamily>("turing_sm75", &turing_sm75, "vorex_turing", {64, 128}, 512,
                                   "vorex_turing"),
          family<tc::AmpereFamily>("ampere_sm8x", &ampere_sm8x, "vorex_ampere", {64, 128, 256},
                                   512, "vorex_ampere"),
          family<tc::Cmp170hxFamily>("cmp170hx_sm80", &cmp170hx_sm80, "vorex_cmp170hx",
                                     {64, 128, 256}, 512, "vorex_cmp170hx"),
          family<tc::AdaFamily>("ada_sm89", &ada_sm89, "vorex_ada", {64, 128, 256, 512}, 4096,
                                "vorex_headless_common"),
          family<tc::BlackwellFamily>("blackwell_sm120", &blackwell_sm120, "vorex_blackwell",
                                      {64, 128, 256, 512}, 4096, "vorex_headless_common"),
          family<tc::BlackwellNativeFamily>("blackwell_native_sm120", &blackwell_native_sm120,
                                            "vorex_blackwell_native_impl", {64, 128, 256, 512},
                                            4096, "vorex_blackwell_native_impl")};
}

using coverage::fake_device;

sd::DeviceDesc blackwell_device() { return fake_device("NVIDIA GeForce RTX 5070", 12, 0); }

// A device of the family's own generation (the default device is an 8.9).
sd::DeviceDesc device_for(const Family& f) {
  // Backends not named here get the default device. Code built for an earlier 8.x capability also
  // runs on a later 8.x device, but not across major versions, which is why Turing and the
  // Blackwell families need devices of their own.
  const std::string name = f.backend_name;
  if (name == "turing_sm75") return fake_device("NVIDIA GeForce RTX 2080", 7, 5);
  if (name == "blackwell_sm120") return fake_device("NVIDIA GeForce RTX 5090", 12, 0);
  if (name == "blackwell_native_sm120") return blackwell_device();
  return sd::DeviceDesc{};
}

using kovra::testing::DeviceArray;

std::vector<int8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int8_t> v(n);
  // Maps the draw to -64..63: 0 gives -64 and 127 gives 63. The standard fixes the output of
  // mt19937, so a seed gives the same operands on every platform.
  for (auto& x : v) x = static_cast<int8_t>(static_cast<int>(rng() % 128) - 64);
  return v;
}

// Everything one fused attempt needs, for an M x N x K problem of rank `rank`. The right
// factors hold no +1 / -1 entries, so the noised operands equal the inputs.
struct Attempt {
  // The sizes passed to the operations. Tests overwrite them after construction to ask for a shape
  // that the buffers were not sized for, so they may differ from the allocated sizes.
  int M, N, K, rank;
  std::vector<int8_t> a_host, b_host;
  DeviceArray<int8_t> A, B, a_left, b_left, a_right, b_right, A_noised, B_noised;
  DeviceArray<int16_t> a_idx1, a_idx2, b_idx1, b_idx2;
  DeviceArray<uint32_t> target, key;
  DeviceArray<HostSignalSync> sync;
  HostSignalHeader* header = nullptr;

  // Allocates the buffers from the given sizes and fills both operands with fixed seeds, 1 for A
  // and 2 for B. Each of the eight target words gets target_word: 0xffffffff makes the largest
  // possible target, 0 the smallest.
  Attempt(int m, int n, int k, int r, uint32_t target_word)
      : M(m), N(n), K(k), rank(r), a_host(random_bytes(size_t(m) * k, 1)),
        b_host(random_bytes(size_t(n) * k, 2)), A(size_t(m) * k), B(size_t(n) * k),
        a_left(size_t(m) * r), b_left(size_t(n) * r), a_right(size_t(r) * k),
        b_right(size_t(r) * k), A_noised(size_t(m) * k), B_noised(size_t(n) * k), a_idx1(k),
        a_idx2(k), b_idx1(k), b_idx2(k), target(8), key(8), sync(1) {
    A.upload(a_host);
    B.upload(b_host);
    target.upload(std::vector<uint32_t>(8, target_word));
    // In little-endian memory these words are the bytes 0, 1, 2 up to 31: 0x03020100 is stored as
    // 00 01 02 03. key_digest builds the same bytes for the CPU side, so the two must change
    // together or no hash will match.
    key.upload({0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu, 0x13121110u, 0x17161514u,
                0x1b1a1918u, 0x1f1e1d1cu});
    // The header lives in page-locked host memory, which the device can write directly, so tests
    // read it after a synchronise without a download. Clearing it lets them tell an untouched
    // header from a reported one.
    EXPECT_EQ(cudaMallocHost(&header, sizeof(HostSignalHeader)), cudaSuccess);
    std::memset(header, 0, sizeof(HostSignalHeader));
  }
  // Launches are asynchronous, so a test has to synchronise before its Attempt goes out of scope;
  // otherwise a block could still write to the freed header.
  ~Attempt() { cudaFreeHost(header); }

  // Calls the fused operation, which applies the noise to both operands and then mines. The result
  // only tells whether the work was accepted; hits are visible after cudaDeviceSynchronize. A null
  // override stands for the Attempt's own buffer, so a test that wants to pass a null operand has
  // to call the slot itself.
  int run(const MiningBackend& be, int8_t* a_noised_override = nullptr,
          int8_t* b_noised_override = nullptr) {
    return be.sparse_headless_mine_raw(
        A.ptr, B.ptr, a_left.ptr, b_left.ptr, a_right.ptr, b_right.ptr,
        a_noised_override ? a_noised_override : A_noised.ptr,
        b_noised_override ? b_noised_override : B_noised.ptr, a_idx1.ptr, a_idx2.ptr, b_idx1.ptr,
        b_idx2.ptr, M, N, K, rank, header, sync.ptr, target.ptr, key.ptr, nullptr, nullptr);
  }

  // The same operation with dump buffers. They must have room for steps entries per candidate and
  // tile, and 128 values and counts per entry.
  int run_debug(const MiningBackend& be, VorexHeadlessJackpotDumpEntry* entries, int32_t* values,
                uint32_t* counts, int steps) {
    return be.sparse_headless_mine_debug(A.ptr, B.ptr, a_left.ptr, b_left.ptr, a_right.ptr,
                                         b_right.ptr, A_noised.ptr, B_noised.ptr, a_idx1.ptr,
                                         a_idx2.ptr, b_idx1.ptr, b_idx2.ptr, M, N, K, rank, header,
                                         sync.ptr, target.ptr, key.ptr, entries, values, counts,
                                         steps, nullptr);
  }

  Digest32 key_digest() const {
    Digest32 d;
    for (int i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(i);
    return d;
  }

  // CPU transcript of the header's opening: hash and final state.
  Digest32 cpu_hash(const RowColIndices& open, uint32_t state[kTranscriptWords]) const {
    // Collects the opened rows of A and columns of B in the order of the opening. Both operands
    // are stored as runs of K bytes, so column c of B starts at c * K. The bytes come from the
    // host inputs and not from the noised buffers, so the result matches the kernel only while the
    // noise changes nothing.
    std::vector<uint8_t> rows, cols;
    for (uint64_t r : open.rows) {
      rows.insert(rows.end(), a_host.begin() + r * K, a_host.begin() + (r + 1) * K);
    }
    for (uint64_t c : open.cols) {
      cols.insert(cols.end(), b_host.begin() + c * K, b_host.begin() + (c + 1) * K);
    }
    return tile_transcript_hash(rows.data(), cols.data(), open, key_digest(), K, rank, state);
  }
};

// The mining kernel instance a launch of rank `rank` uses (default: one K step).
std::string mine_kernel(const Family& f, bool debug, int rank = 0) {
  // Spells the instance as the launch log does. For the native Blackwell family, whose K step is
  // 128, rank 128 gives "<false, 1>", rank 256 gives "<false, 0>" and a debug launch gives "<true,
  // 0>". Rank 0 stands for a rank of one K step.
  if (f.single_instance) return std::string(f.ns) + "::headless_mine_kernel";
  if (f.rank_step_instance) {
    const bool rank_step = !debug && (rank == 0 || rank == f.tile_k);
    return std::string(f.ns) + "::headless_mine_kernel<" + (debug ? "true" : "false") + ", " +
           (rank_step ? "1" : "0") + ">";
  }
  return std::string(f.ns) + "::headless_mine_kernel<" + (debug ? "true" : "false") + ">";
}

class TensorCoreBackend : public ::testing::TestWithParam<Family> {
 protected:
  // The reset comes first, so that devices, faults and log entries of an earlier test cannot leak
  // in. The log is cleared last, because the tests count launches and must find only their own.
  void SetUp() override {
    sd::reset();
    KOVRA_SKIP_WITHOUT_IMAGE(device_for(f()), mine_kernel(f(), false));
    sd::set_devices({device_for(GetParam())});
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    sd::clear_launch_log();
  }
  void TearDown() override { EXPECT_TRUE(sd::problems().empty()); }
  const Family& f() const { return GetParam(); }
  const MiningBackend& be() const { return *GetParam().backend; }
  void check_all_ones_target();
};

// ---------------------------------------------------------------------------------------
// Hits

TEST_P(TensorCoreBackend, AllOnesTargetReportsTheCpuTranscriptOfTheOpening) {
  // Any hitting tile may report: the blocks also run in a shuffled order.
  for (const auto order : {sd::BlockOrder::linear, sd::BlockOrder::shuffled}) {
    SCOPED_TRACE(order == sd::BlockOrder::linear ? "linear block order" : "shuffled block order");
    // The seed is fixed, so a failure under the shuffled order can be repeated. Each order gets a
    // fresh Attempt, and a report from the first run cannot stop the second.
    sd::set_block_order(order, 7);
    check_all_ones_target();
  }
}

// Mines with the largest target, so a hit must be reported, and then recomputes that hit on the
// CPU from the header alone. The tile is not fixed in advance, because whichever block reports
// first wins; the checks therefore start from the reported tile and hint.
void TensorCoreBackend::check_all_ones_target() {
  // Two tile rows and two tile columns, three folds of the transcript.
  Attempt at(2 * f().tile_m, 2 * f().tile_n, 3 * f().tile_k * 2, 2 * f().tile_k, 0xffffffffu);
  ASSERT_EQ(at.run(be()), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const HostSignalHeader& h = *at.header;
  ASSERT_EQ(h.found, 1u);
  EXPECT_EQ(h.tile_rows, f().tile_m);
  EXPECT_EQ(h.tile_cols, f().tile_n);
  EXPECT_LT(h.tile_row, 2u);
  EXPECT_LT(h.tile_col, 2u);
  // A candidate has 2 rows x 64 columns = 128 cells, each listed as one row and column pair.
  // Entries after them must still hold the zeros that the Attempt wrote.
  ASSERT_EQ(h.count, 128);
  ASSERT_GE(h.subtile_hint, 0);
  ASSERT_LT(h.subtile_hint, tc::FamilyShapes<tc::AdaFamily>::kCandidates);
  for (int i = 128; i < kSignalRowColEntries; ++i) {
    ASSERT_EQ(h.rows[i], 0);
    ASSERT_EQ(h.cols[i], 0);
  }

  // Every listed cell belongs to the hinted candidate; together they are its 2 x 64 cells.
  std::set<std::pair<int, int>> cells;
  for (int i = 0; i < h.count; ++i) {
    EXPECT_EQ(epilogue::candidate_of_cell(h.rows[i], h.cols[i], f().tile_m), h.subtile_hint);
    // The set drops duplicates, so its size shows whether the 128 entries are distinct cells and
    // not the same few repeated.
    cells.insert({h.rows[i], h.cols[i]});
  }
  EXPECT_EQ(cells.size(), 128u);

  const RowColIndices open = jackpot_opening_indices(h);
  ASSERT_EQ(open.rows.size(), 2u);
  ASSERT_EQ(open.cols.size(), 64u);
  // The two rows of a candidate lie 32 apart in the tile, and turning them into matrix rows adds
  // the same tile offset to both.
  EXPECT_EQ(open.rows[1] - open.rows[0], 32u);
  uint32_t state[kTranscriptWords];
  const Digest32 cpu = at.cpu_hash(open, state);
  EXPECT_EQ(0, std::memcmp(cpu.data(), h.kernel_hash, 32)) << "kernel_hash differs from the CPU";
  EXPECT_EQ(0, std::memcmp(state, h.transcript_state, sizeof(state)));
  // The state is not trivially zero: the comparison above means something.
  bool nonzero = false;
  for (uint32_t w : state) nonzero = nonzero || w != 0;
  EXPECT_TRUE(nonzero);

  const auto sync = at.sync.download();
  // The reporting block must have released the lock, and done must stay set because blocks that
  // start later read it and stop.
  EXPECT_EQ(sync[0].lock, 0u);
  EXPECT_EQ(sync[0].done, 1u);
}

TEST_P(TensorCoreBackend, ZeroTargetReportsNothing) {
  Attempt at(f().tile_m, f().tile_n, 2 * f().tile_k, f().tile_k, 0u);
  ASSERT_EQ(at.run(be()), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  HostSignalHeader zero;
  std::memset(&zero, 0, sizeof(zero));
  // Compares the whole header and not just found, so a block that filled in some fields without
  // completing a report is noticed as well.
  EXPECT_EQ(0, std::memcmp(&zero, at.header, sizeof(zero)));
}

TEST_P(TensorCoreBackend, BlocksStartingAfterAReportDoNoWork) {
  Attempt at(f().tile_m, f().tile_n, f().tile_k, f().tile_k, 0xffffffffu);
  // Starts with the lock free and done already set. With the all-ones target a block that did its
  // work would report, so found staying 0 shows that the blocks looked at done first.
  at.sync.upload({HostSignalSync{0, 1}});
  ASSERT_EQ(at.run(be()), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(at.header->found, 0u);
}

// ---------------------------------------------------------------------------------------
// Refusals and launch geometry (from the stand-in's launch log)

TEST_P(TensorCoreBackend, MiningShapeRulesAndGrid) {
  const int tm = f().tile_m, tn = f().tile_n, tk = f().tile_k, g = f().group;
  struct Case {
    const char* what;
    int M, N, K, rank;
    long long blocks;  // 0: refused with 1
  };
  // Blocks come in whole groups of g per tile column. Three tile rows still need one group, so g
  // blocks. With g = 64, the third case has 65 tile rows, which take two groups, and two columns:
  // 2 * 2 * 64 = 256 blocks.
  const Case cases[] = {
      {"smallest shape", tm, tn, tk, tk, g},
      {"three tile rows, surplus blocks", 3 * tm, tn, tk, tk, g},
      {"a group and one more row, two columns", (g + 1) * tm, 2 * tn, 2 * tk, tk, 2LL * 2 * g},
      {"M not a multiple of the tile", tm + 64, tn, tk, tk, 0},
      {"N not a multiple of the tile", tm, tn + 64, tk, tk, 0},
      {"K not a multiple of the K step", tm, tn, tk + 32, tk, 0},
      {"rank not a multiple of the K step", tm, tn, 2 * tk, tk / 2, 0},
      {"rank 0", tm, tn, tk, 0, 0},
      {"K 0", tm, tn, 0, tk, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sd::clear_launch_log();
    // The buffers are allocated with at least one element, since a case may ask for K 0 or rank 0.
    // The true values are then written into the Attempt, so the operation sees the case as it
    // stands in the table.
    Attempt at(std::max(c.M, 1), std::max(c.N, 1), std::max(c.K, 1), std::max(c.rank, 1), 0u);
    at.M = c.M;
    at.K = c.K;
    at.rank = c.rank;
    // A reported hit makes every block end at once: only the geometry is looked at here.
    at.sync.upload({HostSignalSync{0, 1}});
    const int rc = at.run(be());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Looks up the mining kernel by name because the fused operation also launches noise kernels,
    // and those may be in the log even when mining is refused.
    const auto launches = sd::launches_of(mine_kernel(f(), false));
    if (c.blocks == 0) {
      EXPECT_EQ(rc, cudaErrorInvalidValue);
      EXPECT_TRUE(launches.empty());
    } else {
      EXPECT_EQ(rc, 0);
      ASSERT_EQ(launches.size(), 1u);
      EXPECT_EQ(launches[0].grid.x, static_cast<unsigned>(c.blocks));
      EXPECT_EQ(launches[0].grid.y, 1u);
      EXPECT_EQ(launches[0].block.x, static_cast<unsigned>(f().threads));
      EXPECT_EQ(launches[0].shared_mem, static_cast<size_t>(f().dynamic_smem));
    }
  }
}

TEST_P(TensorCoreBackend, ShapesBeyondOneGridDimensionAreRefused) {
  // Needs the separate mining slot: the fused operation would work on the operands first, and
  // these pointers lead nowhere.
  if (be().headless_mine_raw == nullptr) GTEST_SKIP() << "no separate mining slot";
  // Never dereferenced: the shape is refused before anything is enqueued.
  auto* p8 = reinterpret_cast<const int8_t*>(16);
  auto* p32 = reinterpret_cast<const uint32_t*>(16);
  // 2^30 is a multiple of the tile sizes, so the shape passes the divisibility rules and fails on
  // its size alone. With 128 x 128 tiles it has 2^23 * 2^23 = 2^46 tiles, far more than one grid
  // dimension can count. The pointers are not null, so a null check cannot be what refuses the
  // call.
  const int big = 1 << 30;
  EXPECT_EQ(be().headless_mine_raw(p8, p8, big, big, f().tile_k,
                                   reinterpret_cast<HostSignalHeader*>(16),
                                   reinterpret_cast<HostSignalSync*>(16), p32, p32, f().tile_k,
                                   nullptr, nullptr),
            cudaErrorInvalidValue);
  EXPECT_TRUE(sd::launch_log().empty());
}

TEST_P(TensorCoreBackend, NullPointersAreRefusedBeforeTheirStep) {
  Attempt at(f().tile_m, f().tile_n, f().tile_k, f().tile_k, 0u);
  // B refused after A's noise was enqueued.
  const int rc = be().sparse_headless_mine_raw(
      at.A.ptr, at.B.ptr, at.a_left.ptr, at.b_left.ptr, at.a_right.ptr, at.b_right.ptr,
      at.A_noised.ptr, nullptr, at.a_idx1.ptr, at.a_idx2.ptr, at.b_idx1.ptr, at.b_idx2.ptr, at.M,
      at.N, at.K, at.rank, at.header, at.sync.ptr, at.target.ptr, at.key.ptr, nullptr, nullptr);
  EXPECT_EQ(rc, cudaErrorInvalidValue);
  const auto log = sd::launch_log();
  ASSERT_EQ(log.size(), 2u) << "A's extraction and application only";
  EXPECT_NE(log[0].kernel.find("extract_sparse_indices_kernel"), std::string::npos);
  EXPECT_NE(log[1].kernel.find("apply_sparse_noise_kernel"), std::string::npos);

  // A null key is a mining refusal: after both operands' noise.
  sd::clear_launch_log();
  const int rc2 = be().sparse_headless_mine_raw(
      at.A.ptr, at.B.ptr, at.a_left.ptr, at.b_left.ptr, at.a_right.ptr, at.b_right.ptr,
      at.A_noised.ptr, at.B_noised.ptr, at.a_idx1.ptr, at.a_idx2.ptr, at.b_idx1.ptr, at.b_idx2.ptr,
      at.M, at.N, at.K, at.rank, at.header, at.sync.ptr, at.target.ptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(rc2, cudaErrorInvalidValue);
  // Extraction and application for A, then the same for B: four launches, none of them mining.
  EXPECT_EQ(sd::launch_log().size(), 4u);
  EXPECT_TRUE(sd::launches_of(mine_kernel(f(), false)).empty());

  // A null A refuses before anything is enqueued.
  sd::clear_launch_log();
  const int rc3 = be().sparse_headless_mine_raw(
      nullptr, at.B.ptr, at.a_left.ptr, at.b_left.ptr, at.a_right.ptr, at.b_right.ptr,
      at.A_noised.ptr, at.B_noised.ptr, at.a_idx1.ptr, at.a_idx2.ptr, at.b_idx1.ptr, at.b_idx2.ptr,
      at.M, at.N, at.K, at.rank, at.header, at.sync.ptr, at.target.ptr, at.key.ptr, nullptr,
      nullptr);
  EXPECT_EQ(rc3, cudaErrorInvalidValue);
  EXPECT_TRUE(sd::launch_log().empty());
  // The refused calls left noise launches behind, and these must finish before the Attempt frees
  // its buffers.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_P(TensorCoreBackend, AttributeFailureIsReturnedAndNothingLaunches) {
  // Both attributes are set before every launch with dynamic shared memory; a failure of
  // either is the operation's result and nothing is launched.
  Attempt at(f().tile_m, f().tile_n, f().tile_k, f().tile_k, 0u);
  DeviceArray<int32_t> C(size_t(f().tile_m) * f().tile_n), counts(size_t(f().tile_m) * f().tile_n);
  for (int nth : {1, 2}) {
    SCOPED_TRACE("failing attribute call " + std::to_string(nth));
    sd::clear_launch_log();
    // The fault hits the nth call counted from here. It is cleared and set again before the debug
    // tile, so that the second operation also meets it at its own first or second call.
    sd::inject_fault("cudaFuncSetAttribute", nth, cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(at.run(be()), cudaErrorInvalidDeviceFunction);
    EXPECT_TRUE(sd::launches_of(mine_kernel(f(), false)).empty());
    sd::clear_faults();
    sd::inject_fault("cudaFuncSetAttribute", nth, cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(be().debug_gemm_tile(at.A.ptr, at.B.ptr, C.ptr, counts.ptr, f().tile_m, f().tile_n,
                                   f().tile_k, nullptr),
              cudaErrorInvalidDeviceFunction);
    EXPECT_TRUE(sd::launches_of(std::string(f().ns) + "::debug_gemm_tile_kernel").empty());
    sd::clear_faults();
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_P(TensorCoreBackend, NoiseRanksAndFillRefusals) {
  // The noise kernels live in the kernel library's unit.
  KOVRA_SKIP_WITHOUT_IMAGE(device_for(f()), coverage::unit::kNoise);
  DeviceArray<int8_t> buf(1 << 16);
  DeviceArray<uint8_t> seed(32);
  // Room for 128 rows or columns at rank 512, the largest rank in any family's list. Rank 1024
  // would not fit, but it must be refused before a launch.
  DeviceArray<int8_t> a_left(128 * 512), b_left(128 * 512), a_right(512 * 128),
      b_right(512 * 128);
  for (int rank : {32, 64, 128, 256, 512, 1024}) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    // The answer depends on the family: rank 256 is refused on Turing, which lists 64 and 128, and
    // accepted on Ampere.
    const bool offered =
        std::find(f().noise_ranks.begin(), f().noise_ranks.end(), rank) != f().noise_ranks.end();
    sd::clear_launch_log();
    const int rc = be().noise_gen(rank, 128, 128, 128, a_left.ptr, a_right.ptr, b_right.ptr,
                                  b_left.ptr, seed.ptr, seed.ptr, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto log = sd::launch_log();
    if (!offered) {
      EXPECT_EQ(rc, cudaErrorInvalidValue);
      EXPECT_TRUE(log.empty());
      continue;
    }
    // One launch of the rank's 128-thread instance.
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(sd::launches_of("cutlass::device_kernel<vorex::NoiseGenerationKernel<" +
                              std::to_string(rank) + ", 128> >")
                  .size(),
              1u);
    EXPECT_EQ(log[0].block.x, 128u);
  }
  // A failed launch is the operation's result, unchanged.
  sd::inject_fault("launch", 1, cudaErrorLaunchOutOfResources);
  EXPECT_EQ(be().noise_gen(f().noise_ranks[0], 128, 128, 128, a_left.ptr, a_right.ptr,
                           b_right.ptr, b_left.ptr, seed.ptr, seed.ptr, nullptr),
            cudaErrorLaunchOutOfResources);
  sd::clear_faults();
  // cudaGetLastError returns the pending error and clears it. Success here means that the
  // operation took its launch error with it, so a later, unrelated call cannot pick it up.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // Ada and Blackwell leave a null B factor out of the launch; the others refuse it.
  EXPECT_EQ(be().noise_gen(64, 128, 128, 128, a_left.ptr, a_right.ptr, nullptr, nullptr, seed.ptr,
                           seed.ptr, nullptr),
            f().b_factors_optional ? 0 : cudaErrorInvalidValue);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Clearing after the synchronise lets the single check of an empty log below cover the three
  // refusals that follow.
  sd::clear_launch_log();
  EXPECT_EQ(be().noise_gen(f().noise_ranks[0], 128, 128, 128, nullptr, buf.ptr, buf.ptr, buf.ptr,
                           seed.ptr, seed.ptr, nullptr),
            cudaErrorInvalidValue);
  EXPECT_EQ(be().fill_int8(nullptr, 16, 1, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(be().fill_int8(buf.ptr, 0, 1, nullptr), cudaErrorInvalidValue);
  EXPECT_TRUE(sd::launch_log().empty());

  // count 5: one block of 256 threads, the same bytes as the common generator.
  ASSERT_EQ(be().fill_int8(buf.ptr, 5, 42, nullptr), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto log = sd::launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].grid.x, 1u);
  EXPECT_EQ(log[0].block.x, 256u);
}

TEST_P(TensorCoreBackend, SparseNoiseBandsAndBytes) {
  // K = 5000 columns: ceil(5000 / band) bands per row; rank 8. Column 3 of R holds +1 in rows
  // 2 and 5 and -1 in row 7; every other column holds none and is copied unchanged.
  const int M = 3, K = 5000, rank = 8;
  Attempt at(M, f().tile_n, K, rank, 0u);
  std::vector<int8_t> right(size_t(rank) * K, 0);
  // R is stored row by row with K entries each, so row 5, column 3 is at 5 * 5000 + 3 = 25003.
  right[2 * K + 3] = 1;
  right[5 * K + 3] = 1;
  right[7 * K + 3] = -1;
  at.a_right.upload(right);
  const auto left = random_bytes(size_t(M) * rank, 9);
  at.a_left.upload(left);
  at.M = M;
  at.sync.upload({HostSignalSync{0, 1}});
  // The fused operation refuses M = 3 for mining, after both operands' noise.
  EXPECT_EQ(at.run(be()), cudaErrorInvalidValue);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // The log keeps launch order, so entry 0 is A's and entry 1 is B's; the grid checks below look
  // at A.
  const auto applied = sd::launches_of(std::string(f().prep_ns) + "::apply_sparse_noise_kernel");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].grid.x, unsigned(M));
  // Rounds up to cover the partial last band: 5000 columns take 10 bands of 512, or 2 bands of
  // 4096. The extraction below rounds the same way, to 20 blocks of 256 columns.
  EXPECT_EQ(applied[0].grid.y, unsigned((K + f().sparse_band - 1) / f().sparse_band));
  EXPECT_EQ(applied[0].block.x, 256u);
  EXPECT_EQ(applied[0].shared_mem, size_t(rank));
  const auto extracted =
      sd::launches_of(std::string(f().prep_ns) + "::extract_sparse_indices_kernel");
  ASSERT_EQ(extracted.size(), 2u);
  EXPECT_EQ(extracted[0].grid.x, unsigned((K + 255) / 256));

  const auto noised = at.A_noised.download();
  for (int r = 0; r < M; ++r) {
    for (int c = 0; c < K; ++c) {
      int8_t want = at.a_host[size_t(r) * K + c];
      if (c == 3) {
        // Of the two +1 entries the later row counts, so row 5 of the factor is added and row 2
        // has no effect; row 7 is subtracted for the -1. The sum is formed as int and then cut to
        // 8 bits, so it wraps: 63 + 63 + 64 = 190 becomes -66.
        want = int8_t(uint8_t(int(want) + left[r * rank + 5] - left[r * rank + 7]));
      }
      ASSERT_EQ(noised[size_t(r) * K + c], want) << "row " << r << " column " << c;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Debug dump, debug tile, coordinate dump

TEST_P(TensorCoreBackend, JackpotDumpMatchesTheCpuReplayOfTheWinner) {
  const int steps = 3;
  // One tile row and two tile columns, with the rank equal to the K step, so that K = 3 * tile_k
  // gives exactly three transcript steps.
  Attempt at(f().tile_m, 2 * f().tile_n, steps * f().tile_k, f().tile_k, 0xffffffffu);
  // Each 64 x 64 block of the tile holds 32 candidates of 2 x 64 cells. A 128 x 256 tile has 2 * 4
  // * 32 = 256 of them, which over 3 steps and 2 tiles makes 1536 entries, each with 128 values.
  const int candidates = (f().tile_m / 64) * (f().tile_n / 64) * 32;
  const size_t entries_n = size_t(steps) * candidates * 2;
  DeviceArray<VorexHeadlessJackpotDumpEntry> entries(entries_n);
  DeviceArray<int32_t> values(entries_n * 128);
  DeviceArray<uint32_t> counts(entries_n * 128);

  // Refusals of the dump arguments come after both operands' noise.
  EXPECT_EQ(at.run_debug(be(), entries.ptr, values.ptr, counts.ptr, 0), cudaErrorInvalidValue);
  EXPECT_EQ(at.run_debug(be(), nullptr, values.ptr, counts.ptr, steps), cudaErrorInvalidValue);
  EXPECT_TRUE(sd::launches_of(mine_kernel(f(), true)).empty());

  ASSERT_EQ(at.run_debug(be(), entries.ptr, values.ptr, counts.ptr, steps), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto dump = entries.download();
  const auto vals = values.download();
  const auto cnts = counts.download();
  const HostSignalHeader& h = *at.header;
  ASSERT_EQ(h.found, 1u);
  // The reporting tile wrote every value slot of every candidate and step once (the other
  // tile's block may have ended early after the report).
  const uint64_t first = epilogue::jackpot_entry_index(steps, candidates, 1, h.tile_row,
                                                       h.tile_col, 0, 0);
  for (uint64_t i = first * 128; i < (first + uint64_t(steps) * candidates) * 128; ++i) {
    ASSERT_EQ(cnts[i], 1u) << "value slot " << i;
  }
  const RowColIndices open = jackpot_opening_indices(h);
  // CPU replay of the winner, step by step.
  uint32_t state[kTranscriptWords] = {};
  // The accumulators are kept from step to step, so the XOR of step s covers the dot products from
  // k = 0 up to (s + 1) * rank and not just the last window.
  std::vector<int32_t> acc(128, 0);
  for (int s = 0; s < steps; ++s) {
    for (int cell = 0; cell < 128; ++cell) {
      // Cells run along the columns first: cell 70 is the second opened row and the opened column
      // at index 6.
      const uint64_t r = open.rows[cell / 64], c = open.cols[cell % 64];
      // Adds in unsigned arithmetic, where an overflow wraps, while signed overflow would be
      // undefined.
      uint32_t sum = uint32_t(acc[cell]);
      for (int k = s * at.rank; k < (s + 1) * at.rank; ++k) {
        sum += uint32_t(int32_t(at.a_host[r * at.K + k]) * int32_t(at.b_host[c * at.K + k]));
      }
      acc[cell] = int32_t(sum);
    }
    uint32_t v = 0;
    for (int32_t a : acc) v ^= uint32_t(a);
    const uint32_t word = transcript_fold_word(state[s % 16], v);
    state[s % 16] = word;
    const uint64_t e = epilogue::jackpot_entry_index(steps, candidates, 1, h.tile_row, h.tile_col,
                                                     h.subtile_hint, s);
    SCOPED_TRACE("step " + std::to_string(s));
    EXPECT_EQ(dump[e].block_x, h.tile_row);
    EXPECT_EQ(dump[e].block_y, h.tile_col);
    EXPECT_EQ(dump[e].transcript_idx, uint32_t(s));
    // ll is the end of the window, not its start: with rank 128, step 2 covers k = 256 to 383 and
    // records 384.
    EXPECT_EQ(dump[e].ll, uint32_t((s + 1) * at.rank));
    EXPECT_EQ(dump[e].xored_tile, v);
    EXPECT_EQ(dump[e].transcript_word, word);
    for (int cell = 0; cell < 128; ++cell) ASSERT_EQ(vals[e * 128 + cell], acc[cell]);
  }
  // Ties the dump to the report: the state replayed step by step must equal the one in the header.
  // With three steps only words 0 to 2 have been folded into.
  EXPECT_EQ(0, std::memcmp(state, h.transcript_state, sizeof(state)));
}

TEST_P(TensorCoreBackend, DebugGemmTileComputesTheOriginTileOnce) {
  const int K = 2 * f().tile_k;
  const int tm = f().tile_m, tn = f().tile_n;
  DeviceArray<int8_t> A(size_t(tm) * K), B(size_t(tn) * K);
  const auto a = random_bytes(A.count, 7), b = random_bytes(B.count, 8);
  A.upload(a);
  B.upload(b);
  DeviceArray<int32_t> C(size_t(tm) * tn), counts(size_t(tm) * tn);
  // Each refused call breaks one rule and keeps the other arguments valid: N, M, K, then a null
  // result pointer. The launch count after the accepted call also shows that none of the four
  // launched the kernel.
  EXPECT_EQ(be().debug_gemm_tile(A.ptr, B.ptr, C.ptr, counts.ptr, tm, tn - 64, K, nullptr),
            cudaErrorInvalidValue);
  EXPECT_EQ(be().debug_gemm_tile(A.ptr, B.ptr, C.ptr, counts.ptr, tm - 1, tn, K, nullptr),
            cudaErrorInvalidValue);
  EXPECT_EQ(be().debug_gemm_tile(A.ptr, B.ptr, C.ptr, counts.ptr, tm, tn, K + 32, nullptr),
            cudaErrorInvalidValue);
  EXPECT_EQ(be().debug_gemm_tile(A.ptr, B.ptr, nullptr, counts.ptr, tm, tn, K, nullptr),
            cudaErrorInvalidValue);
  ASSERT_EQ(be().debug_gemm_tile(A.ptr, B.ptr, C.ptr, counts.ptr, tm, tn, K, nullptr), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto launches = sd::launches_of(std::string(f().ns) + "::debug_gemm_tile_kernel");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].grid.x, 1u);
  EXPECT_EQ(launches[0].block.x, unsigned(f().threads));
  EXPECT_EQ(launches[0].shared_mem, size_t(f().tile_smem));
  const auto c = C.download(), n = counts.download();
  for (int r = 0; r < tm; ++r) {
    for (int col = 0; col < tn; ++col) {
      int32_t dot = 0;
      // The operand bytes lie in -64..63, so the sum stays within 4096 * K; for K = 256 that is
      // 1048576, well inside int32_t.
      for (int k = 0; k < K; ++k) dot += int32_t(a[size_t(r) * K + k]) * b[size_t(col) * K + k];
      ASSERT_EQ(c[size_t(r) * tn + col], dot);
      // The kernel counts its writes per cell. A count of 1 rules out both a missed cell and one
      // that two threads computed to the same value, which the comparison of C could not show.
      ASSERT_EQ(n[size_t(r) * tn + col], 1);
    }
  }
}

TEST_P(TensorCoreBackend, CoordinateDumpCoversTheTileOnce) {
  // The dump gives each thread 256 slots, so 262144 entries have room for 1024 threads.
  DeviceArray<uint16_t> rows(262144), cols(262144);
  DeviceArray<int32_t> meta(2);
  EXPECT_EQ(be().dump_headless_coords(nullptr, cols.ptr, meta.ptr, nullptr), cudaErrorInvalidValue);
  ASSERT_EQ(be().dump_headless_coords(rows.ptr, cols.ptr, meta.ptr, nullptr), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto m = meta.download();
  EXPECT_EQ(m[0], 128);
  EXPECT_EQ(m[1], f().reports_threads ? f().threads : 0);
  const auto r = rows.download(), c = cols.download();
  std::vector<int> seen(size_t(f().tile_m) * f().tile_n, 0);
  for (int t = 0; t < f().threads; ++t) {
    // Thread t's coordinates start at t * 256, and only the first m[0] = 128 of its slots are
    // read. For a 128 x 256 tile and 256 threads, 256 * 128 = 32768 coordinates match the number
    // of cells, so each cell must be hit exactly once.
    for (int v = 0; v < m[0]; ++v) ++seen[size_t(r[t * 256 + v]) * f().tile_n + c[t * 256 + v]];
  }
  for (int s : seen) ASSERT_EQ(s, 1);
}

INSTANTIATE_TEST_SUITE_P(Families, TensorCoreBackend, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           // googletest accepts only letters, digits and underscores in these
                           // names, which a new backend name has to respect.
                           return std::string(info.param.backend_name);
                         });

// ---------------------------------------------------------------------------------------
// Descriptors and devices

TEST(TensorCoreTable, SlotsOfTheFamilies) {
  // The native Blackwell backend is not in this list because it fills in the geometry slots that
  // must be null here; NativeBackend tests it.
  for (const MiningBackend* b :
       {&turing_sm75, &ampere_sm8x, &ada_sm89, &cmp170hx_sm80, &blackwell_sm120}) {
    SCOPED_TRACE(b->name);
    EXPECT_NE(b->fill_int8, nullptr);
    EXPECT_NE(b->noise_gen, nullptr);
    EXPECT_NE(b->sparse_headless_mine_raw, nullptr);
    EXPECT_NE(b->sparse_headless_mine_debug, nullptr);
    EXPECT_NE(b->dump_headless_coords, nullptr);
    EXPECT_NE(b->debug_gemm_tile, nullptr);
    EXPECT_EQ(b->signal_header_bytes(), 1280u);
    EXPECT_EQ(b->signal_sync_bytes(), 8u);
    EXPECT_EQ(b->candidate_cols, nullptr);
    // split_backend must be false for the two backends whose separate noise and mining slots are
    // null, as the next loop checks, and true for the other three.
    EXPECT_EQ(split_backend(*b), b != &cmp170hx_sm80 && b != &blackwell_sm120);
  }
  for (const MiningBackend* b : {&cmp170hx_sm80, &blackwell_sm120}) {
    EXPECT_EQ(b->apply_sparse_noise, nullptr) << b->name;
    EXPECT_EQ(b->headless_mine_raw, nullptr) << b->name;
  }
  EXPECT_EQ(turing_sm75.tile_m(), 128);
  EXPECT_EQ(turing_sm75.tile_n(), 128);
  EXPECT_EQ(turing_sm75.tile_k(), 64);
  for (const MiningBackend* b : {&ampere_sm8x, &ada_sm89, &cmp170hx_sm80, &blackwell_sm120}) {
    EXPECT_EQ(b->tile_m, nullptr);
    EXPECT_EQ(b->tile_n, nullptr);
    EXPECT_EQ(b->tile_k, nullptr);
  }
}

class TensorCoreDevices : public ::testing::Test {
 protected:
  void SetUp() override { sd::reset(); }
};

// Images do not carry over between major compute capabilities. Turing's is tried on an 8.6 device,
// then the other four backends on a 7.5 device, and the operation must return the launch error as
// it is.
TEST_F(TensorCoreDevices, ForcedOnADeviceWithoutAnImageFailsWithNoKernelImage) {
  sd::DeviceDesc ampere;
  ampere.name = "NVIDIA GeForce RTX 3080";
  ampere.major = 8;
  ampere.minor = 6;
  sd::set_devices({ampere});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  DeviceArray<int8_t> buf(64);
  EXPECT_EQ(turing_sm75.fill_int8(buf.ptr, 64, 1, nullptr), cudaErrorNoKernelImageForDevice);

  sd::DeviceDesc turing;
  turing.name = "NVIDIA GeForce RTX 2080";
  turing.major = 7;
  turing.minor = 5;
  sd::set_devices({turing});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // A new buffer, allocated after the devices were replaced; the first one was made on the earlier
  // device.
  DeviceArray<int8_t> buf2(64);
  for (const MiningBackend* b : {&ampere_sm8x, &ada_sm89, &cmp170hx_sm80, &blackwell_sm120}) {
    EXPECT_EQ(b->fill_int8(buf2.ptr, 64, 1, nullptr), cudaErrorNoKernelImageForDevice) << b->name;
  }
  // Clears any error still pending from the expected failures, so that it cannot show up in a
  // later test.
  cudaGetLastError();
}

TEST_F(TensorCoreDevices, BlackwellHasImagesFor90And120Only) {
  // 9.0 for the operations Hopper's descriptor may borrow, 12.0 for its own mining; 8.9 and
  // 10.0 have none.
  for (const auto& [desc, has_image] :
       {std::pair{fake_device("NVIDIA GeForce RTX 4090", 8, 9), false},
        std::pair{fake_device("NVIDIA H100", 9, 0), true},
        std::pair{fake_device("NVIDIA B200", 10, 0), false},
        std::pair{fake_device("NVIDIA GeForce RTX 5090", 12, 0), true}}) {
    SCOPED_TRACE(desc.name);
    // Asked only where an image is expected. For the other devices the missing image is the very
    // thing being tested.
    if (has_image) KOVRA_SKIP_WITHOUT_IMAGE(desc, "vorex_blackwell::headless_mine_kernel<false>");
    sd::set_devices({desc});
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    DeviceArray<int8_t> buf(64);
    EXPECT_EQ(blackwell_sm120.fill_int8(buf.ptr, 64, 1, nullptr),
              has_image ? cudaSuccess : cudaErrorNoKernelImageForDevice);
    cudaGetLastError();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
}

// Ada's image must also work on an 8.6 device when it is chosen by hand. The all-ones target makes
// a hit certain, so found shows that the kernel ran to its report and was not merely launched.
TEST_F(TensorCoreDevices, AdaForcedOnComputeCapability86Mines) {
  sd::DeviceDesc ampere;
  ampere.name = "NVIDIA GeForce RTX 3080";
  ampere.major = 8;
  ampere.minor = 6;
  KOVRA_SKIP_WITHOUT_IMAGE(ampere, "vorex_ada::headless_mine_kernel<false>");
  sd::set_devices({ampere});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  Attempt at(128, 256, 128, 128, 0xffffffffu);
  ASSERT_EQ(at.run(ada_sm89), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(at.header->found, 1u);
  // The smallest Ada shape launches one group of 64 blocks for its single tile.
  const auto launches = sd::launches_of("vorex_ada::headless_mine_kernel<false>");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].grid.x, 64u);
}

// ---------------------------------------------------------------------------------------
// Blackwell native: TMA descriptors, the rank-128 instance, geometry slots

class NativeBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    sd::reset();
    device = blackwell_device();
    KOVRA_SKIP_WITHOUT_IMAGE(device, "vorex_blackwell_native_impl::headless_mine_kernel<false, 0>");
    sd::set_devices({device});
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    sd::clear_launch_log();
    // The record of encoded maps is shared between tests, and the map test expects exactly one
    // entry in it.
    tma_twin_maps().clear();
  }
  void TearDown() override { EXPECT_TRUE(sd::problems().empty()); }
  sd::DeviceDesc device;
  // Holds the name without template arguments; the tests append the instance, such as "<false,
  // 1>".
  const char* const kNs = "vorex_blackwell_native_impl::headless_mine_kernel";
};

TEST_F(NativeBackend, OffersEverySlotAndStatesItsGeometry) {
  const MiningBackend& b = blackwell_native_sm120;
  EXPECT_TRUE(split_backend(b));
  EXPECT_NE(b.sparse_headless_mine_raw, nullptr);
  EXPECT_NE(b.sparse_headless_mine_debug, nullptr);
  // These two are ASSERTs because the slots are called below, and calling a null one would crash
  // the test program.
  ASSERT_NE(b.tile_m, nullptr);
  ASSERT_NE(b.candidate_cols, nullptr);
  EXPECT_EQ(b.tile_m(), 128);
  EXPECT_EQ(b.tile_n(), 256);
  EXPECT_EQ(b.tile_k(), 128);
  EXPECT_EQ(b.candidate_cols(), 64);
}

TEST_F(NativeBackend, EachLaunchEncodesBothOperandMapsPerTheTable) {
  Attempt at(256, 512, 512, 256, 0u);
  ASSERT_EQ(at.run(blackwell_native_sm120), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // One mining launch leaves one record, which holds the maps of both operands, A's first.
  ASSERT_EQ(tma_twin_maps().size(), 1u);
  const auto& [a, b] = tma_twin_maps()[0];
  struct Expect {
    const char* what;
    // A reference into the record above, so the record must not change while the table is in use.
    const sd::TensorMapDesc& map;
    const void* base;
    uint64_t rows;
    unsigned box_rows;
  } expect[] = {{"A'", a, at.A_noised.ptr, 256, 128}, {"B'", b, at.B_noised.ptr, 512, 256}};
  for (const Expect& e : expect) {
    SCOPED_TRACE(e.what);
    // A row of each map is K = 512 bytes long. The box takes one tile's worth of rows: 128 for A
    // and 256 for B.
    kovra::testing::expect_int8_operand_map(e.map, e.base, 512, e.rows, e.box_rows);
  }
}

TEST_F(NativeBackend, RankChoosesTheInstance) {
  struct Case {
    int rank;
    // Rank 128 is exactly one K step and has an instance of its own, larger multiples share the
    // general one, and 64 is not a multiple of 128.
    const char* instance;  // null: refused
  } cases[] = {{128, "<false, 1>"}, {256, "<false, 0>"}, {512, "<false, 0>"}, {64, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rank " + std::to_string(c.rank));
    sd::clear_launch_log();
    Attempt at(128, 256, 512, c.rank, 0u);
    // Uses the separate mining slot, so no noise launches are in the log and its total size can be
    // checked.
    const int rc = blackwell_native_sm120.headless_mine_raw(
        at.A.ptr, at.B.ptr, at.M, at.N, at.K, at.header, at.sync.ptr, at.target.ptr, at.key.ptr,
        at.rank, nullptr, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto log = sd::launch_log();
    if (c.instance == nullptr) {
      EXPECT_EQ(rc, cudaErrorInvalidValue);
      EXPECT_TRUE(log.empty());
      continue;
    }
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(sd::launches_of(std::string(kNs) + c.instance).size(), 1u);
    EXPECT_EQ(log[0].shared_mem, 98336u);
    EXPECT_EQ(log[0].block.x, 256u);
  }
  // The debug operation runs the debug instance whatever the rank.
  sd::clear_launch_log();
  Attempt at(128, 256, 256, 128, 0u);
  // One 128 x 256 tile has 256 candidates, and K = 256 at rank 128 gives 2 steps; each entry has
  // 128 values.
  DeviceArray<VorexHeadlessJackpotDumpEntry> entries(256 * 2);
  DeviceArray<int32_t> values(256 * 2 * 128);
  DeviceArray<uint32_t> counts(256 * 2 * 128);
  ASSERT_EQ(at.run_debug(blackwell_native_sm120, entries.ptr, values.ptr, counts.ptr, 2), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(sd::launches_of(std::string(kNs) + "<true, 0>").size(), 1u);
}

TEST_F(NativeBackend, AMapThatCannotBeEncodedRefusesTheLaunch) {
  // A misaligned operand (the driver refuses its map), and a refusal of B's map by the driver.
  Attempt at(128, 256, 256, 256, 0xffffffffu);
  // One byte past the start of the buffer is enough to break the alignment that a tensor map needs
  // for its base address.
  const int misaligned = blackwell_native_sm120.headless_mine_raw(
      at.A.ptr + 1, at.B.ptr, at.M, at.N, at.K, at.header, at.sync.ptr, at.target.ptr, at.key.ptr,
      at.rank, nullptr, nullptr);
  EXPECT_EQ(misaligned, cudaErrorInvalidValue);
  // A's map is encoded first, so failing the second call lets A's succeed and refuses B's. The
  // fault is set after the misaligned attempt, whose own encoding calls therefore do not count
  // towards it.
  sd::inject_fault("cuTensorMapEncodeTiled", 2, CUDA_ERROR_INVALID_VALUE);
  const int refused = blackwell_native_sm120.headless_mine_raw(
      at.A.ptr, at.B.ptr, at.M, at.N, at.K, at.header, at.sync.ptr, at.target.ptr, at.key.ptr,
      at.rank, nullptr, nullptr);
  EXPECT_EQ(refused, cudaErrorInvalidValue);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(sd::launch_log().empty());
  // The target accepts any hash, so a block that had run would have left a report here.
  EXPECT_EQ(at.header->found, 0u);
}

}  // namespace
}  // namespace kovra
