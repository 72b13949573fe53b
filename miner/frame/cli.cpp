/*
 * Turns the environment and the command line into one checked Config. parse_config first fills
 * fields from the environment, then lets the arguments overwrite them, and only after that
 * resolves the pool endpoints and judges combinations, since those checks need the final values.
 * Integer settings other than ports share one whole-text reader, so options and variables refuse
 * the same malformed text. Some switches are written back to the process environment instead of
 * Config, so parsing has to finish before the code that reads them runs. The password helpers
 * stand apart from that path and work on a password text handed to them.
 */
#include "frame/cli.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "frame/log.h"
#include "frame/pool_endpoint.h"
#include "frame/util.h"
#include "version.h"

namespace kovra {

namespace {

// Folds ASCII letters by hand, so the result does not depend on the locale; other bytes, UTF-8
// included, pass unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A fixed set of six characters instead of std::isspace, which follows the locale and is undefined
// for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits the way a line reader with `delimiter` does: an empty field between two
// delimiters is kept, a trailing delimiter adds no empty field, an empty text has none.
std::vector<std::string> split_fields(const std::string& text, char delimiter) {
  std::vector<std::string> fields;
  size_t start = 0;
  // For "a;;b;" split at ';' the finds land at 1, 2 and 4, giving "a", "" and "b"; start is then
  // 5, the size of the text, so the loop ends without a fourth field.
  while (start < text.size()) {
    const size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// A whole base-10 integer: white space around it and one sign allowed, nothing else. The
// magnitude is gathered up to one past the int64 range; `value` is set only when it fits.
// Returns false when the text is not such an integer (no digits, or anything after them).
bool read_whole_integer(const std::string& text, bool& fits, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  // One sign is consumed at most, so "+-5" leaves '-' where a digit is expected and fails for want
  // of digits.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits_begin = i;
  // This is 9223372036854775808, the magnitude of INT64_MIN, which int64_t cannot hold as a
  // positive number; hence the unsigned type.
  const uint64_t limit = uint64_t{INT64_MAX} + 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = uint64_t(text[i] - '0');
    // Tested before multiplying so that the product never wraps. At magnitude 922337203685477580
    // the digit 8 passes, since (limit - 8) / 10 is that same number, while 9 gives
    // 922337203685477579 and sets overflow. The flag then stays set, and the remaining digits are
    // still consumed so that junk after them is found.
    if (magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  const size_t digits_end = i;
  while (i < text.size() && is_space(text[i])) ++i;
  if (digits_end == digits_begin || i != text.size()) return false;
  // A magnitude of 2^63 fits only with a minus sign. A number too large still returns true,
  // because the text is an integer, and the caller can then report a range error instead of a
  // format error.
  fits = !overflow && (negative || magnitude <= uint64_t{INT64_MAX});
  // -(magnitude - 1) - 1 reaches INT64_MIN without overflow.
  if (fits) value = !negative || magnitude == 0 ? int64_t(magnitude) : -int64_t(magnitude - 1) - 1;
  return true;
}

// A GPU index: as above, but nothing after the digits, not even white space.
bool parse_whole_int32(const std::string& text, int32_t& value) {
  // The general reader accepts trailing white space, so that is ruled out first, while leading
  // space still passes: in a device list "0, 1" is accepted and "0 ,1" is not.
  if (!text.empty() && is_space(text.back())) return false;
  bool fits = false;
  int64_t wide = 0;
  if (!read_whole_integer(text, fits, wide) || !fits || wide < INT32_MIN || wide > INT32_MAX) return false;
  value = static_cast<int32_t>(wide);
  return true;
}

// The integer value of an option or variable (`source`), read whole: a typo such as "1e6" or
// "0.5" must not become a different number. Errors name the source and the value:
// std::invalid_argument when the text is not an integer, std::out_of_range beyond [lo, hi].
int64_t whole_integer(std::string_view source, const std::string& text, int64_t lo, int64_t hi) {
  const std::string quoted = std::string(source) + ": '" + text + "'";
  bool fits = false;
  int64_t value = 0;
  if (!read_whole_integer(text, fits, value)) throw std::invalid_argument(quoted + " is not an integer");
  // fits has to be tested as well as the bounds: after a 30-digit number value is still 0, which
  // would pass a range that contains 0.
  if (!fits || value < lo || value > hi) {
    throw std::out_of_range(quoted + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  }
  return value;
}

int32_t option_int32(std::string_view option, const std::string& text) {
  // The cast loses nothing, because the bounds passed in are exactly those of int32_t.
  return static_cast<int32_t>(whole_integer(option, text, INT32_MIN, INT32_MAX));
}

// The most nonces one launch of the xk native benchmark runs (the VOREX_XK_BATCH range).
constexpr int64_t kXkNativeBenchMaxBatch = 128;

// One part of "--xk-native-bench=N,M": an empty part is 0, which the benchmark reads as its
// default, like any number below 1; only a text that is not a whole number is an error.
int32_t xk_native_bench_part(const std::string& text) {
  // Blank text has no digits and would make the integer reader throw, so it is answered before
  // that call.
  if (trim_whitespace(text).empty()) return 0;
  return static_cast<int32_t>(whole_integer("--xk-native-bench", text, INT32_MIN, INT32_MAX));
}

// An int32 setting from the environment, read whole like the option of the same setting.
// Unset gives the default; an empty text reads as 0.
int32_t env_setting_int32(const char* name, int32_t default_value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return default_value;
  // White space alone is not empty and goes on to the integer reader, which throws. For the
  // refresh attempts, a 0 from here fails the minimum of 1 at the end of parse_config unless the
  // option replaces it.
  if (*text == '\0') return 0;
  return static_cast<int32_t>(whole_integer(name, text, INT32_MIN, INT32_MAX));
}

// The last argument makes setenv replace a value inherited from the shell. Changing the
// environment must not overlap with getenv in another thread, so the options that lead here belong
// to start-up.
void set_env(const char* name, const char* value) { setenv(name, value, 1); }
void clear_env(const char* name) { unsetenv(name); }

// "--gemm": chooses the candidate finder through the switches its gates read.
void apply_gemm_choice(const std::string& value) {
  const std::string choice = ascii_lower(value);
  if (choice == "auto") {
    // Removes the switches instead of writing 0, so their readers find them unset even if the
    // shell had exported them.
    clear_env("VOREX_XP");
    clear_env("VOREX_XP_OFF");
    clear_env("VOREX_XK_OFF");
    clear_env("VOREX_XK_SM120");
    clear_env("VOREX_LEGACY_GEMM");
  } else if (choice == "xp") {
    // The VOREX_XK switches are left as they were, so exported values for them still stand under
    // this choice.
    set_env("VOREX_XP", "1");
    clear_env("VOREX_XP_OFF");
    clear_env("VOREX_LEGACY_GEMM");
  } else if (choice == "xk") {
    clear_env("VOREX_XP");
    set_env("VOREX_XP_OFF", "1");
    clear_env("VOREX_XK_OFF");
    // xk and extgemm write the same switches and differ only in this one, 1 here and 0 there. Both
    // differ from auto, which leaves it unset.
    set_env("VOREX_XK_SM120", "1");
  } else if (choice == "extgemm") {
    clear_env("VOREX_XP");
    set_env("VOREX_XP_OFF", "1");
    clear_env("VOREX_XK_OFF");
    set_env("VOREX_XK_SM120", "0");
  } else if (choice == "native") {
    clear_env("VOREX_XP");
    set_env("VOREX_XP_OFF", "1");
    set_env("VOREX_XK_OFF", "1");
  } else {
    // Standard output is flushed first so that text already buffered there comes out before the
    // error; this path ends the process and does not throw.
    std::cout.flush();
    std::fprintf(stderr, "unknown --gemm backend '%s' (expected auto|xp|xk|extgemm|native)\n",
                 escape_control_bytes(choice).c_str());
    std::exit(2);
  }
}

[[noreturn]] void exit_after_help() {
  print_usage(std::cout);
  std::cout.flush();
  std::exit(0);
}

[[noreturn]] void exit_after_version() {
  std::cout << kProgramName << ' ' << kVersion << '\n';
  std::cout.flush();
  std::exit(0);
}

}  // namespace

// Moves position onto the value, so the caller's loop increment then steps past it. The value is
// taken as it stands, even if it starts with dashes. When no argument is left it throws before
// position changes.
std::string next_cli_value(int& position, int argc, const char* const* argv, std::string_view option) {
  if (position + 1 >= argc) throw std::runtime_error("missing value for " + std::string(option));
  ++position;
  return argv[position];
}

ColorMode parse_color_mode(const std::string& text) {
  const std::string mode = ascii_lower(text);
  if (mode.empty() || mode == "auto") return ColorMode::kAuto;
  if (mode == "always" || mode == "1" || mode == "true" || mode == "yes" || mode == "on") return ColorMode::kAlways;
  if (mode == "never" || mode == "0" || mode == "false" || mode == "no" || mode == "off") return ColorMode::kNever;
  throw CliUsageError("invalid color mode: " + text + " (expected auto, always, or never)");
}

// An empty result means that no GPU was singled out: "all" gives it, and so does a text that is
// empty or holds only commas. The order given is kept, because a difficulty list in the password
// is matched to the devices by position.
std::vector<int32_t> parse_devices(const std::string& text, std::string_view source) {
  std::vector<int32_t> devices;
  if (ascii_lower(text) == "all") return devices;
  size_t start = 0;
  // The loop runs while start is at most the size and ends once start is size + 1. Empty pieces
  // are skipped, so "0,,1," gives 0 and 1.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (!piece.empty()) {
      int32_t ordinal = 0;
      if (!parse_whole_int32(piece, ordinal)) {
        throw CliUsageError(std::string(source) + ": '" + piece +
                            "' is not a GPU index (use a comma-separated list like 0,1,2 or 'all')");
      }
      // Two runs on one GPU would share its per-device tensor-hash key and hash with each
      // other's job key: their shares would be invalid.
      if (std::find(devices.begin(), devices.end(), ordinal) != devices.end()) {
        throw CliUsageError(std::string(source) + ": GPU " + std::to_string(ordinal) +
                            " is listed more than once (list each GPU once)");
      }
      devices.push_back(ordinal);
    }
    start = end + 1;
  }
  return devices;
}

// Picks one device's difficulty out of a list in the password. With "x;d=1000,2000", index 1 and
// count 2, the second field becomes "d=2000" and the result is "x;d=2000". index is a position in
// the device list, not a GPU number, and must lie in 0..count-1.
std::string password_for_device(const std::string& password, int32_t index, int32_t count) {
  std::vector<std::string> fields = split_fields(password, ';');
  bool replaced = false;
  for (std::string& field : fields) {
    if (field.size() <= 1 || field.compare(0, 2, "d=") != 0) continue;
    const std::string rest = field.substr(2);
    if (rest.find(',') == std::string::npos) continue;  // one value shared by every device
    const std::vector<std::string> items = split_fields(rest, ',');
    // The count follows the rules of split_fields: "5,6," holds two items, while "5,,6" holds
    // three, the middle one empty.
    if (static_cast<int64_t>(items.size()) != count) {
      throw CliUsageError("--password d= lists " + std::to_string(items.size()) +
                          " comma-separated difficulties but --devices has " + std::to_string(count) +
                          " GPU(s); provide exactly one difficulty per device in --devices order, or a single d= "
                          "value to share across all");
    }
    // at() throws std::out_of_range for an index past the list; a negative index turns into a huge
    // size_t and fails the same way.
    field = "d=" + items.at(static_cast<size_t>(index));
    replaced = true;
  }
  // Without a list the text goes back untouched, since splitting and joining it would drop a
  // trailing ';'.
  if (!replaced) return password;
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined.push_back(';');
    joined.append(fields[i]);
  }
  return joined;
}

// Gathers the numbers of the d= fields, single values and lists alike, in text order. Empty items
// are skipped, and a password without a d= field gives an empty vector.
std::vector<double> password_difficulties(const std::string& password) {
  std::vector<double> values;
  for (const std::string& field : split_fields(password, ';')) {
    if (field.size() < 2 || field.compare(0, 2, "d=") != 0) continue;
    for (const std::string& item : split_fields(field.substr(2), ',')) {
      if (item.empty()) continue;
      try {
        values.push_back(std::stod(item));
      } catch (const std::logic_error&) {  // std::invalid_argument or std::out_of_range
        throw CliUsageError("--password d=: '" + item + "' is not a numeric difficulty");
      }
    }
  }
  return values;
}

Config parse_config(int argc, const char* const* argv) {
  Config config;

  // Environment.
  config.profile = env_flag("HEADLESS_MINER_PROFILE");
  config.debug_transcript = env_flag("HEADLESS_MINER_DEBUG_TRANSCRIPT");
  config.debug_logs = env_flag("HEADLESS_MINER_DEBUG_LOGS");
  config.cuda_schedule_spin = env_flag("HEADLESS_MINER_CUDA_SCHEDULE_SPIN");
  config.disable_b_reuse = env_flag("HEADLESS_MINER_DISABLE_B_REUSE");
  config.color_mode = parse_color_mode(env_or_default("HEADLESS_MINER_COLOR", "auto"));
  config.sync_proof_submit = env_flag("HEADLESS_MINER_SYNC_PROOF_SUBMIT");
  // Variables are parsed before the arguments, so malformed text here throws even when an option
  // for the same setting follows.
  config.status_interval_s = env_setting_int32("HEADLESS_MINER_STATUS_INTERVAL", 30);
  config.stratum_job_refresh_attempts = env_setting_int32("HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS", 1);
  config.pool_host = env_or_default("HEADLESS_MINER_POOL", config.pool_host);
  config.tls = env_flag("HEADLESS_MINER_TLS");
  config.tls_ca_file = env_or_default("HEADLESS_MINER_TLS_CA_FILE", config.tls_ca_file);
  config.tls_insecure = env_flag("HEADLESS_MINER_TLS_INSECURE");
  const std::string env_failover = env_or_default("HEADLESS_MINER_FAILOVER_POOLS");
  config.address = env_or_default("HEADLESS_MINER_ADDRESS", config.address);
  config.worker = env_or_default("HEADLESS_MINER_WORKER", config.worker);
  config.password = env_or_default("HEADLESS_MINER_PASSWORD", config.password);
  config.force_backend = env_or_default("HEADLESS_MINER_FORCE_BACKEND", config.force_backend);
  if (std::getenv("HEADLESS_MINER_FORCE_BACKEND") != nullptr)
    config.force_backend_source = "HEADLESS_MINER_FORCE_BACKEND";
  config.pool_requested = std::getenv("HEADLESS_MINER_POOL") != nullptr;
  const std::string env_devices = env_or_default("HEADLESS_MINER_CUDA_DEVICES");
  if (!env_devices.empty()) {
    config.devices = parse_devices(env_devices, "HEADLESS_MINER_CUDA_DEVICES");
    config.devices_source = "HEADLESS_MINER_CUDA_DEVICES";
  }
  // The environment's port is judged only when a pool uses it (below), so an unused value
  // never stops a run.
  const char* env_port = std::getenv("HEADLESS_MINER_STRATUM_PORT");
  // port_explicit covers the variable and the option and is handed to the endpoint parser.
  // port_given is set by the option alone: it keeps the variable's port from being read and makes
  // a missing --pool an error.
  bool port_explicit = env_port != nullptr;
  // Remembers which input supplied the count, so that the check at the end can name it; the
  // option's handler switches it to the option.
  const char* refresh_source = std::getenv("HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS") != nullptr
                                   ? "HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS"
                                   : "--stratum-job-refresh-attempts";
  std::vector<std::string> failover_texts;
  // Failover lists add up, the variable's entries first and then those of each --failover-pools,
  // whereas a repeated --pool replaces the host.
  if (!env_failover.empty()) failover_texts.push_back(env_failover);

  // Arguments, left to right.
  bool address_given = false;
  // These flags record options, not variables. They let an empty value or a password trigger the
  // missing --pool error, which the address and worker fields alone would not show.
  bool worker_given = false;
  bool password_given = false;
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference, so a call consumes the next argument; a handler must call it once
    // for its value and not at all for a plain flag.
    const auto value = [&] { return next_cli_value(i, argc, argv, arg); };
    if (arg == "help" || arg == "--help" || arg == "-h") {
      exit_after_help();
    } else if (arg == "--version") {
      exit_after_version();
    } else if (arg == "--dry-run") {
      config.dry_run = true;
    } else if (arg == "--profile") {
      config.profile = true;
    } else if (arg == "--sync-proof-submit") {
      config.sync_proof_submit = true;
    } else if (arg == "--debug-log" || arg == "--debug-logs") {
      config.debug_logs = true;
    } else if (arg == "--cuda-schedule-spin") {
      config.cuda_schedule_spin = true;
    } else if (arg == "--disable-b-reuse") {
      config.disable_b_reuse = true;
    } else if (arg == "--legacy" || arg == "--legacy-gemm") {
      // The last writer wins: a later --gemm auto or xp clears this variable again, while xk,
      // extgemm and native leave it set.
      set_env("VOREX_LEGACY_GEMM", "1");
    } else if (arg == "--experimental-mem-temp") {
      set_env("VOREX_GPU_MEM_TEMP_MMIO", "1");
    } else if (arg == "--color") {
      config.color_mode = parse_color_mode(value());
    } else if (arg == "--gemm") {
      apply_gemm_choice(value());
    } else if (arg == "--gemm-replay-check") {
      // As the last argument it has no directory and is ignored.
      if (i + 1 < argc) config.gemm_replay_check = argv[++i];
    } else if (arg == "--proof-self-test") {
      config.proof_self_test = true;
    } else if (arg == "--proof-bench") {
      config.proof_bench = true;
    } else if (arg == "--gpu-proof-bench") {
      config.gpu_proof_bench = true;
    } else if (arg == "--benchmark-headless-only") {
      config.benchmark_headless_only = true;
      config.dry_run = true;
    } else if (arg == "--xk-selftest") {
      config.benchmark_headless_only = true;
      config.xk_selftest = true;
      config.dry_run = true;
    } else if (arg == "--xk-native-bench") {
      config.xk_native_bench = true;
    } else if (arg.compare(0, 18, "--xk-native-bench=") == 0) {
      config.xk_native_bench = true;
      // 18 is the length of the prefix with its '='. "40,64" gives 40 launches of 64; without a
      // comma the whole text is the launch count and the batch field is not touched; ",32" sets
      // the launches to 0 and the batch to 32.
      const std::string spec = arg.substr(18);
      const size_t comma = spec.find(',');
      // Launches and nonces per launch. An empty part, 0 or a negative number gives the
      // benchmark's default (40 launches, 64 nonces); a text that is not a number is an error.
      config.xk_native_bench_iters = xk_native_bench_part(spec.substr(0, comma));
      if (comma != std::string::npos) {
        const std::string batch = spec.substr(comma + 1);
        // Everything after the first comma is read as one number, so a second comma makes the text
        // a non-integer and throws.
        config.xk_native_bench_batch = xk_native_bench_part(batch);
        // Only the upper side needs a check, as values below 1 select the default.
        if (config.xk_native_bench_batch > kXkNativeBenchMaxBatch) {
          throw std::out_of_range("--xk-native-bench: '" + batch + "' is more nonces per launch than " +
                                  std::to_string(kXkNativeBenchMaxBatch));
        }
      }
    } else if (arg == "--xk-native-selftest") {
      config.xk_native_selftest = true;
    } else if (arg == "--list-devices") {
      config.list_devices = true;
    } else if (arg == "--dump-coords") {
      config.dump_coords = true;
    } else if (arg == "--debug-gemm-tile") {
      config.debug_gemm_tile = true;
    } else if (arg == "--debug-native-exact-rank-tile") {
      config.debug_native_exact_rank_tile = true;
    } else if (arg == "--debug-dump") {
      config.debug_dump = true;
      config.debug_transcript = true;
      config.dry_run = true;
    } else if (arg == "--m") {
      config.m = option_int32(arg, value());
      // Set even if the value equals the default, so that a shape the user chose can be told from
      // one left alone.
      config.shape_given = true;
    } else if (arg == "--n") {
      config.n = option_int32(arg, value());
      config.shape_given = true;
    } else if (arg == "--k") {
      config.k = option_int32(arg, value());
      config.shape_given = true;
    } else if (arg == "--rank") {
      config.rank = option_int32(arg, value());
      config.rank_given = true;
      config.shape_given = true;
    } else if (arg == "--max-attempts") {
      config.max_attempts = whole_integer(arg, value(), INT64_MIN, INT64_MAX);
    } else if (arg == "--status-interval") {
      config.status_interval_s = option_int32(arg, value());
    } else if (arg == "--stratum-job-refresh-attempts") {
      config.stratum_job_refresh_attempts = option_int32(arg, value());
      refresh_source = "--stratum-job-refresh-attempts";
    } else if (arg == "--transport" || arg == "--socket-path" || arg == "--host" || arg == "--port") {
      throw CliUsageError(
          "gateway/solo mining flags are temporarily disabled. Use --pool and --address for pool mining.");
    } else if (arg == "--pool") {
      config.pool_host = value();
      config.pool_requested = true;
    } else if (arg == "--failover-pools") {
      failover_texts.push_back(value());
    } else if (arg == "--stratum-port") {
      // Judged at once, even if no pool turns out to use it, unlike the port from the environment.
      config.stratum_port = parse_endpoint_port(value(), "--stratum-port");
      port_explicit = true;
      port_given = true;
    } else if (arg == "--tls") {
      config.tls = true;
    } else if (arg == "--tls-ca-file") {
      config.tls_ca_file = value();
      // Naming a trust file turns TLS on, as --tls-insecure does, while the matching variables
      // fill only their own fields. No option sets TLS back to off.
      config.tls = true;
    } else if (arg == "--tls-insecure") {
      config.tls = true;
      config.tls_insecure = true;
    } else if (arg == "--address") {
      config.address = value();
      address_given = true;
    } else if (arg == "--worker") {
      config.worker = value();
      worker_given = true;
    } else if (arg == "--password") {
      config.password = value();
      password_given = true;
    } else if (arg == "--force-backend") {
      config.force_backend = value();
      config.force_backend_source = "--force-backend";
    } else if (arg == "--devices") {
      config.devices = parse_devices(value(), "--devices");
      config.devices_source = "--devices";
    } else {
      throw std::runtime_error("unknown argument: " + arg);
    }
  }

