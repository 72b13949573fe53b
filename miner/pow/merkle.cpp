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

void hash_leaves(const uint8_t* data, uint64_t len, const uint32_t key[8], Digest32* leaves) {
  const uint64_t leaves_total = chunk_count(len);
  const uint64_t whole = len / kMerkleChunkBytes;
  const uint8_t* inputs[kLeafBatch];
  uint8_t tail[kMerkleChunkBytes];
  for (uint64_t first = 0; first < leaves_total; first += kLeafBatch) {
    const uint64_t n = std::min(kLeafBatch, leaves_total - first);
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
    blake3_hash_many(inputs, n, kMerkleChunkBytes / BLAKE3_BLOCK_LEN, key, first, true,
                     KEYED_HASH, CHUNK_START, CHUNK_END, leaves[first].data());
  }
}

// Parents of one level: each is a one-block input (left || right, adjacent in the buffer)
// with counter 0, so the library's multi-input entry point hashes them SIMD-parallel
// exactly as single compressions would.
void hash_parents(const Digest32* in, uint64_t pairs, const uint32_t key[8], Digest32* out) {
  const uint8_t* inputs[kLeafBatch];
  for (uint64_t first = 0; first < pairs; first += kLeafBatch) {
    const uint64_t n = std::min(kLeafBatch, pairs - first);
    for (uint64_t i = 0; i < n; ++i) inputs[i] = in[2 * (first + i)].data();
    blake3_hash_many(inputs, n, 1, key, 0, false, PARENT | KEYED_HASH, 0, 0, out[first].data());
  }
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
  hash_leaves(data, len, kw, nodes.data());

  // Siblings 2j and 2j + 1 of a level are adjacent in the buffer: their 64 bytes are the
  // parent's block as they lie.
  for (size_t level = 0; level + 1 < layout.level_counts.size(); ++level) {
    const uint64_t count = layout.level_counts[level];
    const Digest32* in = nodes.data() + layout.level_offsets[level];
    Digest32* out = nodes.data() + layout.level_offsets[level + 1];
    if (count == 2) {
      uint8_t xof[64];
      blake3_compress_xof(kw, in[0].data(), BLAKE3_BLOCK_LEN, 0, PARENT | ROOT | KEYED_HASH, xof);
      std::memcpy(out[0].data(), xof, 32);
      break;
    }
    hash_parents(in, count / 2, kw, out);
    if (count & 1) out[count / 2] = in[count - 1];
  }
  return nodes;
}

Digest32 merkle_root_cpu(const uint8_t* data, uint64_t len, const Digest32& key) {
  return build_merkle_nodes_cpu(data, len, key).back();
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
