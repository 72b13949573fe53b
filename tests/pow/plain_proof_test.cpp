// PlainProof bytes read back by an independent decoder; every opening verified against
// its root with siblings recomputed from the Merkle rule.

#include <gtest/gtest.h>

#include <algorithm>

#include "pow/merkle.h"
#include "pow/plain_proof.h"
#include "plain_proof_decoder.h"
#include "pow_test_util.h"

namespace kovra {
namespace {

using namespace testing;

struct Matrices {
  std::vector<uint8_t> a, b;
};

// Both matrices are stored as rows of k bytes holding signed values from -63 to 63; the first is
// -63, stored as 0xc1. The sizes are widened to 64 bits before the multiplication so that the
// product cannot overflow an int32.
Matrices bench_matrices(int32_t m, int32_t n, int32_t k) {
  Matrices x;
  x.a.resize(uint64_t(m) * k);
  x.b.resize(uint64_t(n) * k);
  for (uint64_t i = 0; i < x.a.size(); ++i) x.a[i] = static_cast<uint8_t>(int(i % 127) - 63);
  for (uint64_t i = 0; i < x.b.size(); ++i) x.b[i] = static_cast<uint8_t>(int(3 * i % 127) - 63);
  return x;
}

void check_opening(const DecodedOpening& o, const Digest32& key, const std::vector<uint8_t>& matrix,
                   uint64_t row_length, const std::vector<uint64_t>& opened) {
  EXPECT_EQ(opened, o.opened);
  EXPECT_EQ((matrix.size() + 1023) / 1024, o.leaf_count);
  EXPECT_TRUE(std::is_sorted(o.chunk_indices.begin(), o.chunk_indices.end()));
  // is_sorted accepts equal neighbours, so this second check is what rules out a chunk sent twice.
  EXPECT_EQ(std::adjacent_find(o.chunk_indices.begin(), o.chunk_indices.end()), o.chunk_indices.end());
  // Every opened row lies wholly inside the opened chunks.
  for (uint64_t q : opened)
    for (uint64_t byte = q * row_length; byte < (q + 1) * row_length; ++byte) {
      const auto it = std::find(o.chunk_indices.begin(), o.chunk_indices.end(), byte / 1024);
      // This has to stop the test before the next line, where a missing chunk would give an index
      // past the end of the chunk bytes.
      ASSERT_NE(it, o.chunk_indices.end());
      // Chunks are packed in the order of their indices, so the slot counts, not the chunk number.
      // With rows 0 and 32 of length 4096, row 32 starts in chunk 128, which is slot 4, at byte
      // 4096 of the packed chunks.
      ASSERT_EQ(matrix[byte], o.chunks[(it - o.chunk_indices.begin()) * 1024 + byte % 1024]);
    }
  EXPECT_TRUE(verify_opening(key, o.leaf_count, o.chunk_indices, o.chunks.data(), o.siblings, o.root));
}

TEST(PlainProof, DecodesAndVerifies) {
  struct Case {
    int32_t m, n, k, rank;
    std::vector<uint64_t> rows, cols;
  };
  std::vector<uint64_t> cols64;
  for (uint64_t c = 0; c < 64; ++c) cols64.push_back(c);
  const Case cases[] = {
      {256, 512, 4096, 128, {0, 32}, cols64},       // default tile: 8 A chunks, 256 B chunks
      {300, 300, 1000, 8, {0, 32}, cols64},         // k < 1024: rows share chunks
      {2, 2, 1024, 32, {0}, {1}},                   // the self-test shape
      {64, 130, 640, 64, {5, 5, 63}, {129, 3, 3}},  // repeats kept, chunks once
      {7, 9, 100, 4, {6}, {0, 8}},                  // partial last chunk opened
  };
  Digest32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xa5 ^ i);
  for (const auto& c : cases) {
    const Matrices x = bench_matrices(c.m, c.n, c.k);
    const RowColIndices idx{c.rows, c.cols};
    const auto proof = build_plain_proof_cpu(x.a.data(), x.a.size(), x.b.data(), x.b.size(), idx,
                                             key, c.m, c.n, c.k, c.rank);
    const DecodedProof p = decode_plain_proof(proof);
    EXPECT_EQ(c.m, p.m);
    EXPECT_EQ(c.n, p.n);
    EXPECT_EQ(c.k, p.k);
    EXPECT_EQ(c.rank, p.rank);
    check_opening(p.a, key, x.a, c.k, c.rows);
    // B holds one row of k bytes for each column of the product, so the column indices open its
    // rows with the same row length.
    check_opening(p.b, key, x.b, c.k, c.cols);
    // Size formula: 32 + two openings of 72 + 1040 C + 32 N + 8 R.
    auto size = [](const DecodedOpening& o) {
      // The 72 bytes are two chunk counts, the leaf count, the sibling count and the opened count
      // at 8 each, plus the 32-byte root. A chunk costs 1040: its length, its 1024 bytes and its
      // index.
      return 72 + 1040 * o.chunk_indices.size() + 32 * o.siblings.size() + 8 * o.opened.size();
    };
    EXPECT_EQ(32 + size(p.a) + size(p.b), proof.size());
    if (c.k == 4096) {
      // A row of 4096 bytes fills four chunks, so 2 rows give 8 and 64 columns give 256.
      EXPECT_EQ(8u, p.a.chunk_indices.size());
      EXPECT_EQ(256u, p.b.chunk_indices.size());
    }
    // Building again from the same input must give the same bytes.
    EXPECT_EQ(proof, build_plain_proof_cpu(x.a.data(), x.a.size(), x.b.data(), x.b.size(), idx, key,
                                           c.m, c.n, c.k, c.rank));
  }
}

TEST(PlainProof, NegativeProfileValuesAreSignExtended) {
  std::vector<uint8_t> out;
  append_plain_proof_header(out, -1, 2, 3, 4);
  ASSERT_EQ(32u, out.size());
  // Widening -1 without its sign would leave bytes 4 to 7 zero.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(0xff, out[i]);
  EXPECT_EQ(2, out[8]);
}

TEST(PlainProof, ChangingAByteOutsideTheOpenedRowsKeepsTheChunks) {
  const Matrices x = bench_matrices(64, 64, 256);
  Digest32 key{};
  const RowColIndices idx{{1}, {2}};
  auto build = [&](const std::vector<uint8_t>& a) {
    return decode_plain_proof(
        build_plain_proof_cpu(a.data(), a.size(), x.b.data(), x.b.size(), idx, key, 64, 64, 256, 16));
  };
  const DecodedProof before = build(x.a);
  std::vector<uint8_t> a2 = x.a;
  a2[40 * 256] ^= 1;  // row 40, chunk 10
  const DecodedProof after = build(a2);
  // Row 1 is bytes 256 to 511, inside chunk 0, so a change in chunk 10 reaches the opening through
  // a sibling and the root, not through the chunk bytes.
  EXPECT_EQ(before.a.chunks, after.a.chunks);
  EXPECT_NE(before.a.root, after.a.root);
  EXPECT_EQ(before.b.root, after.b.root);
  // The sibling count depends on the leaf count and the opened chunks, not on the content: one
  // chunk out of 16 leaves needs 4.
  EXPECT_EQ(before.a.siblings.size(), after.a.siblings.size());
}

}  // namespace
}  // namespace kovra
