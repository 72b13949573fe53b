#pragma once
// The block body of the tensor hash's first level fed by TMA (compute capability 9.x).
//
// The matrix is a 2-D array of 32-bit words to TMA: 256 words (one chunk) by `chunks` rows,
// row stride 1024 bytes. One box is a 128-byte slice (32 words) at the same offset of up to
// 256 consecutive chunks, stored with the 128-byte swizzle; a chunk is 8 slices, a slice two
// BLAKE3 blocks. Thread T, the producer, loads the block's slices into S stage buffers of T
// rows: per stage and box, a full mbarrier (one arrival and the box's bytes) says the box has
// landed, an empty mbarrier (one arrival per row) that its rows have been hashed. Hashing
// thread t < T hashes chunk blockIdx.x * T + t from row t, then the T hashing threads reduce
// the block's nodes to its subroot.
//
// Templated on the primitives P (the thread-level ones of device_threads.cuh, mbarrier
// operations and named barriers) and on the box loader, so the kernel compiles to the code it
// wrote inline, and the tests run this same code on the emulated block, whose mbarriers and
// TMA copies follow the PTX rules (standin/emulator/tma_emulation.h).

#include <cstdint>

#include "device/device_threads.cuh"
#include "pow/merkle_node_math.h"
#include "pow/pow_types.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_blocks.h"

// Test builds only: a deliberate fault the emulated tests must catch (1: the swizzle decode
// left out, 2: the hashing threads wait on the other phase parity, 3: the producer arrives on
// the full barrier without announcing the box's bytes).
#ifndef KOVRA_TMA_SEEDED_FAULT
#define KOVRA_TMA_SEEDED_FAULT 0
#endif

namespace vorex {

namespace tma_shape {
constexpr int kSliceBytes = 128;
constexpr int kSliceWords = kSliceBytes / 4;
constexpr int kSlicesPerChunk = 1024 / kSliceBytes;  // 8
constexpr int kChunkWords = 256;
constexpr int kProducerThreads = 128;
constexpr int kSwizzleAlign = 1024;

constexpr int box_rows(int t) { return t < 256 ? t : 256; }
constexpr int shared_bytes(int t, int s) { return s * t * kSliceBytes + 32 * t + kSwizzleAlign; }
// The full and empty mbarriers of S stages of T rows.
constexpr int barrier_bytes(int t, int s) { return 2 * s * (t / box_rows(t)) * 8; }
}  // namespace tma_shape

namespace tensor_hash_tma_block {

using merkle_math::Node;
constexpr int kSeededFault = KOVRA_TMA_SEEDED_FAULT;

// Four words of a row, read with one 16-byte shared-memory load.
struct alignas(16) Unit {
  uint32_t x, y, z, w;
};

// 128-byte swizzle: the 16-byte unit j of box row r sits at unit j ^ (r mod 8).
KOVRA_DEVICE uint32_t swizzled_unit(uint32_t unit, uint32_t row) {
  if constexpr (kSeededFault == 1) return unit;
  return unit ^ (row & 7);
}

// load_key(key) fills the hash key. load_box.prefetch() warms the copy's descriptor;
// load_box(bar, dst, box_row, slice) loads box (box_row, slice) of the matrix, box_row counted
// in boxes of box_rows(T) chunks, into dst, completing its bytes on the mbarrier bar.
template <int T, int S, class P, class LoadKey, class LoadBox>
KOVRA_DEVICE void hash_first_level(LoadKey load_key, const LoadBox& load_box, uint32_t data_size,
                                   kovra::Digest32* subroots, char* smem) {
  constexpr int kRows = tma_shape::box_rows(T);
  constexpr int kBoxes = T / kRows;  // 2 for T 512
  constexpr uint32_t kBoxBytes = kRows * tma_shape::kSliceBytes;
  namespace shape = tensor_hash_shape;

  // ---- shared memory: [S stages of (T, 128 B)] [T nodes], mbarriers in static memory
  uint64_t* full_bar =
      reinterpret_cast<uint64_t*>(P::template static_smem<tma_shape::barrier_bytes(T, S)>());  // (S, boxes)
  uint64_t* empty_bar = full_bar + S * kBoxes;                                                  // (S, boxes)
  char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(smem) + tma_shape::kSwizzleAlign - 1) &
                                       ~uintptr_t(tma_shape::kSwizzleAlign - 1));
  uint8_t* stages = reinterpret_cast<uint8_t*>(base);  // (S, T, 128 B)
  auto nodes = P::shared(reinterpret_cast<Node*>(base + S * T * tma_shape::kSliceBytes));  // (T)

