#pragma once
// The xp finder: on 8.9 and 12.0 GPUs, one launch of an embedded kernel per attempt
// computes every 16 x 16 block's transcript hash of A' x B'^T (k = 8192, rank 512, keyed
// with the A noise seed), compares it with the share target on the GPU and lists the hits.
// The kernel image is built into the program (one sm_89 and one sm_120 image) or read from
// the file VOREX_XP_KERNEL names, and loaded once per device through the driver.

#include <cuda_runtime_api.h>

#include <cstdint>

#include "finders/gemm_candidate.h"
#include "finders/xp/xp_params.h"
#include "frame/gpu_image.h"

namespace kovra {

// The per-device state of the finder, one per CUDA device index 0..63.
struct XpDeviceState {
  uint64_t function = 0;    // 0: loading not tried; 1: loading failed (final); else the CUfunction
  uint8_t* scratch = nullptr;  // kXpScratchBytes, zeroed once; 8.x only
  XpHit* hits = nullptr;       // kXpMaxHits records
  uint32_t* count = nullptr;   // hits the kernel reported (may exceed kXpMaxHits)
  uint8_t ok = 0;              // the kernel is usable on this device
  uint8_t is_sm120 = 0;        // compute capability major above 11
  int32_t sm_count = 60;       // multiprocessors (60 when the query gives none)
  int32_t m = 4096;            // m of the last launch
  int32_t n = 0;               // n of the last launch
  bool launched = false;       // the last launch call queued the kernel

  // Loads the kernel once (the caller holds the finder's mutex); returns `ok`.
  bool ensure_loaded();
};

constexpr int kXpDeviceStates = 64;

// The calling thread's device's state; null when the device cannot be named or its index
// is 64 or more (such a device never uses another device's state).
XpDeviceState* xp_device_state();

// The built-in images (size 0 when the build has none).
const EmbeddedCubin* xp_builtin_image(bool sm120);

// Entry names by slot: 0..2 for the 12.0 image, 3..4 for the 8.9 image.
extern const char* const g_xp_kernel_names[5];
// The slot for a device: 12.x (sm120) or 8.x, with its raw multiprocessor count.
int xp_kernel_slot(bool sm120, int multiprocessors);

// Loads the kernel on the current device if not yet tried; whether it is usable.
bool xp_available();

// Queues the finder on `stream`: 1 launched; 0 not launched (kernel unusable, or a shape
// other than m in {2048, 4096, 8192}, k = 8192, n a positive multiple of 256); -1 the
// driver refused the launch or the target could not be read. A' (m x k) and B' (n x k) are
// device matrices; commit_a_dev the 32-byte A noise seed and pow_target_dev the 32-byte
// share target, both on the device and written by work queued on `stream` (or finished).
int xp_launch(const int8_t* a, const int8_t* b, int m, int n, int k, const uint8_t* commit_a_dev,
              const uint8_t* pow_target_dev, cudaStream_t stream);

// After the launch's stream has been synchronised: the hits of the last launch as
// candidates (row, col, lane 0, code = index in the device list), at most `max`, in device
// order; the number written, or -1 on a failure. 0 after a launch call that queued nothing.
int xp_collect(GemmCandidate* out, int max);

// The mining profile the pool client imposes while xp is active on the current device.
int xp_default_m();
int xp_default_n();
inline int xp_default_k() { return kXpK; }
inline int xp_default_rank() { return kXpRank; }

// "[xp] " + the formatted text on standard error, once per process across all of the
// finder's loading diagnostics.
void xp_warn_once(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kovra
