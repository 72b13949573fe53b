#pragma once
// The thread-level device primitives of the program's kernels: indices, barriers,
// shared-memory accesses and atomics, warp shuffles, global loads and stores that need a
// width or alignment. A kernel templated on this policy compiles to exactly the instructions it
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
  KOVRA_DEVICE static unsigned block_index_z() { return blockIdx.z; }
  KOVRA_DEVICE static unsigned block_threads() { return blockDim.x; }
  KOVRA_DEVICE static unsigned grid_blocks() { return gridDim.x; }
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
  // A global counter's next slot; a global word's compare-and-swap (returns the old value).
  KOVRA_DEVICE static uint32_t atomic_inc(uint32_t* gmem) { return atomicAdd(gmem, 1u); }
  KOVRA_DEVICE static uint32_t atomic_cas(uint32_t* gmem, uint32_t compare, uint32_t value) {
    return atomicCAS(gmem, compare, value);
  }

  // Global memory: loads through the read-only path, 8- and 16-byte stores from registers.
  KOVRA_DEVICE static uint32_t ldg32(const void* p) { return __ldg(static_cast<const unsigned int*>(p)); }
  KOVRA_DEVICE static void ldg128(const void* p, uint32_t (&v)[4]) {
    const uint4 w = __ldg(static_cast<const uint4*>(p));
    v[0] = w.x;
    v[1] = w.y;
    v[2] = w.z;
    v[3] = w.w;
  }
  KOVRA_DEVICE static void stg128(void* p, const void* src) {
    *static_cast<uint4*>(p) = *static_cast<const uint4*>(src);
  }
  KOVRA_DEVICE static void stg64(void* p, const void* src) {
    *static_cast<uint64_t*>(p) = *static_cast<const uint64_t*>(src);
  }
};

#endif  // __CUDACC__

// The thread's index in the grid (x only), as kernels with one thread per element use it.
template <class P>
KOVRA_DEVICE uint64_t grid_thread_index() {
  return uint64_t(P::block_index()) * P::block_threads() + P::thread_index();
}
// Threads in the grid (x only): the stride of a grid-stride loop.
template <class P>
KOVRA_DEVICE uint64_t grid_threads() {
  return uint64_t(P::grid_blocks()) * P::block_threads();
}

}  // namespace kovra
