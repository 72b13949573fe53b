#pragma once
// The PlainProof share: the profile (u64 m, n, k, rank) followed by the Merkle openings of
// the hit's A rows and B columns. All integers are unsigned 64-bit little-endian; there is
// no header, version or padding. It travels as one line of standard Base64.
//
// Opening layout: u64 C, C x (u64 1024, 1024 chunk bytes), u64 C, C x u64 chunk index,
// u64 leaf count, 32-byte root, u64 N, N x 32-byte sibling, u64 R, R x u64 opened index:
// 72 + 1040 C + 32 N + 8 R bytes.

#include <cstdint>
#include <vector>

#include "pow/mining_profile.h"
#include "pow/pow_types.h"

namespace kovra {

constexpr uint64_t kPlainProofHeaderBytes = 32;

void append_u64(std::vector<uint8_t>& out, uint64_t value);
// The count, then every item.
void append_u64_vector(std::vector<uint8_t>& out, const std::vector<uint64_t>& items);
// m, n, k, rank, each widened with sign extension.
void append_plain_proof_header(std::vector<uint8_t>& out, int32_t m, int32_t n, int32_t k,
                               int32_t rank);
void serialize_merkle_opening(std::vector<uint8_t>& out, const MerkleOpening& opening);
uint64_t serialized_opening_bytes(const MerkleOpening& opening);

// The most a proof of `profile` can hold when it opens at most `max_rows` rows of A and
// `max_cols` columns of B: bytes, opened chunks and Merkle nodes (roots and siblings) of both
// openings together. What the GPU proof's device buffers must hold for every such hit.
struct PlainProofBounds {
  uint64_t bytes = 0;
  uint64_t chunks = 0;
  uint64_t nodes = 0;
};
PlainProofBounds plain_proof_bounds(const MiningProfile& profile, uint64_t max_rows, uint64_t max_cols);

// Builds both openings on the CPU (each from its whole tree) and serialises the proof.
// a: the m x k bytes of A, b: the n x k bytes of B; rows and columns are opened with row
// length k.
std::vector<uint8_t> build_plain_proof_cpu(const uint8_t* a, uint64_t a_len, const uint8_t* b,
                                           uint64_t b_len, const RowColIndices& indices,
                                           const Digest32& key, int32_t m, int32_t n, int32_t k,
                                           int32_t rank);
// The same with m, n, k and rank of the profile.
std::vector<uint8_t> build_plain_proof_cpu(const std::vector<uint8_t>& a,
                                           const std::vector<uint8_t>& b,
                                           const RowColIndices& indices, const Digest32& key,
                                           const MiningProfile& profile);

}  // namespace kovra
