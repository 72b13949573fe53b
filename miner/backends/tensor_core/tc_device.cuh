#pragma once
// The device primitives of the tensor-core kernel (tc_kernel.cuh): every step of the kernel
// that involves other threads, shared memory or a tensor-core instruction goes through the
// policy it is templated on. On the GPU that policy is DevicePrimitives below (the
// thread-level members of DeviceThreads and CuTe's copies and MMAs), each member exactly the
// instruction the kernel would write inline; the tests run the same kernel source on the
// host with an emulating policy of the same shape.

#include <cstdint>

#include <cute/tensor.hpp>
#include <cute/arch/copy_sm90_desc.hpp>
#include <cutlass/arch/barrier.h>

#include "device/device_threads.cuh"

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
  CUTE_DEVICE static void gemm(const Mma& mma, const A& a, const B& b, C&& c) {
    cute::gemm(mma, a, b, c);
  }
  CUTE_DEVICE static void cp_async_fence() { cute::cp_async_fence(); }
  template <int N>
  CUTE_DEVICE static void cp_async_wait() {
    cute::cp_async_wait<N>();
  }

  // TMA pipelines: a 2-D box of the tensor map `map` at element (x, y) copied by the TMA
  // operation Op (SM90_TMA_LOAD) into shared memory, completing its bytes on the
  // transaction barrier `bar`; the barriers themselves (init, arrive with the phase's
  // expected bytes, wait for the phase of a parity); named barriers and fences between the
  // threads' view of shared memory and the TMA unit's.
  template <class Op>
  CUTE_DEVICE static void tma_copy(const void* map, uint64_t* bar, void* dst, int32_t x, int32_t y) {
    Op::copy(map, bar, 0, dst, x, y);
  }
  CUTE_DEVICE static void mbarrier_init(uint64_t* bar, uint32_t count) {
    cute::initialize_barrier(*bar, int(count));
  }
  CUTE_DEVICE static void fence_barrier_init() { cutlass::arch::fence_barrier_init(); }
  CUTE_DEVICE static void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes) {
    cute::set_barrier_transaction_bytes(*bar, bytes);
  }
  CUTE_DEVICE static void mbarrier_wait(uint64_t* bar, uint32_t parity) {
    cute::wait_barrier(*bar, parity);
  }
  CUTE_DEVICE static void named_sync(int threads, int id) {
    cutlass::arch::NamedBarrier::sync(threads, id);
  }
  CUTE_DEVICE static void fence_view_async_shared() { cutlass::arch::fence_view_async_shared(); }
  CUTE_DEVICE static void syncwarp() { __syncwarp(); }

  // Register fragments the thread owns (the emulation checks accesses against them).
  struct Fragments {};
  template <class... F>
  CUTE_DEVICE static Fragments fragments(const F&...) {
    return {};
  }
};

#endif  // __CUDACC__

}  // namespace kovra::tc
