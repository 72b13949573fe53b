#pragma once
// Plain value records shared by the proof-of-work code: digests, opened indices and
// Merkle openings. They carry no behaviour beyond what a value needs.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kovra {

// 32 bytes in BLAKE3 output order: job key, Merkle node and root, noise seed, transcript hash.
using Digest32 = std::array<uint8_t, 32>;

// The opened A rows and B columns of a tile or proof, as global indices.
struct RowColIndices {
  std::vector<uint64_t> rows;
  std::vector<uint64_t> cols;
};

// One matrix's opening against its keyed Merkle root.
struct MerkleOpening {
  std::vector<uint8_t> chunks;          // opened 1024-byte chunks, ascending chunk order
  std::vector<uint64_t> chunk_indices;  // ascending, distinct
  uint64_t leaf_count = 0;              // chunks of the matrix (0 for an empty matrix)
  Digest32 root{};
  std::vector<Digest32> siblings;       // leaves upward, ascending within a level
  std::vector<uint64_t> opened_indices; // rows (A) or columns (B) exactly as given
};

// Copies 32 bytes (a key or a digest).
inline void copy_digest32(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 32); }

}  // namespace kovra
