// The xk module: device rules and defaults, the built-in images, loading and the per-thread
// initialisation, and the single-matrix path end to end through the stand-in's driver.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <algorithm>
#include <fstream>
#include <array>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/random_int8.h"
#include "frame/cubin_elf.h"
#include "frame/gpu_image.h"
#include "frame/log.h"
#include "finders/xk/xk_module.h"
#include "finders/xk/xk_params.h"
#include "finders/xk_test_support.h"
#include "pow/operand_fill.h"

namespace kovra {
namespace {

using xk_test::device;
using xk_test::on_fresh_thread;
using xk_test::ScopedEnv;
using xk_test::to_device;
using test_data::random_int8;

class XkModule : public ::testing::Test {
 protected:
  void SetUp() override { standin::reset(); }
  void TearDown() override { EXPECT_TRUE(standin::problems().empty()); }
};

// The cases show three sources for the row count. A usable variable wins: "300" is rounded down to
// 256, and "20000" to 78 * 256 = 19968. Without N, the column count follows M, so "300" gives 256
// for both. With neither, the device decides: on 8.9 a cache of 72 MiB gives 15104, 48 MiB 10240
// and 32 MiB 6656, while 8.6 takes 65536. A 12.0 device takes 13824 on its own path, and with that
// path switched off it falls back to the cache sizes.
TEST_F(XkModule, DefaultRowsFollowTheEnvironmentAndTheDevice) {
  struct Case {
    standin::DeviceDesc dev;
    const char* m;
    const char* n;
    const char* sm120;
    int64_t want_m, want_n;
  } cases[] = {
      {device(8, 9, "NVIDIA GeForce RTX 4090", 24, 72 << 20), nullptr, nullptr, nullptr, 15104, 15104},
      {device(8, 9, "NVIDIA GeForce RTX 4090", 24, 48 << 20), nullptr, nullptr, nullptr, 10240, 10240},
      {device(8, 9, "NVIDIA GeForce RTX 4070", 12, 32 << 20), nullptr, nullptr, nullptr, 6656, 6656},
      {device(8, 9, "NVIDIA GeForce RTX 4090", 24, 72 << 20), "300", nullptr, nullptr, 256, 256},
      {device(8, 9, "NVIDIA GeForce RTX 4090", 24, 72 << 20), "255", "512", nullptr, 15104, 512},
      {device(8, 9, "NVIDIA GeForce RTX 4090", 24, 72 << 20), "lots", nullptr, nullptr, 15104, 15104},
      {device(8, 9, "NVIDIA GeForce RTX 4090", 24, 72 << 20), "20000", nullptr, nullptr, 19968, 19968},
      {device(8, 6, "NVIDIA GeForce RTX 3090"), nullptr, nullptr, nullptr, 65536, 65536},
      {device(12, 0, "NVIDIA RTX PRO 6000 Blackwell", 96, 128 << 20), nullptr, nullptr, nullptr, 13824, 13824},
      {device(12, 0, "NVIDIA GeForce RTX 5070", 12, 48 << 20), nullptr, nullptr, nullptr, 10240, 10240},
      {device(12, 0, "NVIDIA GeForce RTX 5070", 12, 48 << 20), nullptr, nullptr, "", 13824, 13824},
      {device(12, 0, "NVIDIA GeForce RTX 5090", 32, 96 << 20), nullptr, nullptr, "no", 15104, 15104},
  };
  // The message is searched for as one unbroken string, so colour codes inside it would make the
  // search fail.
  log_color_mode = ColorMode::kNever;
  for (const Case& c : cases) {
    standin::set_devices({c.dev});
    ScopedEnv m("VOREX_XK_M", c.m), n("VOREX_XK_N", c.n), s("VOREX_XK_SM120", c.sm120);
    testing::internal::CaptureStderr();
    // A thread of its own keeps whatever an earlier case left in per-thread state from answering
    // for this device and these variables.
    on_fresh_thread([&] {
      EXPECT_EQ(xk_default_m(), c.want_m) << c.dev.name << " m=" << (c.m ? c.m : "-");
      EXPECT_EQ(xk_default_n(), c.want_n) << c.dev.name << " n=" << (c.n ? c.n : "-");
    });
    const std::string err = testing::internal::GetCapturedStderr();
    // A row count the finder does not take is named with what it takes.
    const bool refused = c.m != nullptr && c.want_m != (std::strtol(c.m, nullptr, 10) & ~0xff);
    // The comparison works both ways: the message must appear for a refused value and must be
    // absent otherwise. "255" rounds to 0 and "lots" parses to 0, neither of which is the expected
    // 15104, so both count as refused. "300" rounds to the expected 256 and has to stay silent. A
    // case without M is not refused either.
    EXPECT_EQ(err.find(std::string("component=gemm unsupported_tuning_value variable=VOREX_XK_M value=\"") +
                           (c.m ? c.m : "") +
                           "\" takes=\"a row count above 255, rounded down to a multiple of 256\" "
                           "using=default\n") != std::string::npos,
              refused)
        << err;
  }
}

TEST_F(XkModule, Sm120SwitchAndNameTest) {
  standin::set_devices({device(12, 0, "NVIDIA GeForce RTX 5070"), device(12, 0, "NVIDIA RTX PRO 6000 Blackwell")});
  const std::pair<const char*, bool> values[] = {{"", true}, {"yes", true}, {"1", true}, {"0", false},
                                                 {"False", false}, {"No", false}, {"f", false}, {"n", false}};
  // All values are tried on the same thread and device, so the variable has to be read again at
  // each call; an answer kept from the first round would fail the later "0". Device 0 is off when
  // the variable is unset, as checked further down, so the true answers come from the variable and
  // not from the name.
  for (const auto& v : values) {
    ScopedEnv s("VOREX_XK_SM120", v.first);
    EXPECT_EQ(xk_sm120_enabled(0), v.second) << "'" << v.first << "'";
  }
  ScopedEnv unset("VOREX_XK_SM120", nullptr);
  // With the variable unset the device itself decides. Asking for 0, then 1, then 0 again forces a
  // remembered answer to be replaced twice, and a negative index has to give false.
  on_fresh_thread([] {
    EXPECT_FALSE(xk_sm120_enabled(0));
    EXPECT_TRUE(xk_sm120_enabled(1));
    EXPECT_FALSE(xk_sm120_enabled(0));  // the one-device cache is replaced, not mixed up
    EXPECT_FALSE(xk_use_sm120_path(-1));
  });
}

// On 8.9 the batch grows with memory: 8 GiB gives 16, 12 GiB gives 32 and 16 GiB gives 64. Memory
// does not help the 8.6 and 8.7 devices, which stay at 1 even with 24 or 32 GiB.
TEST_F(XkModule, BatchFollowsMemoryAndFamily) {
  const std::pair<standin::DeviceDesc, int> cases[] = {
      {device(8, 9, "NVIDIA GeForce RTX 4080", 16), 64}, {device(8, 9, "NVIDIA GeForce RTX 4070", 12), 32},
      {device(8, 9, "NVIDIA GeForce RTX 4060", 8), 16},  {device(8, 6, "NVIDIA GeForce RTX 3090", 24), 1},
      {device(8, 7, "NVIDIA Jetson AGX Orin", 32), 1}};
  for (const auto& c : cases) {
    standin::set_devices({c.first});
    on_fresh_thread([&] { EXPECT_EQ(xk_default_batch(), c.second) << c.first.name; });
  }
}

// The row count matters for the choice of image on 8.9, where 20000, 10240, 7680 and 256 must each
// lead to a different one. On the other devices listed, the architecture fixes the target and the
// prefix of the function names.
TEST_F(XkModule, BuiltInImagesAreCheckedCubinsForTheirTargets) {
  struct Case {
    int major, minor;
    int64_t rows;
    int sm;
    const char* prefix;
  } cases[] = {{12, 0, 13824, 120, "blockproc"}, {12, 1, 13824, 120, "blockproc"}, {8, 6, 65536, 80, "procstage"},
               {8, 7, 65536, 80, "procstage"},  {8, 9, 20000, 89, "blockproc"},  {8, 9, 10240, 89, "blockproc"},
               {8, 9, 7680, 89, "blockproc"},   {8, 9, 256, 89, "blockproc"}};
  std::set<const EmbeddedCubin*> sm89;
  for (const Case& c : cases) {
    const EmbeddedCubin* image = xk_builtin_image(c.major, c.minor, c.rows);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image) % 16, 0u);
    // Each image has to hold all seven functions, numbered 0 to 6 behind its prefix, because the
    // module looks them up by such names (see FunctionNamesFollowTheDevice).
    for (int f = 0; f < 7; ++f) {
      const cubin::ImageInfo info = cubin::read_image(image->bytes, image->size, c.prefix + std::to_string(f));
      ASSERT_TRUE(info.elf) << info.error;
      EXPECT_EQ(info.sm, c.sm);
      EXPECT_TRUE(info.entry.present) << c.prefix << f;
      // The parameter sizes recorded in the image are held against the host's constants for
      // functions 0, 1 and 3. If a kernel's signature changed on one side alone, the host would
      // pass a parameter block of the wrong length.
      if (f == 0) EXPECT_EQ(info.entry.param_bytes, xk::kSeedParamBytes);
      if (f == 1) EXPECT_EQ(info.entry.param_bytes, xk::kPlaneParamBytes);
      if (f == 3) EXPECT_EQ(info.entry.param_bytes, xk::kMainParamBytes);
    }
    if (c.sm == 89) sm89.insert(image);
  }
  EXPECT_EQ(sm89.size(), 4u);  // one image per row band
  // An architecture without an image gets null instead of the nearest match.
  // UnsupportedDeviceFailsInitialisationForGood relies on this for its 8.0 device.
  EXPECT_EQ(xk_builtin_image(8, 0, 15104), nullptr);
  EXPECT_EQ(xk_builtin_image(9, 0, 15104), nullptr);
}

