#pragma once
// The device primitives of the tensor-core kernel (tc_kernel.cuh): every step of the kernel
// that involves other threads, shared memory or a tensor-core instruction goes through the
// policy it is templated on. On the GPU that policy is DevicePrimitives below, each member
// exactly the instruction the kernel would write inline; the tests run the same kernel
// source on the host with an emulating policy of the same shape.

#include <cstdint>

#include <cute/tensor.hpp>

namespace kovra::tc {

struct DevicePrimitives;

#if defined(__CUDACC__)

struct DevicePrimitives {
  // Unsigned, as the built-in indices are.
  CUTE_DEVICE static unsigned thread_index() { return threadIdx.x; }
  CUTE_DEVICE static unsigned block_index() { return blockIdx.x; }
  CUTE_DEVICE static unsigned block_threads() { return blockDim.x; }
  CUTE_DEVICE static void sync() { __syncthreads(); }

  CUTE_DEVICE static char* dynamic_smem() {
    extern __shared__ __align__(128) char dyn_smem[];
    return dyn_smem;
  }
  template <int Bytes>
  CUTE_DEVICE static uint32_t* static_smem() {
    __shared__ __align__(16) uint32_t words[Bytes / 4];
    return words;
  }

  // Plain shared-memory loads and stores.
  template <class V>
  CUTE_DEVICE static V load(const V* p) {
    return *p;
  }
  template <class V>
  CUTE_DEVICE static void store(V* p, V v) {
    *p = v;
  }

  CUTE_DEVICE static void atomic_xor(uint32_t* smem, uint32_t v) { atomicXor(smem, v); }
  CUTE_DEVICE static void atomic_min(int* smem, int v) { atomicMin(smem, v); }
  CUTE_DEVICE static void atomic_add(int32_t* gmem, int32_t v) { atomicAdd(gmem, v); }
  CUTE_DEVICE static uint32_t shfl_xor(uint32_t v, int lane_mask) {
    return __shfl_xor_sync(0xffffffffu, v, lane_mask);
  }
  CUTE_DEVICE static uint32_t shfl(uint32_t v, int src_lane) {
    return __shfl_sync(0xffffffffu, v, src_lane);
  }

  // CuTe copies (global to shared, shared to registers) and tensor-core MMAs.
  template <class Copy, class Src, class Dst>
  CUTE_DEVICE static void copy(const Copy& c, const Src& src, Dst&& dst) {
    cute::copy(c, src, dst);
  }
  template <class Mma, class A, class B, class C>
  CUTE_DEVICE static void gemm(const Mma& mma, const A& a, const B& b, C& c) {
    cute::gemm(mma, a, b, c);
  }
  CUTE_DEVICE static void cp_async_fence() { cute::cp_async_fence(); }
  template <int N>
  CUTE_DEVICE static void cp_async_wait() {
    cute::cp_async_wait<N>();
  }

  // Register fragments the thread owns (the emulation checks accesses against them).
  struct Fragments {};
  template <class... F>
  CUTE_DEVICE static Fragments fragments(const F&...) {
    return {};
  }
};

#endif  // __CUDACC__

}  // namespace kovra::tc
