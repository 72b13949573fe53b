// Low-rank noise factors of the CMP 170HX integer backends: ranks 64 and 128 through the
// kernel library's 128-thread noise launchers. (Host code only: the launchers live in the
// kernel library's own unit.)
#include <cuda_runtime.h>

#include "backends/cmp170hx_dp2a_mining_kernel.h"
#include "backends/cmp170hx_scalar_mining_kernel.h"
#include "vorex-gemm/csrc/gemm/noise_generation_host.h"

namespace kovra {
namespace {

int int_noise_gen(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right, int8_t* b_right,
                  int8_t* b_left, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                  cudaStream_t stream) {
  if ((rank != 64 && rank != 128) || M < 1 || N < 1 || K < 1 || a_left == nullptr ||
      a_right == nullptr || b_right == nullptr || b_left == nullptr || a_noise_seed == nullptr ||
      b_noise_seed == nullptr) {
    return cudaErrorInvalidValue;
  }
  vorex::NoiseGenerationArguments args;
  args.a_left = a_left;
  args.a_right = a_right;
  args.b_right = b_right;
  args.b_left = b_left;
  args.m = M;
  args.n = N;
  args.k = K;
  args.rank = rank;
  args.a_noise_seed = a_noise_seed;
  args.b_noise_seed = b_noise_seed;
  // The launchers report a launch error by throwing after reading it; an operation
  // answers with a code instead.
  try {
    if (rank == 64) {
      vorex::launch_noise_generation<64, 128>(args, stream);
    } else {
      vorex::launch_noise_generation<128, 128>(args, stream);
    }
  } catch (const vorex::CudaError& e) {
    return static_cast<int>(e.code());
  }
  return static_cast<int>(cudaGetLastError());
}

}  // namespace

int vorex_cmp170hx_dp2a_noise_gen(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right,
                                  int8_t* b_right, int8_t* b_left, const uint8_t* a_noise_seed,
                                  const uint8_t* b_noise_seed, cudaStream_t stream) {
  return int_noise_gen(rank, M, N, K, a_left, a_right, b_right, b_left, a_noise_seed,
                       b_noise_seed, stream);
}

int vorex_cmp170hx_scalar_noise_gen(int rank, int M, int N, int K, int8_t* a_left,
                                    int8_t* a_right, int8_t* b_right, int8_t* b_left,
                                    const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                                    cudaStream_t stream) {
  return int_noise_gen(rank, M, N, K, a_left, a_right, b_right, b_left, a_noise_seed,
                       b_noise_seed, stream);
}

}  // namespace kovra
