// The descriptor table and the choice of backend for a device.
#include "backends/backend_table.h"

#include "frame/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra {
namespace {

// Checks how a backend descriptor is chosen for a device and what the descriptors hold. Made-up
// device properties go into select_mining_backend with an empty name, a forced name or a Config,
// and the result is compared with the known descriptors. A non-empty forced name decides alone,
// and an unknown one throws; otherwise compute capability, multiprocessor count, name and memory
// decide. The later tests read descriptors directly: their ranks, signal sizes and function slots,
// some of which are null in backends that do not offer the function.
cudaDeviceProp make_props(int major, int minor, int sms, const char* name = "GPU",
                          double gib = 24.0) {
  cudaDeviceProp p;
  // Fields not set below stay zero. The zeroed last byte of name also ends the string, because
  // strncpy adds no terminator when it cuts a long name.
  std::memset(&p, 0, sizeof(p));
  std::strncpy(p.name, name, sizeof(p.name) - 1);
  p.major = major;
  p.minor = minor;
  p.multiProcessorCount = sms;
  // Computed in double so that fractions count: the cases at 6.9, 6.99 and 12.01 GiB lie just
  // outside the accepted memory range.
  p.totalGlobalMem = static_cast<size_t>(gib * 1024.0 * 1024.0 * 1024.0);
  return p;
}

TEST(BackendSelection, ByComputeCapability) {
  struct Case {
    int major, minor, sms;
    const char* name;
    double gib;
    const MiningBackend* expected;
  };
  // The minor version matters within a major one: 8.9 leaves the 8.x group for ada, and 10.3
  // leaves 10.0 and 10.2 for the B300 entry. Capabilities without an entry of their own, such as
  // 6.1, 7.2, 11.0, 13.0 and even 0.0, fall back to ampere_sm8x, so selection by device gives a
  // backend for them too.
  const Case cases[] = {
      {7, 0, 80, "Tesla V100", 16, &volta_sm70},
      {7, 5, 40, "GeForce RTX 2080", 8, &turing_sm75},
      {8, 0, 108, "A100", 40, &ampere_sm8x},
      {8, 6, 82, "RTX 3090", 24, &ampere_sm8x},
      {8, 7, 16, "Orin", 32, &ampere_sm8x},
      {8, 9, 128, "RTX 4090", 24, &ada_sm89},
      {9, 0, 132, "H100", 80, &hopper_sm90},
      {9, 2, 132, "H-next", 80, &hopper_sm90},
      {10, 0, 148, "B200", 180, &blackwell_b200_sm100},
      {10, 2, 148, "B2xx", 180, &blackwell_b200_sm100},
      {10, 3, 148, "B300", 270, &blackwell_b300_sm103},
      {12, 0, 170, "RTX 5090", 32, &blackwell_native_sm120},
      {12, 1, 48, "GB10", 128, &blackwell_native_sm120},
      {11, 0, 20, "Thor", 64, &ampere_sm8x},
      {13, 0, 20, "future", 64, &ampere_sm8x},
      {7, 2, 8, "Xavier", 16, &ampere_sm8x},
      {6, 1, 28, "GTX 1080 Ti", 11, &ampere_sm8x},
      {0, 0, 0, "", 0, &ampere_sm8x},
      // CMP 170HX: exactly 8.0 with exactly 70 multiprocessors and the name rule.
      {8, 0, 70, "NVIDIA CMP 170HX", 8, &cmp170hx_sm80},
      {8, 0, 70, "NVIDIA Graphics Device", 10, &cmp170hx_sm80},
      {8, 0, 70, "NVIDIA Graphics Device", 7.0, &cmp170hx_sm80},
      {8, 0, 70, "NVIDIA Graphics Device", 12.0, &cmp170hx_sm80},
      {8, 0, 70, "NVIDIA Graphics Device", 16, &ampere_sm8x},
      {8, 0, 70, "NVIDIA Graphics Device", 6.9, &ampere_sm8x},
      {8, 0, 70, "NVIDIA A100", 10, &ampere_sm8x},
      {8, 0, 108, "NVIDIA CMP 170HX", 8, &ampere_sm8x},
      {8, 6, 70, "NVIDIA CMP 170HX", 8, &ampere_sm8x},
  };
  for (const Case& c : cases) {
    const cudaDeviceProp p = make_props(c.major, c.minor, c.sms, c.name, c.gib);
    // The empty name means that nothing is forced, so the properties decide.
    const MiningBackend* got = select_mining_backend("", p);
    ASSERT_NE(got, nullptr);
    // Comparing names instead of pointers makes a failure show which backend was picked.
    EXPECT_STREQ(got->name, c.expected->name)
        << c.major << "." << c.minor << " sms=" << c.sms << " name=" << c.name << " gib=" << c.gib;
  }
}

// "blackwell" gives blackwell_sm120, while a 12.x device left to itself gets
// blackwell_native_sm120. In these tests that backend and the dp2a and scalar variants are reached
// only by name. The two datacenter entries also answer to their descriptor names with underscores.
TEST(BackendSelection, ForcedNamesWinOverAnyDevice) {
  const struct {
    const char* forced;
    const MiningBackend* expected;
  } cases[] = {
      {"volta", &volta_sm70},
      {"turing", &turing_sm75},
      {"ampere", &ampere_sm8x},
      {"cmp170hx", &cmp170hx_sm80},
      {"cmp170hx-dp2a", &cmp170hx_dp2a_int},
      {"cmp170hx-scalar", &cmp170hx_scalar_int},
      {"ada", &ada_sm89},
      {"blackwell", &blackwell_sm120},
      {"hopper", &hopper_sm90},
      {"blackwell-native", &blackwell_native_sm120},
      {"blackwell-b200", &blackwell_b200_sm100},
      {"blackwell_b200_sm100", &blackwell_b200_sm100},
      {"blackwell-b300", &blackwell_b300_sm103},
      {"blackwell_b300_sm103", &blackwell_b300_sm103},
  };
  // One device would get turing, one ampere, one the native Blackwell, and the all-zero one the
  // fallback. A forced name must give the same descriptor on each of them, so the hardware is not
  // checked against the name.
  const cudaDeviceProp devices[] = {make_props(7, 5, 40), make_props(8, 6, 82),
                                    make_props(12, 0, 170), make_props(0, 0, 0)};
  for (const auto& c : cases) {
    for (const cudaDeviceProp& p : devices) {
      EXPECT_EQ(select_mining_backend(c.forced, p), c.expected) << c.forced;
    }
  }
}

TEST(BackendSelection, ConfigForcedBackendIsUsed) {
  Config config;
  // A default Config forces nothing, so the 8.9 device gets its own backend.
  EXPECT_EQ(select_mining_backend(config, make_props(8, 9, 128)), &ada_sm89);
  config.force_backend = "cmp170hx-scalar";
  EXPECT_EQ(select_mining_backend(config, make_props(8, 9, 128)), &cmp170hx_scalar_int);
  // Names are case-sensitive, and a wrong one throws instead of falling back to the device's
  // choice.
  config.force_backend = "Ada";
  EXPECT_THROW(select_mining_backend(config, make_props(8, 9, 128)), std::runtime_error);
}

TEST(BackendSelection, UnknownForcedNameIsRefusedWithTheListOfNames) {
  // Starts with the quote that closes the rejected name, so it can follow any name. The list
  // leaves out the underscore spellings that are accepted for the two datacenter entries.
  const std::string names =
      "' is not a backend: it must be volta, turing, ampere, cmp170hx, "
      "cmp170hx-dp2a, cmp170hx-scalar, ada, hopper, blackwell, blackwell-native, "
      "blackwell-b200, or blackwell-b300";
  // Near misses: wrong case, a trailing space, and underscore names. No trimming or prefix match
  // may let them through, and a descriptor name such as ada_sm89 is not a forced name in general.
  for (const char* forced : {"Ada", "ada_sm89", "ada ", "cmp170hx_dp2a_int", "blackwell_native",
                             "x"}) {
    try {
      select_mining_backend(forced, make_props(8, 9, 128));
      ADD_FAILURE() << "accepted " << forced;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "--force-backend '" + std::string(forced) + names) << forced;
    }
  }
  // The error names the variable when the name came from it.
  Config config;
  // force_backend_source replaces the "--force-backend" at the start of the message, so users are
  // pointed to the setting they really used.
  config.force_backend = "foo";
  config.force_backend_source = "HEADLESS_MINER_FORCE_BACKEND";
  try {
    select_mining_backend(config, make_props(8, 9, 128));
    ADD_FAILURE() << "accepted foo";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "HEADLESS_MINER_FORCE_BACKEND 'foo" + names);
  }
}

