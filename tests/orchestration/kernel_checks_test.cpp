// The kernel validation modes on the stand-in: the coordinate dump, the GEMM tile check, the
// jackpot debug and the transcript comparison, over every backend of the table that this
// build can run, and over twins with a seeded fault, which each mode must catch with a
// non-zero result.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/backend_table.h"
#include "common/finder_buffers.h"
#include "common/standin_coverage.h"
#include "frame/capture.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "orchestration/jackpot_debug.h"
#include "orchestration/kernel_checks.h"
#include "orchestration/run_miner.h"
#include "orchestration/workspace.h"
#include "pow/transcript.h"

namespace kovra {
namespace {

// The checks run the backends' own kernels, also on 8.6, where the path gates would choose
// the xk finder. Set before any gate runs.
const bool kXkOff = (setenv("VOREX_XK_OFF", "1", 1), true);

using testing::Captured;

// ---------------------------------------------------------------------------------------
// The backends of the table this build runs, each on a device it has images for.
// ---------------------------------------------------------------------------------------

struct BuiltBackend {
  std::string force;  // --force-backend
  const MiningBackend* backend;
  standin::DeviceDesc device;
};

standin::DeviceDesc device(const char* name, int major, int minor, int sms = 80) {
  standin::DeviceDesc d;
  d.name = name;
  d.major = major;
  d.minor = minor;
  d.multiprocessors = sms;
  return d;
}

// Whether the backend's coordinate dump runs on the stand-in's current device.
bool dump_runs_here(const MiningBackend& be) {
  DeviceBuffer rows, cols, meta;
  rows = allocate_device(2 * kCoordValuesPerThread * kCoordMaxThreads);
  cols = allocate_device(2 * kCoordValuesPerThread * kCoordMaxThreads);
  meta = allocate_device(8);
  const int rc = be.dump_headless_coords(rows.as<uint16_t>(), cols.as<uint16_t>(), meta.as<int32_t>(), nullptr);
  const bool ok = rc == 0 && cudaDeviceSynchronize() == cudaSuccess;
  (void)cudaGetLastError();
  return ok;
}

// Every descriptor reachable by a --force-backend name that offers the debug slots, on the
// first fake device whose images it has (12.0 before 9.0: the consumer-Blackwell unit also
// carries 9.0 code for Hopper, whose runs hash through the TMA path). A full build must run
// every one of them.
std::vector<BuiltBackend> built_backends() {
  const char* const names[] = {"volta",   "turing", "ampere",    "cmp170hx",         "cmp170hx-dp2a",
                               "cmp170hx-scalar", "ada", "hopper", "blackwell", "blackwell-native"};
  const standin::DeviceDesc devices[] = {
      device("Tesla V100-SXM2-16GB", 7, 0, 80), device("NVIDIA GeForce RTX 2080", 7, 5),
      device("NVIDIA CMP 170HX", 8, 0, 70), device("NVIDIA GeForce RTX 3090", 8, 6),
      device("NVIDIA GeForce RTX 4090", 8, 9), device("NVIDIA GeForce RTX 5090", 12, 0, 170),
      device("NVIDIA H100 PCIe", 9, 0, 114)};
  std::vector<BuiltBackend> out;
  std::set<const MiningBackend*> seen;
  for (const char* name : names) {
    const MiningBackend* be = select_mining_backend(name, cudaDeviceProp{});
    if (be->dump_headless_coords == nullptr || be->debug_gemm_tile == nullptr || be->fill_int8 == nullptr ||
        !seen.insert(be).second) {
      continue;
    }
    bool found = false;
    for (const standin::DeviceDesc& d : devices) {
      standin::reset();
      standin::set_devices({d});
      if (dump_runs_here(*be)) {
        out.push_back({name, be, d});
        found = true;
        break;
      }
    }
    if (!found && coverage::full_cuda_build()) ADD_FAILURE() << name << " runs on none of the test devices";
  }
  standin::reset();
  return out;
}

int run_on_thread(const std::function<int()>& body) {
  int rc = -1;
  std::thread([&] { rc = body(); }).join();
  return rc;
}

// run_miner on a thread of its own, as main gives each GPU, with both streams captured;
// offline unless a pool session factory is given.
Captured run_captured(const Config& cfg, int& rc, const PoolSessionFactory& open_pool = nullptr) {
  return testing::capture_output([&] {
    rc = run_on_thread([&] { return open_pool ? run_miner(cfg, 0, 0, 1, open_pool) : run_miner(cfg, 0, 0, 1); });
  });
}

Config debug_config(const std::string& force) {
  Config cfg;
  cfg.m = 256;
  cfg.n = 256;
  cfg.k = 2048;  // operands of more than 256 chunks: their tensor hashes are Merkle roots
  cfg.rank = 128;
  cfg.rank_given = true;
  cfg.force_backend = force;
  cfg.max_attempts = 1;
  cfg.status_interval_s = 0;
  cfg.devices = {0};
  return cfg;
}

class KernelChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    log_color_mode = ColorMode::kNever;
    log_debug_enabled = true;
  }
  void TearDown() override {
    log_debug_enabled = false;
    EXPECT_TRUE(standin::problems().empty()) << standin::problems().front();
  }
};

