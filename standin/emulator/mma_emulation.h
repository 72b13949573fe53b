#pragma once
// The host side of the register-level tensor-core primitives (DeviceMma in
// miner/device/device_mma.cuh): the same members, run on an emulated block
// (block_emulator.h), with the semantics of the PTX ISA:
//   - cp.async.cg 16 bytes: lands at the cp.async.wait_group that retires its group;
//   - ldmatrix .x4 .m8n8 .b16: lanes 8j..8j+7 address the 16-byte rows of matrix j; lane l
//     receives bytes 4 (l % 4) .. + 3 of row l / 4 of matrix j in register j;
//   - mma.sync m16n8k32 row.col s32.s8.s8.s32, wrapping int32 sums, with the fragment tables
//     of the ISA (groupID g = lane / 4, threadID_in_group t = lane % 4):
//       A  a0: (g, 4t..4t+3)  a1: (g+8, 4t..)  a2: (g, 16+4t..)  a3: (g+8, 16+4t..)
//       B  b0: (k 4t..4t+3, n g)  b1: (k 16+4t.., n g)
//       C  c0, c1: (g, 2t), (g, 2t+1)  c2, c3: (g+8, 2t), (g+8, 2t+1)

#include <cstdint>
#include <cstring>

#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"

namespace kovra::emu {

struct EmulatedMma : EmulatedThreads {
  static void cp_async16(void* smem, const void* gmem) { Block::current().cp_async(smem, gmem, 16); }
  template <long long kOffset>
  static void cp_async16_at(void* smem, const void* gmem) {
    cp_async16(smem, static_cast<const char*>(gmem) + kOffset);
  }
  static void cp_async_commit() { Block::current().cp_async_commit(); }
  template <int N>
  static void cp_async_wait() {
    Block::current().cp_async_wait(N);
  }

  static void ldmatrix_x4(const void* row, uint32_t (&r)[4]) {
    struct Lane {
      const char* row;
      uint32_t* out;
    } me{static_cast<const char*>(row), r};
    Block& blk = Block::current();
    blk.check_aligned(row, 16, "ldmatrix row");
    if (!blk.in_smem(row, 16)) blk.fault(Fault::kOutOfSharedMemory, "ldmatrix row");
    blk.warp_collective("ldmatrix.x4", &me, [](void* const* lanes) {
      Block& b = Block::current();
      const int warp_base = b.thread() / 32 * 32;
      for (int l = 0; l < 32; ++l) b.read(static_cast<const Lane*>(lanes[l])->row, 16, warp_base + l);
      uint32_t out[32][4];
      for (int l = 0; l < 32; ++l) {
        for (int j = 0; j < 4; ++j) {
          std::memcpy(&out[l][j], static_cast<const Lane*>(lanes[8 * j + l / 4])->row + 4 * (l % 4), 4);
        }
      }
      for (int l = 0; l < 32; ++l) std::memcpy(static_cast<const Lane*>(lanes[l])->out, out[l], 16);
    });
  }

  static void mma_s8(int (&d)[4], const uint32_t (&a)[4], uint32_t b0, uint32_t b1) {
    struct Lane {
      uint32_t a[4], b[2];
      int* d;
    } me{{a[0], a[1], a[2], a[3]}, {b0, b1}, d};
    Block::current().warp_collective("mma.m16n8k32", &me, [](void* const* lanes) {
      int8_t A[16][32], B[32][8];
      uint32_t C[16][8];
      auto byte = [](uint32_t w, int i) { return int8_t(uint8_t(w >> (8 * i))); };
      for (int l = 0; l < 32; ++l) {
        const Lane* f = static_cast<const Lane*>(lanes[l]);
        const int g = l / 4, t = l % 4;
        for (int reg = 0; reg < 4; ++reg)
          for (int i = 0; i < 4; ++i) A[g + 8 * (reg % 2)][t * 4 + i + 16 * (reg / 2)] = byte(f->a[reg], i);
        for (int reg = 0; reg < 2; ++reg)
          for (int i = 0; i < 4; ++i) B[t * 4 + i + 16 * reg][g] = byte(f->b[reg], i);
        for (int i = 0; i < 4; ++i) C[g + 8 * (i / 2)][t * 2 + i % 2] = uint32_t(f->d[i]);
      }
      for (int l = 0; l < 32; ++l) {
        const Lane* f = static_cast<const Lane*>(lanes[l]);
        const int g = l / 4, t = l % 4;
        for (int i = 0; i < 4; ++i) {
          const int row = g + 8 * (i / 2), col = t * 2 + i % 2;
          uint32_t sum = C[row][col];
          for (int k = 0; k < 32; ++k) sum += uint32_t(int32_t(A[row][k]) * int32_t(B[k][col]));
          f->d[i] = int(sum);
        }
      }
    });
  }
};

}  // namespace kovra::emu
