// From a hit to a PlainProof: the opening, the found_candidate line, the GPU proof on the
// proof stream, and its hand-off to the submitter or its synchronous submission.
#pragma once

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

// The synchronous end of one proof: waits for its event, encodes it and sends it to the
// pool or the gateway, and classifies the reply with the lenient rules.
struct ProofTask;
void finish_proof_sync(MinerRun& run, ProofTask& task);

}  // namespace kovra