// The ranks each backend mines come from its own refusal rules (its noise ranks, and the K step
// its mining kernel folds the transcript at); the set-up check and the README's table read them.
TEST(BackendRanks, EachBackendMinesTheRanksItsSlotsTake) {
  // The text form joins the last two ranks with "and" and the earlier ones with commas, without a
  // comma before "and": {64, 128, 256} becomes "64, 128 and 256".
  const struct {
    const MiningBackend* backend;
    std::vector<int> ranks;
    const char* text;
  } cases[] = {
      {&volta_sm70, {64, 128}, "64 and 128"},
      {&turing_sm75, {64, 128}, "64 and 128"},
      {&ampere_sm8x, {64, 128, 256}, "64, 128 and 256"},
      {&cmp170hx_sm80, {128, 256}, "128 and 256"},
      {&cmp170hx_dp2a_int, {64, 128}, "64 and 128"},
      {&cmp170hx_scalar_int, {64, 128}, "64 and 128"},
      {&ada_sm89, {128, 256, 512}, "128, 256 and 512"},
      {&hopper_sm90, {128, 256, 512}, "128, 256 and 512"},
      {&blackwell_sm120, {128, 256, 512}, "128, 256 and 512"},
      {&blackwell_native_sm120, {128, 256, 512}, "128, 256 and 512"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend_mining_ranks(*c.backend), c.ranks) << c.backend->name;
    EXPECT_EQ(backend_mining_ranks_text(*c.backend), c.text) << c.backend->name;
    // Covers zero, a negative value, powers of two below and above the ranges (1, 32, 1024), and
    // 96 and 192, which lie between accepted ranks, so a plain range check would not be enough.
    for (const int odd : {0, -128, 1, 32, 96, 192, 1024}) EXPECT_FALSE(backend_mines_rank(*c.backend, odd)) << odd;
  }
  // The braces set every slot to null. A descriptor without functions must yield an empty list of
  // ranks, not a call through a null pointer.
  MiningBackend without{};
  without.name = "none";
  EXPECT_TRUE(backend_mining_ranks(without).empty());
  EXPECT_EQ(backend_mining_ranks_text(without), "none");
}

