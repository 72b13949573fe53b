// The keyed Merkle tree against outside truth: the official vectors and `b3sum --keyed`
// (a separate BLAKE3 implementation) on zero-padded input, plus the opening rules.

#include <gtest/gtest.h>

#include <cstring>

#include "pow/merkle.h"
#include "pow_test_util.h"

namespace kovra {
namespace {

using namespace testing;

// The factors 7 and 13 are odd, so the 32 bytes of a key are all different, and two seeds give two
// different keys. Seed 3 starts 21, 34, 47.
Digest32 test_key(uint8_t seed) {
  Digest32 k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(seed * 7 + i * 13);
  return k;
}

// Rounds the length up to whole 1024-byte chunks: 1025 bytes become 2048, while a whole number of
// chunks, or no bytes at all, stays as it is. The vector comes in by value, so the caller keeps
// its unpadded data.
std::vector<uint8_t> zero_padded(std::vector<uint8_t> v) {
  v.resize((v.size() + 1023) / 1024 * 1024, 0);
  return v;
}

// Each level holds half the nodes of the one below, rounded up. 5 * 1024 - 1 bytes make 5 leaves,
// then 3, 2 and 1 nodes, at offsets 0, 5, 8 and 10, with a total of 11. Zero bytes still take one
// node.
TEST(MerkleLayout, LevelsAndOffsets) {
  struct Case {
    uint64_t bytes;
    std::vector<uint64_t> counts;
  };
  const Case cases[] = {
      {0, {1}},          {1, {1}},          {1024, {1}},          {1025, {2, 1}},
      {3 * 1024, {3, 2, 1}}, {5 * 1024 - 1, {5, 3, 2, 1}}, {8 * 1024, {8, 4, 2, 1}},
  };
  for (const auto& c : cases) {
    const MerkleLayout layout(c.bytes);
    EXPECT_EQ(c.counts, layout.level_counts) << c.bytes;
    uint64_t offset = 0;
    for (size_t i = 0; i < layout.level_counts.size(); ++i) {
      EXPECT_EQ(offset, layout.level_offsets[i]);
      offset += layout.level_counts[i];
    }
    EXPECT_EQ(offset, layout.total);
  }
}

TEST(MerkleRoot, OfficialKeyedVectorsForWholeChunkInputs) {
  Digest32 key;
  std::memcpy(key.data(), kOfficialKey, 32);
  int checked = 0;
  for (const auto& v : load_official_vectors()) {
    // A single chunk is skipped because BLAKE3 flags it ROOT and the tree does not. A partial last
    // chunk is skipped because the tree hashes it padded with zeros, while the vectors hash the
    // exact length.
    if (v.input_len < 2048 || v.input_len % 1024 != 0) continue;  // the rule is BLAKE3's here
    const auto input = official_input(v.input_len);
    // The vectors list extended output, so just the first 64 hex digits, 32 bytes, are the digest.
    EXPECT_EQ(v.keyed_hash.substr(0, 64), to_hex(merkle_root_cpu(input.data(), input.size(), key)))
        << "len " << v.input_len;
    ++checked;
  }
  // An unreadable vector file or a pattern that matches nothing gives an empty list, and the loop
  // would then pass without checking a thing.
  EXPECT_GE(checked, 5);
}

TEST(MerkleRoot, EqualsB3sumKeyedHashOfZeroPaddedBytes) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum not installed";
  // Odd leaf counts, partial last chunks, and sizes around powers of two.
  const uint64_t sizes[] = {1025, 2048, 2049, 3 * 1024, 3 * 1024 + 500, 5 * 1024 + 1,
                            7 * 1024, 9 * 1024 - 3, 33 * 1024 + 17, 257 * 1024 + 1,
                            600 * 1024 + 99, 1024 * 1024, 1281 * 1024 + 5};
  for (uint64_t n : sizes) {
    const auto data = random_bytes(n, static_cast<uint32_t>(n));
    const Digest32 key = test_key(static_cast<uint8_t>(n));
    const std::string want = b3sum_hex(zero_padded(data), &key);
    // The root alone and the full node buffer are built along different paths.
    EXPECT_EQ(want, to_hex(merkle_root_cpu(data.data(), n, key))) << "bytes " << n;
    // Levels are stored from the leaves up, so the last node of the buffer is the root.
    EXPECT_EQ(want, to_hex(build_merkle_nodes_cpu(data.data(), n, key).back())) << "bytes " << n;
  }
}

TEST(MerkleRoot, OneChunkIsItsUnflaggedLeafAndEmptyIsZero) {
  const Digest32 key = test_key(3);
  for (uint64_t n : {1u, 1000u, 1024u}) {
    const auto data = random_bytes(n, 5);
    const auto padded = zero_padded(data);
    // ref_leaf reads a full 1024 bytes, so it gets the padded copy, while the code under test gets
    // the bare length and has to supply the zeros itself.
    EXPECT_EQ(ref_leaf(key, padded.data(), 0), merkle_root_cpu(data.data(), n, key)) << n;
    if (have_b3sum())  // the standard one-chunk hash carries ROOT, so it must differ
      EXPECT_NE(b3sum_hex(padded, &key), to_hex(merkle_root_cpu(data.data(), n, key)));
  }
  EXPECT_EQ(Digest32{}, merkle_root_cpu(nullptr, 0, key));
  const MerkleOpening empty = build_merkle_opening_cpu(nullptr, 0, 16, {}, key);
  EXPECT_EQ(0u, empty.leaf_count);
  EXPECT_EQ(Digest32{}, empty.root);
  EXPECT_TRUE(empty.siblings.empty());
}

TEST(MerkleRoot, NodeBufferFollowsTheLayout) {
  const Digest32 key = test_key(9);
  const auto data = random_bytes(5 * 1024 + 10, 9);  // 6 leaves: 6, 3, 2, 1
  const auto padded = zero_padded(data);
  const auto nodes = build_merkle_nodes_cpu(data.data(), data.size(), key);
  const MerkleLayout layout(data.size());
  ASSERT_EQ(layout.total, nodes.size());
  // The chunk index goes into the leaf hash, so a leaf computed for the wrong position would not
  // match even if its bytes were the same.
  for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(ref_leaf(key, padded.data() + 1024 * i, i), nodes[i]);
  // Level 1 starts at node 6, level 2 at 9, and the root is node 11. Leaves 4 and 5 therefore meet
  // in the third node of level 1, without the ROOT flag.
  EXPECT_EQ(ref_parent(key, nodes[4], nodes[5], false), nodes[6 + 2]);
  EXPECT_EQ(nodes[6 + 2], nodes[9 + 1]);  // odd last node of level 1 moves up unchanged
  EXPECT_EQ(ref_parent(key, nodes[9], nodes[10], true), nodes[11]);
}

TEST(MerkleOpening, ThreeLeafSiblings) {
  const Digest32 key = test_key(4);
  const auto data = random_bytes(3 * 1024, 4);
  const Digest32 l0 = ref_leaf(key, data.data(), 0), l1 = ref_leaf(key, data.data() + 1024, 1),
                 l2 = ref_leaf(key, data.data() + 2048, 2);
  // Row length 1024: row q is chunk q.
  const MerkleOpening third = build_merkle_opening_cpu(data.data(), data.size(), 1024, {2}, key);
  // Chunk 2 is the odd last leaf and moves up without a partner, so the one sibling needed is the
  // parent of chunks 0 and 1.
  EXPECT_EQ(std::vector<Digest32>{ref_parent(key, l0, l1, false)}, third.siblings);
  const MerkleOpening first = build_merkle_opening_cpu(data.data(), data.size(), 1024, {0}, key);
  // Siblings are listed from the bottom level up: l1 beside chunk 0, then l2, which reached level
  // 1 unchanged.
  EXPECT_EQ((std::vector<Digest32>{l1, l2}), first.siblings);
  EXPECT_EQ(ref_parent(key, ref_parent(key, l0, l1, false), l2, true), first.root);
  EXPECT_EQ(3u, first.leaf_count);
}

// Row q covers bytes q * row_length up to the start of row q + 1. Row 1 of length 1000 is bytes
// 1000 to 1999, so chunks 0 and 1; row 32 of length 4096 starts at chunk 128. The result is
// ascending and free of repeats whatever the order of the rows.
TEST(MerkleOpening, ChunkSetFromRows) {
  struct Case {
    uint64_t row_length;
    std::vector<uint64_t> rows;
    std::vector<uint64_t> chunks;
  };
  const Case cases[] = {
      {1000, {1}, {0, 1}},             // straddles a chunk boundary
      {100, {0, 5, 0}, {0}},           // two rows and a duplicate in one chunk
      {4096, {32, 0}, {0, 1, 2, 3, 128, 129, 130, 131}},
      {1024, {7, 3, 7}, {3, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.chunks, merkle_chunk_set(c.row_length, c.rows));
}

TEST(MerkleOpening, EveryOpeningVerifiesAgainstItsRoot) {
  // Random matrices and row sets, checked by a verifier written from the rule.
  std::mt19937 rng(21);
  for (int iter = 0; iter < 60; ++iter) {
    const uint64_t row_length = 1 + rng() % 3000;
    const uint64_t rows = 1 + rng() % 200;
    const uint64_t len = row_length * rows;
    const auto data = random_bytes(len, iter);
    const Digest32 key = test_key(static_cast<uint8_t>(iter));
    std::vector<uint64_t> opened;
    // The bound is inclusive, so 1 to 6 rows are opened, possibly with repeats. At least one is
    // needed, since verify_opening rejects an opening without chunks when there are leaves.
    for (uint64_t i = 0, n = rng() % 6; i <= n; ++i) opened.push_back(rng() % rows);
    const MerkleOpening o = build_merkle_opening_cpu(data.data(), len, row_length, opened, key);
    EXPECT_EQ(opened, o.opened_indices);
    EXPECT_EQ((len + 1023) / 1024, o.leaf_count);
    EXPECT_EQ(merkle_root_cpu(data.data(), len, key), o.root);
    ASSERT_EQ(o.chunk_indices.size() * 1024, o.chunks.size());
    for (size_t i = 0; i < o.chunk_indices.size(); ++i) {
      // verify_opening puts the chunks in a map, which would hide a wrong order or a repeated
      // index, so strict ascent is checked here.
      if (i) EXPECT_LT(o.chunk_indices[i - 1], o.chunk_indices[i]);
      const uint64_t begin = o.chunk_indices[i] * 1024;
      for (uint64_t b = 0; b < 1024; ++b)
        ASSERT_EQ(begin + b < len ? data[begin + b] : 0, o.chunks[i * 1024 + b]);
    }
    EXPECT_TRUE(verify_opening(key, o.leaf_count, o.chunk_indices, o.chunks.data(), o.siblings, o.root))
        << "iteration " << iter << " len " << len;
  }
}

}  // namespace
}  // namespace kovra
