#pragma once
// TMA loads and mbarriers on the emulated block (block_emulator.h), from the PTX ISA and the
// driver's tensor-map rules rather than from any library's view of them:
//   - cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes: the box at
//     element coordinates (x, y) is written row after row, densely, from the shared-memory
//     destination on (which must be 128-byte aligned); elements outside the tensor are
//     filled with zeros and still count as transaction bytes; with a 32-, 64- or 128-byte
//     swizzle the 16-byte unit at shared address a moves to a ^ (((a >> 7) & (span/16 - 1)) << 4);
//   - mbarrier.init / arrive(.expect_tx) / try_wait.parity: a phase completes when all its
//     arrivals are in and its transaction bytes are complete; a wait on the parity of the
//     phase before the current one returns at once.
// The copies land at the latest moment the hardware may land them (a wait that needs them),
// so a read that does not wait for its phase meets the bytes in flight or is reported.

#include <cstdint>

#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"

namespace kovra::emu {

// What a 2-D tensor map describes (as cuTensorMapEncodeTiled received it).
struct TensorMap2d {
  const void* address = nullptr;
  uint32_t element_bytes = 4;
  uint64_t dims[2] = {};         // elements: inner, outer
  uint64_t row_stride_bytes = 0;  // between consecutive outer indices
  uint32_t box[2] = {};           // elements: inner, outer
  uint32_t swizzle_bytes = 0;     // 0 (none), 32, 64 or 128
};

// Where the hardware puts the 16-byte unit that the dense box image has at shared `offset`.
inline uint64_t swizzled_offset(uint64_t offset, uint32_t swizzle_bytes) {
  if (swizzle_bytes == 0) return offset;
  const uint64_t mask = swizzle_bytes / 16 - 1;  // 1, 3 or 7
  return offset ^ (((offset >> 7) & mask) << 4);
}

// The load into block b's shared memory (the running block's, or with a multicast another
// block of the cluster), completing on b's mbarrier `bar`.
inline void tma_load_2d(Block& b, const TensorMap2d& map, void* bar, void* smem_dst, int64_t x, int64_t y) {
  b.check_aligned(smem_dst, 128, "TMA destination");
  const uint64_t row_bytes = uint64_t(map.box[0]) * map.element_bytes;
  if (row_bytes % 16 != 0 || (map.swizzle_bytes != 0 && row_bytes > map.swizzle_bytes)) {
    b.fault(Fault::kMbarrierMisuse, "TMA box rows of " + std::to_string(row_bytes) +
                                        " bytes do not fit the swizzle or 16-byte units");
    return;
  }
  const uint32_t unit_elements = 16 / map.element_bytes;
  const uint64_t dst = b.smem_offset(smem_dst);
  char* smem = static_cast<char*>(smem_dst) - dst;
  for (uint32_t r = 0; r < map.box[1]; ++r) {
    const int64_t row = y + r;
    for (uint64_t u = 0; u < row_bytes / 16; ++u) {
      const int64_t col = x + int64_t(u * unit_elements);
      const bool inside = row >= 0 && uint64_t(row) < map.dims[1] && col >= 0 &&
                          uint64_t(col) + unit_elements <= map.dims[0];
      const char* src = inside ? static_cast<const char*>(map.address) + uint64_t(row) * map.row_stride_bytes +
                                     uint64_t(col) * map.element_bytes
                               : nullptr;  // zero fill
      b.async_copy_to_barrier(bar, smem + swizzled_offset(dst + r * row_bytes + u * 16, map.swizzle_bytes), src,
                              16);
    }
  }
}

inline void tma_load_2d(const TensorMap2d& map, void* bar, void* smem_dst, int64_t x, int64_t y) {
  tma_load_2d(Block::current(), map, bar, smem_dst, x, y);
}

// The thread-level primitives plus mbarriers and named barriers, as the TMA kernels use them.
struct EmulatedTmaThreads : EmulatedThreads {
  static void mbarrier_init(uint64_t* bar, uint32_t count) { Block::current().mbarrier_init(bar, int(count)); }
  static void fence_barrier_init() {}
  static void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes) {
    Block::current().mbarrier_arrive(bar, bytes);
  }
  static void mbarrier_arrive(uint64_t* bar) { Block::current().mbarrier_arrive(bar, 0); }
  static void mbarrier_wait(uint64_t* bar, uint32_t phase) { Block::current().mbarrier_wait(bar, phase); }
  static void named_sync(int threads, int id) { Block::current().named_barrier(id, threads); }
};

// A box loader over one tensor map: box (box_row, slice) starts at element (slice * box
// inner, box_row * box outer).
struct TmaBoxLoader2d {
  TensorMap2d map;
  void prefetch() const {}
  void operator()(uint64_t& bar, uint32_t* dst, int box_row, int slice) const {
    tma_load_2d(map, &bar, dst, int64_t(slice) * map.box[0], int64_t(box_row) * map.box[1]);
  }
};

}  // namespace kovra::emu
