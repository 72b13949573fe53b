#pragma once
// Keyed BLAKE3 Merkle commitment of an operand matrix, on the CPU.
//
// The rule shared by every tree of the system (CPU tree, GPU tree, tensor hash):
//   - 1024-byte chunks, the last one zero-padded; leaf i is the keyed chunk chaining value
//     of chunk i with chunk counter i (ROOT never set on a leaf);
//   - parents compress left || right with the key as chaining value, counter 0 and flags
//     PARENT | KEYED_HASH; the odd last node of a level moves up unchanged;
//   - the pair that makes the single top node is compressed with PARENT | ROOT | KEYED_HASH;
//   - one chunk: its leaf is the root; no chunk: the root is 32 zero bytes.
// With two or more chunks this is the BLAKE3 tree itself, so the root equals the standard
// keyed hash of the bytes zero-padded to a multiple of 1024.

#include <cstdint>
#include <vector>

#include "pow/pow_types.h"

namespace kovra {

constexpr uint64_t kMerkleChunkBytes = 1024;

// The shape of one matrix tree in 32-byte nodes, all levels in one buffer from the leaves
// up: offsets[i + 1] = offsets[i] + counts[i]; the last level is the root alone.
struct MerkleLayout {
  MerkleLayout() = default;
  explicit MerkleLayout(uint64_t byte_length);

  std::vector<uint64_t> level_offsets;
  std::vector<uint64_t> level_counts;
  uint64_t total = 0;
};

// Every node of the tree of `len` bytes under `key`, in MerkleLayout order (leaves first,
// root last). An empty matrix gives the layout's single node, zero.
std::vector<Digest32> build_merkle_nodes_cpu(const uint8_t* data, uint64_t len, const Digest32& key);

// The root alone (zero for an empty matrix).
Digest32 merkle_root_cpu(const uint8_t* data, uint64_t len, const Digest32& key);

// Builds the whole tree and opens the chunks holding the given rows of `row_length` bytes.
// Callers guarantee row_length >= 1 and rows below the matrix's row count.
MerkleOpening build_merkle_opening_cpu(const uint8_t* data, uint64_t len, uint64_t row_length,
                                       const std::vector<uint64_t>& opened_indices,
                                       const Digest32& key);

// The ascending, distinct chunks that hold the given rows.
std::vector<uint64_t> merkle_chunk_set(uint64_t row_length, const std::vector<uint64_t>& opened_indices);

// Sibling node indices (into the layout's node buffer) that open `chunk_set`, in the order
// they are serialised: level by level from the leaves, ascending within a level.
std::vector<uint64_t> merkle_sibling_nodes(const MerkleLayout& layout, uint64_t leaf_count,
                                           const std::vector<uint64_t>& chunk_set);

}  // namespace kovra
