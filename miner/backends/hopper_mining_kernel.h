#pragma once
// The hopper_sm90 backend's own entries (compute capability 9.x): the mining launch of the
// kernel library's warp-specialised GEMM with its shape rules and first-launch stagger, the
// sparse-noise-then-mine wrappers, and the coordinate dump of the GEMM's accumulators.

#include <cuda_runtime_api.h>

#include <cstdint>

#include "backends/backend_table.h"

namespace kovra {

// A, B: the noised operands (M x K and N x K, K contiguous); M a multiple of 128, N of 256,
// K and rank of 128. With `dump` the GEMM's debug instance runs and fills the jackpot dump
// (all three buffers given, steps >= 1). Returns 1 (nothing launched, the stagger untouched)
// for a null pointer or another shape; otherwise the launcher's error or the runtime's last
// error.
int vorex_hopper_headless_mine_raw(const int8_t* A, const int8_t* B, int M, int N, int K,
                                   HostSignalHeader* header, HostSignalSync* sync,
                                   const uint32_t* target, const uint32_t* key, int rank,
                                   cudaStream_t stream, const JackpotDumpArgs* dump = nullptr);

// One block of 256 threads: per consumer thread of the GEMM and per accumulator, its tile row
// and column at thread * 256 + value; meta = {128 values per thread, 256 threads}.
int vorex_hopper_dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta,
                                      cudaStream_t stream);

// The first GEMM launch on every device but 0 waits device * step milliseconds, so the
// devices of one machine do not all start their first (largest) burst at once. The step is
// VOREX_HOPPER_LAUNCH_STAGGER_MS (default 1500; below 1: no wait; capped at one minute).
namespace hopper_stagger {
constexpr int64_t kDefaultStepMs = 1500;
constexpr int64_t kMaxStepMs = 60000;
// The step the variable's text gives, with the cap (a capped value logs a warning).
int64_t step_ms(const char* text);
// Tests: replace the sleep (null: nanosleep), and forget which devices launched.
using SleepFn = void (*)(int device, int64_t ms);
void set_sleep_for_test(SleepFn sleep);
void forget_devices_for_test();
}  // namespace hopper_stagger

}  // namespace kovra
