// The external GEMM kernel: its built-in image (checked like the build checks it, and the
// checker's own faults), its per-device loader and cache, its launch from the native
// backend's slot 3 where the device's mining path chose it, and its twin's sub-tile
// transcripts against a CPU reference written out here.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cuda.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <tuple>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backends/backend_table.h"
#include "backends/extgemm.h"
#include "backends/extgemm_image_skip.h"
#include "frame/cubin_elf.h"
#include "backends/extgemm/extgemm_params.h"
#include "backends/extgemm/extgemm_traits.h"
#include "contract/subtile.h"
#include "contract/mining_epilogue.h"
#include "common/device_array.h"
#include "pow/transcript.h"
#include "pow/transcript_core.h"

namespace kovra {
namespace {

namespace sd = standin;
constexpr const char* kKernel = "vorex_extgemm::mine_kernel";

sd::DeviceDesc blackwell(int minor = 0) {
  sd::DeviceDesc d;
  d.name = "NVIDIA GeForce RTX 5070";
  d.major = 12;
  d.minor = minor;
  return d;
}

// Sets a variable for one scope and puts the earlier state back. The environment belongs to the
// whole process, so nothing else should read it from another thread meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied before setenv runs, because the pointer getenv returned may no longer be valid once
    // the variable changes.
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      // A variable that was absent is removed again, not left empty, so code that tests getenv for
      // null sees what it saw before.
      unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive the object. Every use here passes a string
  // literal.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Overwrites a file of the same name. The stream is a temporary, so it is flushed and closed at
// the end of that statement and the loader can read the whole file as soon as the path is
// returned.
std::string temp_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               std::streamsize(bytes.size()));
  return path;
}

// Returns a copy, so that a test can patch single bytes without touching the built-in image.
// Without an image the result is empty.
std::vector<uint8_t> builtin_bytes() {
  const EmbeddedCubin* image = extgemm_builtin_image();
  if (image == nullptr) return {};
  return std::vector<uint8_t>(image->bytes, image->bytes + image->size);
}

// ---------------------------------------------------------------------------------------
// The built-in image and the image reader

TEST(ExtgemmImage, BuiltInImageIsTheSm120aEntryTheHostLaunches) {
  KOVRA_SKIP_WITHOUT_EXTGEMM_IMAGE();
  const EmbeddedCubin* image = extgemm_builtin_image();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image) % 16, 0u);
  EXPECT_EQ(image->reserved, 0u);
  const cubin::ImageInfo info = cubin::read_image(image->bytes, image->size, kExtgemmEntry);
  ASSERT_TRUE(info.elf) << info.error;
  EXPECT_EQ(info.machine, cubin::kMachineCuda);
  // The reader gives the architecture as major times ten plus minor: 12.0 is 120, and 8.9 would be
  // 89.
  EXPECT_EQ(info.sm, 120);
  EXPECT_TRUE(info.arch_specific);
  EXPECT_TRUE(info.entry.present);
  // The kernel is launched by entry name, so the compiler never compares the host's parameter
  // block with the kernel's signature; these fields are where a mismatch shows.
  EXPECT_EQ(info.entry.param_bytes, kExtgemmParamBytes);
  EXPECT_EQ(info.entry.max_threads, uint32_t(kExtgemmThreads));
  EXPECT_LE(info.entry.shared_section, cubin::kReservedSharedBytes);
  // An architecture-specific image is bound to its exact version. Without that property a 12.0
  // image could also serve a later minor such as 12.1.
  EXPECT_TRUE(cubin::runs_on(info, 12, 0));
  EXPECT_FALSE(cubin::runs_on(info, 12, 1));
  EXPECT_FALSE(cubin::runs_on(info, 8, 9));
}

