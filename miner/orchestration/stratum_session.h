// The pool session of a run: its StratumClient, connected (returns only when connected with
// mining parameters and a job).
#pragma once

#include <memory>

#include "orchestration/run_state.h"
#include "pool/stratum_client.h"

namespace kovra {

// With the given services (tests shorten time-outs and replace the back-off sleep).
std::unique_ptr<PoolSession> open_stratum_session(const Config& cfg, StratumServices services);

}  // namespace kovra
