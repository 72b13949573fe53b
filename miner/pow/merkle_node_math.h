#pragma once
// Per-thread steps of the keyed Merkle rule, shared by the GPU tree, the tensor hash and
// their CPU twins (host code that needs only a root uses the official C library instead):
//   - leaf i: the keyed chaining value of 1024-byte chunk i, zero-padded past the data,
//     chunk counter i, never ROOT;
//   - parent: one compression of left || right under the key with PARENT | KEYED_HASH, plus
//     ROOT for the pair that forms the tree's single top node;
//   - the odd last node of a level moves up unchanged.
// Nodes are eight words whose little-endian bytes are the 32-byte digest.

#include <cstdint>
#include <cstring>

#include "device/vector_words.h"
#include "pow/blake3_core.h"

namespace merkle_math {

struct Node {
  uint32_t w[8];
};
static_assert(sizeof(Node) == 32, "a node is 32 bytes");

constexpr uint32_t kChunkBytes = 1024;
constexpr uint32_t kBlocksPerChunk = kChunkBytes / blake3_core::kBlockLen;
constexpr uint32_t kLeafFlags = blake3_core::KEYED_HASH;
constexpr uint32_t kParentFlags = blake3_core::PARENT | blake3_core::KEYED_HASH;          // 20
constexpr uint32_t kRootFlags = blake3_core::PARENT | blake3_core::ROOT | blake3_core::KEYED_HASH;  // 28

KOVRA_HD void load_words(const uint8_t* bytes, uint32_t* words, int count) {
  for (int i = 0; i < count; ++i) words[i] = blake3_core::load_le32(bytes + 4 * i);
}

// The 16 message words of 64-byte block `block` of chunk `chunk`, reading only below `size`.
KOVRA_HD void load_chunk_block(const uint8_t* data, uint64_t size, uint64_t chunk, uint32_t block,
                               uint32_t m[16]) {
  const uint64_t off = chunk * kChunkBytes + uint64_t{block} * blake3_core::kBlockLen;
  if (off + blake3_core::kBlockLen <= size) {
    if ((reinterpret_cast<uintptr_t>(data + off) & 15u) == 0) {
      for (int i = 0; i < 4; ++i) kovra::load_words16(data + off + 16 * i, m + 4 * i);  // 16-byte loads on the device
      return;
    }
    load_words(data + off, m, 16);
    return;
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t w = 0;
    for (int j = 0; j < 4; ++j) {
      const uint64_t at = off + 4u * i + j;
      if (at < size) w |= static_cast<uint32_t>(data[at]) << (8 * j);
    }
    m[i] = w;
  }
}

// Compresses one 64-byte block of a leaf: CHUNK_START on block 0, CHUNK_END on block 15.
KOVRA_HD void leaf_block(uint32_t cv[8], const uint32_t m[16], uint64_t chunk, uint32_t block) {
  uint32_t flags = kLeafFlags;
  if (block == 0) flags |= blake3_core::CHUNK_START;
  if (block + 1 == kBlocksPerChunk) flags |= blake3_core::CHUNK_END;
  blake3_core::compress_in_place(cv, m, chunk, blake3_core::kBlockLen, flags);
}

// Leaf `chunk` of a buffer of `size` bytes under `key`.
KOVRA_HD Node leaf(const uint32_t key[8], const uint8_t* data, uint64_t size, uint64_t chunk) {
  Node n;
  for (int i = 0; i < 8; ++i) n.w[i] = key[i];
  for (uint32_t b = 0; b < kBlocksPerChunk; ++b) {
    uint32_t m[16];
    load_chunk_block(data, size, chunk, b, m);
    leaf_block(n.w, m, chunk, b);
  }
  return n;
}

KOVRA_HD Node parent(const uint32_t key[8], const Node& left, const Node& right, bool root) {
  uint32_t block[16];
  for (int i = 0; i < 8; ++i) {
    block[i] = left.w[i];
    block[i + 8] = right.w[i];
  }
  Node n;
  for (int i = 0; i < 8; ++i) n.w[i] = key[i];
  blake3_core::compress_in_place(n.w, block, 0, blake3_core::kBlockLen, root ? kRootFlags : kParentFlags);
  return n;
}

// Number of nodes of the level above one of `count` nodes.
KOVRA_HD uint32_t next_level_count(uint32_t count) { return (count + 1) / 2; }

// One thread's share of one level of an in-place reduction over nodes[0], nodes[stride],
// nodes[2 * stride], ... (count live nodes): pair `pair` combines the nodes at 2 * pair and
// 2 * pair + 1 into the slot of the left one. The odd last node stays where it is, which
// is its place in the next level (the next level's stride is 2 * stride). Every slot is
// read and written by one pair only, so all pairs of a level may run at once. The pair of
// a two-node level is the top parent and gets ROOT when `root_allowed`.
// `nodes` is a pointer, or a view whose elements read and assign as Node.
template <class Nodes>
KOVRA_HD void reduce_pair(Nodes nodes, uint32_t pair, uint32_t count, uint32_t stride,
                          const uint32_t key[8], bool root_allowed) {
  const uint32_t left = 2 * pair;
  if (left + 1 >= count) return;
  const uint32_t li = left * stride;
  const uint32_t ri = li + stride;
  nodes[li] = parent(key, nodes[li], nodes[ri], root_allowed && count == 2);
}

// The whole reduction of `count` contiguous nodes into nodes[0], one pair at a time: the
// sequential form of the parallel reduction above (the kernels' twins run this).
KOVRA_HD void reduce_all(Node* nodes, uint32_t count, const uint32_t key[8], bool root_allowed) {
  for (uint32_t stride = 1; count > 1; stride *= 2, count = next_level_count(count)) {
    for (uint32_t p = 0; p < count / 2; ++p) reduce_pair(nodes, p, count, stride, key, root_allowed);
  }
}

}  // namespace merkle_math
