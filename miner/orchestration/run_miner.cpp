#include "orchestration/run_miner.h"

#include <blake3.h>
#include <cuda_runtime_api.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backends/extgemm.h"
#include "backends/native_exact_self_test.h"
#include "finders/gates.h"
#include "frame/cli.h"
#include "frame/cuda_devices.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/stop_signal.h"
#include "frame/telemetry.h"
#include "frame/util.h"
#include "orchestration/general_loop.h"
#include "orchestration/kernel_checks.h"
#include "orchestration/pipelines.h"
#include "orchestration/proof_submitter.h"
#include "orchestration/stratum_session.h"
#include "orchestration/workspace.h"
#include "orchestration/xk_modes.h"
#include "finders/gates.h"
#include "finders/xk/xk_module.h"
#include "finders/xp_finder.h"
#include "pool/gateway.h"
#include "pool/stratum_client.h"
#include "pow/job_key.h"

namespace kovra {
namespace {

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// An unsigned decimal number: 0 is off, any other number on; unset, empty or not a number
// gives the default.
bool incremental_switch(const char* name, bool fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  if (*v < '0' || *v > '9') {
    warn_unsupported_tuning("miner", name, v, "0 (off) or a positive number (on)", fallback ? "1" : "0");
    return fallback;
  }
  return std::strtoul(v, nullptr, 10) != 0;
}

// One INFO line when the run's finder profile (the one the pool client imposes on every job)
// replaces the shape given on the command line.
void note_finder_profile(const MinerRun& run, const MiningProfile& given) {
  const std::optional<FinderProfile> used = run_finder_profile(run)();
  if (!used || (given.m == used->m && given.n == used->n && given.k == used->k && given.rank == used->rank)) return;
  const auto shape = [](const char* prefix, int32_t m, int32_t n, int32_t k, int32_t rank) {
    return std::string(" ") + prefix + "m=" + std::to_string(m) + " " + prefix + "n=" + std::to_string(n) + " " +
           prefix + "k=" + std::to_string(k) + " " + prefix + "rank=" + std::to_string(rank);
  };
  log_line(LogLevel::kInfo, "miner",
           std::string("finder_profile_replaces_given finder=") + (run.xp ? "xp" : "xk") +
               shape("given_", given.m, given.n, given.k, given.rank) +
               shape("finder_", used->m, used->n, used->k, used->rank));
}

std::string hex_u64(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

MiningMode choose_mining_mode(const Config& cfg, const MinerRun& run) {
  if (cfg.benchmark_headless_only) return MiningMode::headless_benchmark;
  if (run.offline_dry_run && run.split && !cfg.debug_dump) return MiningMode::offline_pipeline;
  if (!run.offline_dry_run && run.use_stratum && run.split && !cfg.debug_dump && !cfg.debug_transcript &&
      !cfg.profile && !run.xk_on) {
    return MiningMode::pool_pipeline;
  }
  return MiningMode::general_loop;
}

namespace {

int run_mode(MinerRun& run, MiningMode mode);

int mine_gpu(Config& cfg, int device, int index, int device_count, const PoolSessionFactory& open_pool) {
  // Owned in the reverse of their release order: the run's objects go first, then the
  // submitter, the accepted-work window, the pool session and the gateway connection.
  std::unique_ptr<GatewayConnection> gateway;
  std::unique_ptr<PoolSession> pool;
  AcceptedWorkWindow window;
  std::unique_ptr<AsyncEncodedPlainProofSubmitter> submitter;
  MinerRun run(cfg);
  run.device = device;
  run.index = index;
  run.device_count = device_count;

  // A tile check that cannot run is refused before the device is touched.
  if (cfg.debug_gemm_tile && !cfg.dump_coords) check_tile_check_k(cfg.k);
  check_cuda(cudaSetDevice(device), "cudaSetDevice");
  cfg.matrix_seed = derive_matrix_seed(device, index, device_count);
  if (device_count > 1) cfg.login = per_gpu_login(cfg.login, device, index);
  const std::string password = password_for_device(cfg.password, index, device_count);
  if (password != cfg.password) {
    log_line(LogLevel::kInfo, "miner", "per_device_password=true");
    cfg.password = password;
  }
  run.use_stratum = !cfg.pool_host.empty();
  run.offline_dry_run = cfg.dry_run && !cfg.pool_requested;

  int current = 0;
  check_cuda(cudaGetDevice(&current), "cudaGetDevice");
  std::memset(&run.props, 0, sizeof run.props);
  check_cuda(cudaGetDeviceProperties(&run.props, current), "cudaGetDeviceProperties");
  device_label() = std::to_string(current) + ":" + run.props.name;
  char bus_id[32] = {};
  if (cudaDeviceGetPCIBusId(bus_id, sizeof bus_id, current) != cudaSuccess) bus_id[0] = '\0';
  bus_id[sizeof bus_id - 1] = '\0';
  run.pci_bus_id = bus_id;
  (void)cudaGetLastError();  // the bus-id query's result is not an error of the run
  run.telemetry = [device, bus = run.pci_bus_id] { return gpu_telemetry_suffix(device, bus); };

  run.backend = select_mining_backend(cfg, run.props);
  require_built_backend(*run.backend, run.props);
  run.hopper = std::strcmp(run.backend->name, "hopper_sm90") == 0;
  if (run.props.major == 9) {
    for (const double d : password_difficulties(cfg.password)) {
      if (d < 1000000.0) {
        throw std::runtime_error(
            "Hopper requires a minimum static difficulty of 1000000; got d=" + format_fixed(0, d) +
            ". Raise the d= value in --password (e.g. ...;d=1000000) or omit d= to use pool "
            "vardiff.");
      }
    }
  }
  const MiningProfile given = configured_profile(cfg);
  run.xk_on = xk_enabled();
  // The xk finder mines wherever its gate is on and the backend prepares split operands (the
  // kernel checks keep the backend's own kernel).
  run.xk_mode = run.xk_on && split_backend(*run.backend) && !cfg.debug_dump && !cfg.debug_transcript;
  if (run.xk_mode) {
    // The finder's profile replaces the configured one (the pool's too, in the pool client).
    const int64_t m = xk_default_m(), n = xk_default_n();
    cfg.m = m > 255 ? static_cast<int32_t>(m) : 15104;
    cfg.n = n > 255 ? static_cast<int32_t>(n) : 15104;
    cfg.k = 4096;
    cfg.rank = 256;
    log_line(LogLevel::kDebug, "miner",
             "xk profile: m=" + std::to_string(cfg.m) + " n=" + std::to_string(cfg.n) + " k=" + std::to_string(cfg.k) +
                 " rank=" + std::to_string(cfg.rank) + " (16x16, self-describing)");
  }
  if (std::strcmp(run.backend->name, "blackwell_native_sm120") == 0 && !cfg.rank_given &&
      (cfg.k & 0xff) == 0) {
    cfg.rank = 256;
    cfg.rank_override = 256;
    log_line(LogLevel::kInfo, "miner", "blackwell rank override: mining rank=256 regardless of pool");
  }
  run.overlap = choose_prep_overlap(run.backend->name);
  run.split = split_backend(*run.backend);
  // The native exact self-test needs only the backend's debug tile, whatever its mining slots.
  if (!cfg.debug_native_exact_rank_tile) require_general_loop_operations(*run.backend);
  log_line(LogLevel::kInfo, "miner", "matrix_seed=0x" + hex_u64(cfg.matrix_seed) + " source=random");
  if (std::strcmp(run.backend->name, "blackwell_b200_sm100") == 0) {
    log_line(LogLevel::kInfo, "miner", prep_overlap_message(run.overlap));
  }

  // The early debug modes end the run before any job source, stream or workspace exists.
  if (cfg.dump_coords) return run_coordinate_dump(*run.backend);
  if (cfg.debug_gemm_tile) return run_gemm_tile_check(*run.backend, cfg.k);
  if (cfg.debug_native_exact_rank_tile) {
    const NativeExactReport report = run_debug_native_exact_rank_tile(*run.backend);
    std::fprintf(stdout, "%s\n", report.line.c_str());
    std::fflush(stdout);
    if (report.clean) return 0;
    log_line(LogLevel::kError, "debug", "native exact rank-tile check found mismatches");
    return 1;
  }
  if (cfg.benchmark_headless_only) {
    if (!run.split) throw std::runtime_error("--benchmark-headless-only requires split sparse/headless backend");
    // The pool modes build their operands from the pool's first job, so the benchmark would
    // have nothing to prepare: refused before any connection is made. (The xk self-test,
    // which shares the flag, builds its own operand set.)
    if (!cfg.xk_selftest && run.use_stratum) {
      throw std::runtime_error("--benchmark-headless-only mines no pool job; run it without --pool");
    }
  }
  const MiningMode mode = choose_mining_mode(cfg, run);
  run.general_loop = mode == MiningMode::general_loop;
  run.xp = mode == MiningMode::pool_pipeline && xp_active();
  if (cfg.shape_given) note_finder_profile(run, given);
  // The rank this run mines (given, the default, a finder's or the 12.x override), checked
  // against what the backend mines before any GPU work or pool contact: a rank the backend
  // refuses would otherwise end the run at its first attempt, after the pool login.
  const RankSource rank_source = run.xp                   ? RankSource::xp_finder
                                 : run.xk_mode            ? RankSource::xk_finder
                                 : cfg.rank_override > 0  ? RankSource::native_override
                                 : cfg.rank_given         ? RankSource::option
                                                          : RankSource::default_value;
  check_mining_rank(run.xp ? int32_t(xp_default_rank()) : cfg.rank, run.xp ? int32_t(xp_default_k()) : cfg.k,
                    rank_source, *run.backend);

  // One decision fixes the job key's tile pattern, the mining launch and the handling of a
  // hit. Only the native backend's mining slot runs the external kernel, and the kernel
  // checks run the backend's own debug kernel: those runs keep their kernel's pattern.
  run.extgemm_resolve = run.backend == &blackwell_native_sm120 && !cfg.debug_dump &&
                        !cfg.debug_transcript && extgemm_resolve_enabled();
  note_extgemm_path(current, run.extgemm_resolve);
  run.pattern_pair = run.xp || run.xk_mode ? kFinderPatternPair
                     : run.extgemm_resolve ? kExtgemmPatternPair
                                           : job_key_pattern_pair(run.hopper);

  // The tensor hash takes only these values; any other ends the run here, naming the
  // variable, rather than at the first hash with a CUDA error, and before any pool is
  // contacted.
  run.threads_per_block = int32_t(env_tuning_choice("VOREX_HASH_THREADS", {128, 256, 512}, 256));
  run.num_stages = int32_t(env_tuning_choice("VOREX_HASH_STAGES", {2, 3, 4}, 4));
  run.leaves_per_mt_block = int32_t(env_tuning_choice("VOREX_HASH_LEAVES", {256, 512, 1024}, 256));

  log_line(LogLevel::kInfo, "miner",
           "starting profile_m=" + std::to_string(cfg.m) + " profile_n=" + std::to_string(cfg.n) +
               " profile_k=" + std::to_string(cfg.k) + " rank=" + std::to_string(cfg.rank) +
               " estimated_vram_bytes=2855403520 worker=" + quoted_log_text(cfg.login.empty() ? "-" : cfg.login));

  if (run.use_stratum) {
    try {
      pool = open_pool(cfg, run);
    } catch (const StratumStopped&) {
      // Stopped while connecting: nothing was found, the run ends cleanly.
      if (!mining_stop_due()) throw;
      finish_run_shares(run, false);
      return 0;
    }
    run.pool = pool.get();
  } else if (!run.offline_dry_run && mode != MiningMode::headless_benchmark) {
    // The benchmark never asks the gateway for work: no connection is opened for it.
    run.use_gateway = true;
    GatewaySettings gs;
    gs.transport = cfg.gateway_transport;
    gs.socket_path = cfg.gateway_socket_path;
    gs.host = cfg.gateway_host;
    gs.port = cfg.gateway_port;
    gs.stopping = [] { return stop_requested(); };
    try {
      gateway = GatewayConnection::open(gs);
    } catch (const StratumStopped&) {
      // Stopped while the gateway did not accept: nothing was found, the run ends cleanly.
      if (!mining_stop_due()) throw;
      finish_run_shares(run, false);
      return 0;
    }
    run.gateway = gateway.get();
  }
  run.window = &window;
  // The xk native mode sends its shares through its own queue.
  const bool xk_native = run.xk_mode && !cfg.dry_run && std::getenv("VOREX_XK_PIPELINE") == nullptr;
  if (run.use_stratum && !cfg.sync_proof_submit && !xk_native) {
    PoolSession* session = pool.get();
    submitter = std::make_unique<AsyncEncodedPlainProofSubmitter>(
        [session](const std::string& enc, const MiningJob& job) { return session->submit_share(enc, job); },
        device, device_label(), [&window](const MiningJob& job) { on_share_accepted(window, job); });
    run.submitter = submitter.get();
    log_line(LogLevel::kInfo, "proof",
             "gpu_plainproof=true async_submit=true job_refresh_attempts=" +
                 std::to_string(cfg.stratum_job_refresh_attempts));
  }
  // Shares sent from the mining thread itself: a stop that comes while one waits for the pool
  // begins the drain there and then, not at the next attempt boundary, which the mining thread
  // reaches only when the share is done.
  if (run.use_stratum && run.submitter == nullptr && !xk_native)
    pool->set_drain_begun([&run] { begin_share_drain(run, false); });

  if (run.overlap.priority_overlap) {
    create_low_priority_stream(run.mining_stream, "create mining stream");
    create_low_priority_stream(run.aux_stream, "create aux stream");
  } else {
    create_nonblocking_stream(run.mining_stream, "create mining stream");
    create_nonblocking_stream(run.aux_stream, "create aux stream");
  }
  create_low_priority_stream(run.proof_stream, "create proof stream");
  create_sync_event(run.setup_event, "create setup event");
  create_sync_event(run.hash_b_event, "create hash B event");
  create_sync_event(run.noise_event, "create noise event");
  create_sync_event(run.sparse_b_event, "create sparse B event");

  run.incremental_hash = incremental_switch("VOREX_INCREMENTAL_HASH", true);
  run.incremental_verify = incremental_switch("VOREX_INCREMENTAL_VERIFY", false);

  if (!run.use_stratum) rebuild_mining_workspace(run, configured_profile(cfg), "startup");
  run.current_job = MiningJob();
  run.offline_job = MiningJob();
  run.start_ns = steady_now_ns();

  if (run.offline_dry_run) {
    MiningJob& job = run.offline_job;
    job.profile = configured_profile(cfg);
    const Digest32 key = job_key_for_pattern(job.header, cfg.k, cfg.rank, run.pattern_pair);
    std::memcpy(run.offline_key.data(), key.data(), 32);
  }
  // Whichever way the mode ends, the shares it found are sent and counted first.
  int result = 0;
  try {
    result = run_mode(run, mode);
  } catch (const StratumStopped&) {
    // Mining stopped while the mode waited for its first job or the pool.
    if (!mining_stop_due()) {
      finish_run_shares(run, true);
      throw;
    }
  } catch (...) {
    finish_run_shares(run, true);
    throw;
  }
  finish_run_shares(run, false);
  if (run.submitter != nullptr) run.submitter->rethrow_if_failed();
  return result;
}

int run_mode(MinerRun& run, MiningMode mode) {
  const Config& cfg = run.cfg;
  switch (mode) {
    case MiningMode::headless_benchmark:
      return cfg.xk_selftest ? run_xk_selftest_mode(run) : run_headless_benchmark(run);
    case MiningMode::offline_pipeline: return run_offline_pipeline(run);
    case MiningMode::pool_pipeline: return run_pool_pipeline(run);
    case MiningMode::general_loop: break;
  }
  const bool xk_on = run.xk_on;
  const bool xk_pipeline = std::getenv("VOREX_XK_PIPELINE") != nullptr;
  log_line(LogLevel::kDebug, "gemm",
           std::string("xk_pipeline_gate xk_on=") + (xk_on ? "1" : "0") + " use_stratum=" +
               (run.use_stratum ? "1" : "0") + " dry_run=" + (cfg.dry_run ? "1" : "0") +
               " env=" + (xk_pipeline ? "1" : "0"));
  if (run.xk_mode && run.use_stratum && !cfg.dry_run) {
    return xk_pipeline ? run_xk_pipeline_mode(run) : run_xk_native_mode(run);
  }
  return run_general_attempt_loop(run);
}

}  // namespace

uint64_t derive_matrix_seed(int device, int index, int device_count) {
  std::random_device rd("default");
  uint64_t s = 0x766f7265ull;
  for (int i = 0; i < 4; ++i) {
    const uint64_t r = static_cast<uint32_t>(rd());
    s = mix64((s ^ ((i % 2 == 1) ? (r << 32) : r)) + kGolden);
  }
  const uint64_t t = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  const uint64_t pid = static_cast<uint64_t>(static_cast<int64_t>(::getpid()));
  const uint64_t dev = static_cast<uint64_t>(static_cast<uint32_t>(device + 1)) << 32;
  const uint64_t idx = static_cast<uint64_t>(static_cast<int64_t>(index + 1));
  const uint64_t cnt = static_cast<uint64_t>(static_cast<int64_t>(device_count + 1)) << 16;
  uint64_t seed = s ^ mix64(t + kGolden) ^ mix64(pid + kGolden) ^ mix64(dev + kGolden) ^
                  mix64(idx + kGolden) ^ mix64(cnt + kGolden);
  if (seed == 0) seed = 0x7b89b3e4954ab388ull;
  return seed;
}

std::string per_gpu_login(const std::string& login, int device, int index) {
  if (login.find("{device}") == std::string::npos && login.find("{index}") == std::string::npos) {
    return login + ".gpu" + std::to_string(device);
  }
  std::string out = login;
  replace_all(out, "{device}", std::to_string(device));
  replace_all(out, "{index}", std::to_string(index));
  return out;
}

int run_miner(Config cfg, int device, int index, int device_count, const PoolSessionFactory& open_pool) {
  try {
    return mine_gpu(cfg, device, index, device_count, open_pool);
  } catch (const std::exception& e) {
    // Everything the run built has been released while the stack unwound.
    log_line(LogLevel::kError, "miner", "error=\"" + escape_log_text(e.what()) + "\"");
    return 1;
  }
}

// The pool sessions of a real run (the name is overloaded).
std::unique_ptr<PoolSession> (*const kStratumSessions)(const Config&, MinerRun&) = open_stratum_session;

int run_miner(Config cfg, int device, int index, int device_count) {
  return run_miner(std::move(cfg), device, index, device_count, kStratumSessions);
}

int run_mining(Config cfg) { return run_mining(std::move(cfg), kStratumSessions); }

int run_mining(Config cfg, const PoolSessionFactory& open_pool) {
  const int count = static_cast<int>(cfg.devices.size());
  if (count < 1) throw std::runtime_error("no CUDA devices found");
  if (count == 1) return run_miner(cfg, cfg.devices[0], 0, 1, open_pool);

  const std::string list = device_list_text(cfg.devices);
  // The user may not have given --devices at all: the refusals say which GPUs were chosen.
  const std::string selected = ": GPUs " + list + " are selected (without --devices, every GPU is); choose one with "
                                                   "--devices N";
  if (cfg.dump_coords || cfg.debug_dump || cfg.debug_gemm_tile) {
    throw std::runtime_error("--devices with multiple GPUs is not supported for debug modes" + selected);
  }
  if (cfg.pool_host.empty()) {
    throw std::runtime_error("--devices with multiple GPUs currently requires Stratum mode" + selected +
                             ", or mine for a pool with --pool");
  }
  log_line(LogLevel::kInfo, "miner", "starting_multi_gpu devices=" + list, "system");

  // The BLAKE3 library detects the CPU's features on its first hash and caches them without a
  // lock; one hash here, before the GPU threads start, keeps their first hashes from racing.
  {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
  }
  std::vector<int> results(static_cast<std::size_t>(count), 0);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  try {
    for (int i = 0; i < count; ++i) {
      // per_device_thread: its own Config copy, its ordinal, its index and the device count.
      threads.emplace_back([&results, &cfg, &open_pool, i, count] {
        results[static_cast<std::size_t>(i)] =
            run_miner(cfg, cfg.devices[static_cast<std::size_t>(i)], i, count, open_pool);
      });
    }
  } catch (...) {
    // A thread that cannot be started: the ones already mining are still joined.
    for (std::thread& t : threads) t.join();
    throw;
  }
  for (std::thread& t : threads) t.join();
  int code = 0;
  for (const int r : results) {
    if (r != 0) code = r;
  }
  return code;
}

}  // namespace kovra
