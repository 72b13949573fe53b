#include "finders/gemm_gates.h"

#include <cuda_runtime_api.h>

#include <cstdlib>

#include "finders/xk/xk_module.h"

namespace kovra {

bool xk_enabled() {
  static const bool allowed = std::getenv("VOREX_XK_OFF") == nullptr;
  int device = 0, major = 0, minor = 0;
  if (!allowed || cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess) {
    return false;
  }
  if (major == 8) return minor == 6 || minor == 7;
  return major == 12 && xk_sm120_enabled(device);
}

}  // namespace kovra
