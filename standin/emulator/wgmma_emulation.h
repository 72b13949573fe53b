#pragma once
// The warpgroup instructions of sm_90a on the emulated block (block_emulator.h), from the
// PTX ISA definitions:
//   - wgmma.mma_async .m64nNk32 .s32.s8.s8 with both operands in shared memory,
//     K-major, each named by a 64-bit matrix descriptor: start address >> 4 in bits 0-13,
//     leading dimension byte offset >> 4 in bits 16-29, stride dimension byte offset >> 4
//     in bits 32-45, base offset in bits 49-51, layout type in bits 62-63 (0: no swizzle,
//     1: 128-byte, 2: 64-byte, 3: 32-byte swizzle). Row r, byte k of an operand lies at
//     (r mod 8) * span + (r / 8) * stride + k for a swizzle span of 32, 64 or 128 bytes
//     (without swizzle: (r mod 8) * 16 + (r / 8) * stride + (k mod 16) + (k / 16) * leading),
//     and the swizzle moves the 16-byte unit at shared address a to a ^ (((a >> 7) & (span /
//     16 - 1)) << 4); the base offset must be (start >> 7) & (span / 16 - 1). Thread t of the
//     warpgroup holds accumulator i of row 16 (t / 32) + (t mod 32) / 4 + 8 ((i / 2) mod 2),
//     column 2 (t mod 4) + (i mod 2) + 8 (i / 4). The 128 threads issue it together, with
//     the same descriptors.
//   - wgmma.fence before the first wgmma.mma_async and between any other access to the
//     accumulators and the next wgmma.mma_async; wgmma.commit_group closes the thread's
//     open operations into a group; wgmma.wait_group N returns when at most N of its groups
//     are pending. The operation happens at the latest moment the hardware may complete it,
//     the wait: until then its operands' shared memory must not be written (reported as an
//     overwrite) and its accumulators must not be read or written by the thread (reported).
//   - setmaxnreg.inc/.dec: no effect on the host, but all 128 threads of the warpgroup must
//     execute it with the same count (24 to 256, a multiple of 8), and the block's
//     warpgroups together must fit the 65,536 registers of a multiprocessor.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "emulator/block_emulator.h"

namespace kovra::emu {

// A shared-memory matrix descriptor, decoded.
struct MatrixDescriptor {
  uint32_t start = 0;        // byte address in the block's shared window
  uint32_t leading = 0;      // leading dimension byte offset
  uint32_t stride = 0;       // stride dimension byte offset
  uint32_t base_offset = 0;
  uint32_t layout = 0;       // 0 none, 1 128-byte, 2 64-byte, 3 32-byte swizzle
  uint64_t reserved = 0;     // bits that must be zero

  static MatrixDescriptor decode(uint64_t d);
  uint32_t swizzle_bytes() const;
  // Shared-window address of byte k of row r of a K-major operand.
  uint32_t k_major_address(int r, int k) const;
};

namespace wgmma {

constexpr int kWarpgroupThreads = 128;

// The running thread's part of a wgmma.mma_async .m64nNk32 .s32.s8.s8 (both operands in
// shared memory, K-major): the descriptors, scale-d (accumulate) and its n / 2 accumulators.
void mma_async_s8(int n, uint64_t desc_a, uint64_t desc_b, bool accumulate, const std::vector<int32_t*>& d);
void fence();
void commit_group();
void wait_group(int n);
void setmaxnreg(bool increase, uint32_t count);

// Called on every access the thread makes to an accumulator register outside the MMAs.
void register_access(const void* reg, bool write);

}  // namespace wgmma

// An int32 register an asynchronous warpgroup MMA may write: the kernel's own reads and
// writes of it are checked against the thread's pending MMAs.
struct AsyncReg {
  int32_t value;
  operator int32_t() const {
    wgmma::register_access(this, false);
    return value;
  }
  AsyncReg& operator=(int32_t v) {
    wgmma::register_access(this, true);
    value = v;
    return *this;
  }
  AsyncReg& operator=(const AsyncReg& other) { return *this = int32_t(other); }
};
static_assert(sizeof(AsyncReg) == 4, "a register is a word");

}  // namespace kovra::emu