// Each case changes a single byte of a good copy, so a changed verdict can only come from that
// byte. In the ELF header byte 1 belongs to the magic, byte 18 to the machine field and byte 49 to
// the flags; 0x59 is 89, the number for 8.9.
TEST(ExtgemmImage, ReaderSeesWhatIsWrongWithAnImage) {
  KOVRA_SKIP_WITHOUT_EXTGEMM_IMAGE();
  const std::vector<uint8_t> good = builtin_bytes();
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    bool elf, machine_ok, sm_ok;
  } cases[] = {
      {"not an ELF", 1, 'X', false, false, false},
      {"another machine", 18, 62, true, false, true},
      {"machine code for 8.9", 49, 0x59, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    bad[c.offset] = c.value;
    const cubin::ImageInfo info = cubin::read_image(bad.data(), bad.size(), kExtgemmEntry);
    EXPECT_EQ(info.elf, c.elf);
    // Without ELF magic the other fields mean nothing, so the two remaining expectations of the
    // first row are not compared.
    if (!c.elf) continue;
    EXPECT_EQ(info.machine == cubin::kMachineCuda, c.machine_ok);
    EXPECT_EQ(info.sm == 120, c.sm_ok);
    // One wrong field is enough to refuse the device that the unpatched image runs on.
    EXPECT_FALSE(cubin::runs_on(info, 12, 0));
  }
  // Another entry name is not found; a truncated image is not read past its end.
  EXPECT_FALSE(cubin::read_image(good.data(), good.size(), "_Z5otherv").entry.present);
  // A 64-bit ELF header takes 64 bytes, so 40 bytes cannot even hold the header.
  EXPECT_FALSE(cubin::read_image(good.data(), 40, kExtgemmEntry).elf);
}

// ---------------------------------------------------------------------------------------
// Loader: one outcome per device for the life of the process. Each case uses devices no
// other case has asked about (the cache is process-wide).

class ExtgemmLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_SKIP_WITHOUT_EXTGEMM_IMAGE();
    sd::reset();
    sd::DeviceDesc ada;
    ada.major = 8;
    ada.minor = 9;
    std::vector<sd::DeviceDesc> devices(16, blackwell());
    // The only device of another architecture: here the intact built-in image must be refused
    // without an injected fault.
    devices[15] = ada;
    sd::set_devices(devices);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  }
  void TearDown() override {
    // A fault that never fired, for instance after an early assertion, must not reach the next
    // test.
    sd::clear_faults();
    EXPECT_TRUE(sd::problems().empty());
  }
};

TEST_F(ExtgemmLoader, BuiltInImageLoadsOncePerDeviceAndTheCallerKeepsItsDevice) {
  // The current device differs from the one asked about, so a loader that switched devices and did
  // not switch back would be seen.
  ASSERT_EQ(cudaSetDevice(3), cudaSuccess);
  EXPECT_TRUE(extgemm_available(1));
  int current = -1;
  ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
  EXPECT_EQ(current, 3) << "the previously selected device is selected again";
  // Loaded: a driver that would now refuse every load is not asked again.
  sd::inject_fault("cuModuleLoadData", 1, CUDA_ERROR_INVALID_IMAGE);
  EXPECT_TRUE(extgemm_available(1));
  // The current device (3) is its own entry; the empty variable means the built-in image.
  sd::clear_faults();
  ScopedEnv empty("VOREX_EXTGEMM_KERNEL", "");
  EXPECT_TRUE(extgemm_available(-1));
}

// Asks three times per device: with the failure in force, with it lifted, and with a valid file
// named. The first answer has to stand each time.
TEST_F(ExtgemmLoader, EveryFailureIsKeptAsNoKernelAndNeverRetried) {
  const std::string missing = ::testing::TempDir() + "no-such-extgemm.cubin";
  // A leftover from an earlier run would turn the missing file into a present one. An error from
  // remove is fine, since absence is what is wanted.
  std::remove(missing.c_str());
  struct Case {
    const char* what;
    // Each row needs its own ordinal: on a reused one the cached answer would satisfy the test
    // without the failing step ever running.
    int device;
    std::string file;    // VOREX_EXTGEMM_KERNEL, empty for the built-in image
    const char* fault;   // driver call that fails, or null
  } cases[] = {
      {"missing file", 4, missing, nullptr},
      {"unreadable (a folder)", 5, ::testing::TempDir(), nullptr},
      {"module rejected by the driver", 6, "", "cuModuleLoadData"},
      {"entry symbol missing", 7, "", "cuModuleGetFunction"},
      {"image for another GPU", 15, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ScopedEnv file("VOREX_EXTGEMM_KERNEL", c.file);
      if (c.fault != nullptr) sd::inject_fault(c.fault, 1, CUDA_ERROR_NOT_FOUND);
      EXPECT_FALSE(extgemm_available(c.device));
      // With the fault gone and the variable restored at the end of the scope, a loader that tried
      // again on ordinals 4 to 7 would have what it needs, and would be caught.
      sd::clear_faults();
    }
    // Nothing is retried: not with the built-in image, not once the file exists.
    EXPECT_FALSE(extgemm_available(c.device));
    ScopedEnv file("VOREX_EXTGEMM_KERNEL", temp_file("present-now.cubin", builtin_bytes()));
    EXPECT_FALSE(extgemm_available(c.device));
  }
  // Another device is untouched by those failures.
  EXPECT_TRUE(extgemm_available(8));
}

