#pragma once
// The finder gates load a finder's kernel image and its buffers once per device for the life
// of the process (as the miner keeps them until exit). A test that counts live allocations
// around a run lets them load first and takes its baseline after.

#include <cuda_runtime.h>
#include <standin/standin.h>

#include <cstddef>
#include <thread>

#include "pow/gemm_path.h"

namespace kovra::testing {

inline std::size_t live_allocations_after_finders_load(int device = 0) {
  std::thread([device] {
    if (cudaSetDevice(device) == cudaSuccess) (void)current_gemm_path();
  }).join();
  return standin::live_allocations();
}

}  // namespace kovra::testing
