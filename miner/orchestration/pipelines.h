// The two-slot pipelines and the headless benchmark: the preparation of one slot overlaps the
// mining of the other (prep_schedule.h).
#pragma once

#include "orchestration/run_state.h"

namespace kovra {

// Offline dry run on a split backend: the built-in job on two alternating slots, candidates
// logged, no proof. Returns 0; errors propagate.
int run_offline_pipeline(MinerRun& run);

// "--benchmark-headless-only": one preparation, then the mining kernel again and again on it.
// Throws for a backend that is not split. Returns 0.
int run_headless_benchmark(MinerRun& run);

// Pool mining on a split backend: two slots prepared from the pool's job, hits proven on the
// proof stream and submitted. Returns 0; errors (also a changed pool profile) propagate.
int run_pool_pipeline(MinerRun& run);

// The pool pipeline's incremental hash of A refills and rehashes only its first 262,144 bytes
// (one first-level block of 256 chunks) and rebuilds the root from the saved subroots.
constexpr uint64_t kIncrementalGroupBytes = 262144;
// Whether it may: its switch is on, the backend is Hopper's (or the xp finder mines and
// VOREX_XP_INCREMENTAL allows it), the tensor-hash settings are 256 threads, 4 stages and
// 256 leaves, and A holds at least one whole group.
bool incremental_a_hash_usable(const MinerRun& run, uint64_t a_bytes, bool xp = false);

// Streams of a pipeline: with the priority-overlap arrangement preparation runs at the
// lowest and mining at the highest priority, else both at the default.
void create_prep_stream(const MinerRun& run, CudaStream& slot, const char* label);
void create_mine_stream(const MinerRun& run, CudaStream& slot, const char* label);

}  // namespace kovra