// A named file passes the same test as the built-in image: an exact copy loads, while a wrong
// architecture or bytes that are no ELF are refused.
TEST_F(ExtgemmLoader, NamedFileIsLoadedOnlyWhenItIsAnImageForTheDevice) {
  {
    ScopedEnv file("VOREX_EXTGEMM_KERNEL", temp_file("extgemm-copy.cubin", builtin_bytes()));
    EXPECT_TRUE(extgemm_available(9));
  }
  {
    std::vector<uint8_t> sm89 = builtin_bytes();
    // The same patch as in the reader test. All other bytes stay valid, so only the architecture
    // can cause the refusal.
    sm89[49] = 0x59;
    ScopedEnv file("VOREX_EXTGEMM_KERNEL", temp_file("extgemm-sm89.cubin", sm89));
    EXPECT_FALSE(extgemm_available(10));
  }
  {
    ScopedEnv file("VOREX_EXTGEMM_KERNEL", temp_file("not-an-image.bin", {'h', 'e', 'l', 'l', 'o'}));
    EXPECT_FALSE(extgemm_available(11));
  }
}

// ---------------------------------------------------------------------------------------
// The threads' cells: each computing thread's accumulators are one sub-tile.

TEST(ExtgemmLayout, EveryComputingThreadHoldsExactlyItsSubtile) {
  // Collects the hint of every thread. If 256 threads give 256 different hints, each sub-tile has
  // exactly one owner.
  std::set<int> hints;
  // A launch has 288 threads per block, but only ids 0 to 255 are asked for accumulators here.
  for (int t = 0; t < 256; ++t) {
    auto cells = extgemm::accumulator_coords(t);
    ASSERT_EQ(int(cute::size(cells)), subtile::kCells);
    // The first cell fixes the hint, and the thread's other cells must agree with it.
    const int hint = subtile::hint_of_cell(int(cute::get<0>(cells(0))), int(cute::get<1>(cells(0))));
    std::set<std::pair<int, int>> seen;
    for (int i = 0; i < subtile::kCells; ++i) {
      const int r = int(cute::get<0>(cells(i))), c = int(cute::get<1>(cells(i)));
      ASSERT_EQ(subtile::hint_of_cell(r, c), hint) << "thread " << t << " cell " << i;
      seen.insert({r, c});
    }
    // A repeated cell would still have the right hint, so distinctness is checked on its own.
    ASSERT_EQ(seen.size(), size_t(subtile::kCells));
    hints.insert(hint);
  }
  EXPECT_EQ(hints.size(), size_t(subtile::kHints));
}

// Every row fits one split of the hint: the low two bits step the column by 2, the next four are
// the row, the top two step the column by 8. Hint 131 is 128 + 3, giving row 0 and column 16 + 6 =
// 22.
TEST(ExtgemmLayout, HintsNameTheDocumentedSubtiles) {
  struct Case {
    int hint, ro, co;
  } cases[] = {{255, 15, 30}, {0, 0, 0}, {64, 0, 8}, {4, 1, 0}, {3, 0, 6}, {131, 0, 22}};
  for (const Case& c : cases) {
    EXPECT_EQ(subtile::row_offset(c.hint), c.ro) << c.hint;
    EXPECT_EQ(subtile::col_offset(c.hint), c.co) << c.hint;
    EXPECT_EQ(subtile::hint_of(c.ro, c.co), c.hint);
  }
  EXPECT_FALSE(subtile::is_hint(-1));
  EXPECT_FALSE(subtile::is_hint(256));
  // The largest offsets with the last index end at column 255 and row 127, still inside the 128 x
  // 256 tile.
  EXPECT_EQ(subtile::cell_col(30, 15), 255);
  EXPECT_EQ(subtile::cell_row(15, 7), 127);
}

// ---------------------------------------------------------------------------------------
// Mining through slot 3 of the native backend

