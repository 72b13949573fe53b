#pragma once
// The register-level tensor-core primitives of the kernels that hold their MMA fragments in
// plain registers (the xp and xk finders' images): cp.async of 16 bytes, ldmatrix .x4 and
// the int8 mma.sync m16n8k32, beside the thread-level members of DeviceThreads. Each member
// is exactly the instruction the kernel would write inline; the tests run the same kernel
// source under emu::EmulatedMma (standin/emulator/mma_emulation.h), which takes the
// instructions' semantics from the PTX ISA.

#include <cstdint>

#include "device/device_threads.cuh"

// Test builds seed one fault of the MMA's operand types (3: A unsigned), which only the
// machine code shows; the program is never built with one.
#ifndef KOVRA_DEVICE_CODE_SEEDED_FAULT
#define KOVRA_DEVICE_CODE_SEEDED_FAULT 0
#endif
#if KOVRA_DEVICE_CODE_SEEDED_FAULT == 3
#define KOVRA_MMA_A_TYPE "u8"
#else
#define KOVRA_MMA_A_TYPE "s8"
#endif

namespace kovra {

struct DeviceMma;

#if defined(__CUDACC__)

struct DeviceMma : DeviceThreads {
  KOVRA_DEVICE static void cp_async16(void* smem, const void* gmem) {
    const unsigned s = static_cast<unsigned>(__cvta_generic_to_shared(smem));
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(s), "l"(gmem));
  }
  // The same from gmem + kOffset, the offset written into the instruction: the compiler then
  // forms each address just before its copy instead of keeping one 64-bit pointer per chunk
  // live through the whole k loop.
  template <long long kOffset>
  KOVRA_DEVICE static void cp_async16_at(void* smem, const void* gmem) {
    const unsigned s = static_cast<unsigned>(__cvta_generic_to_shared(smem));
    asm volatile("cp.async.cg.shared.global [%0], [%1+%2], 16;\n" ::"r"(s), "l"(gmem), "n"(kOffset));
  }
  KOVRA_DEVICE static void cp_async_commit() { asm volatile("cp.async.commit_group;\n" ::); }
  template <int N>
  KOVRA_DEVICE static void cp_async_wait() {
    asm volatile("cp.async.wait_group %0;\n" ::"n"(N));
  }

  KOVRA_DEVICE static void ldmatrix_x4(const void* smem_row, uint32_t (&r)[4]) {
    const unsigned s = static_cast<unsigned>(__cvta_generic_to_shared(smem_row));
    asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0,%1,%2,%3}, [%4];\n"
                 : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
                 : "r"(s));
  }
  // d += a * b over one m16n8k32 tile (row.col, s8 operands, s32 accumulators).
  KOVRA_DEVICE static void mma_s8(int (&d)[4], const uint32_t (&a)[4], uint32_t b0, uint32_t b1) {
    asm volatile(
        "mma.sync.aligned.m16n8k32.row.col.s32." KOVRA_MMA_A_TYPE ".s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
        "{%0,%1,%2,%3};\n"
        : "+r"(d[0]), "+r"(d[1]), "+r"(d[2]), "+r"(d[3])
        : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b0), "r"(b1));
  }
};

#endif  // __CUDACC__

}  // namespace kovra