TEST_F(XkModule, FunctionNamesFollowTheDevice) {
  standin::set_devices({device(8, 6, "NVIDIA GeForce RTX 3090"), device(8, 9, "NVIDIA GeForce RTX 4090")});
  on_fresh_thread([] {
    EXPECT_STREQ(xk_kfn(3), "procstage3");
    // The device changes in the middle of the thread, so the prefix must come from the current
    // device at the time of the call and not from the first one the thread used.
    cudaSetDevice(1);
    EXPECT_STREQ(xk_kfn(0), "blockproc0");
  });
}

TEST_F(XkModule, UnsupportedDeviceFailsInitialisationForGood) {
  standin::set_devices({device(8, 0, "NVIDIA A100")});
  on_fresh_thread([] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(xk_init(), 0);
    EXPECT_FALSE(xk_not_failed());
    // The failure sticks to the thread: the second call gives 0 again and, as the search for a
    // second "570" shows, adds no further message.
    EXPECT_EQ(xk_init(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[xk] DRV xk_load_module(&g_mod) @ 570: "), std::string::npos) << err;
    EXPECT_EQ(err.find("570", err.find("570") + 3), std::string::npos) << "reported once";
    // After a failed initialisation a launch reports -1, even when all its pointers are null.
    EXPECT_EQ(xk_launch(nullptr, nullptr, 256, 256, 4096, nullptr, nullptr, nullptr), -1);
  });
}

TEST_F(XkModule, NamedImageFileIsLoadedOrRefused) {
  standin::set_devices({device(8, 9, "NVIDIA GeForce RTX 4090")});
  ScopedEnv m("VOREX_XK_M", "256");
  {
    ScopedEnv file("VOREX_XK_KERNEL", "/nonexistent/xk.cubin");
    on_fresh_thread([] {
      testing::internal::CaptureStderr();
      EXPECT_EQ(xk_init(), 0);
      EXPECT_NE(testing::internal::GetCapturedStderr().find("@ 570"), std::string::npos);
    });
  }
  {
    ScopedEnv file("VOREX_XK_KERNEL", "/dev/zero");  // a device is never read
    on_fresh_thread([] {
      CUmodule mod = nullptr;
      // Freeing null releases nothing, but as a runtime call it sets up the thread's CUDA context.
      // A module load at driver level needs a current context, and xk_load_module is called here
      // directly, without xk_init before it.
      cudaFree(nullptr);
      testing::internal::CaptureStderr();
      EXPECT_EQ(xk_load_module(&mod), CUDA_ERROR_INVALID_IMAGE);
      EXPECT_NE(testing::internal::GetCapturedStderr().find("[xk] VOREX_XK_KERNEL \"/dev/zero\" refused: "),
                std::string::npos);
    });
  }
  {
    // The sm_120 image named for an 8.9 device: the wrong target is refused, not loaded.
    const EmbeddedCubin* sm120 = xk_builtin_image(12, 0, 13824);
    const std::string path = ::testing::TempDir() + "xk_sm120.cubin";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before anything loads it. Binary mode keeps the image's bytes unchanged.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sm120->bytes), std::streamsize(sm120->size));
    ScopedEnv file("VOREX_XK_KERNEL", path.c_str());
    on_fresh_thread([] {
      CUmodule mod = nullptr;
      cudaFree(nullptr);
      testing::internal::CaptureStderr();
      EXPECT_EQ(xk_load_module(&mod), CUDA_ERROR_INVALID_IMAGE);
      testing::internal::GetCapturedStderr();
    });
    // The variable still names the same file and only the device changes. The refusal just above
    // was thus about the target and not about a damaged or unreadable file.
    standin::set_devices({device(12, 0, "NVIDIA GeForce RTX 5090")});
    on_fresh_thread([] {
      CUmodule mod = nullptr;
      cudaFree(nullptr);
      EXPECT_EQ(xk_load_module(&mod), CUDA_SUCCESS) << "the same file on its own target";
      EXPECT_EQ(xk_init(), 1);
    });
  }
}

// ---------------------------------------------------------------------------------------
// Single-matrix path on small planes (256 x 256) of a fake 8.6 device

class XkSingle : public XkModule {
 protected:
  static constexpr int kRows = 256;
  void SetUp() override {
    XkModule::SetUp();
    standin::set_devices({device(8, 6, "NVIDIA GeForce RTX 3090")});
  }
  // As members, these settings are in place before SetUp and last until the fixture is destroyed.
  // They hold for the threads a test starts as well, since the environment belongs to the process.
  ScopedEnv m_{"VOREX_XK_M", "256"};
  ScopedEnv n_{"VOREX_XK_N", "256"};
};

// Every block's hash, and the median one as a target that about half of them meet.
struct Expectation {
  std::set<std::pair<uint32_t, uint32_t>> blocks;
  std::array<uint32_t, 8> target;
};

// Hashes every 16 x 16 block on the CPU and sorts the blocks by hash. For 256 x 256 planes that is
// 256 blocks; the target is the hash at index 128, and the expected set is indices 0 to 128, so
// 129 blocks.
Expectation median_target(const std::vector<int8_t>& A, const std::vector<int8_t>& B, int rows, int cols,
                          const uint8_t key[32]) {
  std::vector<std::pair<std::array<uint32_t, 8>, std::pair<uint32_t, uint32_t>>> all;
  for (int r = 0; r < rows; r += 16) {
    for (int c = 0; c < cols; c += 16) all.push_back({xk_test::block_hash(A, B, r, c, key), {uint32_t(r), uint32_t(c)}});
  }
  // A hash is compared as one 256-bit number whose most significant word is the last, hence the
  // walk from word 7 down to word 0. Starting at word 0 would pick another median and another set
  // of blocks.
  auto less = [](const std::array<uint32_t, 8>& a, const std::array<uint32_t, 8>& b) {
    for (int i = 7; i >= 0; --i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
  };
  std::sort(all.begin(), all.end(), [&](const auto& x, const auto& y) { return less(x.first, y.first); });
  Expectation e;
  e.target = all[all.size() / 2].first;
  // The upper bound is included because a block whose hash equals the target counts as found.
  for (size_t i = 0; i <= all.size() / 2; ++i) e.blocks.insert(all[i].second);
  return e;
}

// Reads the first n records, so n must not exceed the size of the vector. The set swallows
// duplicates, which is why the callers compare the count separately.
std::set<std::pair<uint32_t, uint32_t>> found(const std::vector<GemmCandidate>& out, int n) {
  std::set<std::pair<uint32_t, uint32_t>> s;
  for (int i = 0; i < n; ++i) s.insert({out[size_t(i)].row, out[size_t(i)].col});
  return s;
}

TEST_F(XkSingle, FindsExactlyTheBlocksAtOrBelowTheTarget) {
  on_fresh_thread([] {
    const std::vector<int8_t> A = random_int8(size_t(kRows) * 4096, 1), B = random_int8(size_t(kRows) * 4096, 2);
    std::vector<uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[size_t(i)] = uint8_t(3 * i + 1);
    const Expectation e = median_target(A, B, kRows, kRows, key.data());
    std::vector<uint32_t> target(e.target.begin(), e.target.end());
    int8_t* dA = to_device(A);
    int8_t* dB = to_device(B);
    uint8_t* dkey = to_device(key);
    uint32_t* dtarget = to_device(target);
    // The lane and code fields are filled with marks that the search has to leave alone; the
    // checks on the first record look for them.
    std::vector<GemmCandidate> out(4096, GemmCandidate{0, 0, 77, 99});
    const int n = xk_find(dA, dB, kRows, kRows, 4096, dkey, reinterpret_cast<uint8_t*>(dtarget), out.data(), 4096,
                          nullptr);
    // Together with the set comparison on the next line, the exact count rules out a block that is
    // reported twice.
    ASSERT_EQ(n, int(e.blocks.size()));
    EXPECT_EQ(found(out, n), e.blocks);
    EXPECT_EQ(out[0].lane, 77u);  // lane and code stay the caller's
    EXPECT_EQ(out[0].code, 99u);
    // At most `max` records.
    std::vector<GemmCandidate> eight(9, GemmCandidate{1, 1, 1, 1});
    // The results can be collected a second time without a new launch. The return value is the
    // full count, 129, although 8 records at most are copied, so the ninth record keeps its marks.
    // A caller has to clamp the return value before using it as a length.
    EXPECT_EQ(xk_collect(eight.data(), 8), n);
    EXPECT_EQ(eight[8].row, 1u);
    const auto launches = standin::launches_of("procstage3");
    ASSERT_FALSE(launches.empty());
    EXPECT_EQ(launches.back().grid.x, 2u);  // the grid covers the planes, not 16384 x 16384
    EXPECT_EQ(launches.back().grid.y, 1u);
    EXPECT_EQ(launches.back().block.x, 512u);
  });
}

TEST_F(XkSingle, GeneratedOperandsAreTheBackendsNoisedOperands) {
  on_fresh_thread([] {
    const int rank = 256;
    const uint64_t seed_a = 0x1234, seed_b = 0x1235;
    const std::vector<int8_t> la = random_int8(size_t(kRows) * rank, 5), lb = random_int8(size_t(kRows) * rank, 6);
    std::vector<int16_t> idx[4];
    std::mt19937 rng(7);
    for (auto& v : idx) {
      v.resize(4096);
      // Each index picks a column of the low-rank rows, so it has to stay below the rank; the
      // reference below uses it without a check.
      for (auto& x : v) x = int16_t(rng() % rank);
    }
    // The operands as the backend prepares them: fill_int8, then the sparse noise.
    auto noised = [&](uint64_t seed, const std::vector<int8_t>& l, const std::vector<int16_t>& i1,
                      const std::vector<int16_t>& i2) {
      std::vector<int8_t> x(size_t(kRows) * 4096);
      for (uint64_t g = 0; g < x.size() / 4 + 1; ++g) operand_fill::fill_int8_thread(x.data(), int64_t(x.size()), seed, g);
      for (size_t r = 0; r < size_t(kRows); ++r) {
        for (size_t c = 0; c < 4096; ++c) {
          int8_t& v = x[r * 4096 + c];
          // The noise for a cell combines two entries of the same low-rank row, chosen by the
          // column's two indices. Operand A uses index lists 0 and 1 and B uses 2 and 3, and the
          // call below must pass them in that same order.
          v = headless_common::sparse_noise_value(v, l[r * rank + size_t(i1[c])], l[r * rank + size_t(i2[c])]);
        }
      }
      return x;
    };
    const std::vector<int8_t> A = noised(seed_a, la, idx[0], idx[1]), B = noised(seed_b, lb, idx[2], idx[3]);
    std::vector<uint8_t> key(32, 0x5a);
    const Expectation e = median_target(A, B, kRows, kRows, key.data());
    std::vector<uint32_t> target(e.target.begin(), e.target.end());
    std::vector<GemmCandidate> out(64);
    const int n = xk_find_gen_noise(seed_a, seed_b, to_device(la), to_device(lb), to_device(idx[0]), to_device(idx[1]),
                                    to_device(idx[2]), to_device(idx[3]), kRows, kRows, 4096, rank, to_device(key),
                                    reinterpret_cast<uint8_t*>(to_device(target)), out.data(), 64, nullptr);
    ASSERT_EQ(n, int(e.blocks.size()));
    // There is room for 64 records while 129 blocks qualify, so the loop stops at the smaller
    // number. Which 64 are delivered is left open; each one just has to be in the expected set.
    for (int i = 0; i < std::min(n, 64); ++i) EXPECT_EQ(e.blocks.count({out[size_t(i)].row, out[size_t(i)].col}), 1u);
  });
}

TEST_F(XkSingle, RefusedShapesLaunchNothingAndLeaveNoResult) {
  on_fresh_thread([] {
    const std::vector<int8_t> A = random_int8(size_t(kRows) * 4096, 1);
    std::vector<uint8_t> key(32, 1);
    std::vector<uint32_t> all(8, 0xffffffffu);
    int8_t* dA = to_device(A);
    uint8_t* dkey = to_device(key);
    uint8_t* dt = reinterpret_cast<uint8_t*>(to_device(all));
    std::vector<GemmCandidate> out(8);
    // This good launch comes first on purpose: it leaves a count of 256 behind, which a refused
    // launch could wrongly hand out again.
    ASSERT_EQ(xk_find(dA, dA, kRows, kRows, 4096, dkey, dt, out.data(), 8, nullptr), 256);
    standin::clear_launch_log();
    // The configured size is 256 x 256. The shapes exceed it in rows or in columns, have a row
    // length other than 4096, or fall below 256 in one dimension.
    const int shapes[][3] = {{512, 256, 4096}, {256, 512, 4096}, {256, 256, 2048}, {192, 256, 4096}, {256, 128, 4096}};
    for (const auto& s : shapes) {
      EXPECT_EQ(xk_launch(dA, dA, s[0], s[1], s[2], dkey, dt, nullptr), -1) << s[0] << "x" << s[1] << "x" << s[2];
      cudaDeviceSynchronize();
      EXPECT_EQ(xk_collect(out.data(), 8), 0) << "the previous launch's count is gone";
    }
    EXPECT_TRUE(standin::launch_log().empty());
  });
}

// A main stage that reports more candidates than the arrays hold.
void planted_main(const standin::BlockCtx& b, const int8_t*, const int8_t*, const int32_t*, uint64_t, const int32_t*,
                  uint64_t col_groups, const uint8_t*, uint64_t, const uint32_t*, uint32_t* count, uint32_t* lanes,
                  uint32_t* codes) {
  // The function runs once for each block of the grid, and one of them is enough to write the
  // planted result.
  if (b.block_idx.x != 0 || b.block_idx.y != 0) return;
  *count = 5000;
  for (uint32_t i = 0; i < 4096; ++i) {
    lanes[i] = 0;
    // Code 17 in the first entry makes the decoding visible: with 16 column groups, 17 / 16 = 1
    // gives row 16, and 17 % 16 = 1 gives column 16. A split by any other group count would give
    // different numbers.
    codes[i] = i == 0 ? 17 : i;
  }
}

TEST_F(XkSingle, CollectClampsToTheArraysAndDecodesByThePlanes) {
  standin::remove_twin("procstage3");
  standin::register_block_twin("procstage3", &planted_main);
  on_fresh_thread([] {
    std::vector<int8_t> A(size_t(kRows) * 4096, 0);
    std::vector<uint8_t> key(32, 1);
    std::vector<uint32_t> all(8, 0);
    int8_t* dA = to_device(A);
    ASSERT_EQ(xk_launch(dA, dA, kRows, kRows, 4096, to_device(key), reinterpret_cast<uint8_t*>(to_device(all)), nullptr),
              1);
    cudaDeviceSynchronize();
    std::vector<GemmCandidate> out(4100, GemmCandidate{7, 7, 7, 7});
    // Three limits differ here: the kernel claims 5000, the caller allows 100000 and the arrays
    // hold 4096. The return value is the claim, while the copying stops at 4096, so the last four
    // records of the vector serve as guards.
    EXPECT_EQ(xk_collect(out.data(), 100000), 5000);
    EXPECT_EQ(out[0].row, 16u);  // code 17 with 16 column groups
    EXPECT_EQ(out[0].col, 16u);
    EXPECT_EQ(out[4095].row, 4095u / 16 * 16);
    EXPECT_EQ(out[4096].row, 7u);  // nothing beyond the 4096 the device holds
  });
  // The planted kernel has to go, or later tests would run it. A failed assertion inside the
  // lambda leaves only the lambda, so this line is reached even then.
  standin::remove_twin("procstage3");
  xk_test::restore_xk_stage_twins();
}

}  // namespace
}  // namespace kovra
