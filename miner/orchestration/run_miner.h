// One GPU's run from its first CUDA call to its last share, and the mining branch of the
// process entry (one GPU on the main thread, several on one thread each).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "frame/config.h"
#include "orchestration/run_state.h"

namespace kovra {

// Opens the run's pool session (connected, with a job) for its Config copy.
using PoolSessionFactory = std::function<std::unique_ptr<PoolSession>(const Config& cfg, MinerRun& run)>;

// The StratumClient behind a PoolSession.
std::unique_ptr<PoolSession> open_stratum_session(const Config& cfg, MinerRun& run);

// Mines GPU `device` (its position `index` of `device_count`) until its mode ends. Returns 0,
// or 1 after a std::exception, which it logs itself; no std::exception leaves it.
int run_miner(Config cfg, int device, int index, int device_count);
// The same with the pool session opened by `open_pool` (tests script the pool with it).
int run_miner(Config cfg, int device, int index, int device_count, const PoolSessionFactory& open_pool);

// The mode a run mines in, chosen once its backend and job source are known: the first of
// headless benchmark, offline pipeline (offline dry run on a split backend), pool pipeline
// (pool on a split backend without the debug and profile modes), else the general loop.
enum class MiningMode { headless_benchmark, offline_pipeline, pool_pipeline, general_loop };
MiningMode choose_mining_mode(const Config& cfg, const MinerRun& run);

// The seed of one run's operand fills: mixes random device bits, the time, the process id and
// the GPU's place; never 0.
uint64_t derive_matrix_seed(int device, int index, int device_count);
// The login of GPU `device` at `index` when several GPUs are mined.
std::string per_gpu_login(const std::string& login, int device, int index);

// The mining branch of the entry, after it has resolved the device list, checked the
// password's d= list and configured the primary contexts: run_miner on the main thread (one
// GPU) or on one thread per GPU. Returns the exit code: the last non-zero result, else 0.
int run_mining(Config cfg);
int run_mining(Config cfg, const PoolSessionFactory& open_pool);

}  // namespace kovra
