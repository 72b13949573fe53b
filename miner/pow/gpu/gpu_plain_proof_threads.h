#pragma once
// Per-thread work of the GPU proof kernels and the kernels' bodies (templated on the
// thread-level primitives: the GPU's, or the block emulator's on which the twins run them).

#include <cstdint>

#include "device/device_threads.cuh"
#include "pow/gpu/gpu_plain_proof.h"
#include "pow/merkle_node_math.h"

namespace kovra {
namespace gpu_proof {

constexpr uint32_t kTreeThreads = 128;
constexpr uint32_t kFillThreads = 256;

KOVRA_HD void key_words(const Digest32* key, uint32_t out[8]) {
  merkle_math::load_words(reinterpret_cast<const uint8_t*>(key), out, 8);
}

KOVRA_HD merkle_math::Node* node_at(Digest32* base, uint64_t i) { return reinterpret_cast<merkle_math::Node*>(base) + i; }
KOVRA_HD const merkle_math::Node* node_at(const Digest32* base, uint64_t i) {
  return reinterpret_cast<const merkle_math::Node*>(base) + i;
}

// Leaf i; an empty matrix has the zero root, as on the CPU.
KOVRA_HD void hash_leaf_thread(const uint8_t* data, uint64_t byte_length, const Digest32* key, Digest32* nodes,
                               uint64_t leaf_count, uint64_t i) {
  if (i >= leaf_count) return;
  merkle_math::Node n{};
  if (byte_length > 0) {
    uint32_t k[8];
    key_words(key, k);
    n = merkle_math::leaf(k, data, byte_length, i);
  }
  *node_at(nodes, i) = n;
}

// Parent j of a level of `child_count` children; the odd last child moves up unchanged.
KOVRA_HD void parent_level_thread(const Digest32* children, Digest32* parents, const Digest32* key,
                                  uint64_t child_count, bool is_root, uint64_t j) {
  if (j >= (child_count + 1) / 2) return;
  if (2 * j + 1 == child_count) {
    *node_at(parents, j) = *node_at(children, 2 * j);
    return;
  }
  uint32_t k[8];
  key_words(key, k);
  *node_at(parents, j) = merkle_math::parent(k, *node_at(children, 2 * j), *node_at(children, 2 * j + 1), is_root);
}

// The single thread of the rightmost-path update.
KOVRA_HD void update_rightmost_path(const uint8_t* data, uint64_t byte_length, const Digest32* key, Digest32* nodes,
                                    const uint64_t* offsets, const uint64_t* counts, uint32_t level_count) {
  if (level_count == 0) return;
  hash_leaf_thread(data, byte_length, key, nodes, counts[0], counts[0] - 1);
  for (uint32_t l = 1; l < level_count; ++l) {
    const uint64_t j = counts[l] - 1;
    const bool is_root = counts[l - 1] == 2 && counts[l] == 1;
    parent_level_thread(nodes + offsets[l - 1], nodes + offsets[l], key, counts[l - 1], is_root, j);
  }
}

// Byte i of the fill: chunk jobs first (1024 bytes each), then node jobs (32 bytes each).
KOVRA_HD void fill_proof_byte(const int8_t* a, const int8_t* b, const Digest32* a_nodes, const Digest32* b_nodes,
                              const GpuProofChunkCopy* chunk_jobs, uint32_t chunk_job_count,
                              const GpuProofNodeCopy* node_jobs, uint32_t node_job_count, uint8_t* proof,
                              uint64_t a_bytes, uint64_t b_bytes, uint64_t i) {
  const uint64_t chunk_total = uint64_t{chunk_job_count} * 1024;
  if (i < chunk_total) {
    const GpuProofChunkCopy& job = chunk_jobs[i / 1024];
    const uint64_t src = job.chunk_index * 1024 + i % 1024;
    const int8_t* m = job.matrix == 0 ? a : b;
    const uint64_t len = job.matrix == 0 ? a_bytes : b_bytes;
    proof[job.proof_offset + i % 1024] = src < len ? static_cast<uint8_t>(m[src]) : 0;
    return;
  }
  const uint64_t n = i - chunk_total;
  if (n >= uint64_t{node_job_count} * 32) return;
  const GpuProofNodeCopy& job = node_jobs[n / 32];
  const Digest32* nodes = job.matrix == 0 ? a_nodes : b_nodes;
  proof[job.proof_offset + n % 32] = reinterpret_cast<const uint8_t*>(nodes + job.node_index)[n % 32];
}

// ---- The kernels' bodies: one thread per leaf, parent or proof byte.

template <class P>
KOVRA_DEVICE void hash_leaves(const uint8_t* data, uint64_t byte_length, const Digest32* key, Digest32* nodes,
                              uint64_t leaf_count) {
  hash_leaf_thread(data, byte_length, key, nodes, leaf_count, grid_thread_index<P>());
}

template <class P>
KOVRA_DEVICE void parent_level(const Digest32* children, Digest32* parents, const Digest32* key, uint64_t child_count,
                               bool is_root) {
  parent_level_thread(children, parents, key, child_count, is_root, grid_thread_index<P>());
}

template <class P>
KOVRA_DEVICE void fill_proof(const int8_t* a, const int8_t* b, const Digest32* a_nodes, const Digest32* b_nodes,
                             const GpuProofChunkCopy* chunk_jobs, uint32_t chunk_job_count,
                             const GpuProofNodeCopy* node_jobs, uint32_t node_job_count, uint8_t* proof,
                             uint64_t a_bytes, uint64_t b_bytes) {
  fill_proof_byte(a, b, a_nodes, b_nodes, chunk_jobs, chunk_job_count, node_jobs, node_job_count, proof, a_bytes,
                  b_bytes, grid_thread_index<P>());
}

}  // namespace gpu_proof
}  // namespace kovra
