// The plain integer backends (cmp170hx_dp2a_int, cmp170hx_scalar_int, volta_sm70) through
// their descriptors, on the CUDA stand-in: refusals and launch shapes from the launch log,
// hits checked with the CPU transcript reference, the jackpot dump, and a device the units
// have no image for.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include "standin/standin.h"

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backends/backend_table.h"
#include "backends/headless_common.h"
#include "backends/opening_indices.h"
#include "common/standin_coverage.h"
#include "contract/mining_epilogue.h"
#include "pow/transcript.h"
#include "vorex-gemm/csrc/gemm/noise_reference.h"

namespace kovra {

// Test names and failure messages show the backend, not its address.
void PrintTo(const MiningBackend* backend, std::ostream* os) { *os << backend->name; }

namespace {

// A device buffer of T that frees itself.
template <class T>
struct DeviceBuffer {
  // The buffer owns ptr from construction to destruction. Pass it by reference, since the
  // destructor frees the memory.
  T* ptr = nullptr;
  size_t count = 0;
  explicit DeviceBuffer(size_t n) : count(n) {
    // The extra byte keeps the request above zero when n is 0. A constructor cannot use ASSERT_EQ,
    // which returns from the function, so a failed allocation is recorded here and the test goes
    // on.
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr), n * sizeof(T) + 1), cudaSuccess);
  }
  ~DeviceBuffer() { cudaFree(ptr); }
  // Copies v.size() elements, not count, so v must not be longer than the buffer.
  void upload(const std::vector<T>& v) {
    ASSERT_EQ(cudaMemcpy(ptr, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<T> download() const {
    std::vector<T> v(count);
    // ASSERT_EQ needs a void function. EXPECT_EQ records a failed copy and the caller still gets
    // count zero-initialised elements.
    EXPECT_EQ(cudaMemcpy(v.data(), ptr, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }
  void zero() { ASSERT_EQ(cudaMemset(ptr, 0, count * sizeof(T)), cudaSuccess); }
};

standin::DeviceDesc device(int major, int minor, const char* name = "NVIDIA CMP 170HX",
                           int sms = 70) {
  standin::DeviceDesc d;
  d.name = name;
  d.major = major;
  d.minor = minor;
  d.multiprocessors = sms;
  d.memory_bytes = 8ull << 30;
  return d;
}

// Compares addresses, so it holds for the volta_sm70 object itself and not for a copy of it.
bool is_volta(const MiningBackend& b) { return &b == &volta_sm70; }

// The mining kernel of the backend's unit.
std::string mine_kernel(const MiningBackend& b) {
  // Volta is told apart by address and the dp2a unit by its name as text. Whatever is left counts
  // as the scalar unit, so a further backend needs its own case here.
  if (is_volta(b)) return coverage::unit::kVolta;
  return b.name == std::string("cmp170hx_dp2a_int") ? coverage::unit::kCmp170hxDp2a
                                                     : coverage::unit::kCmp170hxScalar;
}

// A device of the unit's generation: a CMP 170HX, or a 7.0 Volta GPU.
standin::DeviceDesc home_device(const MiningBackend& b) {
  // The kernel image must suit this device, because the fixture skips the test when the build has
  // none for it.
  return is_volta(b) ? device(7, 0, "Tesla V100-SXM2-16GB", 80) : device(8, 0);
}

// A device the unit has no image for, and the oldest target it carries.
standin::DeviceDesc uncovered_device(const MiningBackend& b) {
  // Both choices lie below the unit's oldest target: 6.1 is under Volta's 7.0, and 7.5 is under
  // the CMP units' 8.0.
  return is_volta(b) ? device(6, 1, "NVIDIA GeForce GTX 1080", 20)
                     : device(7, 5, "GeForce RTX 2080", 46);
}
// Targets are written as major times ten plus minor, so 70 is compute capability 7.0 and 80 is
// 8.0.
int oldest_target(const MiningBackend& b) { return is_volta(b) ? 70 : 80; }

// Right factor with one +1 and one -1 per column, as the noise generator makes them.
std::vector<int8_t> sparse_right_factor(int rank, int K, std::mt19937& rng) {
  // R is stored row by row, rank rows of K entries, so entry (p, c) is at p * K + c.
  std::vector<int8_t> R(static_cast<size_t>(rank) * K, 0);
  for (int c = 0; c < K; ++c) {
    const int p = static_cast<int>(rng() % rank);
    int m = static_cast<int>(rng() % rank);
    // A column must hit two different rows, or the -1 would overwrite the +1. On a clash m moves
    // down one row and wraps: with rank 64 and p = m = 63, m becomes 0. This needs a rank of at
    // least 2.
    if (m == p) m = (m + 1) % rank;
    R[static_cast<size_t>(p) * K + c] = 1;
    R[static_cast<size_t>(m) * K + c] = -1;
  }
  return R;
}

// X + L * R computed directly on the host.
std::vector<int8_t> noised(const std::vector<int8_t>& X, const std::vector<int8_t>& L,
                           const std::vector<int8_t>& R, int rows, int K, int rank) {
  // Sums in int and keeps the low eight bits at the end, so results wrap instead of saturating.
  // For example X = 63 with L entries 127 (times +1) and -128 (times -1) gives 63 + 127 + 128 =
  // 318, which is stored as 62.
  std::vector<int8_t> out(X.size());
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < K; ++c) {
      int v = X[static_cast<size_t>(r) * K + c];
      for (int j = 0; j < rank; ++j) v += L[static_cast<size_t>(r) * rank + j] * R[static_cast<size_t>(j) * K + c];
      out[static_cast<size_t>(r) * K + c] = static_cast<int8_t>(static_cast<uint8_t>(v));
    }
  }
  return out;
}

// One fused attempt's buffers on the fake device.
struct Attempt {
  // The host vectors mirror what is uploaded to the device, so reference() can recompute the
  // attempt without reading device results. A test that overwrites the device operands must
  // replace the host copies too.
  int M, N, K, rank;
  std::vector<int8_t> A, B, a_left, b_left, a_right, b_right;
  DeviceBuffer<int8_t> dA, dB, dal, dbl, dar, dbr, dAn, dBn;
  DeviceBuffer<int16_t> ai1, ai2, bi1, bi2;
  DeviceBuffer<uint32_t> target, key;
  DeviceBuffer<HostSignalSync> sync;
  HostSignalHeader* header = nullptr;
  Digest32 key_bytes{};

  // The draws come from one generator in a fixed order: A, B, the left factors, the right factors,
  // then the key. The same shape and seed therefore give identical operands and key, which the
  // comparison across backends relies on. The noised operands and index buffers are left unset for
  // the attempt to fill.
  Attempt(int m, int n, int k, int r, uint32_t seed)
      : M(m), N(n), K(k), rank(r),
        dA(size_t(m) * k), dB(size_t(n) * k), dal(size_t(m) * r), dbl(size_t(n) * r),
        dar(size_t(r) * k), dbr(size_t(r) * k), dAn(size_t(m) * k), dBn(size_t(n) * k),
        ai1(k), ai2(k), bi1(k), bi2(k), target(8), key(8), sync(1) {
    std::mt19937 rng(seed);
    // Both bounds are included: for -64 and 63 the remainder runs from 0 to 127, giving -64 to 63.
    // The parameter n hides the constructor's n and is an element count here.
    auto fill = [&](std::vector<int8_t>& v, size_t n, int lo, int hi) {
      v.resize(n);
      for (auto& x : v) x = static_cast<int8_t>(lo + static_cast<int>(rng() % (hi - lo + 1)));
    };
    fill(A, size_t(m) * k, -64, 63);
    fill(B, size_t(n) * k, -64, 63);
    fill(a_left, size_t(m) * r, -128, 127);
    fill(b_left, size_t(n) * r, -128, 127);
    a_right = sparse_right_factor(r, k, rng);
    b_right = sparse_right_factor(r, k, rng);
    dA.upload(A);
    dB.upload(B);
    dal.upload(a_left);
    dbl.upload(b_left);
    dar.upload(a_right);
    dbr.upload(b_right);
    std::vector<uint32_t> kw(8);
    // The key is kept in two forms that must agree: 32 bytes for the CPU transcript and eight
    // little-endian words for the kernel. Bytes 01 02 03 04 become the word 0x04030201.
    for (int i = 0; i < 32; ++i) key_bytes[i] = static_cast<uint8_t>(rng());
    for (int i = 0; i < 8; ++i) kw[i] = blake3_core::load_le32(key_bytes.data() + 4 * i);
    key.upload(kw);
    // The sync block and the header start at zero, so a header whose found is still 0 after an
    // attempt means that no hit was reported.
    sync.zero();
    // The header is page-locked host memory, which the test reads directly once the device has
    // been synchronised.
    EXPECT_EQ(cudaMallocHost(reinterpret_cast<void**>(&header), sizeof(HostSignalHeader)), cudaSuccess);
    std::memset(header, 0, sizeof(HostSignalHeader));
  }
  // Queued kernels may still write to the header and buffers, so synchronise the device before an
  // attempt that launched work goes out of scope.
  ~Attempt() { cudaFreeHost(header); }

  // All eight words get the same value. The tests use all ones, where the first candidate hits,
  // and zero, where none does.
  void set_target(uint32_t word) { target.upload(std::vector<uint32_t>(8, word)); }

  // Returns 0 when the attempt was launched, 1 when an argument was refused, and otherwise the
  // CUDA error of the failed launch. The work is queued, so call cudaDeviceSynchronize before
  // reading the header.
  int mine(const MiningBackend& b, cudaStream_t s = nullptr) {
    return b.sparse_headless_mine_raw(dA.ptr, dB.ptr, dal.ptr, dbl.ptr, dar.ptr, dbr.ptr, dAn.ptr,
                                      dBn.ptr, ai1.ptr, ai2.ptr, bi1.ptr, bi2.ptr, M, N, K, rank,
                                      header, sync.ptr, target.ptr, key.ptr, nullptr, s);
  }

  // The CPU transcript of the header's opened rows and columns over the noised operands.
  Digest32 reference(uint32_t* state) const {
    // Call this after a hit, because the header decides which rows and columns are opened. Both
    // operands are noised again on the host, so an error in the device's noise step shows up as a
    // different hash.
    const std::vector<int8_t> An = noised(A, a_left, a_right, M, K, rank);
    const std::vector<int8_t> Bn = noised(B, b_left, b_right, N, K, rank);
    const RowColIndices idx = jackpot_opening_indices(*header);
    std::vector<uint8_t> a, b;
    // Whole rows of K bytes are appended in the order of the index list. The columns of the
    // product are rows of B, so they are gathered in the same way below.
    for (uint64_t r : idx.rows) a.insert(a.end(), An.begin() + r * K, An.begin() + (r + 1) * K);
    for (uint64_t c : idx.cols) b.insert(b.end(), Bn.begin() + c * K, Bn.begin() + (c + 1) * K);
    // Besides returning the hash, the call fills state, for which callers provide 16 words, the 64
    // bytes they compare with the header.
    return tile_transcript_hash(a.data(), b.data(), idx, key_bytes, K, rank, state);
  }
};

// Reduces logged kernel names to one word each by substring, so the namespace of the unit does not
// matter. An unknown kernel keeps its full name, which makes it visible in a failed comparison.
std::vector<std::string> short_names(const std::vector<standin::LaunchRecord>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) {
    if (r.kernel.find("extract_sparse_indices") != std::string::npos) out.push_back("extract");
    else if (r.kernel.find("apply_sparse_noise") != std::string::npos) out.push_back("apply");
    else if (r.kernel.find("headless_mine_kernel") != std::string::npos) out.push_back("mine");
    else if (r.kernel.find("fill_int8") != std::string::npos) out.push_back("fill");
    else if (r.kernel.find("debug_gemm_tile") != std::string::npos) out.push_back("tile");
    else if (r.kernel.find("dump_headless_coords") != std::string::npos) out.push_back("coords");
    else out.push_back(r.kernel);
  }
  return out;
}

class IntBackend : public testing::TestWithParam<const MiningBackend*> {
 protected:
  // The order matters: the reset drops state left by an earlier test, the image check comes before
  // the device is installed, and the log is cleared last so that it holds the test's own launches.
  void SetUp() override {
    standin::reset();
    KOVRA_SKIP_WITHOUT_IMAGE(home_device(backend()), mine_kernel(backend()));
    standin::set_devices({home_device(backend())});
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    standin::clear_launch_log();
  }
  void TearDown() override { EXPECT_TRUE(standin::problems().empty()); }
  const MiningBackend& backend() const { return *GetParam(); }
};

// On a device the units never cover, which every build can show.
class IntBackendUncovered : public IntBackend {
 protected:
  // Replaces the base set-up, including its skip for a missing image, so the test has to install
  // and select its device itself.
  void SetUp() override { standin::reset(); }
};

TEST_P(IntBackend, DescriptorOffersTheFusedSlotsOnly) {
  const MiningBackend& b = backend();
  EXPECT_NE(b.fill_int8, nullptr);
  // The separate noise and mining slots are empty. Callers have to use the fused entry, and
  // split_backend must agree.
  EXPECT_EQ(b.apply_sparse_noise, nullptr);
  EXPECT_EQ(b.headless_mine_raw, nullptr);
  EXPECT_NE(b.sparse_headless_mine_raw, nullptr);
  EXPECT_NE(b.sparse_headless_mine_debug, nullptr);
  EXPECT_NE(b.dump_headless_coords, nullptr);
  EXPECT_NE(b.debug_gemm_tile, nullptr);
  EXPECT_EQ(b.tile_m, nullptr);
  EXPECT_EQ(b.candidate_cols, nullptr);
  EXPECT_FALSE(split_backend(b));
}

TEST_P(IntBackend, FusedAttemptRefusesInStages) {
  // Each case changes one argument of a valid attempt; the launch log shows how far the
  // attempt got before it returned 1.
  struct Case {
    const char* what;
    int M, N, K, rank;
    int null_arg;  // index into the pointer list below, -1 none
    int expected;
    std::vector<std::string> launched;
  };
  // These are the points where an attempt can stop. A's arguments are checked before any launch,
  // B's after A has been extracted and noised, and the header, sync, key and mining shape after
  // both operands are done.
  const std::vector<std::string> a_only = {"extract", "apply"};
  const std::vector<std::string> a_and_b = {"extract", "apply", "extract", "apply"};
  const std::vector<std::string> all = {"extract", "apply", "extract", "apply", "mine"};
  // The shape cases each break one rule. 200 and 192 are not multiples of 128, 96 is not a
  // multiple of 64, and rank 6 divides 60 but is not a multiple of 4. K 4160 is 65 times 64, so
  // rank 64 passes, while 4160 / 128 = 32.5 is refused.
  const Case cases[] = {
      {"valid smallest", 128, 128, 4, 4, -1, 0, all},
      {"null A", 128, 128, 64, 64, 0, 1, {}},
      {"null a_left", 128, 128, 64, 64, 2, 1, {}},
      {"null a_idx2", 128, 128, 64, 64, 9, 1, {}},
      {"M 0", 0, 128, 64, 64, -1, 1, {}},
      {"rank 0", 128, 128, 64, 0, -1, 1, {}},
      {"null B", 128, 128, 64, 64, 1, 1, a_only},
      {"null B_noised", 128, 128, 64, 64, 7, 1, a_only},
      {"N 0", 128, 0, 64, 64, -1, 1, a_only},
      {"null header", 128, 128, 64, 64, 12, 1, a_and_b},
      {"null sync", 128, 128, 64, 64, 13, 1, a_and_b},
      {"null key", 128, 128, 64, 64, 15, 1, a_and_b},
      {"M 200", 200, 128, 64, 64, -1, 1, a_and_b},
      {"N 192", 128, 192, 64, 64, -1, 1, a_and_b},
      {"K not multiple of rank", 128, 128, 96, 64, -1, 1, a_and_b},
      {"rank not multiple of 4", 128, 128, 60, 6, -1, 1, a_and_b},
      {"K 4160 rank 64", 128, 128, 4160, 64, -1, 0, all},
      {"K 4160 rank 128", 128, 128, 4160, 128, -1, 1, a_and_b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The M 200 case still noises A before it is refused. It needs 200 * 64 = 12800 bytes in both
    // A and its left factor, which hold 532480 and 16384, although the attempt was built with 128
    // rows.
    Attempt t(128, 192, 4160, 128, 1);  // buffers large enough for every case
    t.set_target(~0u);
    // The order is that of the backend's pointer arguments, and null_arg indexes it. Changing it
    // would make the cases null a different argument than their text says.
    void* p[16] = {t.dA.ptr,  t.dB.ptr,  t.dal.ptr, t.dbl.ptr, t.dar.ptr,  t.dbr.ptr,
                   t.dAn.ptr, t.dBn.ptr, t.ai1.ptr, t.ai2.ptr, t.bi1.ptr,  t.bi2.ptr,
                   t.header,  t.sync.ptr, t.target.ptr, t.key.ptr};
    if (c.null_arg >= 0) p[c.null_arg] = nullptr;
    standin::clear_launch_log();
    const int rc = backend().sparse_headless_mine_raw(
        static_cast<int8_t*>(p[0]), static_cast<int8_t*>(p[1]), static_cast<int8_t*>(p[2]),
        static_cast<int8_t*>(p[3]), static_cast<int8_t*>(p[4]), static_cast<int8_t*>(p[5]),
        static_cast<int8_t*>(p[6]), static_cast<int8_t*>(p[7]), static_cast<int16_t*>(p[8]),
        static_cast<int16_t*>(p[9]), static_cast<int16_t*>(p[10]), static_cast<int16_t*>(p[11]),
        c.M, c.N, c.K, c.rank, static_cast<HostSignalHeader*>(p[12]),
        static_cast<HostSignalSync*>(p[13]), static_cast<uint32_t*>(p[14]),
        static_cast<uint32_t*>(p[15]), nullptr, nullptr);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(short_names(standin::launch_log()), c.launched);
    // Even a refused attempt may have queued noise kernels, which must finish before t is
    // destroyed at the end of the iteration.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
}

TEST_P(IntBackend, AFailedLaunchStepEndsTheAttempt) {
  Attempt t(128, 128, 128, 64, 9);
  t.set_target(~0u);
  // The fault hits the second launch of the noise kernel, the one for B, so A's noise step still
  // succeeds.
  standin::inject_fault("launch:vorex_headless_common::apply_sparse_noise_kernel", 2,
                        cudaErrorLaunchOutOfResources);
  EXPECT_EQ(t.mine(backend()), cudaErrorLaunchOutOfResources);
  const auto log = standin::launch_log();
  ASSERT_EQ(short_names(log), (std::vector<std::string>{"extract", "apply", "extract", "apply"}));
  // The failed launch is logged too, with its error as the result. Mining must not follow it,
  // since B would not have been noised.
  EXPECT_EQ(log.back().result, cudaErrorLaunchOutOfResources);
  standin::clear_faults();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_P(IntBackend, LaunchShapes) {
  Attempt t(256, 384, 4096, 128, 2);
  t.set_target(~0u);  // the first candidate hits, so the twin stays quick
  ASSERT_EQ(t.mine(backend()), 0);
  const auto log = standin::launch_log();
  ASSERT_EQ(short_names(log), (std::vector<std::string>{"extract", "apply", "extract", "apply", "mine"}));
  // extract: ceil(K / 256) x 256; apply: rows x ceil(K / 4096), 256 threads, rank bytes.
  EXPECT_EQ(log[0].grid.x, 16u);
  // With K = 4096, extraction takes 4096 / 256 = 16 blocks of this size.
  EXPECT_EQ(log[0].block.x, 256u);
  EXPECT_EQ(log[0].shared_mem, 0u);
  EXPECT_EQ(log[1].grid.x, 256u);
  EXPECT_EQ(log[1].grid.y, 1u);
  EXPECT_EQ(log[1].block.x, 256u);
  // One byte per unit of rank: the kernel stages a row of L there, and its twin reports a failure
  // if the launch asks for less.
  EXPECT_EQ(log[1].shared_mem, 128u);
  EXPECT_EQ(log[3].grid.x, 384u);
  // mine: (M / 128) x (N / 128) blocks of 128 threads, no shared memory.
  EXPECT_EQ(log[4].grid.x, 2u);
  // N / 128 = 384 / 128 = 3. M and N differ, so swapped grid axes would be noticed.
  EXPECT_EQ(log[4].grid.y, 3u);
  EXPECT_EQ(log[4].block.x, 128u);
  EXPECT_EQ(log[4].shared_mem, 0u);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  // The fill: ceil(ceil(count / 4) / 256) blocks of 256.
  DeviceBuffer<int8_t> buf(5000);
  standin::clear_launch_log();
  ASSERT_EQ(backend().fill_int8(buf.ptr, 5000, 7, nullptr), 0);
  EXPECT_EQ(backend().fill_int8(nullptr, 5000, 7, nullptr), 1);
  EXPECT_EQ(backend().fill_int8(buf.ptr, 0, 7, nullptr), 1);
  auto fills = standin::launch_log();
  // Three calls but one launch: the null pointer and the zero count were refused before reaching
  // the device.
  ASSERT_EQ(fills.size(), 1u);
  // 5000 bytes make 1250 groups of four, and 1250 / 256 rounds up to 5 blocks.
  EXPECT_EQ(fills[0].grid.x, 5u);
  EXPECT_EQ(fills[0].block.x, 256u);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_P(IntBackend, AllOnesTargetHitMatchesTheCpuTranscript) {
  // Blocks in a shuffled order: whichever tile reports, its hit must check out.
  standin::set_block_order(standin::BlockOrder::shuffled, 5);
  Attempt t(256, 256, 256, 64, 3);
  t.set_target(~0u);
  ASSERT_EQ(t.mine(backend()), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Stop here without a hit, because the header would name no valid rows and columns for the
  // reference.
  ASSERT_EQ(t.header->found, 1u);
  EXPECT_EQ(t.header->count, 128);
  EXPECT_EQ(t.header->tile_rows, 128);
  EXPECT_EQ(t.header->tile_cols, 128);
  uint32_t state[16];
  const Digest32 ref = t.reference(state);
  EXPECT_EQ(std::memcmp(ref.data(), t.header->kernel_hash, 32), 0);
  EXPECT_EQ(std::memcmp(state, t.header->transcript_state, 64), 0);
}

TEST_P(IntBackend, ZeroTargetFindsNothing) {
  Attempt t(128, 128, 128, 64, 4);
  t.set_target(0u);
  ASSERT_EQ(t.mine(backend()), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // The constructor zeroed the header, so this shows that the kernel left found untouched.
  EXPECT_EQ(t.header->found, 0u);
}

TEST_P(IntBackend, JackpotDebugDumpsEveryCandidateStep) {
  Attempt t(128, 128, 128, 64, 5);
  t.set_target(~0u);
  // One step per rank-sized slice of K: 128 / 64 = 2.
  const int steps = 2;
  // The dump is laid out by candidate, then step, then value. The single 128 x 128 tile has room
  // for 128 candidates of two entries, and each entry owns 128 values and 128 counts.
  DeviceBuffer<VorexHeadlessJackpotDumpEntry> entries(128 * steps);
  DeviceBuffer<int32_t> values(128 * steps * 128);
  DeviceBuffer<uint32_t> counts(128 * steps * 128);
  entries.zero();
  values.zero();
  // Zeroed so that a slot the kernel skips reads 0 and fails the check for a count of 1.
  counts.zero();
  const int rc = backend().sparse_headless_mine_debug(
      t.dA.ptr, t.dB.ptr, t.dal.ptr, t.dbl.ptr, t.dar.ptr, t.dbr.ptr, t.dAn.ptr, t.dBn.ptr,
      t.ai1.ptr, t.ai2.ptr, t.bi1.ptr, t.bi2.ptr, t.M, t.N, t.K, t.rank, t.header, t.sync.ptr,
      t.target.ptr, t.key.ptr, entries.ptr, values.ptr, counts.ptr, steps, nullptr);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(t.header->found, 1u);
  // The winner's entries replay to the reported state.
  const int w = t.header->subtile_hint;
  const auto e = entries.download();
  const auto v = values.download();
  const auto n = counts.download();
  uint32_t state[16] = {};
  for (int s = 0; s < steps; ++s) {
    // For w = 5 and s = 1 this is entry 2 * 5 + 1 = 11, whose values start at 11 * 128 = 1408.
    const auto& entry = e[static_cast<size_t>(steps) * w + s];
    uint32_t x = 0;
    for (int i = 0; i < 128; ++i) {
      x ^= static_cast<uint32_t>(v[(static_cast<size_t>(steps) * w + s) * 128 + i]);
      EXPECT_EQ(n[(static_cast<size_t>(steps) * w + s) * 128 + i], 1u);
    }
    EXPECT_EQ(entry.xored_tile, x);
    // The dumped length is the part of K covered after this step: 64, then 128.
    EXPECT_EQ(entry.ll, static_cast<uint32_t>((s + 1) * t.rank));
    // fold_step updates state as well as returning the word, so the steps must be replayed in
    // ascending order, once each, from a zero state.
    EXPECT_EQ(entry.transcript_word, epilogue::fold_step(state, s, x));
  }
  EXPECT_EQ(std::memcmp(state, t.header->transcript_state, 64), 0);
}

TEST_P(IntBackend, DebugTileAndCoordinateDump) {
  // Three different sizes make a mixed-up dimension or stride change the result. K = 7 is a
  // multiple of neither 2 nor 4, so the dot product has a remainder beyond whole groups.
  const int tm = 3, tn = 5, K = 7;
  std::vector<int8_t> A(tm * K), B(tn * K);
  // The cast wraps, which gives values of both signs: i = 20 yields 160, stored as -96.
  for (int i = 0; i < tm * K; ++i) A[i] = static_cast<int8_t>(i * 13 - 100);
  for (int i = 0; i < tn * K; ++i) B[i] = static_cast<int8_t>(i * 29 + 5);
  DeviceBuffer<int8_t> dA(A.size()), dB(B.size());
  dA.upload(A);
  dB.upload(B);
  DeviceBuffer<int32_t> C(tm * tn), counts(tm * tn);
  C.zero();
  counts.zero();
  EXPECT_EQ(backend().debug_gemm_tile(dA.ptr, dB.ptr, C.ptr, counts.ptr, 0, tn, K, nullptr), 1);
  EXPECT_EQ(backend().debug_gemm_tile(dA.ptr, nullptr, C.ptr, counts.ptr, tm, tn, K, nullptr), 1);
  standin::clear_launch_log();
  ASSERT_EQ(backend().debug_gemm_tile(dA.ptr, dB.ptr, C.ptr, counts.ptr, tm, tn, K, nullptr), 0);
  const auto log = standin::launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].grid.x, 1u);
  EXPECT_EQ(log[0].block.x, 256u);
  const auto c = C.download();
  const auto n = counts.download();
  for (int r = 0; r < tm; ++r) {
    for (int j = 0; j < tn; ++j) {
      int32_t d = 0;
      // Both operands are stored as rows of K, so column j of the product reads row j of B. The
      // sum stays in 32 bits without wrapping.
      for (int k = 0; k < K; ++k) d += A[r * K + k] * B[j * K + k];
      EXPECT_EQ(c[r * tn + j], d);
      EXPECT_EQ(n[r * tn + j], 1);
    }
  }

  DeviceBuffer<uint16_t> rows(262144), cols(262144);
  DeviceBuffer<int32_t> meta(2);
  meta.zero();
  EXPECT_EQ(backend().dump_headless_coords(rows.ptr, nullptr, meta.ptr, nullptr), 1);
  standin::clear_launch_log();
  ASSERT_EQ(backend().dump_headless_coords(rows.ptr, cols.ptr, meta.ptr, nullptr), 0);
  // at() throws if nothing was launched, where an index would read past the end of the log.
  EXPECT_EQ(standin::launch_log().at(0).block.x, 128u);
  const auto m = meta.download();
  EXPECT_EQ(m[0], 128);
  EXPECT_EQ(m[1], 128);
}

TEST_P(IntBackendUncovered, NoKernelImageOnAnUncoveredDevice) {
  standin::set_devices({uncovered_device(backend())});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  DeviceBuffer<int8_t> buf(64);
  EXPECT_EQ(backend().fill_int8(buf.ptr, 64, 1, nullptr), cudaErrorNoKernelImageForDevice);
  // A whole attempt fails the same way, at its first launch.
  Attempt t(128, 128, 64, 64, 1);
  standin::clear_launch_log();
  EXPECT_EQ(t.mine(backend()), cudaErrorNoKernelImageForDevice);
  // Reading the last error clears it, so the failed launches above do not leak into a later check.
  cudaGetLastError();
  // The units carry machine code for exactly their architectures.
  const std::vector<int> archs = standin::kernel_architectures(mine_kernel(backend()));
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(archs.empty());
  for (int a : archs) EXPECT_GE(a, oldest_target(backend()));
}

TEST_P(IntBackend, NoiseGenRefusalsAndLaunch) {
  KOVRA_SKIP_WITHOUT_IMAGE(home_device(backend()), coverage::unit::kNoise);
  const int M = 128, N = 256, K = 256;
  // The factors are sized for rank 128, so the same buffers also serve rank 64.
  DeviceBuffer<int8_t> al(M * 128), ar(128 * K), br(128 * K), bl(N * 128);
  DeviceBuffer<uint8_t> sa(32), sb(32);
  struct Case {
    const char* what;
    int rank, M, N, K;
    int null_arg;  // a_left, a_right, b_right, b_left, a seed, b seed
  };
  const Case refused[] = {
      {"rank 256", 256, M, N, K, -1}, {"rank 32", 32, M, N, K, -1}, {"M 0", 128, 0, N, K, -1},
      {"N 0", 128, M, 0, K, -1},      {"K 0", 128, M, N, 0, -1},    {"null a_left", 128, M, N, K, 0},
      {"null b_right", 128, M, N, K, 2}, {"null b_left", 128, M, N, K, 3},
      {"null b seed", 128, M, N, K, 5},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    void* p[6] = {al.ptr, ar.ptr, br.ptr, bl.ptr, sa.ptr, sb.ptr};
    if (c.null_arg >= 0) p[c.null_arg] = nullptr;
    standin::clear_launch_log();
    EXPECT_EQ(backend().noise_gen(c.rank, c.M, c.N, c.K, static_cast<int8_t*>(p[0]),
                                  static_cast<int8_t*>(p[1]), static_cast<int8_t*>(p[2]),
                                  static_cast<int8_t*>(p[3]), static_cast<uint8_t*>(p[4]),
                                  static_cast<uint8_t*>(p[5]), nullptr),
              1);
    // Each refusal must come before the launch, not just return 1 after it.
    EXPECT_TRUE(standin::launch_log().empty());
  }
  for (int rank : {64, 128}) {
    standin::clear_launch_log();
    ASSERT_EQ(backend().noise_gen(rank, M, N, K, al.ptr, ar.ptr, br.ptr, bl.ptr, sa.ptr, sb.ptr,
                                  nullptr),
              0);
    const auto log = standin::launch_log();
    ASSERT_EQ(log.size(), 1u);
    // Left regions: ceil(rows / (32 * 128 / rank)); right regions: ceil(K / 1024) each.
    const unsigned rows_per_block = 32 * 128 / rank;
    // For rank 64 a block covers 64 rows, giving 2 + 1 + 1 + 4 = 8 blocks. For rank 128 it covers
    // 32 rows, giving 4 + 1 + 1 + 8 = 14. K = 256 fits in one block for each right factor.
    EXPECT_EQ(log[0].grid.x, (M + rows_per_block - 1) / rows_per_block + 1 + 1 +
                                 (N + rows_per_block - 1) / rows_per_block);
    EXPECT_EQ(log[0].block.x, 128u);
    EXPECT_EQ(log[0].shared_mem, 8192u);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  // A failed launch is the operation's result, unchanged.
  standin::inject_fault("launch", 1, cudaErrorLaunchOutOfResources);
  EXPECT_EQ(backend().noise_gen(64, M, N, K, al.ptr, ar.ptr, br.ptr, bl.ptr, sa.ptr, sb.ptr,
                                nullptr),
            cudaErrorLaunchOutOfResources);
  standin::clear_faults();
  // The operation must have consumed the error it returned, leaving none pending for the next CUDA
  // call.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The whole fused attempt as the general loop drives it: fill A and B with consecutive
// seeds, noise factors from the two seeds, sparse noise and mining; the hit is checked
// against a CPU recomputation of every step.
TEST_P(IntBackend, FillNoiseAndMineEndToEnd) {
  KOVRA_SKIP_WITHOUT_IMAGE(home_device(backend()), coverage::unit::kNoise);
  const int M = 128, N = 256, K = 256, rank = 64;
  const uint64_t seed = 0x5eed;
  // The constructor's operands and factors are overwritten on the device below, while its key
  // stays in use.
  Attempt t(M, N, K, rank, 8);
  t.set_target(~0u);
  std::vector<uint8_t> a_seed(32), b_seed(32);
  for (int i = 0; i < 32; ++i) {
    a_seed[i] = static_cast<uint8_t>(3 * i + 1);
    b_seed[i] = static_cast<uint8_t>(250 - 7 * i);
  }
  DeviceBuffer<uint8_t> sa(32), sb(32);
  sa.upload(a_seed);
  sb.upload(b_seed);
  ASSERT_EQ(backend().fill_int8(t.dA.ptr, int64_t(M) * K, seed, nullptr), 0);
  ASSERT_EQ(backend().fill_int8(t.dB.ptr, int64_t(N) * K, seed + 1, nullptr), 0);
  // The argument order is a_left, a_right, b_right, b_left, so B's factors come in the opposite
  // order to A's. Swapping them would hand over buffers of the wrong size.
  ASSERT_EQ(backend().noise_gen(rank, M, N, K, t.dal.ptr, t.dar.ptr, t.dbr.ptr, t.dbl.ptr, sa.ptr,
                                sb.ptr, nullptr),
            0);
  ASSERT_EQ(t.mine(backend()), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(t.header->found, 1u);

  // The host copies of the attempt's inputs, from the generators' own definitions.
  auto fill_ref = [](int64_t count, uint64_t s) {
    std::vector<int8_t> v(static_cast<size_t>(count));
    // Replays each thread of the launch by its global index. A's 32768 bytes make 8192 groups of
    // four in 32 blocks, so g runs from 0 to 8191.
    for (uint64_t g = 0; g < headless_common::fill_blocks(count) * 256; ++g) {
      operand_fill::fill_int8_thread(v.data(), count, s, g);
    }
    return v;
  };
  // Replaces the constructor's host copies with what the device generated. This has to happen
  // before noised() and reference() read them.
  t.A = fill_ref(int64_t(M) * K, seed);
  t.B = fill_ref(int64_t(N) * K, seed + 1);
  t.a_left = vorex::noise::left_factor_reference(a_seed.data(), vorex::noise::Operand::kA, M, rank);
  t.a_right = vorex::noise::right_factor_reference(a_seed.data(), vorex::noise::Operand::kA, rank, K);
  t.b_left = vorex::noise::left_factor_reference(b_seed.data(), vorex::noise::Operand::kB, N, rank);
  t.b_right = vorex::noise::right_factor_reference(b_seed.data(), vorex::noise::Operand::kB, rank, K);
  // Checks the whole noised A directly. B is checked through the transcript, which covers the
  // columns the hit opened.
  EXPECT_EQ(t.dAn.download(), noised(t.A, t.a_left, t.a_right, M, K, rank));
  uint32_t state[16];
  const Digest32 ref = t.reference(state);
  EXPECT_EQ(std::memcmp(ref.data(), t.header->kernel_hash, 32), 0);
  EXPECT_EQ(std::memcmp(state, t.header->transcript_state, 64), 0);
}

INSTANTIATE_TEST_SUITE_P(PlainInteger, IntBackend,
                         testing::Values(&cmp170hx_dp2a_int, &cmp170hx_scalar_int, &volta_sm70),
                         [](const testing::TestParamInfo<const MiningBackend*>& i) {
                           // The backend's name becomes part of the test name, so it must be
                           // unique and hold just letters, digits and underscores.
                           return std::string(i.param->name);
                         });
INSTANTIATE_TEST_SUITE_P(PlainInteger, IntBackendUncovered,
                         testing::Values(&cmp170hx_dp2a_int, &cmp170hx_scalar_int, &volta_sm70),
                         [](const testing::TestParamInfo<const MiningBackend*>& i) {
                           return std::string(i.param->name);
                         });

TEST(IntBackends, Dp2aScalarAndVoltaReportTheSameHit) {
  KOVRA_SKIP_WITHOUT_IMAGE(device(8, 0), mine_kernel(cmp170hx_dp2a_int),
                           mine_kernel(cmp170hx_scalar_int), mine_kernel(volta_sm70));
  // A plain TEST has no fixture, so the reset and device selection are repeated here.
  standin::reset();
  standin::set_devices({device(8, 0)});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // Equal shapes and seeds give the three attempts the same operands, factors and key in separate
  // buffers.
  Attempt a(128, 256, 128, 64, 6), b(128, 256, 128, 64, 6), v(128, 256, 128, 64, 6);
  a.set_target(~0u);
  b.set_target(~0u);
  v.set_target(~0u);
  // N = 256 gives two tiles, and with an all-ones target either can report first. A fixed block
  // order makes the same tile win in each run.
  standin::set_block_order(standin::BlockOrder::linear);
  ASSERT_EQ(a.mine(cmp170hx_dp2a_int), 0);
  ASSERT_EQ(b.mine(cmp170hx_scalar_int), 0);
  ASSERT_EQ(v.mine(volta_sm70), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(a.header->found, 1u);
  // Compares every byte of the struct, padding included, which works because each header was
  // zeroed at construction. Equality also carries the found check on a over to the others.
  EXPECT_EQ(std::memcmp(a.header, b.header, sizeof(HostSignalHeader)), 0);
  EXPECT_EQ(std::memcmp(a.header, v.header, sizeof(HostSignalHeader)), 0);
}

}  // namespace
}  // namespace kovra