TEST(BackendSelection, Cmp170hxNameRules) {
  // A matching name is enough here, whatever the memory: 100 GiB passes, and so does a 90HX on 8.6
  // with 10 multiprocessors. The limits to 8.0 and 70 multiprocessors come from the selection,
  // which gives ampere_sm8x to an 8.6 device named CMP 170HX.
  EXPECT_TRUE(is_cmp170hx(make_props(8, 0, 70, "NVIDIA CMP 170HX", 8)));
  EXPECT_TRUE(is_cmp170hx(make_props(8, 0, 70, "Some 170HX", 100)));
  EXPECT_TRUE(is_cmp170hx(make_props(8, 6, 10, "NVIDIA CMP 90HX", 100)));
  EXPECT_FALSE(is_cmp170hx(make_props(8, 0, 70, "nvidia cmp 170hx", 8)));  // case-sensitive
  // The generic name says nothing about the model, so memory decides: 7.0 to 12.0 GiB with both
  // ends included, while 6.99 and 12.01 are refused.
  EXPECT_TRUE(is_cmp170hx(make_props(8, 0, 70, "NVIDIA Graphics Device", 7.0)));
  EXPECT_TRUE(is_cmp170hx(make_props(8, 0, 70, "NVIDIA Graphics Device", 12.0)));
  EXPECT_FALSE(is_cmp170hx(make_props(8, 0, 70, "NVIDIA Graphics Device", 12.01)));
  EXPECT_FALSE(is_cmp170hx(make_props(8, 0, 70, "NVIDIA Graphics Device", 6.99)));
  EXPECT_FALSE(is_cmp170hx(make_props(8, 0, 70, "NVIDIA A100-SXM4-40GB", 10)));

  // A name that fills the whole field without a terminator is still read safely.
  cudaDeviceProp p = make_props(8, 0, 70);
  // Overwrites the terminator as well, so a search that relied on one would run past the field.
  std::memset(p.name, 'A', sizeof(p.name));
  EXPECT_FALSE(is_cmp170hx(p));
  // Puts the five letters in the last five bytes, still without a terminator: the bounded search
  // has to reach the very end of the field.
  std::memcpy(p.name + sizeof(p.name) - 5, "170HX", 5);
  EXPECT_TRUE(is_cmp170hx(p));
}