using kovra::testing::DeviceArray;

// The transcript of one sub-tile, written out from the rule: int32 dot products over each
// rank window, their XOR folded into word (step mod 16) as v ^ rotl32(word, 13).
void cpu_subtile_transcript(const std::vector<int8_t>& A, const std::vector<int8_t>& B, int K,
                            int rank, int tile_row, int tile_col, int hint, uint32_t out[16]) {
  const int ro = subtile::row_offset(hint), co = subtile::col_offset(hint);
  // Never cleared between steps: after step s each cell holds the sum over k from 0 to (s + 1) *
  // rank. Unsigned, so that overflow wraps with the same bits as int32 and stays defined.
  std::vector<uint32_t> acc(subtile::kCells, 0);
  for (int w = 0; w < 16; ++w) out[w] = 0;
  // Only whole rank windows count. With K 512 and rank 256 there are two steps, so words 2 to 15
  // stay zero.
  for (int step = 0; step < K / rank; ++step) {
    uint32_t v = 0;
    for (int i = 0; i < subtile::kRows; ++i) {
      for (int c = 0; c < subtile::kCols; ++c) {
        const size_t r = size_t(tile_row) * 128 + subtile::cell_row(ro, i);
        const size_t n = size_t(tile_col) * 256 + subtile::cell_col(co, c);
        uint32_t& a = acc[size_t(i) * subtile::kCols + c];
        for (int k = step * rank; k < (step + 1) * rank; ++k) {
          // B is stored with one row per output column, so both factors run along K.
          a += uint32_t(int32_t(A[r * K + k]) * int32_t(B[n * K + k]));
        }
        // XOR does not depend on order, so the kernel may visit the cells in another order and
        // still match.
        v ^= a;
      }
    }
    uint32_t& word = out[step % 16];
    // Step 16 would come back to word 0, and the rotation makes the earlier value count there. On
    // a zero word the first fold simply stores v.
    word = v ^ ((word << 13) | (word >> 19));
  }
}