// ---------------------------------------------------------------------------------------
// Coordinate dump
// ---------------------------------------------------------------------------------------

// A backend whose coordinate dump reports crafted metadata: thread t's value v lies at
// row t, column v.
struct CraftedDump {
  static int32_t vpt, threads;
  static int dump(uint16_t* rows, uint16_t* cols, int32_t* meta, cudaStream_t) {
    cudaDeviceSynchronize();  // written in stream order, after the host cleared meta
    const int t_end = std::min(threads <= 0 ? 256 : threads, kCoordMaxThreads);
    const int v_end = std::min(static_cast<int>(static_cast<uint32_t>(vpt)), kCoordValuesPerThread);
    for (int t = 0; t < t_end; ++t) {
      for (int v = 0; v < v_end; ++v) {
        rows[t * kCoordValuesPerThread + v] = static_cast<uint16_t>(t);
        cols[t * kCoordValuesPerThread + v] = static_cast<uint16_t>(v);
      }
    }
    meta[0] = vpt;
    meta[1] = threads;
    return 0;
  }
  static MiningBackend backend(const char* name) {
    MiningBackend b{};
    b.name = name;
    b.dump_headless_coords = &dump;
    return b;
  }
};
int32_t CraftedDump::vpt = 0;
int32_t CraftedDump::threads = 0;

