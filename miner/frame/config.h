#pragma once

// The one configuration record of the process. parse_config (frame/cli.h) builds it from
// the defaults below, the HEADLESS_MINER_ environment and the command line; afterwards it
// is a plain value: main owns it, each GPU's run_miner and each pool client work on copies.

#include <cstdint>
#include <string>
#include <vector>

#include "frame/log.h"

namespace kovra {

// The pool password when none is configured; the usage text shows the same text.
inline constexpr const char* kDefaultPoolPassword = "x";

// One pool address: host as written (no scheme, port, IPv6 brackets or trailing slashes).
struct PoolEndpoint {
  std::string host;
  int32_t port = 0;
  bool tls = false;
};

struct Config {
  bool dry_run = false;
  bool profile = false;
  bool debug_transcript = false;
  bool debug_logs = false;
  bool sync_proof_submit = false;
  bool proof_self_test = false;
  bool proof_bench = false;
  bool gpu_proof_bench = false;
  bool benchmark_headless_only = false;
  bool xk_selftest = false;
  bool xk_native_bench = false;
  int32_t xk_native_bench_iters = 40;
  int32_t xk_native_bench_batch = 64;
  bool xk_native_selftest = false;
  bool list_devices = false;
  ColorMode color_mode = ColorMode::kAuto;
  bool dump_coords = false;
  bool debug_dump = false;
  bool debug_gemm_tile = false;
  bool debug_native_exact_rank_tile = false;
  bool cuda_schedule_spin = false;
  bool disable_b_reuse = false;
  int64_t max_attempts = 0;
  int32_t status_interval_s = 30;
  int32_t stratum_job_refresh_attempts = 1;
  std::string gateway_transport = "uds";
  std::string gateway_socket_path = "/tmp/vorexgw.sock";
  std::string gateway_host = "127.0.0.1";
  int32_t gateway_port = 8337;
  int32_t m = 131072;
  int32_t n = 131072;
  int32_t k = 4096;
  int32_t rank = 128;
  uint64_t matrix_seed = 0;
  std::string pool_host;
  int32_t stratum_port = 3333;
  bool tls = false;
  bool tls_insecure = false;
  std::string tls_ca_file;
  std::vector<PoolEndpoint> failover_pools;
  std::string address;
  std::string worker;
  std::string login;
  std::string password = kDefaultPoolPassword;
  std::string gemm_replay_check;
  std::string force_backend;
  std::string force_backend_source = "--force-backend";  // or the variable it came from
  std::vector<int32_t> devices;
  std::string devices_source = "--devices";  // or the variable it came from
  bool pool_requested = false;
  bool rank_given = false;
  bool shape_given = false;  // --m, --n, --k or --rank on the command line
  int32_t rank_override = 0;
};

}  // namespace kovra
