// The objects of one GPU's run, owned by run_miner for the duration of the call and shared
// by the mode it runs (the general attempt loop, the hit path, the workspace rebuild).
#pragma once

#include <cuda_runtime_api.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backends/backend_table.h"
#include "frame/config.h"
#include "frame/cuda_owner.h"
#include "orchestration/prep_schedule.h"
#include "orchestration/status.h"
#include "orchestration/workspace.h"
#include "pool/mining_job.h"

namespace kovra {

class AsyncEncodedPlainProofSubmitter;
class GatewayConnection;
class NativeSubmitQueue;

// What a mining mode uses of the pool client. The run's StratumClient stands behind it; a
// test can script it.
class PoolSession {
 public:
  virtual ~PoolSession() = default;
  // Never waits for another thread: whether a job is held, copied into out (the latest job,
  // even when another thread read it).
  virtual bool poll_job(MiningJob& out) = 0;
  // Waits (up to the client's limit) for a job.
  virtual MiningJob wait_job() = 0;
  // Sends one share and returns the reply line (made-up replies for a share the pool did not
  // answer: a lost connection, an error reply, a job replaced by a clean job, a drain that
  // ended).
  virtual std::string submit_share(const std::string& encoded_proof, const MiningJob& job) = 0;
  // The run is ending: queued shares still go out while the pool answers; a pool that cannot
  // be reached or stays silent past a share's deadline ends the drain (StratumClient).
  virtual void begin_drain() {}
  // A share's wait that notices a stop begins the drain by itself (a pool that is gone must not
  // hold the stop); `on_begun` is then called on that thread. Set before mining starts.
  virtual void set_drain_begun(std::function<void()> on_begun) { (void)on_begun; }
};

// Time a GPU proof still in progress gets to finish once the run ends (a GPU that does not
// finish it by then is taken for hung).
constexpr int32_t kShutdownGraceMs = 2000;

// The run's shares: every share found for the pool ends in exactly one of accepted, rejected
// and dropped (each drop logged with its reason), which the closing line shows.
struct ShareCounts {
  uint64_t found = 0;
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  uint64_t dropped = 0;
};

struct MinerRun {
  explicit MinerRun(Config& c) : cfg(c) {}

  Config& cfg;
  int device = 0;
  int index = 0;
  int device_count = 1;

  cudaDeviceProp props{};
  std::string pci_bus_id;
  const MiningBackend* backend = nullptr;
  bool use_stratum = false;
  // The run mines for the local gateway (decided before it is opened, so also when a stop
  // came before the gateway accepted).
  bool use_gateway = false;
  bool offline_dry_run = false;
  bool hopper = false;
  // The GEMM path: the external kernel's sub-tiles (hits resolved on the CPU) or the
  // backend's own kernel, and the job key's tile pattern pair that goes with it.
  bool extgemm_resolve = false;
  int pattern_pair = 3;
  bool split = false;
  PrepOverlapChoice overlap;
  // The general attempt loop is the run's mode (its workspace keeps operand snapshots for
  // the proofs); a pipelined mode builds its own slot workspaces without them.
  bool general_loop = true;
  // The run mines through the xk finder's modes (pool mining, or "--xk-selftest"): its job key
  // takes the finder's tile pattern and its profile the finder's.
  bool xk_mode = false;
  // The xk finder is enabled on this GPU (whatever the mode): the pool pipeline gives way.
  bool xk_on = false;
  // The run is the pool pipeline on a GPU where the xp finder is active: the finder mines
  // each slot instead of the backend's kernel, and the job key and the pool profile are the
  // finder's.
  bool xp = false;

  // Job source: a pool session, the gateway, or none (offline dry run).
  PoolSession* pool = nullptr;
  GatewayConnection* gateway = nullptr;
  AcceptedWorkWindow* window = nullptr;
  AsyncEncodedPlainProofSubmitter* submitter = nullptr;
  NativeSubmitQueue* native_queue = nullptr;  // the xk native mode's, while it runs

  CudaStream mining_stream, aux_stream, proof_stream;
  CudaEvent setup_event, hash_b_event, noise_event, sparse_b_event;

  int32_t threads_per_block = 256;
  int32_t num_stages = 4;
  int32_t leaves_per_mt_block = 256;
  // Incremental hashing of A in the pool pipeline (VOREX_INCREMENTAL_HASH, _VERIFY). Saved
  // subroots are always checked against the job key; VOREX_INCREMENTAL_KEYCHECK has no effect.
  bool incremental_hash = true;
  bool incremental_verify = false;

  std::unique_ptr<MiningWorkspace> workspace;
  int32_t a_subroots = 0, b_subroots = 0;
  int32_t transcript_steps = 0;
  uint64_t jackpot_entries = 0, jackpot_values = 0;
  DeviceBuffer jackpot_entry_buf, jackpot_value_buf, jackpot_count_buf;

  // Hits whose kernel check (jackpot debug, transcript comparison) found a divergence: the
  // run goes on and ends with result 1.
  int64_t kernel_check_failures = 0;

  MiningJob current_job;
  bool has_job = false;
  // Newest clean job the mining thread adopted: hits of older jobs are obsolete.
  uint64_t clean_generation = 0;
  ShareCounts shares;
  int64_t drain_start_ns = 0;  // when the run began to drain its shares; 0 = still mining
  int32_t attempts_on_job = 0;
  MiningJob offline_job;
  std::array<uint8_t, 32> offline_key{};
  int64_t start_ns = 0;

  // The GPU's sensor readings for the status line.
  std::function<std::string()> telemetry;
};

// Adopts `job` as the run's current job (the submitter's too) and notes a clean one.
void adopt_current_job(MinerRun& run, const MiningJob& job);

// The share counts of the run so far: its own and those of its submitter, for the status line.
ShareCounts run_share_counts(const MinerRun& run);

// The status line's share counts (accepted, rejected, dropped) for a run that mines for a pool
// or the gateway, whichever mode mines; a run without a job source has none.
void add_status_share_counts(const MinerRun& run, StatusFields& fields);

// True at an attempt boundary once a stop was requested (the first caller logs it): the mode
// mines no further attempt.
bool mining_stop_due();

// The run stops finding shares (failed: it ends with an error): the pool session drains from
// now on and a "drain_started" line says why and how many shares still wait for their verdict.
// Idempotent.
void begin_share_drain(MinerRun& run, bool failed);

// The end of a run's shares, on every way out of its mode: begins the drain, stops the
// submitter (every queued share is sent and classified), adds its counts to the run's and
// logs the closing "share_totals" line with the drain's time. Runs without a job source
// log nothing.
void finish_run_shares(MinerRun& run, bool failed);

// Builds the workspace for `profile` (its m, n, k, rank) and makes it the run's: waits until
// no proof uses the old one, sizes the jackpot-debug buffers, and only once every allocation
// succeeded fixes the profile in the run's Config and releases the old workspace. A failed
// rebuild leaves the run as it was.
void rebuild_mining_workspace(MinerRun& run, const MiningProfile& profile, const char* reason);

}  // namespace kovra