TEST_F(KernelChecksTest, CoordinateDumpLimitsOfTheHostDump) {
  struct Case {
    int32_t vpt, threads;
    const char* name;
    const char* error;  // null: accepted
    int reported_threads;
  } cases[] = {
      {256, 64, "fake_sm", nullptr, 64},
      {257, 64, "fake_sm",
       "dump_headless_coords returned invalid values_per_thread=257 for backend fake_sm (max supported by host "
       "dump is 256)",
       0},
      {-1, 64, "fake_sm",
       "dump_headless_coords returned invalid values_per_thread=-1 for backend fake_sm (max supported by host "
       "dump is 256)",
       0},
      {128, 1024, "fake_sm", nullptr, 1024},
      {128, 1025, "fake_sm",
       "dump_headless_coords returned invalid thread count=1025 for backend fake_sm (max supported by host dump "
       "is 1024)",
       0},
      {128, 0, "fake_sm", nullptr, 128},  // no count reported: the 128/256 default
      {128, 0, "ada_sm89", nullptr, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.vpt) + " values, " + std::to_string(c.threads) + " threads, " + c.name);
    CraftedDump::vpt = c.vpt;
    CraftedDump::threads = c.threads;
    const MiningBackend be = CraftedDump::backend(c.name);
    if (c.error != nullptr) {
      try {
        dump_coordinates(be);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const CoordinateDump d = dump_coordinates(be);
    EXPECT_EQ(d.threads, c.reported_threads);
    const std::string report = coordinate_report(d);
    EXPECT_EQ(report.rfind(std::string("backend=") + c.name + " threads=" + std::to_string(c.reported_threads) +
                               " values_per_thread=" + std::to_string(c.vpt) + "\n",
                           0),
              0u)
        << report;
  }
}

TEST_F(KernelChecksTest, CoordinateReportWarpsThreadsAndEllipsis) {
  // 40 threads: one whole warp and a partial one, which has no warp line; its threads are
  // not among the first eight either way.
  CraftedDump::threads = 40;
  CraftedDump::vpt = 2;
  std::string report = coordinate_report(dump_coordinates(CraftedDump::backend("fake_sm")));
  EXPECT_NE(report.find("warp=0 coords=64 first=0,0 last=31,1 max_unique_candidates_per_thread=1\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("warp=1"), std::string::npos) << report;
  EXPECT_NE(report.find("\nthread=7 (7,0) (7,1)\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("thread=8"), std::string::npos);

  // Thread 3's 64 cells in columns 0..63 of row 3 belong to one candidate; 65 values reach
  // column 64, a second candidate, and print 64 pairs and " ...".
  for (const int vpt : {64, 65}) {
    CraftedDump::threads = 32;
    CraftedDump::vpt = vpt;
    report = coordinate_report(dump_coordinates(CraftedDump::backend("fake_sm")));
    const std::size_t at = report.find("thread=3 ");
    const std::string line = report.substr(at, report.find('\n', at) - at);
    EXPECT_NE(line.find("(3,63)"), std::string::npos);
    EXPECT_EQ(line.find("(3,64)"), std::string::npos);
    EXPECT_EQ(line.size() > 4 && line.substr(line.size() - 4) == " ...", vpt == 65) << line;
    EXPECT_NE(report.find("max_unique_candidates_per_thread=" + std::string(vpt == 65 ? "2" : "1")),
              std::string::npos);
  }
}

TEST_F(KernelChecksTest, CoordinateDumpCoversEveryTileCellOnceOnEveryBuiltBackend) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no backend has images for the test devices in this build";
  for (const BuiltBackend& b : backends) {
    SCOPED_TRACE(b.force);
    standin::reset();
    standin::set_devices({b.device});
    const CoordinateDump d = dump_coordinates(*b.backend);
    const int tile_m = b.backend->tile_m != nullptr ? b.backend->tile_m() : 128;
    const int tile_n = b.backend->tile_n != nullptr ? b.backend->tile_n() : default_tile_width(*b.backend);
    ASSERT_EQ(static_cast<int64_t>(d.threads) * d.values_per_thread, int64_t(tile_m) * tile_n);
    std::vector<int> seen(static_cast<std::size_t>(tile_m) * tile_n, 0);
    for (int t = 0; t < d.threads; ++t) {
      for (int v = 0; v < d.values_per_thread; ++v) {
        const int r = d.rows[t * kCoordValuesPerThread + v], c = d.cols[t * kCoordValuesPerThread + v];
        ASSERT_TRUE(r < tile_m && c < tile_n) << "thread " << t << " value " << v << ": (" << r << "," << c << ")";
        ++seen[static_cast<std::size_t>(r) * tile_n + c];
      }
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], 1) << "cell (" << i / tile_n << "," << i % tile_n << ")";
    }

    // The mode itself, end to end: its report on stdout and result 0.
    Config cfg = debug_config(b.force);
    cfg.dump_coords = true;
    int rc = -1;
    const Captured cap = run_captured(cfg, rc);
    EXPECT_EQ(rc, 0) << cap.err;
    EXPECT_NE(cap.out.find(std::string("backend=") + b.backend->name + " threads=" + std::to_string(d.threads)),
              std::string::npos)
        << cap.out;
    EXPECT_EQ(cap.out.find("starting profile_m="), std::string::npos);  // before any job source
  }
}

// ---------------------------------------------------------------------------------------
// GEMM tile check
// ---------------------------------------------------------------------------------------

TEST_F(KernelChecksTest, TileCheckMatchesOnEveryBuiltBackend) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no backend has images for the test devices in this build";
  for (const BuiltBackend& b : backends) {
    SCOPED_TRACE(b.force);
    standin::reset();
    standin::set_devices({b.device});
    const std::size_t baseline = testing::live_allocations_after_finders_load();
    Config cfg = debug_config(b.force);
    cfg.debug_gemm_tile = true;
    cfg.k = 256;
    int rc = -1;
    const Captured cap = run_captured(cfg, rc);
    EXPECT_EQ(rc, 0) << cap.err;
    EXPECT_NE(cap.out.find("\ndebug_gemm_tile k=256 mismatches=0 bad_counts=0\n"), std::string::npos) << cap.out;
    EXPECT_EQ(standin::live_allocations(), baseline);

    // Without tile geometry slots the tile is 128 rows by the 128/256 default.
    if (b.backend->tile_m == nullptr) {
      const TileCheckResult r = check_gemm_tile(*b.backend, 4096);
      EXPECT_EQ(r.tile_m, 128);
      EXPECT_EQ(r.tile_n, default_tile_width(*b.backend));
      EXPECT_TRUE(r.passed()) << tile_check_line(r);
    }
  }
}

// A backend that runs a real backend's slot, then seeds one fault into what it wrote.
struct FaultyTwin {
  static const MiningBackend* real;
  static std::function<void(int32_t* C, int32_t* counts, int tile_n)> tile_fault;

  static int debug_gemm_tile(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts, int tile_m,
                             int tile_n, int K, cudaStream_t stream) {
    const int rc = real->debug_gemm_tile(A, B, C, counts, tile_m, tile_n, K, stream);
    if (rc != 0) return rc;
    cudaStreamSynchronize(stream);  // the stand-in's device memory is host memory
    tile_fault(C, counts, tile_n);
    return 0;
  }
};
const MiningBackend* FaultyTwin::real = nullptr;
std::function<void(int32_t*, int32_t*, int)> FaultyTwin::tile_fault;

int32_t cpu_tile_cell(int row, int col, int tile_m, int tile_n, int k) {
  const auto a = tile_check_a(tile_m, k);
  const auto b = tile_check_b(tile_n, k);
  int32_t s = 0;
  for (int i = 0; i < k; ++i) s += int32_t(a[size_t(row) * k + i]) * int32_t(b[size_t(col) * k + i]);
  return s;
}

TEST_F(KernelChecksTest, TileCheckCatchesAFaultyTwinAndFails) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no backend has images for the test devices in this build";
  const BuiltBackend& b = backends.front();
  standin::set_devices({b.device});
  MiningBackend faulty = *b.backend;
  faulty.debug_gemm_tile = &FaultyTwin::debug_gemm_tile;
  FaultyTwin::real = b.backend;
  const int tile_m = b.backend->tile_m != nullptr ? b.backend->tile_m() : 128;
  const int tile_n = b.backend->tile_n != nullptr ? b.backend->tile_n() : default_tile_width(*b.backend);
  const int32_t cell_3_5 = cpu_tile_cell(3, 5, tile_m, tile_n, 128);
  const int32_t cell_7_2 = cpu_tile_cell(7, 2, tile_m, tile_n, 128);
  struct Case {
    const char* what;
    std::function<void(int32_t*, int32_t*, int)> fault;
    std::string line;
    int rc;
  } cases[] = {
      {"a cell written twice", [](int32_t*, int32_t* counts, int n) { counts[3 * n + 5] += 1; },
       "debug_gemm_tile k=128 mismatches=0 bad_counts=1 first=(3,5) gpu=" + std::to_string(cell_3_5) +
           " cpu=" + std::to_string(cell_3_5) + " count=2\n",
       1},
      {"an accumulator off by one", [](int32_t* C, int32_t*, int n) { C[7 * n + 2] += 1; },
       "debug_gemm_tile k=128 mismatches=1 bad_counts=0 first=(7,2) gpu=" + std::to_string(cell_7_2 + 1) +
           " cpu=" + std::to_string(cell_7_2) + " count=1\n",
       1},
      {"nothing", [](int32_t*, int32_t*, int) {}, "debug_gemm_tile k=128 mismatches=0 bad_counts=0\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyTwin::tile_fault = c.fault;
    int rc = -1;
    const Captured cap = testing::capture_output([&] { rc = run_gemm_tile_check(faulty, 128); });
    EXPECT_EQ(cap.out, c.line);
    EXPECT_EQ(rc, c.rc);
  }
}

TEST_F(KernelChecksTest, TileCheckRefusesKBeforeAnyCudaCall) {
  for (const int k : {100, 0, -64, 96}) {
    SCOPED_TRACE(k);
    standin::reset();
    standin::set_driver_present(false);  // any CUDA call would fail with another text
    Config cfg = debug_config("ampere");
    cfg.debug_gemm_tile = true;
    cfg.k = k;
    int rc = -1;
    const Captured cap = run_captured(cfg, rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(cap.err.find("component=miner error=\"--debug-gemm-tile requires --k multiple of 64: --k " +
                           std::to_string(k) + "\""),
              std::string::npos)
        << cap.err;
    EXPECT_TRUE(standin::launch_log().empty());
  }
}

// ---------------------------------------------------------------------------------------
// Jackpot debug and transcript comparison
// ---------------------------------------------------------------------------------------

// The fault a faulty mining twin seeds into the winning candidate's records.
enum class MineFault { none, accumulator_off_by_one_at_step1, value_count_two, state_word, neighbours_values_at_step1 };

struct FaultyMiner {
  static const MiningBackend* real;
  static MineFault fault;
  static int neighbour;  // the candidate whose values neighbours_values_at_step1 copied

  // Seeds the fault into what the real kernel wrote for the winning candidate.
  static void seed(int M, HostSignalHeader* header, const uint32_t* key, int32_t* values, uint32_t* value_counts,
                   int steps) {
    const HostSignalHeader& h = *header;
    const uint64_t candidates = uint64_t(h.tile_cols / 64) * (h.tile_rows / 64) * 32;
    const uint64_t first = uint64_t(steps) * (candidates * (uint64_t(M / h.tile_rows) * h.tile_col + h.tile_row) +
                                              uint64_t(h.subtile_hint));
    switch (fault) {
      case MineFault::none: break;
      case MineFault::accumulator_off_by_one_at_step1: values[(first + 1) * 128 + 5] += 1; break;
      case MineFault::value_count_two: value_counts[first * 128 + 7] = 2; break;
      case MineFault::neighbours_values_at_step1: {
        // A kernel that dumped another candidate's accumulators (entries of candidate c lie
        // c * steps past candidate 0's).
        neighbour = h.subtile_hint ^ 1;
        const uint64_t from =
            first - uint64_t(steps) * uint64_t(h.subtile_hint) + uint64_t(steps) * uint64_t(neighbour);
        std::memcpy(&values[(first + 1) * 128], &values[(from + 1) * 128], 128 * sizeof(int32_t));
        break;
      }
      case MineFault::state_word: {
        // A kernel that folded a wrong word hashes the wrong state, consistently.
        header->transcript_state[3] ^= 0x100u;
        Digest32 k{};
        std::memcpy(k.data(), key, 32);
        const Digest32 h2 = transcript_state_hash(header->transcript_state, k);
        std::memcpy(header->kernel_hash, h2.data(), 32);
        break;
      }
    }
  }

  // The plain mining slot, for the state-word fault of runs without the dump.
  static int mine(const int8_t* A, const int8_t* B, const int8_t* a_left, const int8_t* b_left,
                  const int8_t* a_right, const int8_t* b_right, int8_t* A_noised, int8_t* B_noised, int16_t* a_idx1,
                  int16_t* a_idx2, int16_t* b_idx1, int16_t* b_idx2, int M, int N, int K, int rank,
                  HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target, const uint32_t* key,
                  uint32_t* aux, cudaStream_t stream) {
    const int rc = real->sparse_headless_mine_raw(A, B, a_left, b_left, a_right, b_right, A_noised, B_noised, a_idx1,
                                                  a_idx2, b_idx1, b_idx2, M, N, K, rank, header, sync, target, key,
                                                  aux, stream);
    if (rc != 0) return rc;
    cudaStreamSynchronize(stream);
    if (header->found == 1) seed(M, header, key, nullptr, nullptr, 0);
    return 0;
  }

  static int mine_debug(const int8_t* A, const int8_t* B, const int8_t* a_left, const int8_t* b_left,
                        const int8_t* a_right, const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
                        int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1, int16_t* b_idx2, int M, int N, int K,
                        int rank, HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                        const uint32_t* key, VorexHeadlessJackpotDumpEntry* entries, int32_t* values,
                        uint32_t* value_counts, int steps, cudaStream_t stream) {
    const int rc = real->sparse_headless_mine_debug(A, B, a_left, b_left, a_right, b_right, A_noised, B_noised,
                                                    a_idx1, a_idx2, b_idx1, b_idx2, M, N, K, rank, header, sync,
                                                    target, key, entries, values, value_counts, steps, stream);
    if (rc != 0) return rc;
    cudaStreamSynchronize(stream);  // the stand-in's device memory is host memory
    seed(M, header, key, values, value_counts, steps);
    return 0;
  }
};
const MiningBackend* FaultyMiner::real = nullptr;
MineFault FaultyMiner::fault = MineFault::none;
int FaultyMiner::neighbour = -1;

// A pool session with one job whose every tile is a hit; it counts the shares it receives.
struct OneJobSession : PoolSession {
  MiningJob job;
  int* submitted = nullptr;
  bool poll_job(MiningJob& out) override {
    out = job;
    return true;
  }
  MiningJob wait_job() override { return job; }
  std::string submit_share(const std::string&, const MiningJob&) override {
    if (submitted != nullptr) ++*submitted;
    return "{\"id\":4,\"result\":true,\"error\":null}";
  }
};

// run_miner against a one-job pool; the session factory, which runs after run_miner chose the
// backend, swaps in `swap_in` when one is given.
Captured run_with_pool(Config cfg, const MiningBackend* swap_in, int& rc, int* submitted = nullptr) {
  cfg.pool_host = "pool.test";
  cfg.pool_requested = true;
  cfg.sync_proof_submit = true;
  const PoolSessionFactory factory = [&](const Config& c, MinerRun& run) -> std::unique_ptr<PoolSession> {
    if (swap_in != nullptr) run.backend = swap_in;
    auto s = std::make_unique<OneJobSession>();
    s->submitted = submitted;
    s->job.job_id = "dbg1";
    s->job.generation = 1;
    s->job.header = {7, 7, 7};
    s->job.profile.m = c.m;
    s->job.profile.n = c.n;
    s->job.profile.k = c.k;
    s->job.profile.rank = c.rank;
    s->job.profile.rows = {0, 32};
    for (int i = 0; i < 64; ++i) s->job.profile.cols.push_back(i);
    for (uint32_t& w : s->job.target.w) w = 0xffffffffu;
    return s;
  };
  return run_captured(cfg, rc, factory);
}

// "--debug-dump": the dump, the transcript flag and a dry run; offline unless a faulty twin is
// swapped in.
Captured run_debug_dump(const BuiltBackend& b, const MiningBackend* swap_in, int& rc) {
  Config cfg = debug_config(b.force);
  cfg.debug_dump = true;
  cfg.debug_transcript = true;
  cfg.dry_run = true;
  if (swap_in != nullptr) return run_with_pool(cfg, swap_in, rc);
  return run_captured(cfg, rc);
}

// A whole attempt also generates noise, hashes the operands (on 9.x through TMA) and builds
// the proof: the units a narrowed build may lack for the backend's device ("" when none).
std::string missing_attempt_images(const BuiltBackend& b) {
  return b.device.major == 9
             ? coverage::missing_image(b.device, {coverage::unit::kNoise, coverage::unit::kTensorHash,
                                                  coverage::unit::kTensorHashTma, coverage::unit::kGpuProof})
             : coverage::missing_image(b.device, {coverage::unit::kNoise, coverage::unit::kTensorHash,
                                                  coverage::unit::kGpuProof});
}

TEST_F(KernelChecksTest, JackpotDebugAndTranscriptMatchOnEveryBuiltBackend) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no backend has images for the test devices in this build";
  int ran = 0;
  std::string skipped;
  for (const BuiltBackend& b : backends) {
    SCOPED_TRACE(b.force);
    if (b.backend->sparse_headless_mine_debug == nullptr) continue;
    const std::string missing = missing_attempt_images(b);
    if (!missing.empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + b.force + ": " + missing;
      continue;
    }
    ++ran;
    standin::reset();
    standin::set_devices({b.device});
    const std::size_t baseline = testing::live_allocations_after_finders_load();
    int rc = -1;
    const Captured cap = run_debug_dump(b, nullptr, rc);
    EXPECT_EQ(rc, 0) << cap.err;
    EXPECT_NE(cap.out.find("jackpot_debug block=("), std::string::npos) << cap.out;
    EXPECT_NE(cap.out.find(" steps=16 first_divergence=-1 reason=none a_noise_seed="), std::string::npos) << cap.out;
    EXPECT_NE(cap.out.find("\njackpot_debug_result all GPU per-step jackpot entries match CPU replay for the "
                           "winning candidate\n"),
              std::string::npos)
        << cap.out;
    EXPECT_NE(cap.out.find("component=jackpot_verify ok"), std::string::npos) << cap.out;
    // The kernel's state is found where its layout puts it: the candidate layout, or for
    // Hopper's GEMM the interleaved one of its MMA fragments.
    EXPECT_NE(cap.out.find("component=transcmp TRANSCMP gpu_found_hash="), std::string::npos) << cap.out;
    EXPECT_NE(cap.out.find(b.backend == &hopper_sm90 ? " match=row_group=" : " match=raw row_group="),
              std::string::npos)
        << cap.out;
    EXPECT_EQ(cap.err, "");
    EXPECT_EQ(standin::live_allocations(), baseline);
  }
  if (ran == 0) GTEST_SKIP() << skipped;
}

TEST_F(KernelChecksTest, JackpotDebugAndTranscriptCatchFaultyMiningTwins) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no backend has images for the test devices in this build";
  // The first backend, and Hopper's GEMM, whose dump has a layout of its own.
  std::vector<BuiltBackend> checked = {backends.front()};
  for (const BuiltBackend& b : backends) {
    if (b.backend == &hopper_sm90 && b.backend != backends.front().backend && missing_attempt_images(b).empty()) {
      checked.push_back(b);
    }
  }
  struct Case {
    MineFault fault;
    std::vector<std::string> out;  // lines or pieces of stdout
    std::string err;
    int rc;
  } cases[] = {
      {MineFault::none,
       {"first_divergence=-1 reason=none", "jackpot_debug_result all GPU per-step", "component=jackpot_verify ok"},
       "",
       0},
      {MineFault::accumulator_off_by_one_at_step1,
       {" steps=16 first_divergence=1 reason=xored_tile ", " first_cell_diff=5 matching_candidate_in_tile=-1\n",
        "\njackpot_debug_first_cell rr=0 col=5 gpu_accum=", " gpu_count=1\n cpu_products128=",
        "\njackpot_debug_rank_oracle candidate_row_group=", " oracle_vs_dump_mismatches=1 oracle_bad_counts=0\n",
        "component=jackpot_verify ok"},
       "component=debug kernel_check_failed hits=1",
       1},
      {MineFault::value_count_two,
       {" first_divergence=0 reason=gpu_value_count ", " first_cell_diff=7 ", "jackpot_debug_first_cell rr=0 col=7 ",
        " gpu_count=2\n", " oracle_vs_dump_mismatches=0 oracle_bad_counts=0\n"},
       "component=debug kernel_check_failed hits=1",
       1},
      {MineFault::state_word,
       {"first_divergence=-1 reason=none", " match=none "},
       "component=jackpot_verify MISMATCH gpu=",
       1},
      // The search of the tile names the candidate whose values were dumped (checked below).
      // Hopper's twin dumps every candidate of the block before the hit is reported; the
      // per-thread twins leave the candidates after the winner undumped, so it runs there only.
      {MineFault::neighbours_values_at_step1,
       {" steps=16 first_divergence=1 reason=xored_tile ", "component=jackpot_verify ok"},
       "component=debug kernel_check_failed hits=1",
       1},
  };
  for (const BuiltBackend& b : checked) {
    MiningBackend faulty = *b.backend;
    faulty.sparse_headless_mine_debug = &FaultyMiner::mine_debug;
    FaultyMiner::real = b.backend;
    for (const Case& c : cases) {
      if (c.fault == MineFault::neighbours_values_at_step1 && b.backend != &hopper_sm90) continue;
      SCOPED_TRACE(b.force + " fault " + std::to_string(static_cast<int>(c.fault)));
      standin::reset();
      standin::set_devices({b.device});
      FaultyMiner::fault = c.fault;
      int rc = -1;
      const Captured cap = run_debug_dump(b, &faulty, rc);
      EXPECT_EQ(rc, c.rc) << cap.err;
      for (const std::string& piece : c.out) {
        EXPECT_NE(cap.out.find(piece), std::string::npos) << piece << "\n" << cap.out;
      }
      if (c.fault == MineFault::neighbours_values_at_step1) {
        EXPECT_NE(cap.out.find(" matching_candidate_in_tile=" + std::to_string(FaultyMiner::neighbour) + "\n"),
                  std::string::npos)
            << cap.out;
      }
      if (c.err.empty()) {
        EXPECT_EQ(cap.err, "");
      } else {
        EXPECT_NE(cap.err.find(c.err), std::string::npos) << cap.err;
      }
    }
  }
}

