#pragma once
// The xk candidate finder's module and per-thread state: the choice and loading of its GPU
// image, the names of the image's functions, the device rules and defaults, the one-time
// per-thread initialisation, and the single-matrix path (one prepared operand pair per
// call). All state is the calling thread's; every call for a GPU comes from that GPU's
// thread with that GPU current.

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <cstdint>

#include "finders/gemm_candidate.h"

namespace kovra {

struct EmbeddedCubin;

// Device rules and defaults (the environment is read at every call).
int xk_sm_version();                      // 10 * major + minor of the current device; 0 on failure
bool xk_is_sm86_family(int version);      // 86 or 87; negative: the current device
bool xk_sm120_enabled(int device);
bool xk_is_sm120_consumer_name(int device);
bool xk_use_sm120_path(int version);
int xk_rows_for_l2();
int64_t xk_default_m();
int64_t xk_default_n();
int xk_default_batch();

bool xk_not_failed();
// 1 after the thread's finder is ready (now or before), 0 when it failed (for good).
int xk_init();

// Loads the finder's image into the current context: the built-in image for the device and
// the thread's A-plane rows, or the file VOREX_XK_KERNEL names.
CUresult xk_load_module(CUmodule* out);
// Name of function `index` of the image for the current device (valid until the next call).
const char* xk_kfn(int index);

// The built-in image for a compute capability and A-plane row count (null: none).
const EmbeddedCubin* xk_builtin_image(int major, int minor, int64_t rows);

// The thread's plane sizes (after xk_init).
int64_t xk_plane_rows();
int64_t xk_plane_cols();

// Single-matrix path. Launches return 1, or -1 (not initialised, a refused shape or a failed
// call); collects return the device's candidate count (records written: at most max,
// clamped to 4096), or -1.
int xk_launch(const int8_t* a_noised, const int8_t* b_noised, int m, int n, int k, const uint8_t* commit_a_dev,
              const uint8_t* pow_target_dev, cudaStream_t stream);
int xk_collect(GemmCandidate* out, int max);
int xk_find(const int8_t* a_noised, const int8_t* b_noised, int m, int n, int k, const uint8_t* commit_a_dev,
            const uint8_t* pow_target_dev, GemmCandidate* out, int max, cudaStream_t stream);
int xk_launch_gen_noise(uint64_t fill_seed_a, uint64_t fill_seed_b, const int8_t* a_factor, const int8_t* b_factor,
                        const int16_t* a_sparse1, const int16_t* a_sparse2, const int16_t* b_sparse1,
                        const int16_t* b_sparse2, int m, int n, int k, int rank, const uint8_t* commit_a_dev,
                        const uint8_t* pow_target_dev, cudaStream_t stream);
int xk_find_gen_noise(uint64_t fill_seed_a, uint64_t fill_seed_b, const int8_t* a_factor, const int8_t* b_factor,
                      const int16_t* a_sparse1, const int16_t* a_sparse2, const int16_t* b_sparse1,
                      const int16_t* b_sparse2, int m, int n, int k, int rank, const uint8_t* commit_a_dev,
                      const uint8_t* pow_target_dev, GemmCandidate* out, int max, cudaStream_t stream);
int xk_launch_fused_noise(const int8_t* a, const int8_t* b, const int8_t* a_noise, const int8_t* b_noise,
                          const int16_t* a_sparse1, const int16_t* a_sparse2, const int16_t* b_sparse1,
                          const int16_t* b_sparse2, int m, int n, int k, int rank, const uint8_t* commit_a_dev,
                          const uint8_t* pow_target_dev, cudaStream_t stream);
int xk_find_fused_noise(const int8_t* a, const int8_t* b, const int8_t* a_noise, const int8_t* b_noise,
                        const int16_t* a_sparse1, const int16_t* a_sparse2, const int16_t* b_sparse1,
                        const int16_t* b_sparse2, int m, int n, int k, int rank, const uint8_t* commit_a_dev,
                        const uint8_t* pow_target_dev, GemmCandidate* out, int max, cudaStream_t stream);

}  // namespace kovra
