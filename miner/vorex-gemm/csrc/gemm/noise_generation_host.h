#pragma once
// Host side of the low-rank noise generation: the argument record every backend fills,
// the 136-byte kernel parameter record, the launch geometry, and one launcher per kernel
// instance. The factor values themselves are defined in noise_generator.h.
//
// Instances (R = noise rank, C = threads per block; 64 * C bytes of dynamic shared memory):
//
//   R    C     rows per block (32C/R)   k columns per block (8C)   called by a backend
//   64   32    16                       256                        no
//   64   64    32                       512                        no
//   64   128   64                       1024                       yes
//   128  32    8                        256                        no
//   128  64    16                       512                        no
//   128  128   32                       1024                       yes
//   256  32    4                        256                        no
//   256  64    8                        512                        no
//   256  128   16                       1024                       yes
//   512  128   8                        1024                       yes
//
// A block of a left-factor region covers 32 * C factor bytes (32 per thread); a block of
// a right-factor region covers 8 * C columns (8 per thread).
//
// Launch errors (also one left by earlier asynchronous work) are raised as
// std::runtime_error "CUDA error: <runtime text> at <this header>:<line>"; the launchers
// never return an error code.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#include "vorex-gemm/csrc/cuda_error.h"

namespace vorex {

struct NoiseGenerationArguments;

// One launcher per instance of the table: computes the grid, builds the parameter record,
// launches on `stream` without waiting, then checks the launch. `args` may be a temporary.
template <int R, int C>
void launch_noise_generation(const NoiseGenerationArguments& args, cudaStream_t stream);

// Shared noise-generation instance shape.
template <int R, int C>
struct NoiseGenerationShape {
  static constexpr int kRowsPerBlock = 32 * C / R;
  static constexpr int kColumnsPerBlock = 8 * C;
  static constexpr int kSharedBytes = 64 * C;
};

// The launch check of every launcher: the runtime's last error after the launch.
inline void check_noise_generation_launch() {
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) throw_cuda_error(err, __FILE__, __LINE__);
}

// What a caller fills. A null pointer leaves its region out of the launch (no blocks, and
// its dimension passed to the kernel as 0).
struct NoiseGenerationArguments {
  int8_t* a_left = nullptr;      // A's left factor, m x rank
  void* a_left_aux = nullptr;    // passed through; adds no blocks
  int8_t* a_right = nullptr;     // A's right factor, rank x k
  void* a_right_aux = nullptr;   // a further k-column region
  int8_t* b_right = nullptr;     // B's right factor, rank x k
  void* b_right_aux = nullptr;   // a further k-column region
  int8_t* b_left = nullptr;      // B's left factor, n x rank
  void* b_left_aux = nullptr;    // passed through; adds no blocks
  int32_t m = 0;
  int32_t n = 0;
  int32_t k = 0;
  int32_t rank = 0;              // selects the launcher; the launcher does not read it
  const uint8_t* a_noise_seed = nullptr;  // device, 32 bytes
  const uint8_t* b_noise_seed = nullptr;  // device, 32 bytes
  void* extra = nullptr;
  int32_t extra_count = 0;
};

// The kernel's single by-value parameter, the same 136 bytes for every (R, C) instance;
// the rank reaches the kernel only as its template argument.
struct NoiseGenerationParams {
  int8_t* a_left;
  void* a_left_aux;
  int8_t* a_right;
  void* a_right_aux;
  int8_t* b_right;
  void* b_right_aux;
  int8_t* b_left;
  void* b_left_aux;
  int32_t a_k;          // k when a_right or a_right_aux is set, else 0
  int32_t b_k;          // k when b_right or b_right_aux is set, else 0
  int32_t m;            // m when a_left is set, else 0
  int32_t n;            // n when b_left is set, else 0
  const uint8_t* a_noise_seed;
  const uint8_t* b_noise_seed;
  void* extra;
  int32_t extra_count;  // when extra is set, else 0
  int32_t a_left_blocks;
  int32_t a_right_blocks;
  int32_t a_right_aux_blocks;
  int32_t b_right_blocks;
  int32_t b_right_aux_blocks;
  int32_t b_left_blocks;
  int32_t extra_blocks;

