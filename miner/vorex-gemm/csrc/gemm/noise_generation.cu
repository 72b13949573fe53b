// The noise-generation unit: the ten NoiseGenerationKernel instances and their launchers.

#include "vorex-gemm/csrc/gemm/noise_generation_host.h"

#include <cutlass/device_kernel.h>

#include "vorex-gemm/csrc/gemm/noise_generation_kernel.h"

namespace vorex {

template <int R, int C>
void launch_noise_generation(const NoiseGenerationArguments& args, cudaStream_t stream) {
  using Kernel = NoiseGenerationKernel<R, C>;
  const typename Kernel::Params params{make_noise_generation_params(args, R, C)};
  const auto grid = static_cast<unsigned>(params.total_blocks());
  cutlass::device_kernel<Kernel><<<grid, C, Kernel::kSharedBytes, stream>>>(params);
  check_noise_generation_launch();
}

#define VOREX_NOISE_INSTANTIATE(R, C) \
  template void launch_noise_generation<R, C>(const NoiseGenerationArguments&, cudaStream_t);
VOREX_NOISE_INSTANCES(VOREX_NOISE_INSTANTIATE)
#undef VOREX_NOISE_INSTANTIATE

}  // namespace vorex
