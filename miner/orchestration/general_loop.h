// The general attempt loop: one complete, serial attempt after another on the run's single
// workspace (job, key, fill, commit, noise, mine, hit, proof), until the attempt limit.
#pragma once

#include "orchestration/run_state.h"

namespace kovra {

// Runs the loop to its end and drains the run's streams and submitter; returns the mode's
// result (0). Errors propagate.
int run_general_attempt_loop(MinerRun& run);

// Throws when the backend lacks an operation the loop needs (a family whose unit is not part
// of this build has empty slots).
void require_general_loop_operations(const MiningBackend& backend);

// The job of the next attempt: the offline job, a gateway job, or the pool's current job
// (fetched or refreshed).
MiningJob fetch_mining_job(MinerRun& run);

// One poll of the pool after an attempt: a new generation becomes the run's current job
// (logged as job_update with " action=" and `action`), a new target of the same job is adopted
// (target_update). The count of attempts on the job restarts unless the pool had no job.
enum class JobRefresh { none, same, new_job, new_target };
JobRefresh refresh_pool_job(MinerRun& run, const char* action);

}  // namespace kovra