class ExtgemmMining : public ::testing::Test {
 protected:
  // Two by two tiles and two rank steps, so a swapped tile row and column or a missing second fold
  // can show. Tiles times K steps also decide whether the CPU twin runs the kernel's body or the
  // reference.
  static constexpr int M = 256, N = 512, K = 512, kRank = 256;
  void SetUp() override {
    KOVRA_SKIP_WITHOUT_EXTGEMM_IMAGE();
    sd::reset();
    sd::set_devices(std::vector<sd::DeviceDesc>(16, blackwell()));
    ASSERT_EQ(cudaSetDevice(12), cudaSuccess);
    std::mt19937 rng(5);
    a.resize(size_t(M) * K);
    b.resize(size_t(N) * K);
    for (auto& x : a) x = int8_t(int(rng() % 128) - 64);
    for (auto& x : b) x = int8_t(int(rng() % 128) - 64);
    A.upload(a);
    B.upload(b);
    // In little-endian memory these words are the bytes 0x00 to 0x1f in order, so a swapped word
    // or byte changes the hash.
    key_words = {0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu,
                 0x13121110u, 0x17161514u, 0x1b1a1918u, 0x1f1e1d1cu};
    key.upload(key_words);
    // Host memory that the kernel writes directly, so the tests read results after a synchronise
    // without copying.
    ASSERT_EQ(cudaMallocHost(&header, sizeof(HostSignalHeader)), cudaSuccess);
    std::memset(header, 0, sizeof(HostSignalHeader));
    // Stores the mining path's choice for device 12; -1 asks about the current device. With false
    // stored instead, the same slot runs the native kernel.
    note_extgemm_path(12, extgemm_available(-1));
    sd::clear_launch_log();
  }
  void TearDown() override {
    note_extgemm_path(-1, false);
    cudaFreeHost(header);
    EXPECT_TRUE(sd::problems().empty());
  }
  // Returns only the launch's code; a hit is read from the header. Header and sync are cleared
  // first so that one call's hit cannot pass for the next one's.
  int mine(const std::vector<uint32_t>& target_words) {
    target.upload(target_words);
    std::memset(header, 0, sizeof(HostSignalHeader));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one.
    EXPECT_EQ(cudaMemset(sync.ptr, 0, sizeof(HostSignalSync)), cudaSuccess);
    const int rc = blackwell_native_sm120.headless_mine_raw(A.ptr, B.ptr, M, N, K, header, sync.ptr,
                                                            target.ptr, key.ptr, kRank, nullptr,
                                                            nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return rc;
  }
  // Gives both stages: the raw state, to compare with the header's transcript, and its keyed hash,
  // to compare with the target.
  void hash_of(int tile_row, int tile_col, int hint, uint32_t state[16], uint32_t hash[8]) {
    cpu_subtile_transcript(a, b, K, kRank, tile_row, tile_col, hint, state);
    epilogue::transcript_hash(state, key_words.data(), hash);
  }

  std::vector<int8_t> a, b;
  std::vector<uint32_t> key_words;
  DeviceArray<int8_t> A{size_t(M) * K}, B{size_t(N) * K};
  DeviceArray<uint32_t> target{8}, key{8};
  DeviceArray<HostSignalSync> sync{1};
  HostSignalHeader* header = nullptr;
};

TEST_F(ExtgemmMining, AllOnesTargetReportsASubtileWhoseTranscriptIsTheCpus) {
  ASSERT_EQ(mine(std::vector<uint32_t>(8, 0xffffffffu)), 0);
  const auto launches = sd::launches_of(kKernel);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(sd::launch_log().size(), 1u) << "the native kernel does not run";
  // One block per tile: 256 / 128 by 512 / 256.
  EXPECT_EQ(launches[0].grid.x, unsigned(M / 128));
  EXPECT_EQ(launches[0].grid.y, unsigned(N / 256));
  EXPECT_EQ(launches[0].grid.z, 1u);
  EXPECT_EQ(launches[0].block.x, 288u);
  EXPECT_EQ(launches[0].shared_mem, 98432u);

  ASSERT_EQ(header->found, 1u);
  ASSERT_TRUE(subtile::is_hint(header->subtile_hint));
  EXPECT_EQ(header->tile_rows, 128);
  EXPECT_EQ(header->tile_cols, 256);
  // Every block that hits takes its lowest hint: with an all-ones target, hint 0.
  EXPECT_EQ(header->subtile_hint, 0);
  // Any of the four blocks may be the one that reports, so the reference is computed for the tile
  // named in the header.
  uint32_t state[16], hash[8];
  hash_of(int(header->tile_row), int(header->tile_col), header->subtile_hint, state, hash);
  EXPECT_EQ(0, std::memcmp(state, header->transcript_state, sizeof(state)));
  uint8_t hash_bytes[32];
  for (int i = 0; i < 8; ++i) std::memcpy(hash_bytes + 4 * i, &hash[i], 4);
  EXPECT_EQ(0, std::memcmp(hash_bytes, header->kernel_hash, 32));
  // The listed cells are the sub-tile's 8 rows and 16 columns.
  ASSERT_EQ(header->count, 128);
  std::set<int> rows, cols;
  for (int i = 0; i < header->count; ++i) {
    rows.insert(header->rows[i]);
    cols.insert(header->cols[i]);
    EXPECT_EQ(subtile::hint_of_cell(header->rows[i], header->cols[i]), header->subtile_hint);
  }
  EXPECT_EQ(rows.size(), 8u);
  EXPECT_EQ(cols.size(), 16u);
}

TEST_F(ExtgemmMining, ATargetBetweenTheHashesReportsOnlyAQualifyingSubtile) {
  // The CPU hashes of every sub-tile of every tile; a target just above the eighth smallest
  // lets eight qualify.
  std::vector<std::vector<uint32_t>> hashes;
  std::vector<std::tuple<int, int, int>> where;
  for (int tr = 0; tr < M / 128; ++tr) {
    for (int tc = 0; tc < N / 256; ++tc) {
      for (int h = 0; h < subtile::kHints; ++h) {
        uint32_t state[16], hash[8];
        hash_of(tr, tc, h, state, hash);
        hashes.emplace_back(hash, hash + 8);
        where.emplace_back(tr, tc, h);
      }
    }
  }
  // Compares hashes as 256-bit numbers whose word 7 is the most significant: a hash with only word
  // 0 set is below one with only word 7 set.
  auto less = [](const std::vector<uint32_t>& x, const std::vector<uint32_t>& y) {
    for (int i = 7; i >= 0; --i) {
      if (x[i] != y[i]) return x[i] < y[i];
    }
    return false;
  };
  std::vector<std::vector<uint32_t>> sorted = hashes;
  std::sort(sorted.begin(), sorted.end(), less);
  // The target is the eighth hash itself. Equality counts as meeting it, so positions 0 to 7
  // qualify.
  const std::vector<uint32_t> target = sorted[7];
  ASSERT_EQ(mine(target), 0);
  ASSERT_EQ(header->found, 1u);
  bool found = false;
  for (size_t i = 0; i < where.size(); ++i) {
    const auto [tr, tc, h] = where[i];
    // Several tiles may qualify and any of them may report, so the others are left out of the
    // comparison.
    if (tr != int(header->tile_row) || tc != int(header->tile_col)) continue;
    const bool meets = !less(target, hashes[i]);
    if (h == header->subtile_hint) {
      EXPECT_TRUE(meets) << "the reported sub-tile meets the target";
      found = true;
      break;
    }
    // The list holds each tile's hints in ascending order, so all hints seen before the reported
    // one are lower.
    EXPECT_FALSE(meets) << "a lower hint of the tile met the target, hint " << h;
  }
  EXPECT_TRUE(found);
  // A target no sub-tile meets reports nothing.
  ASSERT_EQ(mine(std::vector<uint32_t>(8, 0u)), 0);
  EXPECT_EQ(header->found, 0u);
}

TEST_F(ExtgemmMining, TheDebugSlotAndADeviceWhosePathIsNativeRunTheNativeKernel) {
  DeviceArray<int8_t> left(size_t(N) * kRank), right(size_t(kRank) * K);
  DeviceArray<int16_t> idx(size_t(K) * 4);
  // One entry per tile, candidate and rank step: 4 x 256 x 2 = 2048. Values and counts hold 128
  // accumulators for each.
  DeviceArray<VorexHeadlessJackpotDumpEntry> entries(size_t(M / 128) * (N / 256) * 256 * 2);
  DeviceArray<int32_t> values(size_t(M / 128) * (N / 256) * 256 * 2 * 128);
  DeviceArray<uint32_t> counts(size_t(M / 128) * (N / 256) * 256 * 2 * 128);
  target.upload(std::vector<uint32_t>(8, 0u));
  ASSERT_EQ(blackwell_native_sm120.sparse_headless_mine_debug(
                A.ptr, B.ptr, left.ptr, left.ptr, right.ptr, right.ptr, A.ptr, B.ptr, idx.ptr,
                idx.ptr + K, idx.ptr + 2 * K, idx.ptr + 3 * K, M, N, K, kRank, header, sync.ptr,
                target.ptr, key.ptr, entries.ptr, values.ptr, counts.ptr, K / kRank, nullptr),
            0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(sd::launches_of(kKernel).empty());
  EXPECT_EQ(sd::launches_of("vorex_blackwell_native_impl::headless_mine_kernel<true, 0>").size(), 1u);

  sd::clear_launch_log();
  // Overrides the choice stored by the fixture; nothing else about the launch changes.
  note_extgemm_path(12, false);
  ASSERT_EQ(mine(std::vector<uint32_t>(8, 0u)), 0);
  EXPECT_TRUE(sd::launches_of(kKernel).empty());
  EXPECT_EQ(sd::launches_of("vorex_blackwell_native_impl::headless_mine_kernel<false, 0>").size(), 1u);
}

TEST_F(ExtgemmMining, ARefusedLaunchIs719AndAnUnencodableMapLaunchesNothing) {
  // The fault is tied to this kernel's name, so it hits the external launch alone.
  sd::inject_fault("launch:vorex_extgemm::mine_kernel", 1, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
  // The driver's own code is not passed on: the slot answers 719, CUDA's launch failure.
  EXPECT_EQ(mine(std::vector<uint32_t>(8, 0xffffffffu)), 719);
  sd::clear_faults();
  sd::clear_launch_log();
  // A tensor map needs a 16-byte aligned address, so encoding fails before there is anything to
  // launch. The separate return code tells this case from a refused launch.
  const int misaligned = blackwell_native_sm120.headless_mine_raw(
      A.ptr + 1, B.ptr, M, N, K, header, sync.ptr, target.ptr, key.ptr, kRank, nullptr, nullptr);
  EXPECT_EQ(misaligned, cudaErrorInvalidValue);
  EXPECT_TRUE(sd::launch_log().empty());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

}  // namespace
}  // namespace kovra
