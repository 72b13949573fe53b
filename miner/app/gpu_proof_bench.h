// "--gpu-proof-bench": builds the PlainProof of the configured profile once on the CPU and
// once on the GPU, compares the bytes and reports sizes, digests and timings.
#pragma once

#include "frame/config.h"

namespace kovra {

// Returns 0; throws std::runtime_error "GPU proof bytes differ from CPU proof bytes" when the
// two proofs differ (after the report line).
int run_gpu_proof_bench(const Config& config);

}  // namespace kovra
