#include "pow/merkle.h"

#include <algorithm>
#include <cstring>

#include "pow/blake3_core.h"

extern "C" {
#include "blake3_impl.h"
}

namespace kovra {

namespace {

// Chunks per call of the library's multi-input entry point.
constexpr uint64_t kLeafBatch = 256;

void key_words(const Digest32& key, uint32_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = blake3_core::load_le32(key.data() + 4 * i);
}

uint64_t chunk_count(uint64_t len) { return (len + kMerkleChunkBytes - 1) / kMerkleChunkBytes; }

// Keyed leaves of chunks [first, first + n) into leaves[0..n).
void hash_leaf_batch(const uint8_t* data, uint64_t len, uint64_t first, uint64_t n,
                     const uint32_t key[8], Digest32* leaves) {
  const uint64_t whole = len / kMerkleChunkBytes;
  const uint8_t* inputs[kLeafBatch];
  uint8_t tail[kMerkleChunkBytes];
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t c = first + i;
    if (c < whole) {
      inputs[i] = data + c * kMerkleChunkBytes;
    } else {
      // The partial last chunk, zero-padded to a full chunk.
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, data + c * kMerkleChunkBytes, len - c * kMerkleChunkBytes);
      inputs[i] = tail;
    }
  }
  blake3_hash_many(inputs, n, kMerkleChunkBytes / BLAKE3_BLOCK_LEN, key, first, true, KEYED_HASH,
                   CHUNK_START, CHUNK_END, leaves[0].data());
}

// The next level of `count` nodes (never the root pair): parents of the pairs, each a
// one-block input (left || right lie adjacent) with counter 0, so the library's
// multi-input entry point hashes them SIMD-parallel exactly as single compressions would;
// an odd last node moves up unchanged.
void next_level(const Digest32* in, uint64_t count, const uint32_t key[8], Digest32* out) {
  const uint8_t* inputs[kLeafBatch];
  const uint64_t pairs = count / 2;
  for (uint64_t first = 0; first < pairs; first += kLeafBatch) {
    const uint64_t n = std::min(kLeafBatch, pairs - first);
    for (uint64_t i = 0; i < n; ++i) inputs[i] = in[2 * (first + i)].data();
    blake3_hash_many(inputs, n, 1, key, 0, false, PARENT | KEYED_HASH, 0, 0, out[first].data());
  }
  if (count & 1) out[pairs] = in[count - 1];
}

// The single top node over a level of exactly two nodes.
void root_of_pair(const Digest32* in, const uint32_t key[8], Digest32* out) {
  uint8_t xof[64];
  blake3_compress_xof(key, in[0].data(), BLAKE3_BLOCK_LEN, 0, PARENT | ROOT | KEYED_HASH, xof);
  std::memcpy(out->data(), xof, 32);
}

// Levels inside one leaf batch: a batch of kLeafBatch = 2^8 aligned leaves is a subtree of
// 8 levels, so each batch is reduced while its leaves are still in cache. Only levels
// whose parent level still has more than two nodes are done this way (never the root).
size_t batch_levels(const MerkleLayout& layout) {
  size_t levels = 0;
  while (levels < 8 && levels + 1 < layout.level_counts.size() &&
         layout.level_counts[levels] > 2)
    ++levels;
  return levels;
}

}  // namespace

MerkleLayout::MerkleLayout(uint64_t byte_length) {
  uint64_t count = std::max<uint64_t>(1, chunk_count(byte_length));
  uint64_t offset = 0;
  for (;;) {
    level_offsets.push_back(offset);
    level_counts.push_back(count);
    offset += count;
    if (count == 1) break;
    count = (count + 1) / 2;
  }
  total = offset;
}

std::vector<Digest32> build_merkle_nodes_cpu(const uint8_t* data, uint64_t len, const Digest32& key) {
  const MerkleLayout layout(len);
  std::vector<Digest32> nodes(layout.total, Digest32{});
  if (len == 0) return nodes;  // the zero root

  uint32_t kw[8];
  key_words(key, kw);
  const auto& counts = layout.level_counts;
  const auto& offsets = layout.level_offsets;
  const size_t local = batch_levels(layout);
  for (uint64_t first = 0; first < counts[0]; first += kLeafBatch) {
    hash_leaf_batch(data, len, first, std::min(kLeafBatch, counts[0] - first), kw,
                    nodes.data() + first);
    for (size_t level = 1; level <= local; ++level) {
      const uint64_t begin = first >> (level - 1);  // even: batches are aligned
      const uint64_t end = std::min(counts[level - 1], (first + kLeafBatch) >> (level - 1));
      next_level(nodes.data() + offsets[level - 1] + begin, end - begin, kw,
                 nodes.data() + offsets[level] + begin / 2);
    }
  }
  for (size_t level = local + 1; level < counts.size(); ++level) {
    const Digest32* in = nodes.data() + offsets[level - 1];
    Digest32* out = nodes.data() + offsets[level];
    if (counts[level - 1] == 2)
      root_of_pair(in, kw, out);
    else
      next_level(in, counts[level - 1], kw, out);
  }
  return nodes;
}

