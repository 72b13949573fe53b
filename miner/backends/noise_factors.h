#pragma once
// The launch of every backend's noise_gen operation: the kernel library's 128-thread
// instance of the rank, with a failed launch answered as its CUDA code. The operations
// refuse their arguments themselves (ranks and required factors differ per family).

#include <cuda_runtime_api.h>

#include <cstdint>

#include "vorex-gemm/csrc/gemm/noise_generation_host.h"

namespace kovra {

// `rank` is 64, 128, 256 or 512; a null factor leaves its region out of the launch.
inline int launch_noise_factors(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right,
                                int8_t* b_right, int8_t* b_left, const uint8_t* a_noise_seed,
                                const uint8_t* b_noise_seed, cudaStream_t stream) {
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
    switch (rank) {
      case 64: vorex::launch_noise_generation<64, 128>(args, stream); break;
      case 128: vorex::launch_noise_generation<128, 128>(args, stream); break;
      case 256: vorex::launch_noise_generation<256, 128>(args, stream); break;
      default: vorex::launch_noise_generation<512, 128>(args, stream); break;
    }
  } catch (const vorex::CudaError& e) {
    return static_cast<int>(e.code());
  }
  return static_cast<int>(cudaGetLastError());
}

}  // namespace kovra
