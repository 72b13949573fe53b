// Low-rank noise factors of the CMP 170HX integer backends: ranks 64 and 128 through the
// kernel library's 128-thread noise launchers. (Host code only: the launchers live in the
// kernel library's own unit.)
#include <cuda_runtime.h>

#include "backends/cmp170hx_dp2a_mining_kernel.h"
#include "backends/cmp170hx_scalar_mining_kernel.h"
#include "backends/noise_factors.h"

namespace kovra {
namespace {

// Common body of both entry points, so the two accept the same inputs and return the same codes.
// The B factors are passed right before left, the reverse of the A pair; all four are int8_t*, so
// a swapped pair would compile without a warning.
int int_noise_gen(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right, int8_t* b_right,
                  int8_t* b_left, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                  cudaStream_t stream) {
  // Rank must be exactly 64 or 128, so 96 is refused, while the dimensions need only be positive.
  // The stream is not tested, because a null stream is CUDA's default stream.
  if ((rank != 64 && rank != 128) || M < 1 || N < 1 || K < 1 || a_left == nullptr ||
      a_right == nullptr || b_right == nullptr || b_left == nullptr || a_noise_seed == nullptr ||
      b_noise_seed == nullptr) {
    // Refused before the launcher is called, so no buffer has been touched.
    return cudaErrorInvalidValue;
  }
  return launch_noise_factors(rank, M, N, K, a_left, a_right, b_right, b_left, a_noise_seed,
                              b_noise_seed, stream);
}

}  // namespace

// Forwards its arguments in unchanged order; the checks happen in int_noise_gen.
int vorex_cmp170hx_dp2a_noise_gen(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right,
                                  int8_t* b_right, int8_t* b_left, const uint8_t* a_noise_seed,
                                  const uint8_t* b_noise_seed, cudaStream_t stream) {
  return int_noise_gen(rank, M, N, K, a_left, a_right, b_right, b_left, a_noise_seed,
                       b_noise_seed, stream);
}

// Does the same as the dp2a entry, so a change to int_noise_gen reaches both.
int vorex_cmp170hx_scalar_noise_gen(int rank, int M, int N, int K, int8_t* a_left,
                                    int8_t* a_right, int8_t* b_right, int8_t* b_left,
                                    const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                                    cudaStream_t stream) {
  return int_noise_gen(rank, M, N, K, a_left, a_right, b_right, b_left, a_noise_seed,
                       b_noise_seed, stream);
}

}  // namespace kovra
