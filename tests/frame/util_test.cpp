/*
 * Checks small helpers used across the program: hex and base64 text, fixed-decimal numbers,
 * environment variables, tuning warnings, Config defaults and CUDA result checks. Most tests run a
 * table of inputs against exact results, with error_of turning a thrown exception into its message
 * so that the wording is checked too. The environment tests set their variable through ScopedEnv
 * before each call. The CUDA tests use only result codes and sizes that are settled before any
 * device is touched, so they need no GPU.
 */
#include "frame/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/capture.h"
#include "frame/config.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "common/error_text.h"

namespace kovra {
namespace {

using testing::error_of;

using testing::ScopedEnv;

// Copies by iterator, so zero bytes and bytes above 0x7F inside the string are kept.
std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(Hex, DecodesEitherCaseAndRejectsBadText) {
  EXPECT_EQ(hex_decode("0aFf"), (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_EQ(hex_decode("00017f80"), (std::vector<uint8_t>{0x00, 0x01, 0x7F, 0x80}));
  EXPECT_TRUE(hex_decode("").empty());
  EXPECT_EQ(error_of([] { hex_decode("abc"); }), "hex data has odd length");
  EXPECT_EQ(error_of([] { hex_decode("zz1"); }), "hex data has odd length");  // length is checked first
  EXPECT_EQ(error_of([] { hex_decode("zz"); }), "invalid hex data");
  // One valid digit is not enough. A parser like strtoul would stop at the bad character and
  // return 0, here and for the trailing space below.
  EXPECT_EQ(error_of([] { hex_decode("0g"); }), "invalid hex data");
  EXPECT_EQ(error_of([] { hex_decode("0 "); }), "invalid hex data");
}

TEST(Hex, EncodesLowerCaseInByteOrder) {
  std::array<uint8_t, 32> a{};
  // The bytes start A0, A9, B2, BB, and the cast wraps past 255: i = 11 gives 259, stored as 0x03.
  // Such small bytes need their leading zero, or the length and the round trip fail.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 9 + 0xA0);
  const std::string h32 = hex32(a);
  ASSERT_EQ(h32.size(), 64u);
  EXPECT_EQ(h32.substr(0, 8), "a0a9b2bb");
  EXPECT_EQ(hex_decode(h32), std::vector<uint8_t>(a.begin(), a.end()));

  std::array<uint8_t, 64> b{};
  // Counts down from 0xFF to 0xC0 at i = 63, so the first and last three bytes checked below
  // expose a reversed or cut-off result.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(255 - i);
  const std::string h64 = hex64(b);
  ASSERT_EQ(h64.size(), 128u);
  EXPECT_EQ(h64.substr(0, 6), "fffefd");
  EXPECT_EQ(h64.substr(122), "c2c1c0");
}

TEST(Base64, EncodesWithPadding) {
  // `in` is a std::string so that a single zero byte can be a case. One byte left over gives two
  // padding signs and two bytes give one. The bytes fb ff fe split into the six-bit values 62, 63,
  // 63, 62, which covers both `+` and `/`.
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"abc", "YWJj"},
      {std::string(1, '\0'), "AA=="},
      {"ab", "YWI="},
      {"foobar", "Zm9vYmFy"},
      {"fooba", "Zm9vYmE="},
      {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& tc : cases) EXPECT_EQ(base64_encode(bytes_of(tc.in)), tc.out) << tc.in;
  // Each started group of three bytes becomes four characters: n = 4 gives 4 * (6 / 3) = 8, and n
  // = 0 gives 0.
  for (size_t n = 0; n < 10; ++n) EXPECT_EQ(base64_encode(std::vector<uint8_t>(n, 7)).size(), 4 * ((n + 2) / 3));
}

TEST(FormatFixed, RoundsToTheGivenDecimals) {
  EXPECT_EQ(format_fixed(2, 1.23456), "1.23");
  EXPECT_EQ(format_fixed(3, 1.23456), "1.235");
  EXPECT_EQ(format_fixed(0, 2.5), "2");  // to nearest, ties to even as stream output does
  EXPECT_EQ(format_fixed(0, 3.7), "4");
  EXPECT_EQ(format_fixed(2, 0.0), "0.00");
  EXPECT_EQ(format_fixed(1, -0.26), "-0.3");
  // Large values are written out in full, never with an exponent.
  EXPECT_EQ(format_fixed(4, 1e12), "1000000000000.0000");
}

TEST(Env, OrDefaultTreatsEmptyAsSet) {
  // nullptr leaves the variable unset, which is not the same as empty: only the unset variable
  // gives the default. The later objects in this test override the earlier ones while all are
  // still alive.
  ScopedEnv unset("KOVRA_TEST_ENV", nullptr);
  EXPECT_EQ(env_or_default("KOVRA_TEST_ENV", "dflt"), "dflt");
  ScopedEnv empty("KOVRA_TEST_ENV", "");
  EXPECT_EQ(env_or_default("KOVRA_TEST_ENV", "dflt"), "");
  ScopedEnv value("KOVRA_TEST_ENV", "v");
  EXPECT_EQ(env_or_default("KOVRA_TEST_ENV", "dflt"), "v");
}

TEST(Env, FlagIsTrueOnlyForTheFourWordsInAnyCase) {
  {
    ScopedEnv unset("KOVRA_TEST_ENV", nullptr);
    EXPECT_FALSE(env_flag("KOVRA_TEST_ENV"));
  }
  for (const char* yes : {"1", "TRUE", "Yes", "ON", "true", "on"}) {
    ScopedEnv v("KOVRA_TEST_ENV", yes);
    EXPECT_TRUE(env_flag("KOVRA_TEST_ENV")) << yes;
  }
  // The text is compared whole and without trimming, so " 1" and "1 " are false, as are other
  // numbers and abbreviations.
  for (const char* no : {"2", "y", "enabled", " 1", "", "0", "1 "}) {
    ScopedEnv v("KOVRA_TEST_ENV", no);
    EXPECT_FALSE(env_flag("KOVRA_TEST_ENV")) << "'" << no << "'";
  }
}

TEST(Env, IntReadsLikeStrtolAndNeverFails) {
  {
    ScopedEnv unset("KOVRA_TEST_ENV", nullptr);
    EXPECT_EQ(env_int("KOVRA_TEST_ENV", 30), 30);
  }
  // The default of 30 applies only to an unset variable; text without a number, even empty text,
  // gives 0. Leading spaces and a sign are accepted, reading stops at the first other character,
  // and numbers too large for 64 bits stop at the nearest limit.
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {{"abc", 0},  {"", 0},   {"12abc", 12}, {" -5", -5}, {"+7", 7},
               {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN}};
  for (const auto& tc : cases) {
    ScopedEnv v("KOVRA_TEST_ENV", tc.text);
    EXPECT_EQ(env_int("KOVRA_TEST_ENV", 30), tc.value) << "'" << tc.text << "'";
  }
}

// A tuning value outside its short list names the variable, the value (escaped) and the
// values it takes; unset, empty and 0 mean the default.
TEST(Env, TuningChoiceTakesOnlyItsValues) {
  const std::string takes = " is not supported; it takes 128, 256 or 512 (unset: 256)";
  // "000" reads as 0 and so gives the default of 256. The last case reads as 1, which is not in
  // the list; its escape and newline characters must appear as \x1b and \x0a in the message, so
  // that they cannot act on a terminal.
  const struct {
    const char* text;
    uint32_t value;       // when accepted
    std::string error;    // empty: accepted
  } cases[] = {
      {nullptr, 256, ""}, {"", 256, ""}, {"0", 256, ""}, {"000", 256, ""}, {"128", 128, ""}, {"512", 512, ""},
      {"100", 0, "KOVRA_TEST_ENV='100'" + takes},
      // Read as strtoul reads it: no leading number keeps the default, the low 32 bits count.
      {"abc", 256, ""}, {"256 ", 256, ""}, {"+256", 256, ""}, {"512abc", 512, ""},
      {"4294967552", 256, ""},  // 2^32 + 256
      {"4294967396", 0, "KOVRA_TEST_ENV='4294967396'" + takes},  // 2^32 + 100
      {"1\x1b[2J\n", 0, "KOVRA_TEST_ENV='1\\x1b[2J\\x0a'" + takes},
  };
  for (const auto& tc : cases) {
    ScopedEnv v("KOVRA_TEST_ENV", tc.text);
    std::string error;
    uint32_t value = 0;
    try {
      value = env_tuning_choice("KOVRA_TEST_ENV", {128, 256, 512}, 256);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, tc.error) << (tc.text ? tc.text : "(unset)");
    // A refused case has no meaningful value, since the throw leaves `value` at 0, so the value is
    // compared only where no error is expected.
    if (tc.error.empty()) EXPECT_EQ(value, tc.value) << (tc.text ? tc.text : "(unset)");
  }
}

// A value the program does not take, replaced by a default, is one WARN line per value.
TEST(Env, UnsupportedTuningValueIsOneWarningPerValue) {
  // Colour codes inside the line would break the exact text searched for below.
  log_color_mode = ColorMode::kNever;
  const testing::Captured cap = testing::capture_output([] {
    warn_unsupported_tuning("miner", "KOVRA_TEST_TUNING", "7\x07", "1 to 4", "2");
    // Same variable and value as the call before, so it must print nothing: three calls, two
    // lines. The function itself has to remember what it has reported, as nothing is passed in for
    // that.
    warn_unsupported_tuning("miner", "KOVRA_TEST_TUNING", "7\x07", "1 to 4", "2");
    warn_unsupported_tuning("miner", "KOVRA_TEST_TUNING", "9", "1 to 4", "2");
  });
  EXPECT_EQ(cap.out, "");
  // The search starts at the level, leaving whatever precedes it on the line unchecked. The
  // version is part of the expected text and has to change along with the program's.
  const std::string line = " level=WARN ver=1.8.6 gpu=system component=miner unsupported_tuning_value "
                           "variable=KOVRA_TEST_TUNING value=";
  EXPECT_NE(cap.err.find(line + "\"7\\x07\" takes=\"1 to 4\" using=2\n"), std::string::npos) << cap.err;
  EXPECT_NE(cap.err.find(line + "\"9\" takes=\"1 to 4\" using=2\n"), std::string::npos) << cap.err;
  EXPECT_EQ(std::count(cap.err.begin(), cap.err.end(), '\n'), 2) << cap.err;
}

TEST(ConfigRecord, DefaultsAndIndependentCopies) {
  const Config c;
  // One joint check for all the switches that must start off. A failure does not tell which one is
  // on, and a new switch is covered only once it is added here.
  EXPECT_FALSE(c.dry_run || c.profile || c.debug_transcript || c.debug_logs || c.sync_proof_submit ||
               c.proof_self_test || c.proof_bench || c.gpu_proof_bench || c.benchmark_headless_only ||
               c.xk_selftest || c.xk_native_bench || c.xk_native_selftest || c.list_devices || c.dump_coords ||
               c.debug_dump || c.debug_gemm_tile || c.debug_native_exact_rank_tile || c.cuda_schedule_spin ||
               c.disable_b_reuse || c.tls || c.tls_insecure || c.pool_requested || c.rank_given);
  EXPECT_EQ(c.xk_native_bench_iters, 40);
  EXPECT_EQ(c.xk_native_bench_batch, 64);
  EXPECT_EQ(c.color_mode, ColorMode::kAuto);
  EXPECT_EQ(c.max_attempts, 0);
  EXPECT_EQ(c.status_interval_s, 30);
  EXPECT_EQ(c.stratum_job_refresh_attempts, 1);
  EXPECT_EQ(c.gateway_transport, "uds");
  EXPECT_EQ(c.gateway_socket_path, "/tmp/vorexgw.sock");
  EXPECT_EQ(c.gateway_host, "127.0.0.1");
  EXPECT_EQ(c.gateway_port, 8337);
  EXPECT_EQ(c.m, 131072);
  EXPECT_EQ(c.n, 131072);
  EXPECT_EQ(c.k, 4096);
  EXPECT_EQ(c.rank, 128);
  EXPECT_EQ(c.matrix_seed, 0u);
  EXPECT_EQ(c.stratum_port, 3333);
  // The comparison with the constant would follow any change made to that constant; the length
  // check fixes it at one character.
  EXPECT_EQ(c.password.size(), 1u);
  EXPECT_EQ(c.password, kDefaultPoolPassword);
  EXPECT_TRUE(c.pool_host.empty() && c.tls_ca_file.empty() && c.address.empty() && c.worker.empty() &&
              c.login.empty() && c.gemm_replay_check.empty() && c.force_backend.empty());
  EXPECT_TRUE(c.failover_pools.empty() && c.devices.empty());
  EXPECT_EQ(c.rank_override, 0);

  // Changing a string and a list in the copy must leave the original empty, which would fail if
  // the two shared storage.
  Config copy = c;
  copy.login = "changed";
  copy.failover_pools.push_back({"h", 1, true});
  EXPECT_TRUE(c.login.empty());
  EXPECT_TRUE(c.failover_pools.empty());
}

TEST(CudaChecks, SuccessPassesAndFailuresCarryTheLabel) {
  EXPECT_NO_THROW(check_cuda(cudaSuccess, "cudaSetDevice"));
  EXPECT_NO_THROW(check_cu(CUDA_SUCCESS, "cuInit"));
  // The expected text is built from the runtime's own description, so the test does not depend on
  // how a toolkit words it.
  EXPECT_EQ(error_of([] { check_cuda(cudaErrorInvalidValue, "cudaSetDevice"); }),
            std::string("cudaSetDevice: ") + cudaGetErrorString(cudaErrorInvalidValue));
  // A result the driver has neither a name nor a description for.
  EXPECT_EQ(error_of([] { check_cu(static_cast<CUresult>(987654), "cuModuleLoadData"); }),
            "cuModuleLoadData: CUDA_ERROR");
}

TEST(CudaRows, EmptyGatherAndNegativeSizesTouchNoDevice) {
  // With no rows to gather the function must return before using the pointer, which is why null is
  // acceptable here.
  EXPECT_TRUE(gather_device_rows(nullptr, {}, 64, "gather").empty());
  // A negative row size has to be refused before it is turned into an unsigned byte count, where
  // -1 would become a huge length.
  EXPECT_THROW(copy_device_rows_to_host(nullptr, 0, 2, -1, "rows"), std::length_error);
  EXPECT_THROW(gather_device_rows(nullptr, {1, 2}, -64, "rows"), std::length_error);
  // Here each factor is valid but the product is not: (2^63 - 1) * 1024 does not fit in 64 bits
  // and would wrap to 2^64 - 1024, so the overflow must be caught before anything is allocated or
  // copied.
  EXPECT_THROW(copy_device_rows_to_host(nullptr, 0, UINT64_MAX / 2, 1024, "rows"), std::length_error);
}

}  // namespace
}  // namespace kovra
