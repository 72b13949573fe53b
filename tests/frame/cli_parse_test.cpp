/*
 * Checks parse_config and its helpers for color modes and passwords against tables of inputs and
 * expected results. Most tests start from a cleared environment, set the variables of one case,
 * build an argv and parse it, then compare either the resulting Config or the type and text of the
 * exception. The environment is shared state in both directions: the parser reads variables from
 * it and, for some options, writes others into it. For that reason the table loops clear it before
 * each case. Error texts are compared in full, so changing a message in the parser means changing
 * it here as well.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frame/capture.h"
#include "frame/cli.h"
#include "frame/cli_env.h"

namespace kovra {
namespace {

using testing::Argv;
using Env = std::vector<std::pair<std::string, std::string>>;

// An address that passes the checksum. Cases about pools, ports and TLS need it, because a pool
// without an address is refused before their own point is reached; altered forms of it serve the
// address errors.
constexpr const char* kAddress = "vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqtrt39a";

// The inherited SetUp and TearDown save and restore the caller's own settings, so a developer's
// exported variables neither change the results nor get lost.
class ParseConfig : public testing::CleanConfigEnvironment {
 protected:
  // Takes the arguments without the program name, which Argv puts in front. The Argv is gone once
  // this returns, while the tests go on reading the Config, so no field of Config may point into
  // argv.
  static Config parse(const std::vector<std::string>& args) {
    Argv a(args);
    return parse_config(a.argc(), a.argv());
  }
  // Gives a missing variable a visible text of its own, so that a comparison can tell it from a
  // variable set to the empty string.
  static std::string env(const char* name) {
    const char* v = getenv(name);
    return v == nullptr ? "(unset)" : v;
  }
};

// Keeps the expected type in the tables a checked enumerator; kind_name turns it into the text
// that outcome reports. A new kind needs an entry in both functions.
enum class Kind { kUsage, kRuntime, kInvalidArgument, kOutOfRange };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kUsage: return "CliUsageError";
    case Kind::kRuntime: return "runtime_error";
    case Kind::kInvalidArgument: return "invalid_argument";
    case Kind::kOutOfRange: return "out_of_range";
  }
  // Reached only for a value outside the enumerators. The text equals none of the names outcome
  // returns, so such a case fails.
  return "?";
}

// What parse_config threw, as (kind, message); ("none", "") when it returned.
std::pair<std::string, std::string> outcome(const std::vector<std::string>& args) {
  // Must outlive the try block, as the parser reads the strings through pointers into it.
  Argv a(args);
  try {
    parse_config(a.argc(), a.argv());
  } catch (const CliUsageError& e) {
    // The parser's own error type is caught before the standard ones, so it is reported under its
    // own name whichever standard class it derives from.
    return {"CliUsageError", e.what()};
  } catch (const std::invalid_argument& e) {
    return {"invalid_argument", e.what()};
  } catch (const std::out_of_range& e) {
    return {"out_of_range", e.what()};
  } catch (const std::runtime_error& e) {
    return {"runtime_error", e.what()};
  }
  // "none" matches no Kind, so a case in the error table that is accepted fails on both its kind
  // and its message. Exception types not listed above pass through to the test framework, which
  // reports them as a failure.
  return {"none", ""};
}

// Besides the texts, the table fixes which error wins when several apply. The environment is read
// before the arguments, so a bad color variable is reported even though "--help" follows.
// Arguments are read left to right, so an unknown one before "--help" is the error.
TEST_F(ParseConfig, ErrorsCarryTheirTypeAndExactText) {
  // Expected when nothing selects a mode: no pool and no switch such as "--dry-run". Options that
  // only adjust behavior, such as "--profile" or "--color never", do not count as a mode.
  const std::string no_mode = "missing required pool endpoint. Supply --pool and --address. Run `kovra-miner help`.";
  // Giving an address, worker, password or port as an option demands a pool, even when the value
  // is empty and even with "--dry-run". Among the variables, the address and the worker do the
  // same, while a password or port variable alone is accepted.
  const std::string no_pool =
      "missing required flag --pool for Stratum pool mode (an address/worker/port/password was supplied). Run "
      "`kovra-miner help`.";
  // The reverse case: a non-empty pool, from the option or the variable, without an address.
  const std::string no_address =
      "missing required flag --address for Stratum pool mode (--pool was supplied). Run `kovra-miner help`.";
  // These options are refused as soon as they are met, before a value is looked for. That is why
  // "--host" as the last argument gives this text and not "missing value for --host".
  const std::string gateway =
      "gateway/solo mining flags are temporarily disabled. Use --pool and --address for pool mining.";
  // Several numbers are picked to expose wrapping. The port 4294970629 is 2^32 + 3333 and would
  // pass as the default port if cut to 32 bits; the interval 4294967306 is 2^32 + 10 and would
  // pass as 10. Both must be refused with the value shown as it was written.
  const struct {
    // Variables set before the call. For the same bad number the variable and the option must give
    // the same kind of error, with just the name in front of the text differing.
    Env env;
    // Arguments without the program name. In "--xk-native-bench=7,,9" the text is split at its
    // first comma, so the second part is ",9" and that is what the message quotes. In a device
    // list every comma separates, so "1,-3,,1" fails on the repeated 1 and not on the empty piece.
    std::vector<std::string> args;
    Kind kind;
    // The complete text of what(). White space inside the quotes matters: the device list "0, 1 "
    // is quoted as ' 1 ', because the piece is reported as it stands, not trimmed.
    std::string message;
  } cases[] = {
      {{}, {}, Kind::kUsage, no_mode},
      {{}, {"--profile", "--debug-log", "--color", "never"}, Kind::kUsage, no_mode},
      {{}, {"--gemm-replay-check"}, Kind::kUsage, no_mode},  // last argument: ignored
      {{{"HEADLESS_MINER_COLOR", "purple"}}, {"--help"}, Kind::kUsage,
       "invalid color mode: purple (expected auto, always, or never)"},
      {{}, {"--color", "Loud", "--dry-run"}, Kind::kUsage, "invalid color mode: Loud (expected auto, always, or never)"},
      // A bad list is named by where it came from: the variable or the option.
      {{{"HEADLESS_MINER_CUDA_DEVICES", "0,x"}}, {"--dry-run"}, Kind::kUsage,
       "HEADLESS_MINER_CUDA_DEVICES: 'x' is not a GPU index (use a comma-separated list like 0,1,2 or 'all')"},
      {{}, {"--devices", "0,1x", "--dry-run"}, Kind::kUsage,
       "--devices: '1x' is not a GPU index (use a comma-separated list like 0,1,2 or 'all')"},
      {{}, {"--devices", "0, 1 ", "--dry-run"}, Kind::kUsage,
       "--devices: ' 1 ' is not a GPU index (use a comma-separated list like 0,1,2 or 'all')"},
      {{}, {"--devices", "2147483648", "--dry-run"}, Kind::kUsage,
       "--devices: '2147483648' is not a GPU index (use a comma-separated list like 0,1,2 or 'all')"},
      // One GPU twice would run two miners with one per-device hash key: refused.
      {{}, {"--devices", "0,0", "--dry-run"}, Kind::kUsage,
       "--devices: GPU 0 is listed more than once (list each GPU once)"},
      {{{"HEADLESS_MINER_CUDA_DEVICES", "1,-3,,1"}}, {"--dry-run"}, Kind::kUsage,
       "HEADLESS_MINER_CUDA_DEVICES: GPU 1 is listed more than once (list each GPU once)"},
      {{}, {"--dry-run", "--transport", "tcp"}, Kind::kUsage, gateway},
      {{}, {"--socket-path"}, Kind::kUsage, gateway},  // no value is read
      {{}, {"--host"}, Kind::kUsage, gateway},
      {{}, {"--port", "1"}, Kind::kUsage, gateway},
      {{}, {"--frobnicate"}, Kind::kRuntime, "unknown argument: --frobnicate"},
      {{}, {"--dry-run=1"}, Kind::kRuntime, "unknown argument: --dry-run=1"},
      {{}, {"--DRY-RUN"}, Kind::kRuntime, "unknown argument: --DRY-RUN"},
      {{}, {"--frobnicate", "--help"}, Kind::kRuntime, "unknown argument: --frobnicate"},  // earlier error wins
      {{}, {"--pool"}, Kind::kRuntime, "missing value for --pool"},
      {{}, {"--dry-run", "--m"}, Kind::kRuntime, "missing value for --m"},
      {{}, {"--dry-run", "--max-attempts"}, Kind::kRuntime, "missing value for --max-attempts"},
      // A number that does not parse names the option and the value.
      {{}, {"--m", "abc", "--dry-run"}, Kind::kInvalidArgument, "--m: 'abc' is not an integer"},
      {{}, {"--m", "", "--dry-run"}, Kind::kInvalidArgument, "--m: '' is not an integer"},
      {{}, {"--rank", "", "--dry-run"}, Kind::kInvalidArgument, "--rank: '' is not an integer"},
      {{}, {"--k", " +", "--dry-run"}, Kind::kInvalidArgument, "--k: ' +' is not an integer"},
      {{}, {"--n", "3000000000", "--dry-run"}, Kind::kOutOfRange,
       "--n: '3000000000' is out of range (-2147483648 to 2147483647)"},
      {{}, {"--n", "-2147483649", "--dry-run"}, Kind::kOutOfRange,
       "--n: '-2147483649' is out of range (-2147483648 to 2147483647)"},
      {{}, {"--max-attempts", "x1", "--dry-run"}, Kind::kInvalidArgument, "--max-attempts: 'x1' is not an integer"},
      {{}, {"--max-attempts", "99999999999999999999", "--dry-run"}, Kind::kOutOfRange,
       "--max-attempts: '99999999999999999999' is out of range (-9223372036854775808 to 9223372036854775807)"},
      {{}, {"--max-attempts", "9223372036854775808", "--dry-run"}, Kind::kOutOfRange,
       "--max-attempts: '9223372036854775808' is out of range (-9223372036854775808 to 9223372036854775807)"},
      {{}, {"--status-interval", "-", "--dry-run"}, Kind::kInvalidArgument, "--status-interval: '-' is not an integer"},
      {{}, {"--stratum-job-refresh-attempts", "two", "--dry-run"}, Kind::kInvalidArgument,
       "--stratum-job-refresh-attempts: 'two' is not an integer"},
      // A number is read whole: whatever follows its digits (white space aside) is an error
      // naming the option or variable and the value, never a different number.
      {{}, {"--max-attempts", "1e6", "--dry-run"}, Kind::kInvalidArgument, "--max-attempts: '1e6' is not an integer"},
      {{}, {"--status-interval", "0.5", "--dry-run"}, Kind::kInvalidArgument,
       "--status-interval: '0.5' is not an integer"},
      {{}, {"--m", "2.5e2", "--dry-run"}, Kind::kInvalidArgument, "--m: '2.5e2' is not an integer"},
      {{}, {"--m", "4096x", "--dry-run"}, Kind::kInvalidArgument, "--m: '4096x' is not an integer"},
      {{}, {"--rank", "128 64", "--dry-run"}, Kind::kInvalidArgument, "--rank: '128 64' is not an integer"},
      {{{"HEADLESS_MINER_STATUS_INTERVAL", "5s"}}, {"--dry-run"}, Kind::kInvalidArgument,
       "HEADLESS_MINER_STATUS_INTERVAL: '5s' is not an integer"},
      {{{"HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS", "2,"}}, {"--dry-run"}, Kind::kInvalidArgument,
       "HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS: '2,' is not an integer"},
      {{{"HEADLESS_MINER_STRATUM_PORT", "3334x"}}, {"--pool", "p", "--address", kAddress}, Kind::kUsage,
       "HEADLESS_MINER_STRATUM_PORT has a non-numeric port: 3334x"},
      {{}, {"--pool", "pool.example"}, Kind::kUsage, no_address},
      {{{"HEADLESS_MINER_POOL", "pool.example"}}, {}, Kind::kUsage, no_address},
      {{}, {"--address", "", "--dry-run"}, Kind::kUsage, no_pool},
      {{}, {"--worker", "", "--dry-run"}, Kind::kUsage, no_pool},
      {{}, {"--password", "x", "--dry-run"}, Kind::kUsage, no_pool},
      {{}, {"--stratum-port", "3334", "--dry-run"}, Kind::kUsage, no_pool},
      {{{"HEADLESS_MINER_ADDRESS", kAddress}}, {"--dry-run"}, Kind::kUsage, no_pool},
      {{{"HEADLESS_MINER_WORKER", "rig"}}, {"--dry-run"}, Kind::kUsage, no_pool},
      {{}, {"--address", "vrx1bad", "--dry-run"}, Kind::kUsage,
       "invalid Vorex address 'vrx1bad': bech32 data/checksum is too short"},
      {{}, {"--pool", "p", "--address", std::string("x") + kAddress + ".rig"}, Kind::kUsage,
       std::string("invalid Vorex address 'x") + kAddress + ".rig': Vorex addresses must start with 'vrx'"},
      {{}, {"--pool", "stratum+tcp://p/x", "--address", kAddress}, Kind::kUsage, "--pool must not include a URL path"},
      {{}, {"--pool", "p", "--address", kAddress, "--failover-pools", "a,b:0"}, Kind::kUsage,
       "--failover-pools port must be between 1 and 65535: 0"},
      {{{"HEADLESS_MINER_FAILOVER_POOLS", "[::1"}}, {"--dry-run"}, Kind::kUsage,
       "--failover-pools has an unterminated IPv6 bracket"},
      {{}, {"--stratum-port", "0"}, Kind::kUsage, "--stratum-port port must be between 1 and 65535: 0"},
      {{}, {"--stratum-port", "http"}, Kind::kUsage, "--stratum-port has a non-numeric port: http"},
      {{}, {"--dry-run", "--stratum-job-refresh-attempts", "0"}, Kind::kUsage,
       "--stratum-job-refresh-attempts must be >= 1: 0"},
      // An environment number without digits names the variable, as an option's does.
      {{{"HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS", "abc"}}, {"--dry-run"}, Kind::kInvalidArgument,
       "HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS: 'abc' is not an integer"},
      {{{"HEADLESS_MINER_STATUS_INTERVAL", "-"}}, {"--dry-run"}, Kind::kInvalidArgument,
       "HEADLESS_MINER_STATUS_INTERVAL: '-' is not an integer"},
      {{{"HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS", "0"}}, {"--dry-run"}, Kind::kUsage,
       "HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS must be >= 1: 0"},
      // A port from the environment is judged only with a pool, then as the option's is.
      {{{"HEADLESS_MINER_STRATUM_PORT", ""}}, {"--pool", "p:3334", "--address", kAddress}, Kind::kUsage,
       "HEADLESS_MINER_STRATUM_PORT has an empty port"},
      {{{"HEADLESS_MINER_STRATUM_PORT", "70000"}}, {"--pool", "p", "--address", kAddress}, Kind::kUsage,
       "HEADLESS_MINER_STRATUM_PORT port must be between 1 and 65535: 70000"},
      {{{"HEADLESS_MINER_STRATUM_PORT", "abc"}}, {"--pool", "p", "--address", kAddress}, Kind::kUsage,
       "HEADLESS_MINER_STRATUM_PORT has a non-numeric port: abc"},
      {{{"HEADLESS_MINER_STRATUM_PORT", "4294970629"}}, {"--pool", "p", "--address", kAddress}, Kind::kUsage,
       "HEADLESS_MINER_STRATUM_PORT port must be between 1 and 65535: 4294970629"},
      // The xk native benchmark's launches and nonces: only a text that is not a number is an
      // error (an empty part, 0 or a negative number gives the default), and at most 128 nonces.
      {{}, {"--xk-native-bench=abc"}, Kind::kInvalidArgument, "--xk-native-bench: 'abc' is not an integer"},
      {{}, {"--xk-native-bench=5x,3"}, Kind::kInvalidArgument, "--xk-native-bench: '5x' is not an integer"},
      {{}, {"--xk-native-bench=7,,9"}, Kind::kInvalidArgument, "--xk-native-bench: ',9' is not an integer"},
      {{}, {"--xk-native-bench=10,129"}, Kind::kOutOfRange,
       "--xk-native-bench: '129' is more nonces per launch than 128"},
      // Integers beyond their type's range are refused, never wrapped, with the same error and
      // exit status from the variable as from the option.
      {{{"HEADLESS_MINER_STATUS_INTERVAL", "4294967306"}}, {"--dry-run"}, Kind::kOutOfRange,
       "HEADLESS_MINER_STATUS_INTERVAL: '4294967306' is out of range (-2147483648 to 2147483647)"},
      {{}, {"--status-interval", "4294967306", "--dry-run"}, Kind::kOutOfRange,
       "--status-interval: '4294967306' is out of range (-2147483648 to 2147483647)"},
      {{{"HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS", "-2147483649"}}, {"--dry-run"}, Kind::kOutOfRange,
       "HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS: '-2147483649' is out of range (-2147483648 to 2147483647)"},
      {{}, {"--tls", "--pool", "tcp://p", "--address", kAddress}, Kind::kUsage,
       "--pool uses a plain TCP scheme (tcp://) together with --tls"},
      {{{"HEADLESS_MINER_TLS", "1"}}, {"--pool", "p", "--address", kAddress, "--failover-pools", "stratum+tcp://f"},
       Kind::kUsage, "--failover-pools uses a plain TCP scheme (stratum+tcp://) together with --tls"},
      {{}, {"--pool", "[::1]:3334", "--address", kAddress}, Kind::kUsage,
       "--pool is an IPv6 address (::1); use an IPv4 address or a host name"},
  };
  for (const auto& tc : cases) {
    // Removes what the previous case set, and any VOREX_ variable the parser wrote. Without it a
    // leftover pool or address would change which error comes first.
    clear();
    set_all(tc.env);
    const auto [kind, message] = outcome(tc.args);
    // Each argument is quoted so that empty ones and white space show in a failure message. The
    // variables are not included; the differing text has to identify those cases.
    std::string where;
    for (const auto& a : tc.args) where += "'" + a + "' ";
    // Kind and message are checked separately and without stopping, so one run lists every case
    // that differs.
    EXPECT_EQ(kind, kind_name(tc.kind)) << where << message;
    EXPECT_EQ(message, tc.message) << where;
  }
}

// Each case sets a single variable and adds "--dry-run", which supplies a mode without needing a
// pool or an address. The address and worker variables would demand a pool, so they are tested
// separately below.
TEST_F(ParseConfig, EnvironmentSetsEveryConfigurationVariable) {
  // The empty values are cases of their own. An empty interval reads as 0, whereas an empty number
  // given to an option is an error. The TLS file and insecure variables set just their own fields
  // and leave tls off, unlike the options of the same meaning.
  const struct {
    const char* name;
    const char* value;
    // A predicate instead of an expected value, because the cases look at fields of different
    // types and some need two or more fields at once.
    std::function<bool(const Config&)> holds;
  } cases[] = {
      {"HEADLESS_MINER_PROFILE", "yes", [](const Config& c) { return c.profile; }},
      {"HEADLESS_MINER_DEBUG_TRANSCRIPT", "1", [](const Config& c) { return c.debug_transcript; }},
      {"HEADLESS_MINER_DEBUG_LOGS", "TRUE", [](const Config& c) { return c.debug_logs; }},
      {"HEADLESS_MINER_CUDA_SCHEDULE_SPIN", "on", [](const Config& c) { return c.cuda_schedule_spin; }},
      {"HEADLESS_MINER_DISABLE_B_REUSE", "1", [](const Config& c) { return c.disable_b_reuse; }},
      {"HEADLESS_MINER_COLOR", "ALWAYS", [](const Config& c) { return c.color_mode == ColorMode::kAlways; }},
      {"HEADLESS_MINER_COLOR", "", [](const Config& c) { return c.color_mode == ColorMode::kAuto; }},
      {"HEADLESS_MINER_SYNC_PROOF_SUBMIT", "1", [](const Config& c) { return c.sync_proof_submit; }},
      {"HEADLESS_MINER_STATUS_INTERVAL", " 5 ", [](const Config& c) { return c.status_interval_s == 5; }},
      {"HEADLESS_MINER_STATUS_INTERVAL", "", [](const Config& c) { return c.status_interval_s == 0; }},
      {"HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS", "4",
       [](const Config& c) { return c.stratum_job_refresh_attempts == 4; }},
      {"HEADLESS_MINER_POOL", "", [](const Config& c) { return c.pool_requested && c.pool_host.empty(); }},
      {"HEADLESS_MINER_TLS", "1", [](const Config& c) { return c.tls; }},
      {"HEADLESS_MINER_TLS_CA_FILE", "/ca.pem", [](const Config& c) { return c.tls_ca_file == "/ca.pem" && !c.tls; }},
      {"HEADLESS_MINER_TLS_INSECURE", "1", [](const Config& c) { return c.tls_insecure && !c.tls; }},
      {"HEADLESS_MINER_FAILOVER_POOLS", " a:1 ,, stratum+tls://b ",
       [](const Config& c) {
         return c.failover_pools.size() == 2 && c.failover_pools[0].host == "a" && c.failover_pools[0].port == 1 &&
                !c.failover_pools[0].tls && c.failover_pools[1].host == "b" && c.failover_pools[1].port == 3333 &&
                c.failover_pools[1].tls;
       }},
      {"HEADLESS_MINER_PASSWORD", "secret;d=5", [](const Config& c) { return c.password == "secret;d=5"; }},
      {"HEADLESS_MINER_PASSWORD", "", [](const Config& c) { return c.password.empty(); }},
      {"HEADLESS_MINER_FORCE_BACKEND", "ada",
       [](const Config& c) { return c.force_backend == "ada" && c.force_backend_source == "HEADLESS_MINER_FORCE_BACKEND"; }},
      {"HEADLESS_MINER_CUDA_DEVICES", "1,-3,,2",
       [](const Config& c) {
         // The empty piece is skipped, the order is kept and -3 is stored: the parser checks that
         // a piece is an integer, not that such a GPU exists. The source is recorded along with
         // the list.
         return c.devices == std::vector<int32_t>{1, -3, 2} && c.devices_source == "HEADLESS_MINER_CUDA_DEVICES";
       }},
      {"HEADLESS_MINER_CUDA_DEVICES", "", [](const Config& c) { return c.devices.empty(); }},
      {"HEADLESS_MINER_STRATUM_PORT", "abc", [](const Config& c) { return c.stratum_port == 3333; }},  // no pool: unused
  };
  for (const auto& tc : cases) {
    clear();
    setenv(tc.name, tc.value, 1);
    Config c;
    // Parsing has to succeed before the predicate is worth asking. A throw ends this test here,
    // while a failed predicate below lets the remaining cases run.
    ASSERT_NO_THROW(c = parse({"--dry-run"})) << tc.name << "=" << tc.value;
    EXPECT_TRUE(tc.holds(c)) << tc.name << "=" << tc.value;
  }
}

// A switch variable holding a value it does not know is off, and says so once at WARN, as
// the tuning variables do; the values it knows (either way) say nothing.
TEST_F(ParseConfig, UnknownSwitchValuesWarnOnceAndReadAsOff) {
  // The unknown values are near misses: "y" is not short for yes, "2" is not a truth value, and "
  // 1" fails because of its leading space. The known values cover different cases and the empty
  // text, which is a silent way to say off.
  const struct {
    const char* name;
    const char* value;
    bool warns;
    // Reads the field that the variable controls. It must be false in each case here, with or
    // without a warning.
    std::function<bool(const Config&)> on;
  } cases[] = {
      {"HEADLESS_MINER_TLS", "y", true, [](const Config& c) { return c.tls; }},
      {"HEADLESS_MINER_DEBUG_LOGS", "maybe", true, [](const Config& c) { return c.debug_logs; }},
      {"HEADLESS_MINER_PROFILE", "2", true, [](const Config& c) { return c.profile; }},
      {"HEADLESS_MINER_SYNC_PROOF_SUBMIT", " 1", true, [](const Config& c) { return c.sync_proof_submit; }},
      {"HEADLESS_MINER_TLS_INSECURE", "OFF", false, [](const Config& c) { return c.tls_insecure; }},
      {"HEADLESS_MINER_CUDA_SCHEDULE_SPIN", "No", false, [](const Config& c) { return c.cuda_schedule_spin; }},
      {"HEADLESS_MINER_DISABLE_B_REUSE", "0", false, [](const Config& c) { return c.disable_b_reuse; }},
      {"HEADLESS_MINER_DEBUG_TRANSCRIPT", "", false, [](const Config& c) { return c.debug_transcript; }},
  };
  for (const auto& tc : cases) {
    clear();
    setenv(tc.name, tc.value, 1);
    Config c;
    // The whole parse runs inside the capture, so that both output streams hold just what this one
    // call wrote. The Config is assigned through the reference capture and read afterwards.
    const auto out = testing::capture_output([&] { c = parse({"--dry-run"}); });
    EXPECT_FALSE(tc.on(c)) << tc.name;
    // Ends with the newline on purpose: together with the comparison of the whole rest of stderr
    // below, a second warning or any later line makes the texts differ.
    const std::string warning = std::string("component=cli unsupported_tuning_value variable=") + tc.name +
                                " value=\"" + tc.value +
                                "\" takes=\"1, true, yes or on; 0, false, no, off or empty for off\" using=off\n";
    if (tc.warns) {
      EXPECT_NE(out.err.find(" level=WARN "), std::string::npos) << out.err;
      // The start of the log line is cut off, so the comparison begins at the component. The level
      // stands in that part, which is why it is looked for separately.
      EXPECT_EQ(out.err.substr(out.err.find("component=")), warning) << "one line naming it";
    } else {
      EXPECT_EQ(out.err, "") << tc.name << "=" << tc.value;
    }
    // Warnings must stay off standard output, whether or not the value is known.
    EXPECT_EQ(out.out, "");
  }
}

TEST_F(ParseConfig, PoolAddressWorkerAndLoginFromEnvironment) {
  // The pool text carries three settings at once: the scheme turns TLS on, 4444 becomes the port,
  // and the rest is the host. No separate port or TLS variable is needed.
  set_all({{"HEADLESS_MINER_POOL", "stratum+tls://pool.example:4444"},
           {"HEADLESS_MINER_ADDRESS", kAddress},
           {"HEADLESS_MINER_WORKER", "rig7"}});
  // No arguments at all: a pool and an address from the environment are enough to select pool
  // mode.
  const Config c = parse({});
  EXPECT_EQ(c.pool_host, "pool.example");
  EXPECT_EQ(c.stratum_port, 4444);
  EXPECT_TRUE(c.tls);
  EXPECT_TRUE(c.pool_requested);
  // The login joins address and worker with a dot. A worker that already begins with one does not
  // get a second, as the ".w" case in the next test shows.
  EXPECT_EQ(c.login, std::string(kAddress) + ".rig7");
}

// The table shows two ways of combining settings. Single values are replaced by whatever comes
// later, so the last "--pool" wins over an earlier one and over the variable. Failover lists grow
// instead: the variable's entries first, then those of each option in turn.
TEST_F(ParseConfig, ArgumentsApplyInOrderAfterTheEnvironment) {
  const struct {
    Env env;
    std::vector<std::string> args;
    // The "--xk-native-bench" cases read the stored numbers, not the ones the benchmark ends up
    // using. The bare option stores 40 and 64; "=" stores 0 and 64, because an empty first part
    // reads as 0 and an absent second part keeps its default; "=0,-3" stores both as written.
    std::function<bool(const Config&)> holds;
    // Names the case in a failure, since the predicate itself cannot be printed.
    const char* what;
  } cases[] = {
      {{}, {"--dry-run"}, [](const Config& c) { return c.dry_run && c.login.empty(); }, "offline dry run"},
      {{}, {"--pool", ""}, [](const Config& c) { return c.pool_requested && c.pool_host.empty(); }, "gateway"},
      {{{"HEADLESS_MINER_PASSWORD", "p;d=1"}}, {"--dry-run"}, [](const Config& c) { return c.password == "p;d=1"; },
       "password from the environment needs no pool"},
      {{{"HEADLESS_MINER_POOL", "env.example"}},
       {"--pool", "a.example", "--pool", "b.example:5555", "--address", kAddress},
       [](const Config& c) { return c.pool_host == "b.example" && c.stratum_port == 5555; }, "last --pool wins"},
      {{{"HEADLESS_MINER_FAILOVER_POOLS", "e1"}},
       {"--dry-run", "--failover-pools", "a1,a2", "--failover-pools", "b1"},
       [](const Config& c) {
         // "e1" comes from the variable, "a1" and "a2" from the first option and "b1" from the
         // second. The order matters to whoever reads the list as a ranking, so it is checked
         // entry by entry.
         return c.failover_pools.size() == 4 && c.failover_pools[0].host == "e1" && c.failover_pools[1].host == "a1" &&
                c.failover_pools[2].host == "a2" && c.failover_pools[3].host == "b1";
       },
       "failover lists: environment first, then each option"},
      {{{"HEADLESS_MINER_STRATUM_PORT", "4100"}},
       {"--pool", "p:3334", "--stratum-port", "4000", "--address", kAddress, "--failover-pools", "f:9999,g"},
       [](const Config& c) {
         // Four ports compete: 4100 from the variable, 3334 in the pool text, 9999 in the first
         // failover text and 4000 from the option. The option wins for the primary and for both
         // failover pools, including "g", which names no port.
         return c.stratum_port == 4000 && c.failover_pools[0].port == 4000 && c.failover_pools[1].port == 4000;
       },
       "an explicit port overrides ports in pool texts"},
      {{{"HEADLESS_MINER_STRATUM_PORT", "4100"}}, {"--pool", "p:abc", "--address", kAddress},
       [](const Config& c) { return c.stratum_port == 4100; }, "the environment's port makes the text's port ignored"},
      {{}, {"--pool", "stratum+tls://p", "--address", kAddress, "--failover-pools", "f,tcp://g"},
       [](const Config& c) { return c.tls && c.failover_pools[0].tls && !c.failover_pools[1].tls; },
       "failover pools default to the primary's TLS flag"},
      {{}, {"--tls-ca-file", "/ca.pem", "--dry-run"}, [](const Config& c) { return c.tls && c.tls_ca_file == "/ca.pem"; },
       "--tls-ca-file turns TLS on"},
      {{}, {"--tls-insecure", "--dry-run"}, [](const Config& c) { return c.tls && c.tls_insecure; }, "--tls-insecure"},
      {{}, {"--pool", "p", "--address", kAddress, "--worker", ".w"},
       [](const Config& c) { return c.login == std::string(kAddress) + ".w"; }, "login with a dotted worker"},
      {{{"HEADLESS_MINER_COLOR", "never"}}, {"--color", "on", "--dry-run"},
       [](const Config& c) { return c.color_mode == ColorMode::kAlways; }, "option after environment"},
      {{}, {"--debug-dump"}, [](const Config& c) { return c.debug_dump && c.debug_transcript && c.dry_run; },
       "--debug-dump"},
      {{}, {"--xk-selftest"}, [](const Config& c) { return c.xk_selftest && c.benchmark_headless_only && c.dry_run; },
       "--xk-selftest"},
      {{}, {"--benchmark-headless-only"}, [](const Config& c) { return c.benchmark_headless_only && c.dry_run; },
       "--benchmark-headless-only"},
      {{}, {"--gemm-replay-check", "/dumps"}, [](const Config& c) { return c.gemm_replay_check == "/dumps"; },
       "replay check is a mode"},
      {{}, {"--dry-run", "--gemm-replay-check"}, [](const Config& c) { return c.gemm_replay_check.empty(); },
       "replay check as the last argument is ignored"},
      {{}, {"--xk-native-bench"},
       [](const Config& c) { return c.xk_native_bench && c.xk_native_bench_iters == 40 && c.xk_native_bench_batch == 64; },
       "--xk-native-bench"},
      {{}, {"--xk-native-bench=10"},
       [](const Config& c) { return c.xk_native_bench && c.xk_native_bench_iters == 10 && c.xk_native_bench_batch == 64; },
       "--xk-native-bench=N"},
      {{}, {"--xk-native-bench=10,32"},
       [](const Config& c) { return c.xk_native_bench_iters == 10 && c.xk_native_bench_batch == 32; },
       "--xk-native-bench=N,M"},
      {{}, {"--xk-native-bench= 7 ,128"},
       [](const Config& c) { return c.xk_native_bench_iters == 7 && c.xk_native_bench_batch == 128; },
       "parts with white space around them"},
      // The benchmark reads a part below 1 as its default (40 launches, 64 nonces).
      {{}, {"--xk-native-bench="},
       [](const Config& c) { return c.xk_native_bench && c.xk_native_bench_iters == 0 && c.xk_native_bench_batch == 64; },
       "an empty part is 0"},
      {{}, {"--xk-native-bench=0,-3"},
       [](const Config& c) { return c.xk_native_bench_iters == 0 && c.xk_native_bench_batch == -3; },
       "0 and negative parts are kept"},
      {{}, {"--xk-native-bench=,5"},
       [](const Config& c) { return c.xk_native_bench_iters == 0 && c.xk_native_bench_batch == 5; }, "empty iterations"},
      {{}, {"--xk-native-selftest"}, [](const Config& c) { return c.xk_native_selftest; }, "--xk-native-selftest"},
      {{}, {"--proof-self-test"}, [](const Config& c) { return c.proof_self_test; }, "--proof-self-test"},
      {{}, {"--proof-bench"}, [](const Config& c) { return c.proof_bench; }, "--proof-bench"},
      {{}, {"--gpu-proof-bench"}, [](const Config& c) { return c.gpu_proof_bench; }, "--gpu-proof-bench"},
      {{}, {"--list-devices"}, [](const Config& c) { return c.list_devices; }, "--list-devices"},
      {{}, {"--dump-coords"}, [](const Config& c) { return c.dump_coords; }, "--dump-coords"},
      {{}, {"--debug-gemm-tile"}, [](const Config& c) { return c.debug_gemm_tile; }, "--debug-gemm-tile"},
      {{}, {"--debug-native-exact-rank-tile"}, [](const Config& c) { return c.debug_native_exact_rank_tile; },
       "--debug-native-exact-rank-tile"},
      {{}, {"--dry-run", "--m", "4096 ", "--n", " +8192", "--k", "-1", "--rank", "\t64\n"},
       [](const Config& c) { return c.m == 4096 && c.n == 8192 && c.k == -1 && c.rank == 64 && c.rank_given; },
       "shape numbers with a sign and white space around them"},
      {{}, {"--dry-run", "--max-attempts", "9000000000", "--status-interval", "0"},
       [](const Config& c) { return c.max_attempts == 9000000000LL && c.status_interval_s == 0; }, "64-bit attempts"},
      {{}, {"--dry-run", "--m", "-2147483648", "--n", "2147483647", "--max-attempts", "-9223372036854775808"},
       [](const Config& c) { return c.m == INT32_MIN && c.n == INT32_MAX && c.max_attempts == INT64_MIN; },
       "integer limits"},
      {{}, {"--dry-run", "--stratum-job-refresh-attempts", "3"},
       [](const Config& c) { return c.stratum_job_refresh_attempts == 3; }, "refresh attempts"},
      {{}, {"--dry-run", "--profile", "--sync-proof-submit", "--debug-logs", "--cuda-schedule-spin", "--disable-b-reuse"},
       [](const Config& c) {
         // Checks five independent switches from one command line, so a switch that took its
         // neighbor as a value would show up as a missing flag.
         return c.profile && c.sync_proof_submit && c.debug_logs && c.cuda_schedule_spin && c.disable_b_reuse;
       },
       "switches"},
      {{{"HEADLESS_MINER_FORCE_BACKEND", "ada"}}, {"--dry-run", "--force-backend", "no-such-backend"},
       [](const Config& c) { return c.force_backend == "no-such-backend" && c.force_backend_source == "--force-backend"; },
       "backend names are checked later, under the option that set them"},
      {{}, {"--dry-run", "--devices", "ALL"}, [](const Config& c) { return c.devices.empty(); }, "all devices"},
      {{}, {"--dry-run", "--devices", "0,,1"}, [](const Config& c) { return c.devices == std::vector<int32_t>{0, 1}; },
       "empty pieces skipped"},
      {{}, {"--dry-run", "--devices", "1,"}, [](const Config& c) { return c.devices == std::vector<int32_t>{1}; },
       "trailing comma"},
      {{{"HEADLESS_MINER_CUDA_DEVICES", "3"}}, {"--dry-run", "--devices", " 2,-2147483648"},
       [](const Config& c) { return c.devices == std::vector<int32_t>{2, INT32_MIN} && c.devices_source == "--devices"; },
       "option replaces environment"},
  };
  for (const auto& tc : cases) {
    clear();
    set_all(tc.env);
    Config c;
    // Catches here instead of using an assertion, so that one case that throws is reported with
    // its name and text while the rest of the table still runs.
    try {
      c = parse(tc.args);
    } catch (const std::exception& e) {
      ADD_FAILURE() << tc.what << ": threw " << e.what();
      continue;
    }
    EXPECT_TRUE(tc.holds(c)) << tc.what;
  }
}

// A value is taken without asking whether it looks like an option, which is also what lets "--k
// -1" work. The error about the address proves the point: had "--pool" been read as an option, the
// message would have been about its missing value.
TEST_F(ParseConfig, AValueOptionTakesWhateverFollows) {
  // "--address --pool": the address is the text "--pool", so no pool is set.
  EXPECT_EQ(outcome({"--address", "--pool"}).second,
            "invalid Vorex address '--pool': bech32 separator '1' is missing");
}

// "--gemm" and the legacy switches work by changing VOREX_ variables of this process, not by
// filling Config, so the test looks at the environment after the parse. Later arguments override
// earlier ones: "--legacy" after "xp" sets its variable to 1, while "auto" after "--legacy-gemm"
// removes it again.
TEST_F(ParseConfig, GemmAndLegacySwitchesActInArgumentOrder) {
  const char* const kVars[] = {"VOREX_XP", "VOREX_XP_OFF", "VOREX_XK_OFF", "VOREX_XK_SM120", "VOREX_LEGACY_GEMM"};
  const struct {
    std::vector<std::string> args;
    // Three results can be told apart: a new value, "(unset)" for a removed variable, and "pre"
    // for one left alone. With "xp", for example, the first is set to 1, the second and fifth are
    // removed, and the two xk ones keep "pre".
    std::vector<std::string> expected;  // in the order of kVars
  } cases[] = {
      {{"--gemm", "xp"}, {"1", "(unset)", "pre", "pre", "(unset)"}},
      {{"--gemm", "XP"}, {"1", "(unset)", "pre", "pre", "(unset)"}},
      {{"--gemm", "xk"}, {"(unset)", "1", "(unset)", "1", "pre"}},
      {{"--gemm", "Extgemm"}, {"(unset)", "1", "(unset)", "0", "pre"}},
      {{"--gemm", "native"}, {"(unset)", "1", "1", "pre", "pre"}},
      {{"--gemm", "auto"}, {"(unset)", "(unset)", "(unset)", "(unset)", "(unset)"}},
      {{"--gemm", "xp", "--legacy"}, {"1", "(unset)", "pre", "pre", "1"}},
      {{"--legacy-gemm", "--gemm", "auto"}, {"(unset)", "(unset)", "(unset)", "(unset)", "(unset)"}},
  };
  for (const auto& tc : cases) {
    clear();
    // Starts each variable with a value the parser would not write. Without it, a variable that
    // was removed and one that was never touched would look the same.
    for (const char* v : kVars) setenv(v, "pre", 1);
    std::vector<std::string> args = tc.args;
    args.push_back("--dry-run");
    // The returned Config is dropped; the effect under test is the change to the environment.
    ASSERT_NO_THROW(parse(args));
    // The bound 5 is the length of kVars, and each expected list must have as many entries in the
    // same order.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(env(kVars[i]), tc.expected[i]) << kVars[i] << " after " << tc.args[0];
  }
  // Drops the "pre" values and the parser's own writes of the last case, so the next parse starts
  // from an empty set of VOREX_ variables.
  clear();
  parse({"--experimental-mem-temp", "--dry-run"});
  EXPECT_EQ(env("VOREX_GPU_MEM_TEMP_MMIO"), "1");
}

// This is the one bad value here that ends the process instead of throwing, so outcome cannot
// observe it. The fuzz test keeps to known finder names for the same reason.
TEST_F(ParseConfig, UnknownGemmValueEndsTheProcessWithStatusTwo) {
  // The statement runs in a child process, so the exit does not stop the test run. The pattern is
  // matched against the child's stderr: the brackets and bars are escaped, and the anchors rule
  // out other output. "FOO" appears as 'foo' because the value is lowercased first.
  EXPECT_EXIT(parse({"--gemm", "FOO", "--dry-run"}), ::testing::ExitedWithCode(2),
              "^unknown --gemm backend 'foo' \\(expected auto\\|xp\\|xk\\|extgemm\\|native\\)\n$");
}

// Uses the plain TEST macro without the fixture, because parse_color_mode gets its text as an
// argument and these cases set no variables.
TEST(ColorMode, ParsesSynonymsInAnyCase) {
  const struct {
    const char* text;
    ColorMode mode;
  } cases[] = {{"", ColorMode::kAuto},        {"AUTO", ColorMode::kAuto},     {"always", ColorMode::kAlways},
               {"1", ColorMode::kAlways},     {"True", ColorMode::kAlways},   {"yes", ColorMode::kAlways},
               {"ON", ColorMode::kAlways},    {"never", ColorMode::kNever},   {"0", ColorMode::kNever},
               {"false", ColorMode::kNever},  {"No", ColorMode::kNever},      {"off", ColorMode::kNever}};
  for (const auto& tc : cases) EXPECT_EQ(parse_color_mode(tc.text), tc.mode) << tc.text;
  // The match is on the whole text: " auto" fails for its leading space and "y" because
  // abbreviations are not known, though "yes" is.
  for (const char* bad : {"2", " auto", "colour", "y"}) EXPECT_THROW(parse_color_mode(bad), CliUsageError) << bad;
}

// The index is the device's zero-based position in the list, not its GPU number, and the count is
// how many devices are in use.
TEST(PasswordForDevice, PicksThisDevicesDifficulty) {
  // A list gives each position its own piece: "w;d=100,200" becomes "w;d=200" for index 1 of 2. A
  // single value is shared, so "d=100" stays the same for both. Pieces keep their position even
  // when empty, so "d=,7" gives "d=" to index 0. With two d= entries, each is reduced separately.
  const struct {
    const char* password;
    int32_t index;
    int32_t count;
    const char* expected;
  } cases[] = {
      {"w;d=100,200", 0, 2, "w;d=100"},
      {"w;d=100,200", 1, 2, "w;d=200"},
      {"d=100", 0, 2, "d=100"},
      {"d=100", 1, 2, "d=100"},
      {"d=5,", 0, 1, "d=5"},
      {"x", 0, 3, "x"},
      {"", 0, 1, ""},
      {"a;;d=1,2;b;", 1, 2, "a;;d=2;b"},  // a replaced password is re-joined without the trailing ';'
      {"a;;b;", 0, 2, "a;;b;"},           // nothing replaced: unchanged
      {"d=,7", 0, 2, "d="},
      {"qrb=Q;d=1,2;d=3,4", 1, 2, "qrb=Q;d=2;d=4"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(password_for_device(tc.password, tc.index, tc.count), tc.expected) << tc.password << " #" << tc.index;
  }
  try {
    // Three values for two devices. Index 0 would have a piece to take, but the counts are
    // compared first, so that no device starts with a list that does not fit.
    password_for_device("w;d=1,2,3", 0, 2);
    // Reached only when nothing was thrown. The failure is recorded by hand, because the message
    // has to be compared as well as the type.
    ADD_FAILURE() << "no error";
  } catch (const CliUsageError& e) {
    EXPECT_STREQ(e.what(),
                 "--password d= lists 3 comma-separated difficulties but --devices has 2 GPU(s); provide exactly one "
                 "difficulty per device in --devices order, or a single d= value to share across all");
  }
}

// Collects the numbers from all d= entries into one list. Unlike the choice per device above,
// empty pieces are skipped here and do not hold a position.
TEST(PasswordDifficulties, ReadsEveryDifficultyInOrder) {
  EXPECT_EQ(password_difficulties("d=100,200;x;d=3"), (std::vector<double>{100, 200, 3}));
  // Only the leading number counts and the "kb" is passed over, so this reading is looser than
  // that of the integer options, where "12x" is an error.
  EXPECT_EQ(password_difficulties("d=12kb"), (std::vector<double>{12}));
  // Two empty pieces, a leading space, an exponent and a trailing comma leave the single number
  // 1.5e3, which is 1500.
  EXPECT_EQ(password_difficulties("d=,, 1.5e3,"), (std::vector<double>{1500}));
  // A "d" without an equals sign is ordinary password text, so the list is empty and nothing is
  // thrown.
  EXPECT_TRUE(password_difficulties("x;d").empty());
  EXPECT_TRUE(password_difficulties("").empty());
  // A piece must begin with a number: "x2" fails although a digit follows, and the message quotes
  // that piece, not the whole list. "1e999" has the form of a number but is beyond the range of a
  // double, and it is refused with the same text.
  const struct {
    const char* password;
    const char* message;
  } bad[] = {{"d=abc", "--password d=: 'abc' is not a numeric difficulty"},
             {"d=1,x2", "--password d=: 'x2' is not a numeric difficulty"},
             {"d=1e999", "--password d=: '1e999' is not a numeric difficulty"}};
  for (const auto& tc : bad) {
    try {
      // The result is ignored, since each of these must throw. If one returns, the next line
      // records its password as the failure and the loop goes on.
      password_difficulties(tc.password);
      ADD_FAILURE() << tc.password;
    } catch (const CliUsageError& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
}

}  // namespace
}  // namespace kovra
