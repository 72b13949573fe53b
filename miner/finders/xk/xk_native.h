#pragma once
// The xk native nonce pipeline: one job's fixed B and, per nonce ("lane"), an A that is zero
// but for a 16-byte tail the GPU derives from the nonce. One launch runs a batch of lanes
// (seed, plane and main stage); two slots let one launch run while the previous one is
// collected. Calling order: xk_native_ensure once; per job xk_native_set_job then
// xk_native_set_target with no launch outstanding; then launch slot 0, and repeatedly launch
// the other slot and collect the one launched before.

#include <cuda_runtime_api.h>

#include <cstdint>

#include "finders/gemm_candidate.h"

namespace kovra {

int xk_native_ensure(int batch);
int xk_native_init(int batch);
// The job's m, n and k must be the finder's planes (xk_default_m/n, 4096); else -1.
int xk_native_set_job(const uint8_t job_key[32], const uint8_t b_noise_seed[32], const int8_t* b_noised_dev, int m,
                      int n, int k, cudaStream_t stream);
int xk_native_set_target(const uint8_t* target_dev, cudaStream_t stream);
// 1, -1 (not ready or a failed call: the slot then holds no results), or -10/-11/-12 when
// VOREX_XK_DBG finds a fault after the seed, plane or main stage.
int xk_native_launch(int slot, uint64_t nonce_base);
// The slot's device candidate count (records written: at most max, clamped to 4096), 0 when
// none, -1 on failure or for a slot whose last launch failed. tails_out (b x 16 bytes) is
// written when not null and the count is not 0.
int xk_native_collect(int slot, GemmCandidate* out, uint8_t* tails_out, int max);
int xk_native_lane_seed(int slot, int lane, uint8_t out[32]);
int xk_native_extract_rows(int slot, int lane, const uint64_t* rows, int count, int row_bytes, int8_t* out);

// Lanes per launch of the calling thread's pipeline.
int xk_native_batch();

}  // namespace kovra