  const uint32_t chunks = shape::chunk_count(data_size);
  const uint32_t count = shape::block_node_count(chunks, T, P::block_index());
  const uint32_t t = P::thread_index();

  if (t == T) {
    load_box.prefetch();
    for (int i = 0; i < S * kBoxes; ++i) {
      P::mbarrier_init(&full_bar[i], 1);
      P::mbarrier_init(&empty_bar[i], kRows);
    }
    P::fence_barrier_init();
  }
  P::sync();

  if (t >= T) {
    // ---- producer: one thread issues every load of the block
    if (t != T) return;
    for (int slice = 0; slice < tma_shape::kSlicesPerChunk; ++slice) {
      const int stage = slice % S;
      if (slice >= S) {
        for (int box = 0; box < kBoxes; ++box) {
          P::mbarrier_wait(&empty_bar[stage * kBoxes + box], ((slice / S) - 1) & 1);
        }
      }
      for (int box = 0; box < kBoxes; ++box) {
        uint64_t& bar = full_bar[stage * kBoxes + box];
        if constexpr (kSeededFault == 3) {
          P::mbarrier_arrive(&bar);
        } else {
          P::mbarrier_arrive_expect_tx(&bar, kBoxBytes);
        }
        load_box(bar, reinterpret_cast<uint32_t*>(stages + (stage * T + box * kRows) * tma_shape::kSliceBytes),
                 int(P::block_index()) * kBoxes + box, slice);
      }
    }
    return;
  }

  // ---- hashing threads: thread t owns chunk blockIdx.x * T + t (row t % ROWS of box t / ROWS)
  uint32_t key[8];
  load_key(key);
  const int box = t / kRows;
  const uint32_t row = t % kRows;
  const uint64_t chunk = uint64_t{P::block_index()} * T + t;
  Node cv;
#pragma unroll
  for (int i = 0; i < 8; ++i) cv.w[i] = key[i];
  for (int slice = 0; slice < tma_shape::kSlicesPerChunk; ++slice) {
    const int stage = slice % S;
    P::mbarrier_wait(&full_bar[stage * kBoxes + box], ((slice / S) & 1) ^ (kSeededFault == 2 ? 1 : 0));
    if (t < count) {
      const uint8_t* row_bytes = stages + (stage * T + t) * tma_shape::kSliceBytes;
#pragma unroll
      for (uint32_t half = 0; half < 2; ++half) {
        uint32_t m[16];
#pragma unroll
        for (uint32_t u = 0; u < 4; ++u) {
          const Unit v = P::load(reinterpret_cast<const Unit*>(row_bytes + swizzled_unit(half * 4 + u, row) * 16));
          m[4 * u + 0] = v.x;
          m[4 * u + 1] = v.y;
          m[4 * u + 2] = v.z;
          m[4 * u + 3] = v.w;
        }
        merkle_math::leaf_block(cv.w, m, chunk, slice * 2 + half);
      }
    }
    P::mbarrier_arrive(&empty_bar[stage * kBoxes + box]);
  }
  if (t < count) nodes[t] = cv;
  P::named_sync(T, 1);

  // ---- subroot: the in-block reduction of the hashing threads
  uint32_t level = count;
  for (uint32_t stride = 1; level > 1; stride *= 2, level = merkle_math::next_level_count(level)) {
    if (t < level / 2) merkle_math::reduce_pair(nodes, t, level, stride, key, false);
    P::named_sync(T, 1);
  }
  if (t == 0) *(reinterpret_cast<Node*>(subroots) + P::block_index()) = nodes[0];
}

}  // namespace tensor_hash_tma_block
}  // namespace vorex
