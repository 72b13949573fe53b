#pragma once
// The body of the Hopper unit's coordinate dump: every thread's accumulator cells as the
// GEMM's own tiled MMA partitions them (on a 9.0 GPU the dump is the check that the kernel's
// layout is the one its reports name), templated on the primitives policy. CuTe's layout
// algebra runs on the host, so the twin runs this same body on the block emulator.

#include <cute/tensor.hpp>

#include <cstdint>

#include "vorex-gemm/csrc/gemm/vorex_gemm_host.h"

namespace kovra::hopper_coords {

// Host and device: the policy's members are the device's on the GPU and host functions under
// the emulation, so the compiler's check of host calls from host-device code is off here.
#if defined(__CUDACC__)
#pragma nv_exec_check_disable
#endif
template <class P>
CUTE_HOST_DEVICE void dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta) {
  using namespace cute;
  const int t = int(P::thread_index());
  vorex::KernelTraits::TiledMma mma;
  Tensor coords = mma.get_slice(t).partition_C(
      make_identity_tensor(Shape<Int<vorex::hopper_gemm::kTileM>, Int<vorex::hopper_gemm::kTileN>>{}));
  CUTE_UNROLL
  for (int i = 0; i < size(coords); ++i) {
    rows[t * 256 + i] = uint16_t(get<0>(coords(i)));
    cols[t * 256 + i] = uint16_t(get<1>(coords(i)));
  }
  if (t == 0) {
    meta[0] = int32_t(size(coords));
    meta[1] = int32_t(P::block_threads());
  }
}

}  // namespace kovra::hopper_coords
