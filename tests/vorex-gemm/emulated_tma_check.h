/*
 * Builds a random matrix of whole 1024-byte chunks, describes it as a tensor map and runs the grid
 * one block after another on the emulator. Each block fills its own slot of a shared subroot
 * array, and after the last block the same bytes are hashed leaf by leaf and reduced on the CPU
 * for comparison. Emulator findings and wrong digests are kept apart, so a caller can tell a
 * synchronisation error from a wrong result.
 */
#pragma once
// One whole launch of the TMA first level on the emulated block, checked against the
// sequential tree: what the emulation reported, and whether every block's subroot is right.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pow/merkle_node_math.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_blocks.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_tma_block.cuh"
#include "vorex-gemm/emulated_tma_hash.h"

namespace vorex::twins {

struct TmaLevelRun {
  kovra::emu::Report report;
  uint32_t blocks = 0;
  uint32_t wrong_subroots = 0;
};

inline constexpr uint32_t kTmaTestKey[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                            0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// `chunks` chunks of random bytes through blocks of T hashing threads and S stages.
inline TmaLevelRun run_tma_level(int T, int S, uint32_t chunks) {
  namespace shape = tensor_hash_shape;
  // The seed mixes all three parameters, so a failing configuration gets the same bytes on every
  // run.
  std::mt19937 rng{chunks * 131u + uint32_t(T) + uint32_t(S)};
  std::vector<uint32_t> words(size_t(chunks) * tma_shape::kChunkWords);
  for (uint32_t& w : words) w = rng();
  const uint32_t data_size = chunks * 1024u;
  kovra::emu::TensorMap2d map;
  map.address = words.data();
  map.dims[0] = tma_shape::kChunkWords;
  map.dims[1] = chunks;
  map.row_stride_bytes = 1024;
  map.box[0] = tma_shape::kSliceWords;
  map.box[1] = uint32_t(tma_shape::box_rows(T));
  map.swizzle_bytes = 128;

  TmaLevelRun run;
  run.blocks = shape::ceil_div(chunks, uint32_t(T));
  std::vector<kovra::Digest32> subroots(run.blocks);
  for (uint32_t b = 0; b < run.blocks; ++b) {
    const kovra::emu::Report r = run_emulated_tma_block(T, S, map, kTmaTestKey, data_size, subroots.data(), b, run.blocks);
    for (const auto& [f, n] : r.counts) run.report.counts[f] += n;
    for (const auto& m : r.messages) {
      // Messages stop at 20 to keep failure output readable, while the counts above still include
      // every block.
      if (run.report.messages.size() < 20) run.report.messages.push_back(m);
    }
  }
  const auto* data = reinterpret_cast<const uint8_t*>(words.data());
  for (uint32_t b = 0; b < run.blocks; ++b) {
    const uint32_t count = shape::block_node_count(chunks, uint32_t(T), b);
    std::vector<merkle_math::Node> nodes(count);
    for (uint32_t i = 0; i < count; ++i) {
      nodes[i] = merkle_math::leaf(kTmaTestKey, data, data_size, uint64_t{b} * uint32_t(T) + i);
    }
    // The false leaves the ROOT flag out, because a subroot is an inner node of the whole tree.
    merkle_math::reduce_all(nodes.data(), count, kTmaTestKey, false);
    if (std::memcmp(&nodes[0], subroots[b].data(), 32) != 0) ++run.wrong_subroots;
  }
  return run;
}

}  // namespace vorex::twins
