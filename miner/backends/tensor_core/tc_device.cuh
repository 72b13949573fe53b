#pragma once
// The device primitives of the tensor-core kernel (tc_kernel.cuh): every step of the kernel
// that involves other threads, shared memory or a tensor-core instruction goes through the
// policy it is templated on. On the GPU that policy is DevicePrimitives below (the
// thread-level members of DeviceThreads and CuTe's copies and MMAs), each member exactly the
// instruction the kernel would write inline; the tests run the same kernel source on the
// host with an emulating policy of the same shape.

#include <cstdint>

#include <cute/tensor.hpp>

#include "backends/device_threads.cuh"

namespace kovra::tc {

struct DevicePrimitives;

#if defined(__CUDACC__)

struct DevicePrimitives : DeviceThreads {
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