// HEADLESS_MINER_DEBUG_TRANSCRIPT in a run that builds proofs: every hit is compared before
// its proof, the share still goes out, and a kernel state that differs from the CPU's ends the
// run with 1.
TEST_F(KernelChecksTest, TranscriptComparisonBeforeEveryProof) {
  const auto backends = built_backends();
  if (backends.empty()) GTEST_SKIP() << "no backend has images for the test devices in this build";
  const BuiltBackend& b = backends.front();
  MiningBackend faulty = *b.backend;
  faulty.sparse_headless_mine_raw = &FaultyMiner::mine;
  FaultyMiner::real = b.backend;
  for (const MineFault fault : {MineFault::none, MineFault::state_word}) {
    SCOPED_TRACE(static_cast<int>(fault));
    standin::reset();
    standin::set_devices({b.device});
    FaultyMiner::fault = fault;
    Config cfg = debug_config(b.force);
    cfg.debug_transcript = true;
    int rc = -1, submitted = 0;
    const Captured cap = run_with_pool(cfg, &faulty, rc, &submitted);
    EXPECT_EQ(submitted, 1) << cap.err;
    EXPECT_NE(cap.out.find("component=transcmp TRANSCMP gpu_found_hash="), std::string::npos) << cap.out;
    if (fault == MineFault::none) {
      EXPECT_EQ(rc, 0) << cap.err;
      EXPECT_NE(cap.out.find("component=jackpot_verify ok\n"), std::string::npos) << cap.out;
      EXPECT_NE(cap.out.find(" match=raw row_group="), std::string::npos) << cap.out;
    } else {
      EXPECT_EQ(rc, 1);
      EXPECT_NE(cap.err.find("component=jackpot_verify MISMATCH gpu="), std::string::npos) << cap.err;
      EXPECT_NE(cap.out.find(" match=none "), std::string::npos) << cap.out;
    }
  }
}

