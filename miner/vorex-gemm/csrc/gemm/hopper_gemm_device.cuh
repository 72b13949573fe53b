#pragma once
// The primitives the Hopper GEMM body (hopper_gemm_ws.cuh) and its stage ring
// (hopper_gemm_pipeline.h) are written against, on the GPU: each member is exactly the sm_90a
// instruction (through CUTLASS and CuTe) the kernel would write inline. The tests run the same
// body on the host with the block emulator's policy of the same shape
// (standin/emulator/sm90_emulation.h).

#include <cstdint>

#if defined(__CUDACC__)

#include <cooperative_groups.h>
#include <cute/arch/cluster_sm90.hpp>
#include <cute/tensor.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/arch/reg_reconfig.h>

namespace vorex {
namespace hopper_gemm {

struct DevicePrimitives {
  // ---- Indices (warp and warp group indices made warp-uniform, as CUTLASS makes them).
  __device__ __forceinline__ static unsigned thread_index() { return threadIdx.x; }
  __device__ __forceinline__ static unsigned block_x() { return blockIdx.x; }
  __device__ __forceinline__ static unsigned block_y() { return blockIdx.y; }
  __device__ __forceinline__ static int warp_index() { return cutlass::canonical_warp_idx_sync(); }
  __device__ __forceinline__ static int warp_group() { return cutlass::canonical_warp_group_idx(); }
  __device__ __forceinline__ static uint32_t block_rank_in_cluster() { return cute::block_rank_in_cluster(); }
  __device__ __forceinline__ static bool elect_one() { return cute::elect_one_sync(); }

  // ---- Shared memory, the cluster's included.
  __device__ __forceinline__ static char* dynamic_smem() {
    extern __shared__ char smem_raw[];
    return smem_raw;
  }
  template <class V>
  __device__ __forceinline__ static V load(const V* p) {
    return *p;
  }
  template <class V>
  __device__ __forceinline__ static void store(V* p, V v) {
    *p = v;
  }
  // The value at p's offset in the shared memory of block `rank` of the cluster.
  template <class V>
  __device__ __forceinline__ static V load_shared_rank(const V* p, uint32_t rank) {
    return *cooperative_groups::this_cluster().map_shared_rank(p, rank);
  }
  __device__ __forceinline__ static void cluster_sync() { cute::cluster_sync(); }

  // ---- Registers per thread of the calling warp group.
  template <uint32_t Count>
  __device__ __forceinline__ static void setmaxnreg_inc() {
    cutlass::arch::warpgroup_reg_alloc<Count>();
  }
  template <uint32_t Count>
  __device__ __forceinline__ static void setmaxnreg_dec() {
    cutlass::arch::warpgroup_reg_dealloc<Count>();
  }

  // ---- mbarriers (the cluster's arrivals included).
  __device__ __forceinline__ static void mbarrier_init(uint64_t* bar, uint32_t count) {
    cutlass::arch::ClusterBarrier::init(bar, count);
  }
  __device__ __forceinline__ static void fence_barrier_init() { cutlass::arch::fence_barrier_init(); }
  __device__ __forceinline__ static void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes) {
    cutlass::arch::ClusterTransactionBarrier::arrive_and_expect_tx(bar, bytes);
  }
  __device__ __forceinline__ static void mbarrier_wait(uint64_t* bar, uint32_t phase) {
    cutlass::arch::ClusterBarrier::wait(bar, phase);
  }
  // Arrives on the mbarrier at bar's offset in block `rank`, when `pred`.
  __device__ __forceinline__ static void mbarrier_arrive_cluster(uint64_t* bar, uint32_t rank, uint32_t pred) {
    cutlass::arch::ClusterBarrier::arrive(bar, rank, pred);
  }

  // ---- TMA loads (CuTe copies with a TMA atom given its barrier, and mask).
  template <class Copy, class Src, class Dst>
  __device__ __forceinline__ static void copy(const Copy& c, const Src& src, Dst&& dst) {
    cute::copy(c, src, dst);
  }

  // ---- Warpgroup MMAs.
  template <class ThrMma, class Smem>
  __device__ __forceinline__ static auto make_fragment_A(const ThrMma& mma, const Smem& s) {
    return mma.make_fragment_A(s);
  }
  template <class ThrMma, class Smem>
  __device__ __forceinline__ static auto make_fragment_B(const ThrMma& mma, const Smem& s) {
    return mma.make_fragment_B(s);
  }
  template <class TiledMma, class Shape>
  __device__ __forceinline__ static auto make_accumulators(const TiledMma& mma, const Shape& shape) {
    return cute::partition_fragment_C(mma, shape);
  }
  template <class Acc>
  __device__ __forceinline__ static void fence_operand(Acc& acc) {
    cute::warpgroup_fence_operand(acc);
  }
  __device__ __forceinline__ static void wgmma_fence() { cute::warpgroup_arrive(); }
  template <class Mma, class A, class B, class C>
  __device__ __forceinline__ static void gemm(const Mma& mma, const A& a, const B& b, C& c) {
    cute::gemm(mma, a, b, c);
  }
  __device__ __forceinline__ static void wgmma_commit() { cute::warpgroup_commit_batch(); }
  template <int N>
  __device__ __forceinline__ static void wgmma_wait() {
    cute::warpgroup_wait<N>();
  }
};

}  // namespace hopper_gemm
}  // namespace vorex

#endif  // __CUDACC__
