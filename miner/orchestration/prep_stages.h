// Stages 2 to 5 of a preparation (fill, hash, noise, sparse) over one workspace, shared by
// the offline pipeline, the headless benchmark and the pool pipeline. Stage 1 (setup) is
// each mode's own.
#pragma once

#include <cstdint>
#include <functional>

#include "orchestration/prep_schedule.h"
#include "orchestration/run_state.h"

namespace kovra {

struct PrepStageWork {
  const MinerRun* run = nullptr;
  MiningWorkspace* ws = nullptr;
  const PrepStreams* streams = nullptr;
  uint64_t a_seed = 0, b_seed = 0;
  // Bytes of A the fill writes (the pool pipeline's incremental hash refills only group 0).
  uint64_t a_fill_bytes = 0;
  const char* a_fill_step = "fill_int8 A";
  // false while B, its root, noise and noised copy are reused.
  bool fill_b = true, hash_b = true, noise_b = true, sparse_b = true;
  // Sparse noise into a_noised and b_noised (pool pipeline, benchmark) or in place (offline).
  bool noised_copies = true;
  // A's root on the prep stream; empty: the tensor hash of all of A.
  std::function<void()> hash_a;
  // Recorded after stage 5; null: the prep stream only waits for B's sparse noise.
  cudaEvent_t prep_done = nullptr;
  // Called after each stage that ran (2 to 5), for the modes' timing events.
  std::function<void(int stage)> after_stage;
};

// Runs stages s with from < s <= to, from >= 1. Throws through check_cuda.
void enqueue_prep_stages(const PrepStageWork& w, int from, int to);

// The tensor hash of all of `bytes` at `data` into `root` under the workspace's key, with the
// run's settings.
void enqueue_operand_hash(const MinerRun& run, const MiningWorkspace& ws, const DeviceBuffer& data,
                          uint64_t bytes, const DeviceBuffer& root, const DeviceBuffer& scratch,
                          int32_t subroots, cudaStream_t stream);

}  // namespace kovra
