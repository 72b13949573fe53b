// From a hit to a PlainProof: the opening, the found_candidate line, the GPU proof on the
// proof stream, and its hand-off to the submitter or its synchronous submission.
#pragma once

#include <cuda_runtime_api.h>

#include <array>
#include <cstdint>

#include "finders/gemm_candidate.h"
#include "orchestration/run_state.h"
#include "pool/mining_job.h"

namespace kovra {

// Handles the hit of one general-loop attempt whose job is still current: logs it, and
// unless the run is a dry run builds its proof from the workspace's operand snapshots and
// submits it (through the submitter when the run has one, else synchronously). A finder's
// hit is its first candidate (range-tested before it is opened); a backend's is in the header.
void handle_general_loop_hit(MinerRun& run, const MiningJob& job,
                             const std::array<uint8_t, 32>& job_key,
                             const GemmCandidate* candidate = nullptr);

// Handles the hit of one pool-pipeline attempt whose job is still current: logs it and,
// unless the run is a dry run, proves it from the slot's own operands (the proof stream waits
// for the slot's prep_done; B's tree is built only when build_b_tree) and records `reusable`
// after the proof's last read of the slot. Returns whether a proof was queued (the slot then
// must not be prepared again before `reusable` fires).
// An xp hit (candidate not null) opens the candidate's 16 x 16 block once the CPU has found
// its transcript hash at or below the target; one that fails that check is dropped.
struct GemmCandidate;
bool handle_pool_pipeline_hit(MinerRun& run, MiningWorkspace& ws, const MiningJob& job,
                              const std::array<uint8_t, 32>& job_key, const GemmCandidate* candidate,
                              cudaEvent_t prep_done, bool build_b_tree, cudaEvent_t reusable);

// The pool's job came back with a new target (same work, new difficulty): it becomes the
// run's current job (and the submitter's) and a target_update line is logged. What was found
// before goes out as found; the pool judges it.
void adopt_new_target(MinerRun& run, const MiningJob& fresh);

// A hit whose job the pool replaced with a clean job before the hit was handled: counted as
// found and dropped, with its line.
void drop_obsolete_hit(MinerRun& run, const MiningJob& job);

// The synchronous end of one proof: waits for its event, encodes it and sends it to the
// pool or the gateway, and classifies the reply: the general loop with the lenient rules,
// the pool pipeline with the strict ones (only "result": true is an acceptance).
struct ProofTask;
void finish_proof_sync(MinerRun& run, ProofTask& task);

}  // namespace kovra