// A hit source over small device buffers whose header the test writes.
struct CraftedHit {
  DeviceBuffer a, b, seeds, entries, values, counts;
  HitReplaySource src;
  CraftedHit() {
    a = allocate_device(256 * 256);
    b = allocate_device(256 * 256);
    seeds = allocate_device(64);
    entries = allocate_device(sizeof(VorexHeadlessJackpotDumpEntry) * 2 * 128 * 4);
    values = allocate_device(4 * 128 * 2 * 128 * 4);
    counts = allocate_device(4 * 128 * 2 * 128 * 4);
    cudaMemset(seeds.as<void>(), 0, 64);
    src.backend = &ampere_sm8x;
    src.m = 256;
    src.n = 256;
    src.k = 256;
    src.rank = 128;
    src.a_raw = src.a_noised = a.as<int8_t>();
    src.b_raw = src.b_noised = b.as<int8_t>();
    src.a_noise_seed = seeds.as<uint8_t>();
    src.b_noise_seed = seeds.as<uint8_t>() + 32;
    src.entries = entries.as<VorexHeadlessJackpotDumpEntry>();
    src.entry_capacity = 2 * 128 * 4;
    src.values = values.as<int32_t>();
    src.value_counts = counts.as<uint32_t>();
    src.value_capacity = 128 * 2 * 128 * 4;
    // A valid hit: candidate 0 of tile (1, 0), 128 cells.
    HostSignalHeader& h = src.header;
    h.found = 1;
    h.tile_row = 1;
    h.tile_col = 0;
    h.tile_rows = 128;
    h.tile_cols = 128;
    h.subtile_hint = 0;
    h.count = 128;
    for (int i = 0; i < 128; ++i) {
      h.rows[i] = static_cast<uint16_t>((i / 64) * 32);
      h.cols[i] = static_cast<uint16_t>(i % 64);
    }
  }
};