  // Total grid: the regions in this order, each a contiguous run of block indices.
  int64_t total_blocks() const {
    return int64_t{a_left_blocks} + a_right_blocks + a_right_aux_blocks + b_right_blocks +
           b_right_aux_blocks + b_left_blocks + extra_blocks;
  }
};
static_assert(sizeof(NoiseGenerationParams) == 136, "noise parameter record is 136 bytes");
static_assert(offsetof(NoiseGenerationParams, a_left) == 0, "");
static_assert(offsetof(NoiseGenerationParams, b_left_aux) == 56, "");
static_assert(offsetof(NoiseGenerationParams, a_k) == 64, "");
static_assert(offsetof(NoiseGenerationParams, n) == 76, "");
static_assert(offsetof(NoiseGenerationParams, a_noise_seed) == 80, "");
static_assert(offsetof(NoiseGenerationParams, b_noise_seed) == 88, "");
static_assert(offsetof(NoiseGenerationParams, extra) == 96, "");
static_assert(offsetof(NoiseGenerationParams, extra_count) == 104, "");
static_assert(offsetof(NoiseGenerationParams, a_left_blocks) == 108, "");
static_assert(offsetof(NoiseGenerationParams, extra_blocks) == 132, "");

inline int32_t noise_ceil_div(int64_t x, int64_t d) { return static_cast<int32_t>((x + d - 1) / d); }

// The parameter record of instance (R, C) for `args`, per-region block counts included.
inline NoiseGenerationParams make_noise_generation_params(const NoiseGenerationArguments& args,
                                                          int R, int C) {
  const int rows_per_block = 32 * C / R;
  const int columns_per_block = 8 * C;
  NoiseGenerationParams p{};
  p.a_left = args.a_left;
  p.a_left_aux = args.a_left_aux;
  p.a_right = args.a_right;
  p.a_right_aux = args.a_right_aux;
  p.b_right = args.b_right;
  p.b_right_aux = args.b_right_aux;
  p.b_left = args.b_left;
  p.b_left_aux = args.b_left_aux;
  p.a_k = (args.a_right || args.a_right_aux) ? args.k : 0;
  p.b_k = (args.b_right || args.b_right_aux) ? args.k : 0;
  p.m = args.a_left ? args.m : 0;
  p.n = args.b_left ? args.n : 0;
  p.a_noise_seed = args.a_noise_seed;
  p.b_noise_seed = args.b_noise_seed;
  p.extra = args.extra;
  p.extra_count = args.extra ? args.extra_count : 0;
  p.a_left_blocks = args.a_left ? noise_ceil_div(args.m, rows_per_block) : 0;
  p.a_right_blocks = args.a_right ? noise_ceil_div(args.k, columns_per_block) : 0;
  p.a_right_aux_blocks = args.a_right_aux ? noise_ceil_div(args.k, columns_per_block) : 0;
  p.b_right_blocks = args.b_right ? noise_ceil_div(args.k, columns_per_block) : 0;
  p.b_right_aux_blocks = args.b_right_aux ? noise_ceil_div(args.k, columns_per_block) : 0;
  p.b_left_blocks = args.b_left ? noise_ceil_div(args.n, rows_per_block) : 0;
  p.extra_blocks = args.extra ? noise_ceil_div(args.extra_count, columns_per_block) : 0;
  return p;
}

#define VOREX_NOISE_INSTANCES(X) \
  X(64, 32) X(64, 64) X(64, 128) X(128, 32) X(128, 64) X(128, 128) X(256, 32) X(256, 64) \
  X(256, 128) X(512, 128)

#define VOREX_NOISE_EXTERN(R, C) \
  extern template void launch_noise_generation<R, C>(const NoiseGenerationArguments&, cudaStream_t);
VOREX_NOISE_INSTANCES(VOREX_NOISE_EXTERN)
#undef VOREX_NOISE_EXTERN

}  // namespace vorex
