// Randomized inputs for the parser and the address check: bad input must end in one of
// the documented errors, never in a crash or another exception. The run is short by
// default; KOVRA_FUZZ_ITERATIONS raises it (and KOVRA_FUZZ_SEED picks the seed).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frame/cli.h"
#include "frame/cli_env.h"
#include "frame/pool_endpoint.h"

namespace kovra {
namespace {

using testing::Argv;

// With the variable unset the seed is fixed, so runs repeat the same inputs. A text without
// leading digits makes strtoull return 0, which then serves as the seed.
uint64_t fuzz_seed() {
  const char* s = getenv("KOVRA_FUZZ_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 10) : 20261217;
}

// A text without digits gives 0 from atoi. Zero rounds make the parser test fail on its closing
// check that something was accepted.
int fuzz_iterations(int default_count) {
  const char* s = getenv("KOVRA_FUZZ_ITERATIONS");
  return s != nullptr ? std::atoi(s) : default_count;
}

// The index of a character is its 5-bit value: 'q' is 0, 'p' is 1, 'l' is 31. Mutations also draw
// from here, to keep a changed address inside the alphabet.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// An independent bech32m encoder for the prefix "vrx", to make valid addresses.
std::string encode_vrx_address(const std::vector<uint8_t>& program) {
  // Runs 5-bit values through a 30-bit checksum register. The top five bits, saved in b before the
  // shift, each select one constant of gen to mix back in.
  auto polymod = [](const std::vector<uint8_t>& v) {
    const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    uint32_t chk = 1;
    for (uint8_t x : v) {
      const uint32_t b = chk >> 25;
      chk = ((chk & 0x1ffffff) << 5) ^ x;
      for (int i = 0; i < 5; ++i) chk ^= ((b >> i) & 1) ? gen[i] : 0;
    }
    return chk;
  };
  std::vector<uint8_t> data = {1};
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : program) {
    acc = (acc << 8) | byte;
    bits += 8;
    // Fewer than five bits stay behind after each byte, so acc needs at most twelve live bits.
    // Older bits may fall off its top, since the mask 31 ignores them.
    while (bits >= 5) {
      bits -= 5;
      data.push_back((acc >> bits) & 31);
    }
  }
  // Left-over bits are padded with zeros on the right. A 32-byte program has 256 bits: 51 full
  // groups and one bit, which becomes a 52nd group with four zero bits.
  if (bits > 0) data.push_back((acc << (5 - bits)) & 31);
  // The high bits of the letters come first, then a 0, then their low five bits: 'v' is 118, which
  // is 3 * 32 + 22.
  std::vector<uint8_t> values = {3, 3, 3, 0, 22, 18, 24};  // expansion of "vrx"
  values.insert(values.end(), data.begin(), data.end());
  values.insert(values.end(), 6, 0);
  // This constant is what makes the checksum bech32m; plain bech32 uses 1 in its place.
  const uint32_t mod = polymod(values) ^ 0x2bc830a3;
  std::string out = "vrx1";
  for (uint8_t d : data) out.push_back(kCharset[d]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

// The texts are compared whole, so a reason that is reworded or added in the validator must be
// entered here too.
const std::set<std::string>& address_reasons() {
  static const std::set<std::string> reasons = {
      "address is empty",
      "address is longer than 90 characters",
      "address contains a non-printable character",
      "bech32 address mixes uppercase and lowercase characters",
      "bech32 separator '1' is missing",
      "bech32 human-readable prefix is empty",
      "bech32 data/checksum is too short",
      "Vorex addresses must start with 'vrx'",
      "address contains a character outside the bech32 alphabet",
      "bech32m checksum is invalid",
      "witness data is empty",
      "Vorex address must be witness version 1",
      "witness program has invalid padding",
      "Vorex witness program must be 32 bytes",
  };
  return reasons;
}

// A generated input that makes parse_config end the process would end the test run
// with whatever status it chose; turn that into a loud failure instead.
bool inside_parse = false;

// Runs as an exit handler, where calling exit again would be undefined. _Exit ends the process at
// once with status 99, in place of the status the parser chose.
void fail_if_parse_exited() {
  if (inside_parse) {
    std::fputs("parse_config ended the process during the fuzz run\n", stderr);
    std::_Exit(99);
  }
}

class Fuzz : public testing::CleanConfigEnvironment {
 protected:
  void SetUp() override {
    CleanConfigEnvironment::SetUp();
    // SetUp runs before each test, but the static initializer runs once per process, so the
    // handler is not registered repeatedly.
    static const bool registered = std::atexit(fail_if_parse_exited) == 0;
    (void)registered;
  }

  // The test framework builds a new fixture object for each test, so each one starts again from
  // the seed, whichever tests ran before it.
  std::mt19937_64 rng{fuzz_seed()};

  // Returns 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  std::vector<uint8_t> random_program(size_t size) {
    std::vector<uint8_t> p(size);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    return p;
  }

  std::string random_bytes(size_t max_len) {
    std::string s(pick(max_len + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }

  // Texts near the shapes the parser expects, mutated a little.
  std::string random_value() {
    static const char* const kSeeds[] = {
        "", "0", "1", "-1", "65535", "65536", "3333", "99999999999999999999", " 12", "12x", "abc", "all", "ALL",
        "0,1", "0,,1", "1,", ",", "0,1x", "auto", "always", "never", "on", "pool.example", "pool.example:3334",
        "stratum+tls://pool.example:3334/", "tcp://h", "Stratum+tcp://h", "[::1]:3334", "[::1", "[::1]x", "::1",
        "h/x", "/", ":3334", "h:", "h:+80", "x;d=1,2", "d=1,2,3", "d=abc", "d=12kb", ".rig", "+qrb", "xp", "XK",
        "native", "extgemm", "auto", "10,32", "=", "\t", "vrx1", "vrx1bad",
    };
    // Four equally likely sources: a seed text, raw bytes, a seed text with one byte replaced, and
    // an address that is often still valid, so that parsing gets past the address check.
    switch (pick(4)) {
      case 0: return kSeeds[pick(std::size(kSeeds))];
      case 1: return random_bytes(24);
      case 2: {
        std::string s = kSeeds[pick(std::size(kSeeds))];
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        return s;
      }
      default: {
        std::string a = encode_vrx_address(random_program(32));
        if (pick(2) == 0) a += pick(2) ? ".rig" : "+qrb";
        // One time in three a character is overwritten, anywhere from the prefix to the suffix.
        // The draw may repeat the character already there, so such an address can remain valid.
        if (pick(3) == 0) a[pick(a.size())] = kCharset[pick(kCharset.size())];
        return a;
      }
    }
  }
};

TEST_F(Fuzz, ParseConfigEndsInADocumentedErrorOrAConsistentConfig) {
  // Every argument except those that end the process (help, version, an unknown --gemm).
  static const char* const kOptions[] = {
      "--dry-run", "--profile", "--sync-proof-submit", "--debug-log", "--debug-logs", "--cuda-schedule-spin",
      "--disable-b-reuse", "--legacy", "--legacy-gemm", "--experimental-mem-temp", "--color", "--gemm-replay-check",
      "--proof-self-test", "--proof-bench", "--gpu-proof-bench", "--benchmark-headless-only", "--xk-selftest",
      "--xk-native-bench", "--xk-native-bench=", "--xk-native-selftest", "--list-devices", "--dump-coords",
      "--debug-gemm-tile", "--debug-native-exact-rank-tile", "--debug-dump", "--m", "--n", "--k", "--rank",
      "--max-attempts", "--status-interval", "--stratum-job-refresh-attempts", "--transport", "--socket-path",
      "--host", "--port", "--pool", "--failover-pools", "--stratum-port", "--tls", "--tls-ca-file", "--tls-insecure",
      "--address", "--worker", "--password", "--force-backend", "--devices", "--gemm", "--unknown", "-x",
  };
  static const char* const kGemmValues[] = {"auto", "XP", "xk", "ExtGemm", "native"};
  static const char* const kVariables[] = {
      "HEADLESS_MINER_PROFILE", "HEADLESS_MINER_DEBUG_TRANSCRIPT", "HEADLESS_MINER_DEBUG_LOGS",
      "HEADLESS_MINER_CUDA_SCHEDULE_SPIN", "HEADLESS_MINER_DISABLE_B_REUSE", "HEADLESS_MINER_COLOR",
      "HEADLESS_MINER_SYNC_PROOF_SUBMIT", "HEADLESS_MINER_STATUS_INTERVAL",
      "HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS", "HEADLESS_MINER_POOL", "HEADLESS_MINER_STRATUM_PORT",
      "HEADLESS_MINER_TLS", "HEADLESS_MINER_TLS_CA_FILE", "HEADLESS_MINER_TLS_INSECURE",
      "HEADLESS_MINER_FAILOVER_POOLS", "HEADLESS_MINER_ADDRESS", "HEADLESS_MINER_WORKER", "HEADLESS_MINER_PASSWORD",
      "HEADLESS_MINER_FORCE_BACKEND", "HEADLESS_MINER_CUDA_DEVICES",
  };

  const int iterations = fuzz_iterations(10000);
  int accepted = 0;
  for (int it = 0; it < iterations; ++it) {
    // Variables of the previous round must go, including the VOREX_ ones that parse_config sets
    // itself for options such as "--gemm".
    clear();
    const size_t env_count = pick(4);
    for (size_t i = 0; i < env_count; ++i) {
      std::string value = random_value();
      // setenv stops at a NUL byte anyway; cutting here makes that explicit. Without a NUL, find
      // returns npos and substr keeps the whole text.
      value = value.substr(0, value.find('\0'));
      setenv(kVariables[pick(std::size(kVariables))], value.c_str(), 1);
    }
    std::vector<std::string> args;
    const size_t arg_count = pick(7);
    for (size_t i = 0; i < arg_count; ++i) {
      std::string option = kOptions[pick(std::size(kOptions))];
      if (option == "--xk-native-bench=") {
        args.push_back(option + random_value());
      } else if (option == "--gemm") {
        args.push_back(option);
        args.push_back(kGemmValues[pick(std::size(kGemmValues))]);
      } else {
        args.push_back(option);
        if (pick(2) == 0) args.push_back(random_value());
      }
    }
    // Arguments cannot hold NUL bytes, and none may end the process: no help or version
    // word, and "--gemm" always followed by a known finder.
    for (size_t i = 0; i < args.size(); ++i) {
      std::string& a = args[i];
      a = a.substr(0, a.find('\0'));
      if (a == "help" || a == "--help" || a == "-h" || a == "--version") a = "--dry-run";
      if (a == "--gemm") {
        // Growing args may move its strings, so the reference a must not be used after this. The
        // extra increment below steps over the finder's name.
        if (i + 1 == args.size()) args.emplace_back();
        args[i + 1] = kGemmValues[pick(std::size(kGemmValues))];
        ++i;
      }
    }
    // Makes accepted configurations more frequent. When the last option still wants a value, it
    // takes this word as that value instead.
    if (pick(3) == 0) args.push_back("--dry-run");

    // To replay a failure, use this seed and run at least up to this iteration: the generator's
    // state carries over from round to round.
    std::string where = "seed " + std::to_string(fuzz_seed()) + " iteration " + std::to_string(it) + ":";
    for (const auto& a : args) where += " '" + a + "'";
    Argv argv(args);
    try {
      // The flag covers the call alone. It is cleared on return and in the handlers before any
      // assertion, since a failed ASSERT leaves the test at once.
      inside_parse = true;
      const Config c = parse_config(argv.argc(), argv.argv());
      inside_parse = false;
      ++accepted;
      ASSERT_GE(c.stratum_job_refresh_attempts, 1) << where;
      // The login is built from the address, so one is empty exactly when the other is.
      ASSERT_EQ(c.login.empty(), c.address.empty()) << where;
      if (!c.address.empty()) {
        ASSERT_FALSE(validate_wallet_address(c.address).has_value()) << where;
      }
      if (!c.pool_host.empty()) {
        ASSERT_EQ(c.pool_host.find("://"), std::string::npos) << where;
        ASSERT_EQ(c.pool_host.find('/'), std::string::npos) << where;
        ASSERT_TRUE(c.stratum_port >= 1 && c.stratum_port <= 65535) << where;
        for (const PoolEndpoint& e : c.failover_pools) {
          ASSERT_FALSE(e.host.empty()) << where;
          ASSERT_TRUE(e.port >= 1 && e.port <= 65535) << where;
        }
      }
    } catch (const CliUsageError& e) {
      inside_parse = false;
      ASSERT_GT(std::string(e.what()).size(), 0u) << where;
    } catch (const std::invalid_argument& e) {
      inside_parse = false;
      ASSERT_NE(std::string(e.what()).find("' is not an integer"), std::string::npos) << where << e.what();
    } catch (const std::out_of_range& e) {
      inside_parse = false;
      ASSERT_NE(std::string(e.what()).find("' is out of range ("), std::string::npos) << where << e.what();
    } catch (const std::runtime_error& e) {
      inside_parse = false;
      const std::string text = e.what();
      ASSERT_TRUE(text.rfind("unknown argument: ", 0) == 0 || text.rfind("missing value for ", 0) == 0)
          << where << " " << text;
    } catch (const std::exception& e) {
      inside_parse = false;
      FAIL() << where << " unexpected exception " << typeid(e).name() << ": " << e.what();
    }
  }
  // Without this check the test would pass even if every input were refused and the assertions on
  // Config never ran.
  EXPECT_GT(accepted, 0) << "the generator never produced a valid configuration";
}

TEST_F(Fuzz, WalletAddressCheckIsTotalAndCatchesEverySingleSubstitution) {
  const int iterations = fuzz_iterations(10000);
  for (int it = 0; it < iterations; ++it) {
    const std::string where = "seed " + std::to_string(fuzz_seed()) + " iteration " + std::to_string(it);

    // Arbitrary bytes: a documented reason, never a crash.
    const std::string noise = random_bytes(100);
    const auto noise_reason = validate_wallet_address(noise);
    // Noise that happens to be valid has no reason and passes; otherwise the text must be one of
    // the known ones.
    if (noise_reason) ASSERT_EQ(address_reasons().count(*noise_reason), 1u) << where << " " << *noise_reason;

    // A fresh valid address, in either case and with a suffix, is accepted.
    std::string address = encode_vrx_address(random_program(32));
    ASSERT_FALSE(validate_wallet_address(address).has_value()) << where << " " << address;
    std::string upper = address;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The suffix mixes cases while the address is all uppercase, so this also shows that the
    // mixed-case rule stops at the address.
    ASSERT_FALSE(validate_wallet_address(upper + ".Worker-1").has_value()) << where << " " << upper;

    // Any single substituted data character breaks the bech32m checksum.
    const size_t pos = 4 + pick(address.size() - 4);
    char replacement;
    do {
      replacement = kCharset[pick(kCharset.size())];
    } while (replacement == address[pos]);
    address[pos] = replacement;
    // Position 4 holds the witness version. Expecting the checksum reason there too fixes the
    // order of the checks: checksum first, version later.
    ASSERT_EQ(validate_wallet_address(address).value_or("(valid)"), "bech32m checksum is invalid")
        << where << " " << address;

    // Programs of other lengths are refused by their length or padding.
    const size_t other = 1 + pick(40);
    if (other != 32) {
      const auto reason = validate_wallet_address(encode_vrx_address(random_program(other)));
      ASSERT_TRUE(reason.has_value()) << where;
      ASSERT_TRUE(*reason == "Vorex witness program must be 32 bytes" ||
                  *reason == "address is longer than 90 characters")
          << where << " " << *reason;
    }
  }
}

}  // namespace
}  // namespace kovra
