#pragma once
// The finder gates load a finder's kernel image and its buffers once per device for the life
// of the process (as the miner keeps them until exit). A test that counts live allocations
// around a run lets them load first and takes its baseline after.

#include <cuda_runtime.h>
#include <standin/standin.h>

#include <cstddef>
#include <thread>

#include "finders/gates.h"

namespace kovra::testing {

inline std::size_t live_allocations_after_finders_load(int device = 0) {
  std::thread([device] {
    if (cudaSetDevice(device) != cudaSuccess) return;
    (void)(xp_enabled() && xp_usable_on_device());
    (void)extgemm_resolve_enabled();
  }).join();
  return standin::live_allocations();
}

}  // namespace kovra::testing
