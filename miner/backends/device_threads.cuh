#pragma once
// The thread-level device primitives of the kernels whose threads cooperate through shared
// memory (the tensor-core mining kernel, the sparse-noise row staging, the tensor hash's
// in-block reduction): indices, barriers, shared-memory accesses and atomics, warp
// shuffles. A kernel templated on this policy compiles to exactly the instructions it
// would write inline; the tests run the same source on the host under an emulating policy
// of the same shape (standin/emulator).

#include <cstdint>

// Device functions of such kernels, also compiled for the host under the emulation.
#if defined(__CUDACC__)
#define KOVRA_DEVICE __device__ __forceinline__
#else
#define KOVRA_DEVICE inline
#endif

namespace kovra {

struct DeviceThreads;

#if defined(__CUDACC__)

struct DeviceThreads {
  // Unsigned, as the built-in indices are.
  KOVRA_DEVICE static unsigned thread_index() { return threadIdx.x; }
  KOVRA_DEVICE static unsigned block_index() { return blockIdx.x; }
  KOVRA_DEVICE static unsigned block_index_y() { return blockIdx.y; }
  KOVRA_DEVICE static unsigned block_threads() { return blockDim.x; }
  KOVRA_DEVICE static unsigned grid_blocks_y() { return gridDim.y; }
  KOVRA_DEVICE static void sync() { __syncthreads(); }

  KOVRA_DEVICE static char* dynamic_smem() {
    extern __shared__ __align__(128) char dyn_smem[];
    return dyn_smem;
  }
  // The same block, declared Align-byte aligned: it then starts at the first such boundary
  // past the kernel's static shared memory (TMA boxes with the 128-byte swizzle: 1024).
  template <int Align>
  KOVRA_DEVICE static char* aligned_dynamic_smem() {
    extern __shared__ __align__(Align) char aligned_dyn_smem[];
    return aligned_dyn_smem;
  }
  template <int Bytes>
  KOVRA_DEVICE static uint32_t* static_smem() {
    __shared__ __align__(16) uint32_t words[Bytes / 4];
    return words;
  }

  // Plain shared-memory loads and stores.
  template <class V>
  KOVRA_DEVICE static V load(const V* p) {
    return *p;
  }
  template <class V>
  KOVRA_DEVICE static void store(V* p, V v) {
    *p = v;
  }
  // A shared-memory array for code that indexes it (nodes[i] = f(nodes[i], nodes[j])): on
  // the device its pointer, under the emulation a view whose elements load and store.
  template <class V>
  using Shared = V*;
  template <class V>
  KOVRA_DEVICE static Shared<V> shared(V* p) {
    return p;
  }

  KOVRA_DEVICE static void atomic_xor(uint32_t* smem, uint32_t v) { atomicXor(smem, v); }
  KOVRA_DEVICE static void atomic_min(int* smem, int v) { atomicMin(smem, v); }
  KOVRA_DEVICE static void atomic_add(int32_t* gmem, int32_t v) { atomicAdd(gmem, v); }
  KOVRA_DEVICE static uint32_t shfl_xor(uint32_t v, int lane_mask) {
    return __shfl_xor_sync(0xffffffffu, v, lane_mask);
  }
  KOVRA_DEVICE static uint32_t shfl(uint32_t v, int src_lane) {
    return __shfl_sync(0xffffffffu, v, src_lane);
  }
};

#endif  // __CUDACC__

}  // namespace kovra