TEST(BackendTable, NamesSignalSizesAndSplitBackends) {
  const struct {
    const MiningBackend* backend;
    const char* name;
    bool split;  // as the family table says once every family is built
  } table[] = {
      {&volta_sm70, "volta_sm70", false},
      {&turing_sm75, "turing_sm75", true},
      {&ampere_sm8x, "ampere_sm8x", true},
      {&cmp170hx_sm80, "cmp170hx_sm80", false},
      {&cmp170hx_dp2a_int, "cmp170hx_dp2a_int", false},
      {&cmp170hx_scalar_int, "cmp170hx_scalar_int", false},
      {&ada_sm89, "ada_sm89", true},
      {&hopper_sm90, "hopper_sm90", true},
      {&blackwell_sm120, "blackwell_sm120", false},
      {&blackwell_native_sm120, "blackwell_native_sm120", true},
      {&blackwell_b200_sm100, "blackwell_b200_sm100", true},
      {&blackwell_b300_sm103, "blackwell_b300_sm103", true},
  };
  // Signal sizes are the same for each backend listed: a 1280-byte header and 8 sync bytes. Rows
  // with split set to true are checked for name and sizes only; the null slots are demanded just
  // where it is false.
  for (const auto& row : table) {
    EXPECT_STREQ(row.backend->name, row.name);
    ASSERT_NE(row.backend->signal_header_bytes, nullptr) << row.name;
    ASSERT_NE(row.backend->signal_sync_bytes, nullptr) << row.name;
    EXPECT_EQ(row.backend->signal_header_bytes(), 1280u) << row.name;
    EXPECT_EQ(row.backend->signal_sync_bytes(), 8u) << row.name;
    // A backend that is not split never offers either half of the split pair.
    if (!row.split) {
      EXPECT_FALSE(split_backend(*row.backend)) << row.name;
      EXPECT_EQ(row.backend->apply_sparse_noise, nullptr) << row.name;
      EXPECT_EQ(row.backend->headless_mine_raw, nullptr) << row.name;
    }
  }
}

TEST(BackendTable, DatacenterBlackwellEntriesAreTheNativeOnesButForMining) {
  for (const MiningBackend* b : {&blackwell_b200_sm100, &blackwell_b300_sm103}) {
    SCOPED_TRACE(b->name);
    const MiningBackend& n = blackwell_native_sm120;
    // Compares function pointers, so both entries must share the native functions themselves and
    // not copies that behave alike. A new native function for one of these slots has to be set in
    // the datacenter entries too.
    EXPECT_EQ(b->fill_int8, n.fill_int8);
    EXPECT_EQ(b->noise_gen, n.noise_gen);
    EXPECT_EQ(b->apply_sparse_noise, n.apply_sparse_noise);
    EXPECT_EQ(b->sparse_headless_mine_debug, n.sparse_headless_mine_debug);
    EXPECT_EQ(b->dump_headless_coords, n.dump_headless_coords);
    EXPECT_EQ(b->debug_gemm_tile, n.debug_gemm_tile);
    // Both mining slots must differ, or a datacenter device would run the native kernel under
    // another name.
    EXPECT_NE(b->headless_mine_raw, n.headless_mine_raw);
    EXPECT_NE(b->sparse_headless_mine_raw, n.sparse_headless_mine_raw);
    for (TileGeometryFn slot : {n.tile_m, n.tile_n, n.tile_k, n.candidate_cols}) {
      ASSERT_NE(slot, nullptr);
    }
    EXPECT_EQ(b->tile_m(), 128);
    EXPECT_EQ(b->tile_n(), 256);
    EXPECT_EQ(b->tile_k(), 128);
    EXPECT_EQ(b->candidate_cols(), 64);
  }
}

TEST(BackendTable, DatacenterBlackwellMiningEntriesFailWithTheirName) {
  for (const MiningBackend* b : {&blackwell_b200_sm100, &blackwell_b300_sm103}) {
    const std::string id = std::string(b == &blackwell_b200_sm100 ? "b200" : "b300");
    ASSERT_NE(b->headless_mine_raw, nullptr);
    ASSERT_NE(b->sparse_headless_mine_raw, nullptr);

    testing::internal::CaptureStderr();
    // Null pointers are fine here because the entry is expected to report and return before it
    // uses its arguments. The call must also return non-zero, so a caller that ignores stderr
    // still sees the failure.
    const int raw = b->headless_mine_raw(nullptr, nullptr, 128, 256, 128, nullptr, nullptr, nullptr,
                                         nullptr, 128, nullptr, nullptr);
    const std::string raw_err = testing::internal::GetCapturedStderr();
    EXPECT_NE(raw, 0);
    // The whole of stderr is compared, so the entry may print this one line and nothing else. The
    // id tells the two devices apart: for the B200 entry the line starts with
    // vorex_blackwell_b200_headless_mine_raw.
    EXPECT_EQ(raw_err, "vorex_blackwell_" + id +
                           "_headless_mine_raw: datacenter Blackwell (B200/B300) backend was not "
                           "built into this binary\n");

    testing::internal::CaptureStderr();
    // The sparse entry is a separate function with its own name in the message, so it is captured
    // and checked apart from the raw one.
    const int sparse = b->sparse_headless_mine_raw(
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, 128, 256, 128, 128, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string sparse_err = testing::internal::GetCapturedStderr();
    EXPECT_NE(sparse, 0);
    EXPECT_EQ(sparse_err, "vorex_blackwell_" + id +
                              "_sparse_headless_mine_raw: datacenter Blackwell (B200/B300) backend "
                              "was not built into this binary\n");
  }
}

}  // namespace
}  // namespace kovra
