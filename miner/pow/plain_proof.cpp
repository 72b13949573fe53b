/*
 * Turns the opened rows of A and columns of B into the bytes of a share, and bounds how large
 * those bytes can get. Building opens A, then B, under one key, reserves the exact size and
 * appends the header and both openings in that order. The serialiser, the exact size and the upper
 * bound each spell out the same layout, so a change to one must be made in all three. The helpers
 * append to the caller's vector and keep no state.
 */
#include "pow/plain_proof.h"

#include <algorithm>
#include <stdexcept>

#include "pow/merkle.h"

namespace kovra {

void append_u64(std::vector<uint8_t>& out, uint64_t value) {
  // Shifting makes the byte order independent of the host: 1024 becomes 00 04 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void append_u64_vector(std::vector<uint8_t>& out, const std::vector<uint64_t>& items) {
  append_u64(out, items.size());
  for (uint64_t v : items) append_u64(out, v);
}

void append_plain_proof_header(std::vector<uint8_t>& out, int32_t m, int32_t n, int32_t k,
                               int32_t rank) {
  for (int32_t v : {m, n, k, rank}) append_u64(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

uint64_t serialized_opening_bytes(const MerkleOpening& opening) {
  // 72 is five 8-byte counts (C twice, leaf count, N, R) plus the 32-byte root; 1040 is a chunk's
  // length prefix, its 1024 bytes and its index.
  return 72 + 1040 * opening.chunk_indices.size() + 32 * opening.siblings.size() +
         8 * opening.opened_indices.size();
}

void serialize_merkle_opening(std::vector<uint8_t>& out, const MerkleOpening& opening) {
  const uint64_t count = opening.chunk_indices.size();
  out.reserve(out.size() + serialized_opening_bytes(opening));
  append_u64(out, count);
  for (uint64_t i = 0; i < count; ++i) {
    append_u64(out, kMerkleChunkBytes);
    // The chunks lie back to back, so the buffer must hold 1024 bytes for each entry of
    // chunk_indices.
    const uint8_t* chunk = opening.chunks.data() + i * kMerkleChunkBytes;
    out.insert(out.end(), chunk, chunk + kMerkleChunkBytes);
  }
  append_u64_vector(out, opening.chunk_indices);
  append_u64(out, opening.leaf_count);
  out.insert(out.end(), opening.root.begin(), opening.root.end());
  append_u64(out, opening.siblings.size());
  for (const Digest32& node : opening.siblings) out.insert(out.end(), node.begin(), node.end());
  append_u64_vector(out, opening.opened_indices);
}

namespace {

uint64_t gcd_u64(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// One opening of at most `max_opened` rows of `row_length` bytes of a matrix of `rows` rows.
PlainProofBounds opening_bounds(uint64_t rows, uint64_t row_length, uint64_t max_opened) {
  const MerkleLayout layout(rows * row_length);
  // The fallback of one leaf adds no chunk to an empty matrix, since either opened or span is then
  // 0.
  const uint64_t leaves = layout.level_counts.empty() ? 1 : layout.level_counts[0];
  const uint64_t opened = std::min(rows, max_opened);
  // A row starts at a multiple of gcd(row_length, 1024) inside its first chunk, so it
  // touches at most this many chunks.
  const uint64_t span =
      row_length == 0 ? 0
                      : (kMerkleChunkBytes - gcd_u64(row_length, kMerkleChunkBytes) + row_length - 1) /
                                kMerkleChunkBytes +
                            1;
  // For k = 4096 the span is 4095 / 1024 + 1 = 4, so two rows touch at most 8 chunks.
  const uint64_t chunks = std::min(leaves, opened * span);
  // The opened chunks form at most `opened` runs at every level, and a run needs at most
  // one sibling at each end; a level never gives more siblings than it has nodes.
  uint64_t siblings = 0;
  // The top level is skipped because the root has no sibling; writing level + 1 keeps an empty
  // layout from wrapping below zero.
  for (size_t level = 0; level + 1 < layout.level_counts.size(); ++level) {
    siblings += std::min(layout.level_counts[level], 2 * opened);
  }
  // The index list is charged for max_opened, not the clamped count, because opened indices are
  // stored as given, repeats included.
  PlainProofBounds b;
  b.chunks = chunks;
  b.nodes = 1 + siblings;
  // Each chunk: its length, its bytes and its index.
  b.bytes = 72 + (16 + kMerkleChunkBytes) * chunks + 32 * siblings + 8 * max_opened;
  return b;
}

}  // namespace

PlainProofBounds plain_proof_bounds(const MiningProfile& profile, uint64_t max_rows, uint64_t max_cols) {
  // Negative dimensions count as 0 instead of wrapping to huge unsigned values.
  const auto u = [](int32_t v) { return static_cast<uint64_t>(std::max(v, 0)); };
  const PlainProofBounds a = opening_bounds(u(profile.m), u(profile.k), max_rows);
  const PlainProofBounds b = opening_bounds(u(profile.n), u(profile.k), max_cols);
  PlainProofBounds out;
  out.bytes = kPlainProofHeaderBytes + a.bytes + b.bytes;
  out.chunks = a.chunks + b.chunks;
  out.nodes = a.nodes + b.nodes;
  return out;
}

std::vector<uint8_t> build_plain_proof_cpu(const uint8_t* a, uint64_t a_len, const uint8_t* b,
                                           uint64_t b_len, const RowColIndices& indices,
                                           const Digest32& key, int32_t m, int32_t n, int32_t k,
                                           int32_t rank) {
  // Checked before the cast, which would turn a negative k into an enormous row length.
  if (k < 1) throw std::invalid_argument("proof row length k must be at least 1");
  const uint64_t row_length = static_cast<uint64_t>(k);
  const MerkleOpening open_a = build_merkle_opening_cpu(a, a_len, row_length, indices.rows, key);
  // Each column of B is stored as a contiguous k-byte row, so it opens just like a row of A.
  const MerkleOpening open_b = build_merkle_opening_cpu(b, b_len, row_length, indices.cols, key);
  std::vector<uint8_t> proof;
  proof.reserve(kPlainProofHeaderBytes + serialized_opening_bytes(open_a) +
                serialized_opening_bytes(open_b));
  append_plain_proof_header(proof, m, n, k, rank);
  serialize_merkle_opening(proof, open_a);
  serialize_merkle_opening(proof, open_b);
  return proof;
}

std::vector<uint8_t> build_plain_proof_cpu(const std::vector<uint8_t>& a,
                                           const std::vector<uint8_t>& b,
                                           const RowColIndices& indices, const Digest32& key,
                                           const MiningProfile& profile) {
  return build_plain_proof_cpu(a.data(), a.size(), b.data(), b.size(), indices, key, profile.m,
                               profile.n, profile.k, profile.rank);
}

}  // namespace kovra
