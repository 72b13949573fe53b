// The mining modes of a GPU on which the xk candidate finder is active: the native nonce
// mode (one job's fixed operands, a batch of nonces per launch, shares through a queue and
// a submit thread), the double-buffered pipeline of seeded operands (VOREX_XK_PIPELINE), and
// the self-test of the finder's generating path ("--xk-selftest").
#pragma once

#include "orchestration/run_state.h"

namespace kovra {

// Each returns the mode's result code; failures throw (run_miner's handler reports them).
int run_xk_native_mode(MinerRun& run);
int run_xk_pipeline_mode(MinerRun& run);
int run_xk_selftest_mode(MinerRun& run);

// VOREX_XK_BATCH when it lies in 1..128, else the device default (with a WARN for a value
// out of range).
int xk_native_mode_batch(int device_default);

}  // namespace kovra
