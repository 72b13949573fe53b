#include "app/entry.h"

#include <cuda_runtime_api.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/device_listing.h"
#include "app/diagnostics.h"
#include "app/gpu_proof_bench.h"
#include "app/proof_bench.h"
#include "finders/xk/xk_native_tools.h"
#include "frame/cli.h"
#include "frame/config.h"
#include "frame/cuda_devices.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/stop_signal.h"
#include "frame/util.h"
#include "orchestration/run_miner.h"
#include "orchestration/workspace.h"

namespace kovra {

namespace {

// The xk native tools open GPU 0 in a context of their own: a device list that names any
// other GPU is refused rather than ignored.
void require_first_gpu_only(const Config& config, const char* mode) {
  if (config.devices.empty() || (config.devices.size() == 1 && config.devices[0] == 0)) return;
  throw std::runtime_error(std::string(mode) + " runs on GPU 0 only, but " + config.devices_source + " names " +
                           device_list_text(config.devices));
}

// A mode that runs once instead of mining and gives the exit code.
struct OneShotMode {
  bool (*selected)(const Config&);
  int (*run)(const Config&);
};

// First match wins. The order, for the modes that join this table: replay check, proof
// self-test, CPU proof benchmark, device listing, xk native benchmark, xk native self-test,
// GPU proof benchmark.
const std::vector<OneShotMode>& one_shot_modes() {
  static const std::vector<OneShotMode> modes = {
      {[](const Config& c) { return !c.gemm_replay_check.empty(); }, run_gemm_replay_check},
      {[](const Config& c) { return c.proof_self_test; }, [](const Config&) { return run_proof_self_test(); }},
      {[](const Config& c) { return c.proof_bench; }, [](const Config& c) { run_proof_bench(c); return 0; }},
      {[](const Config& c) { return c.list_devices; }, [](const Config&) { list_cuda_devices(); return 0; }},
      {[](const Config& c) { return c.xk_native_bench; },
       [](const Config& c) {
         require_first_gpu_only(c, "--xk-native-bench");
         return xk_native_bench(c.xk_native_bench_iters, c.xk_native_bench_batch);
       }},
      {[](const Config& c) { return c.xk_native_selftest; },
       [](const Config& c) {
         require_first_gpu_only(c, "--xk-native-selftest");
         return xk_native_selftest(c.xk_native_bench_batch);
       }},
      {[](const Config& c) { return c.gpu_proof_bench; }, run_gpu_proof_bench},
  };
  return modes;
}

// The devices to mine on: the configured list, else every device the runtime reports.
void resolve_devices(Config& config) {
  if (!config.devices.empty()) return;
  int count = 0;
  const cudaError_t result = cudaGetDeviceCount(&count);
  if (result != cudaSuccess) {
    throw std::runtime_error("cudaGetDeviceCount failed: " + cuda_error_text(result));
  }
  if (count < 1) throw std::runtime_error("no CUDA devices found");
  for (int ordinal = 0; ordinal < count; ++ordinal) config.devices.push_back(ordinal);
}

int mine(Config& config) {
  // The first SIGINT, SIGTERM or SIGHUP (since the start of main) stops mining in order: the
  // found shares still reach the pool, and the stop is acknowledged at once, whatever the
  // mining threads wait for. A second one ends the process at once.
  StopAnnouncer announcer;
  resolve_devices(config);
  check_configured_shape(config);
  // Only the check matters here: a d= list must name one difficulty per device.
  (void)password_for_device(config.password, 0, static_cast<int32_t>(config.devices.size()));
  configure_primary_contexts(config);
  return run_mining(config);
}

// The error's text may carry what the user typed (an argument, an address, a path): it goes
// through the log escaper like any outside text.
std::string quoted_error(const char* text) { return "error=" + quoted_log_text(text); }

}  // namespace

int miner_main(int argc, char** argv) {
  // Before anything opens a file or socket: a closed standard stream must not pass its number
  // on to a pool connection, which would then receive the log lines.
  if (!open_closed_standard_streams()) return 1;
  // Then at once: a signal that came before its handler would kill the process without the
  // drain of the shares it found.
  install_stop_signals();
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Config config = parse_config(argc, argv);
    log_debug_enabled = config.debug_logs;
    log_color_mode = config.color_mode;
    for (const OneShotMode& mode : one_shot_modes()) {
      if (!mode.selected(config)) continue;
      // A mode that runs once has nothing to drain: a signal ends it as usual.
      restore_default_stop_signals();
      return mode.run(config);
    }
    return mine(config);
  } catch (const CliUsageError& e) {
    log_line(LogLevel::kError, log_component::cli, quoted_error(e.what()), "system");
    print_usage(std::cerr);
    return 2;
  } catch (const std::exception& e) {
    log_line(LogLevel::kError, log_component::miner, quoted_error(e.what()), "system");
    return 1;
  }
}

}  // namespace kovra