  // Derived fields and cross-checks.
  const bool tls_demanded = config.tls;
  if (!config.pool_host.empty()) {
    // The connection needs a real port: the environment's is refused here, like the option's,
    // rather than on every connection attempt later.
    if (env_port != nullptr && !port_given)
      config.stratum_port = parse_endpoint_port(env_port, "HEADLESS_MINER_STRATUM_PORT");
    // tls_demanded was copied beforehand because config.tls is about to take the primary's result.
    // It keeps the user's own demand apart from a setting that came out of the endpoint text.
    const PoolEndpoint primary = parse_pool_endpoint(config.pool_host, config.stratum_port, port_explicit,
                                                     config.tls, "--pool", tls_demanded);
    config.pool_host = primary.host;
    config.stratum_port = primary.port;
    // The failover entries below are parsed with this port and TLS setting as inputs, so the
    // primary has to be resolved before that loop.
    config.tls = primary.tls;
  }
  config.failover_pools.clear();
  for (const std::string& text : failover_texts) {
    for (const std::string& raw : split_fields(text, ',')) {
      const std::string piece = trim_whitespace(raw);
      // Blank pieces are dropped after trimming, so "a, ,b" yields two pools in the order given.
      if (piece.empty()) continue;
      config.failover_pools.push_back(
          parse_pool_endpoint(piece, config.stratum_port, port_explicit, config.tls, "--failover-pools",
                              tls_demanded));
    }
  }
  if (!config.pool_host.empty() && config.address.empty()) {
    throw CliUsageError(
        "missing required flag --address for Stratum pool mode (--pool was supplied). Run `kovra-miner help`.");
  }
  if (!config.address.empty()) {
    // A returned value is the reason for refusal; an empty optional means that no objection was
    // found.
    if (const auto reason = validate_wallet_address(config.address)) {
      throw CliUsageError("invalid Vorex address '" + config.address + "': " + *reason);
    }
    // Needs the final address and worker, so it cannot move into the argument loop, where a later
    // --worker would be missed.
    config.login = derive_pool_login(config.address, config.worker);
  } else {
    config.login.clear();
  }
  // Comes after the address check, so a malformed address is reported before the missing pool. A
  // password or port found only in the environment does not count here and so does not stop a
  // benchmark run.
  if (config.pool_host.empty() &&
      (!config.address.empty() || !config.worker.empty() || address_given || worker_given || password_given ||
       port_given)) {
    throw CliUsageError(
        "missing required flag --pool for Stratum pool mode (an address/worker/port/password was supplied). Run "
        "`kovra-miner help`.");
  }
  // One of these is enough. dry_run also admits the options that switch it on, such as
  // --debug-dump.
  const bool has_mode = config.proof_self_test || config.proof_bench || config.gpu_proof_bench ||
                        config.benchmark_headless_only || config.list_devices || config.dump_coords ||
                        config.debug_gemm_tile || config.debug_native_exact_rank_tile || config.xk_native_bench ||
                        config.xk_native_selftest || !config.gemm_replay_check.empty() || config.dry_run ||
                        config.pool_requested;
  if (!has_mode) {
    throw CliUsageError("missing required pool endpoint. Supply --pool and --address. Run `kovra-miner help`.");
  }
  // Applies in every mode and looks at the final value, so an option of 1 or more overrides a
  // variable set to 0.
  if (config.stratum_job_refresh_attempts < 1) {
    throw CliUsageError(std::string(refresh_source) + " must be >= 1: " +
                        std::to_string(config.stratum_job_refresh_attempts));
  }
  return config;
}

}  // namespace kovra