TEST_F(KernelChecksTest, JackpotDebugRefusesBadGeometryAndKernelFaults) {
  struct Case {
    const char* what;
    std::function<void(HitReplaySource&)> edit;
    std::string error;
    bool transcript_too = false;  // a field the transcript comparison indexes with as well
  } cases[] = {
      {"count 0", [](HitReplaySource& s) { s.header.count = 0; }, "invalid jackpot debug transcript geometry"},
      {"count 1", [](HitReplaySource& s) { s.header.count = 1; }, "invalid jackpot debug transcript geometry"},
      {"odd count", [](HitReplaySource& s) { s.header.count = 127; }, "invalid jackpot debug transcript geometry"},
      {"width not a multiple of count/2", [](HitReplaySource& s) { s.header.count = 6; },
       "invalid jackpot debug transcript geometry"},
      {"count past the header's lists",
       [](HitReplaySource& s) {
         s.header.count = 512;
         s.header.tile_cols = 256;
       },
       "kernel fault: signal header count=512 outside 0..256", true},
      {"sub-tile hint past the tile's candidates", [](HitReplaySource& s) { s.header.subtile_hint = 128; },
       "kernel fault: signal header subtile_hint=128 outside 0..127"},
      {"negative sub-tile hint", [](HitReplaySource& s) { s.header.subtile_hint = -1; },
       "kernel fault: signal header subtile_hint=-1 outside 0..127"},
      {"tile row past the product", [](HitReplaySource& s) { s.header.tile_row = 2; },
       "kernel fault: signal header tile_row=2 outside 0..1", true},
      {"tile column past the product", [](HitReplaySource& s) { s.header.tile_col = 7; },
       "kernel fault: signal header tile_col=7 outside 0..1", true},
      {"cell row past the tile", [](HitReplaySource& s) { s.header.rows[100] = 128; },
       "kernel fault: signal header rows[100]=128 outside 0..127", true},
      {"tile height not a multiple of 64",
       [](HitReplaySource& s) {
         s.header.tile_rows = 96;
         s.header.tile_row = 0;
       },
       "kernel fault: signal header tile_rows=96 outside multiples of 64"},
      {"zero tile width", [](HitReplaySource& s) { s.header.tile_cols = 0; },
       "kernel fault: signal header tile_cols=0 outside 1..256", true},
      {"dump smaller than the hit's entries", [](HitReplaySource& s) { s.entry_capacity = 100; },
       "kernel fault: signal header subtile_hint=0 outside the jackpot dump allocated for this profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CraftedHit hit;
    c.edit(hit.src);
    try {
      run_jackpot_debug(hit.src);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The transcript comparison bounds the same fields it indexes with.
    if (c.transcript_too) {
      try {
        compare_hit_transcript(hit.src, "j", Digest32{}, Digest32{});
        ADD_FAILURE() << "transcript comparison accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  // Without dump buffers there is nothing to replay.
  CraftedHit hit;
  hit.src.entries = nullptr;
  hit.src.header.count = 0;
  EXPECT_TRUE(run_jackpot_debug(hit.src));
}

// A hit in tile (1, 1) of a product of 2 x 3 tiles (tile counts that differ): the replay reads
// the entries the kernels write for it (tile index = tiles along M x tile column + tile row),
// not another tile's, and every step matches. Zero operands: every accumulator and state word
// is 0, so the kernel's entries hold only their step numbers.
TEST_F(KernelChecksTest, JackpotDebugReadsTheEntriesOfTheHitsTileWhenTileCountsDiffer) {
  CraftedHit hit;
  const int m = 256, n = 384, k = 256, rank = 128, steps = k / rank, tiles = (m / 128) * (n / 128);
  const uint64_t entries = uint64_t(tiles) * 128 * steps;
  hit.b = allocate_device(uint64_t(n) * k);
  hit.entries = allocate_device(sizeof(VorexHeadlessJackpotDumpEntry) * entries);
  hit.values = allocate_device(4 * entries * 128);
  hit.counts = allocate_device(4 * entries * 128);
  ASSERT_EQ(cudaMemset(hit.a.as<void>(), 0, uint64_t(m) * k), cudaSuccess);
  ASSERT_EQ(cudaMemset(hit.b.as<void>(), 0, uint64_t(n) * k), cudaSuccess);
  ASSERT_EQ(cudaMemset(hit.entries.as<void>(), 0, sizeof(VorexHeadlessJackpotDumpEntry) * entries), cudaSuccess);
  ASSERT_EQ(cudaMemset(hit.values.as<void>(), 0, 4 * entries * 128), cudaSuccess);
  ASSERT_EQ(cudaMemset(hit.counts.as<void>(), 0, 4 * entries * 128), cudaSuccess);
  HitReplaySource& src = hit.src;
  src.m = m;
  src.n = n;
  src.k = k;
  src.rank = rank;
  src.b_raw = src.b_noised = hit.b.as<int8_t>();
  src.entries = hit.entries.as<VorexHeadlessJackpotDumpEntry>();
  src.entry_capacity = entries;
  src.values = hit.values.as<int32_t>();
  src.value_counts = hit.counts.as<uint32_t>();
  src.value_capacity = entries * 128;
  src.header.tile_row = 1;
  src.header.tile_col = 1;
  // Candidate 0 of tile 2 * 1 + 1 = 3, as the kernels place it.
  const uint64_t first = uint64_t(steps) * (128 * 3);
  for (int s = 0; s < steps; ++s) {
    VorexHeadlessJackpotDumpEntry e{};
    e.block_x = 1;
    e.block_y = 1;
    e.k_tile = uint32_t((s + 1) * rank / 64 - 1);
    e.transcript_idx = uint32_t(s);
    e.ll = uint32_t((s + 1) * rank);
    VorexHeadlessJackpotDumpEntry* at = hit.entries.as<VorexHeadlessJackpotDumpEntry>() + first + s;
    ASSERT_EQ(cudaMemcpy(at, &e, sizeof e, cudaMemcpyHostToDevice), cudaSuccess);
  }
  const std::vector<uint32_t> ones(size_t(steps) * 128, 1u);
  ASSERT_EQ(cudaMemcpy(hit.counts.as<uint32_t>() + first * 128, ones.data(), ones.size() * 4, cudaMemcpyHostToDevice),
            cudaSuccess);
  ::testing::internal::CaptureStdout();
  const bool matched = run_jackpot_debug(src);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(matched) << out;
  EXPECT_NE(out.find("jackpot_debug block=(1,1) candidate_thread=0 global_block_linear=3 steps=2 first_divergence=-1"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace kovra
