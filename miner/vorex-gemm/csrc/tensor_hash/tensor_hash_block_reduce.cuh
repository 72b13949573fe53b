#pragma once
// The block bodies of the tensor hash's direct path: a block's nodes (leaves, or the
// previous level's nodes) staged in shared memory and reduced in place to one, pairs of a
// level in parallel with a barrier between levels. Templated on the thread-level primitives
// (device_threads.cuh): the kernels use DeviceThreads, the tests run the same code on the
// emulated block. `load_key(key)` fills the hash key (on the device from the unit's
// constant memory).

#include <cstdint>

#include "device/device_threads.cuh"
#include "pow/merkle_node_math.h"
#include "pow/pow_types.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_blocks.h"

namespace vorex::tensor_hash_block {

using merkle_math::Node;

KOVRA_DEVICE Node* node_slot(kovra::Digest32* base, uint64_t i) {
  return reinterpret_cast<Node*>(base) + i;
}

// The block's parallel reduction of nodes[0 .. count) into nodes[0]; count is uniform
// across the block and every thread reaches each barrier.
template <class P, class Nodes>
KOVRA_DEVICE void reduce_in_block(Nodes nodes, uint32_t count, const uint32_t key[8],
                                  bool root_allowed) {
  const uint32_t t = P::thread_index();
  for (uint32_t stride = 1; count > 1; stride *= 2, count = merkle_math::next_level_count(count)) {
    if (t < count / 2) merkle_math::reduce_pair(nodes, t, count, stride, key, root_allowed);
    P::sync();
  }
}

// First level: this block's T leaves (leaf(key, chunk index) each), reduced to the block's
// unflagged subroot.
template <int T, class P, class LoadKey, class Leaf>
KOVRA_DEVICE void hash_block_leaves(LoadKey load_key, uint64_t data_size, kovra::Digest32* subroots,
                                    char* smem, Leaf leaf) {
  auto nodes = P::shared(reinterpret_cast<Node*>(smem));  // (T)
  uint32_t key[8];
  load_key(key);
  const uint32_t count =
      tensor_hash_shape::block_node_count(tensor_hash_shape::chunk_count(data_size), T, P::block_index());
  if (P::thread_index() < count) {
    nodes[P::thread_index()] = leaf(key, uint64_t{P::block_index()} * T + P::thread_index());
  }
  P::sync();
  reduce_in_block<P>(nodes, count, key, false);
  if (P::thread_index() == 0) *node_slot(subroots, P::block_index()) = nodes[0];
}

// Second level: group g of L nodes into the group's first slot.
template <int L, bool Final, class P, class LoadKey>
KOVRA_DEVICE void reduce_group(LoadKey load_key, kovra::Digest32* level, uint32_t total, char* smem) {
  auto nodes = P::shared(reinterpret_cast<Node*>(smem));  // (L)
  uint32_t key[8];
  load_key(key);
  const uint64_t first = uint64_t{P::block_index()} * L;
  const uint32_t count = tensor_hash_shape::block_node_count(total, L, P::block_index());
  // Every read of the group's slots happens before the barrier, and the result goes to the
  // group's own first slot, which no other block reads.
  if (P::thread_index() < count) nodes[P::thread_index()] = *node_slot(level, first + P::thread_index());
  P::sync();
  reduce_in_block<P>(nodes, count, key, Final);
  if (P::thread_index() == 0 && count > 0) *node_slot(level, first) = nodes[0];
}

// Last level: the `count` partial roots at level[0], level[stride], ... into the root.
template <int T, class P, class LoadKey>
KOVRA_DEVICE void reduce_roots(LoadKey load_key, kovra::Digest32* level, uint32_t count,
                               uint32_t stride, char* smem) {
  auto nodes = P::shared(reinterpret_cast<Node*>(smem));  // (T)
  uint32_t key[8];
  load_key(key);
  if (P::thread_index() < count) {
    nodes[P::thread_index()] = *node_slot(level, uint64_t{P::thread_index()} * stride);
  }
  P::sync();
  reduce_in_block<P>(nodes, count, key, true);
  if (P::thread_index() == 0) *node_slot(level, 0) = nodes[0];
}

}  // namespace vorex::tensor_hash_block
