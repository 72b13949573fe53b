// The pool session of a run: its StratumClient, connected (returns only when connected with
// mining parameters and a job).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "orchestration/run_state.h"
#include "pool/stratum_client.h"

namespace kovra {

// The profile a finder dictates to the run's pool client: xp's while the GPU mines through
// xp, xk's while the run mines through the xk modes, else none (the pool's applies).
std::function<std::optional<FinderProfile>()> run_finder_profile(const MinerRun& run);

// The time-outs of the program's pool sessions: the defaults, unless a test build of the
// program set others before main (its process tests shorten the drain's bounds so).
StratumTimeouts& program_stratum_timeouts();

// Why the run's backend cannot mine a rank a pool announces (the backend and the ranks it
// mines), or the empty text when it can.
std::function<std::string(int32_t rank)> run_rank_refusal(const MinerRun& run);

// With the given services (tests shorten time-outs and replace the back-off sleep).
std::unique_ptr<PoolSession> open_stratum_session(const Config& cfg, StratumServices services);

}  // namespace kovra
