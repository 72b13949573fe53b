#pragma once
// The instructions the xp kernel body (xp_mine.h) is written against, on the GPU.

#include <cstdint>

namespace kovra::xp {

struct DevicePrimitives {
  __device__ static unsigned thread_index() { return threadIdx.x; }
  __device__ static uint64_t block_index() { return blockIdx.x; }
  __device__ static uint64_t grid_blocks() { return gridDim.x; }
  __device__ static char* dynamic_smem() {
    extern __shared__ __align__(128) char smem[];
    return smem;
  }
  __device__ static void sync() { __syncthreads(); }

  __device__ static void cp_async16(void* smem, const void* gmem) {
    const unsigned s = static_cast<unsigned>(__cvta_generic_to_shared(smem));
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(s), "l"(gmem));
  }
  // The same from gmem + kOffset, the offset written into the instruction: the compiler then
  // forms each address just before its copy instead of keeping one 64-bit pointer per chunk
  // live through the whole k loop.
  template <long long kOffset>
  __device__ static void cp_async16_at(void* smem, const void* gmem) {
    const unsigned s = static_cast<unsigned>(__cvta_generic_to_shared(smem));
    asm volatile("cp.async.cg.shared.global [%0], [%1+%2], 16;\n" ::"r"(s), "l"(gmem), "n"(kOffset));
  }
  __device__ static void cp_async_commit() { asm volatile("cp.async.commit_group;\n" ::); }
  template <int N>
  __device__ static void cp_async_wait() {
    asm volatile("cp.async.wait_group %0;\n" ::"n"(N));
  }

  __device__ static void ldmatrix_x4(const void* smem_row, uint32_t (&r)[4]) {
    const unsigned s = static_cast<unsigned>(__cvta_generic_to_shared(smem_row));
    asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0,%1,%2,%3}, [%4];\n"
                 : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
                 : "r"(s));
  }
  __device__ static void mma_s8(int (&d)[4], const uint32_t (&a)[4], uint32_t b0, uint32_t b1) {
    asm volatile(
        "mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
        "{%0,%1,%2,%3};\n"
        : "+r"(d[0]), "+r"(d[1]), "+r"(d[2]), "+r"(d[3])
        : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b0), "r"(b1));
  }
  __device__ static uint32_t shfl_xor(uint32_t v, int mask) { return __shfl_xor_sync(0xffffffffu, v, mask); }
  __device__ static uint32_t shfl(uint32_t v, int src) { return __shfl_sync(0xffffffffu, v, src); }
  __device__ static uint32_t atomic_inc(uint32_t* count) { return atomicAdd(count, 1u); }
};

}  // namespace kovra::xp
