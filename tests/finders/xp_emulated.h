#pragma once
// The xp kernel body's primitives on the block emulator: the instructions of
// miner/finders/xp/xp_device.cuh with the PTX ISA's semantics, on an emulated block whose
// shared memory is shadowed (races, unlanded cp.async reads, misalignment are reported).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"
#include "finders/xp/xp_mine.h"

namespace kovra::xp {

struct EmulatedPrimitives : emu::EmulatedThreads {
  static uint64_t block_index() { return emu::Block::current().block_idx().x; }
  static uint64_t grid_blocks() { return emu::Block::current().grid().x; }

  static void cp_async16(void* smem, const void* gmem) { emu::Block::current().cp_async(smem, gmem, 16); }
  template <long long kOffset>
  static void cp_async16_at(void* smem, const void* gmem) {
    cp_async16(smem, static_cast<const char*>(gmem) + kOffset);
  }
  static void cp_async_commit() { emu::Block::current().cp_async_commit(); }
  template <int N>
  static void cp_async_wait() {
    emu::Block::current().cp_async_wait(N);
  }

  // ldmatrix .x4 .m8n8 .b16: lanes 8j..8j+7 address the rows of matrix j; lane l receives
  // bytes 4 (l % 4) .. + 3 of row l / 4 of matrix j in register j.
  static void ldmatrix_x4(const void* row, uint32_t (&r)[4]) {
    struct Lane {
      const char* row;
      uint32_t* out;
    } me{static_cast<const char*>(row), r};
    emu::Block& blk = emu::Block::current();
    blk.check_aligned(row, 16, "ldmatrix row");
    if (!blk.in_smem(row, 16)) blk.fault(emu::Fault::kOutOfSharedMemory, "ldmatrix row");
    blk.warp_collective("ldmatrix.x4", &me, [](void* const* lanes) {
      emu::Block& b = emu::Block::current();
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

  // mma.sync m16n8k32 row.col s32.s8.s8.s32, wrapping int32 sums: the ISA's fragment tables
  // with groupID g = lane / 4 and t = lane % 4.
  static void mma_s8(int (&d)[4], const uint32_t (&a)[4], uint32_t b0, uint32_t b1) {
    struct Lane {
      uint32_t a[4], b[2];
      int* d;
    } me{{a[0], a[1], a[2], a[3]}, {b0, b1}, d};
    emu::Block::current().warp_collective("mma.m16n8k32", &me, [](void* const* lanes) {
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

  static uint32_t atomic_inc(uint32_t* count) { return (*count)++; }  // the emulator runs one thread at a time
};

// What the blocks of one emulated launch did: the hit list, the count and the emulator's
// findings of every block.
struct EmulatedRun {
  std::vector<XpHit> hits;
  uint32_t count = 0;
  emu::Report report;  // every block's counts, the first messages
};

// The kernel body over A' (m x 8192) and B' (n x 8192), block by block of a grid of `grid`.
inline EmulatedRun run_emulated(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int m,
                                int n, const std::vector<uint8_t>& key, const uint32_t target[8],
                                unsigned grid) {
  EmulatedRun out;
  out.hits.assign(kXpMaxHits, XpHit{});
  XpJob job{a.data(), b.data(), m, n, {}, out.hits.data(), &out.count, key.data()};
  std::copy(target, target + 8, job.target);
  for (unsigned blk = 0; blk < grid; ++blk) {
    emu::Block block(kXpThreads, kXpDynamicSmem, 0, emu::Dim3{blk, 1, 1}, emu::Dim3{grid, 1, 1});
    const emu::Report& report = block.run([&] { mine<EmulatedPrimitives>(job); });
    for (const auto& [fault, count] : report.counts) out.report.counts[fault] += count;
    for (const std::string& message : report.messages) {
      if (out.report.messages.size() < 8) {
        out.report.messages.push_back("block " + std::to_string(blk) + ": " + message);
      }
    }
  }
  out.hits.resize(std::min<size_t>(out.count, kXpMaxHits));
  return out;
}

}  // namespace kovra::xp