Digest32 merkle_root_cpu(const uint8_t* data, uint64_t len, const Digest32& key) {
  const MerkleLayout layout(len);
  if (batch_levels(layout) < 8) return build_merkle_nodes_cpu(data, len, key).back();

  // Without openings only the subtree root of each batch is kept, then the level of those
  // is reduced like any other: the same tree without holding its lower levels.
  uint32_t kw[8];
  key_words(key, kw);
  const uint64_t leaves = layout.level_counts[0];
  std::vector<Digest32> level((leaves + kLeafBatch - 1) / kLeafBatch);
  Digest32 a[kLeafBatch], b[kLeafBatch / 2];
  for (uint64_t first = 0; first < leaves; first += kLeafBatch) {
    uint64_t count = std::min(kLeafBatch, leaves - first);
    hash_leaf_batch(data, len, first, count, kw, a);
    Digest32* in = a;
    Digest32* out = b;
    for (int l = 0; l < 8; ++l) {
      next_level(in, count, kw, out);
      count = (count + 1) / 2;
      std::swap(in, out);
    }
    level[first / kLeafBatch] = in[0];
  }
  std::vector<Digest32> next((level.size() + 1) / 2);
  while (level.size() > 1) {
    next.resize((level.size() + 1) / 2);
    if (level.size() == 2)
      root_of_pair(level.data(), kw, next.data());
    else
      next_level(level.data(), level.size(), kw, next.data());
    level.swap(next);
  }
  return level[0];
}

std::vector<uint64_t> merkle_chunk_set(uint64_t row_length, const std::vector<uint64_t>& opened_indices) {
  std::vector<uint64_t> set;
  for (uint64_t q : opened_indices) {
    const uint64_t first = q * row_length / kMerkleChunkBytes;
    const uint64_t last = (q * row_length + row_length - 1) / kMerkleChunkBytes;
    for (uint64_t c = first; c <= last; ++c) set.push_back(c);
  }
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

std::vector<uint64_t> merkle_sibling_nodes(const MerkleLayout& layout, uint64_t leaf_count,
                                           const std::vector<uint64_t>& chunk_set) {
  std::vector<uint64_t> siblings;
  if (leaf_count <= 1) return siblings;
  std::vector<uint64_t> known = chunk_set;
  uint64_t s = leaf_count;
  for (size_t level = 0;; ++level) {
    for (uint64_t j : known) {
      const uint64_t sib = (j & 1) ? j - 1 : j + 1;
      if (sib >= s) continue;  // the odd last node moves up without a sibling
      if (std::binary_search(known.begin(), known.end(), sib)) continue;
      siblings.push_back(layout.level_offsets[level] + sib);
    }
    for (uint64_t& j : known) j /= 2;
    known.erase(std::unique(known.begin(), known.end()), known.end());
    if (s <= 2) break;
    s = (s + 1) / 2;
  }
  return siblings;
}

MerkleOpening build_merkle_opening_cpu(const uint8_t* data, uint64_t len, uint64_t row_length,
                                       const std::vector<uint64_t>& opened_indices,
                                       const Digest32& key) {
  const MerkleLayout layout(len);
  const std::vector<Digest32> nodes = build_merkle_nodes_cpu(data, len, key);

  MerkleOpening opening;
  opening.leaf_count = chunk_count(len);
  opening.root = nodes.back();
  opening.opened_indices = opened_indices;
  opening.chunk_indices = merkle_chunk_set(row_length, opened_indices);

  opening.chunks.assign(opening.chunk_indices.size() * kMerkleChunkBytes, 0);
  for (size_t i = 0; i < opening.chunk_indices.size(); ++i) {
    const uint64_t begin = opening.chunk_indices[i] * kMerkleChunkBytes;
    if (begin >= len) continue;  // wholly past the end: zero padding
    const uint64_t n = std::min(kMerkleChunkBytes, len - begin);
    std::memcpy(opening.chunks.data() + i * kMerkleChunkBytes, data + begin, n);
  }

  for (uint64_t node : merkle_sibling_nodes(layout, opening.leaf_count, opening.chunk_indices))
    opening.siblings.push_back(nodes[node]);
  return opening;
}

}  // namespace kovra
