#pragma once
// The PlainProof of a hit built next to the operands on the GPU. The GPU builds the full
// keyed Merkle tree of A and of B into node buffers laid out by MerkleLayout; the host
// plans the proof's exact bytes with zeroed placeholders for every chunk and node plus one
// copy job per placeholder; the GPU fills the placeholders and the host copies the bytes
// back. The result is byte-identical to build_plain_proof_cpu for the same inputs.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pow/merkle.h"
#include "pow/mining_profile.h"
#include "pow/pow_types.h"

namespace kovra {

// One chunk placeholder: 1024 bytes of matrix `matrix` (0 A, 1 B) from byte
// 1024 * chunk_index, written at `proof_offset`. Shared with the GPU.
struct GpuProofChunkCopy {
  uint32_t matrix;
  uint32_t reserved;  // always 0
  uint64_t chunk_index;
  uint64_t proof_offset;
};
static_assert(sizeof(GpuProofChunkCopy) == 24, "chunk job layout");
static_assert(offsetof(GpuProofChunkCopy, chunk_index) == 8 && offsetof(GpuProofChunkCopy, proof_offset) == 16,
              "chunk job layout");

// One node placeholder: 32 bytes of node `node_index` (over all levels) of the matrix's
// node buffer. `level` is the root level for the root job, 0 for siblings.
struct GpuProofNodeCopy {
  uint32_t matrix;
  uint32_t level;
  uint64_t node_index;
  uint64_t proof_offset;
};
static_assert(sizeof(GpuProofNodeCopy) == 24, "node job layout");
static_assert(offsetof(GpuProofNodeCopy, node_index) == 8 && offsetof(GpuProofNodeCopy, proof_offset) == 16,
              "node job layout");

struct PlainProofPlan {
  std::vector<uint8_t> proof_template;            // the proof with zeroed chunks and nodes
  std::vector<GpuProofChunkCopy> chunk_jobs;      // template order: all of A, then all of B
  std::vector<GpuProofNodeCopy> node_jobs;        // A's root, A's siblings, B's root, B's siblings
};

// Capacities of the device buffers a workspace allocates once.
constexpr uint64_t kGpuProofBufferBytes = 1048576;
constexpr uint64_t kGpuProofChunkJobCapacity = 1024;
constexpr uint64_t kGpuProofNodeJobCapacity = 4096;

// The proof header (m, n, k, rank of the profile) and the openings of A (rows, matrix 0)
// and B (columns, matrix 1), both with row length k. Opened indices must lie below the
// matrix's row count.
PlainProofPlan build_plain_proof_plan(const RowColIndices& indices, const MiningProfile& profile,
                                      const MerkleLayout& a_layout, const MerkleLayout& b_layout);

// Appends one opening's template and jobs.
void append_matrix_opening(PlainProofPlan& plan, uint32_t matrix, uint64_t row_length,
                           const std::vector<uint64_t>& opened_indices, const MerkleLayout& layout);

// Every level of the tree of `byte_length` bytes of device `data` under the device key
// into device `nodes`; offsets and counts are the layout's host arrays. Enqueues only.
void build_merkle_tree_gpu(const void* data, uint64_t byte_length, const Digest32* key, Digest32* nodes,
                           const uint64_t* level_offsets, uint32_t level_count, const uint64_t* level_counts,
                           cudaStream_t stream);

// Recomputes the last leaf and the last node of every higher level (device offsets and
// counts); equal to a full rebuild when only the last chunk changed since the last one.
void update_rightmost_path_gpu(const void* data, uint64_t byte_length, const Digest32* key, Digest32* nodes,
                               const uint64_t* level_offsets, const uint64_t* level_counts,
                               uint32_t level_count, cudaStream_t stream);

// Fills the placeholders of the device proof (which already holds the template). The byte
// counts of A and B let the last chunk of a matrix carry the zero padding of the CPU
// builder without reading past the matrix.
void fill_proof_gpu(const int8_t* a, uint64_t a_bytes, const int8_t* b, uint64_t b_bytes, const Digest32* a_nodes,
                    const Digest32* b_nodes, const GpuProofChunkCopy* chunk_jobs, uint32_t chunk_job_count,
                    const GpuProofNodeCopy* node_jobs, uint32_t node_job_count, uint8_t* proof,
                    cudaStream_t stream);

// The device buffers of one GPU proof (a MiningWorkspace provides them).
struct GpuProofBuffers {
  const int8_t* a = nullptr;
  uint64_t a_bytes = 0;
  const int8_t* b = nullptr;
  uint64_t b_bytes = 0;
  const Digest32* a_nodes = nullptr;
  const Digest32* b_nodes = nullptr;
  uint8_t* proof = nullptr;
  uint64_t proof_capacity = kGpuProofBufferBytes;
  GpuProofChunkCopy* chunk_jobs = nullptr;
  uint64_t chunk_job_capacity = kGpuProofChunkJobCapacity;
  GpuProofNodeCopy* node_jobs = nullptr;
  uint64_t node_job_capacity = kGpuProofNodeJobCapacity;
};

struct GpuProofResult {
  std::vector<uint8_t> bytes;
  double seconds = 0;  // the copy-back and synchronisation only
};

// Checks the plan against the capacities (before any device work), then enqueues the copies
// of template and jobs and the fill on `stream`; the filled proof is in buffers.proof once
// the stream gets there. The plan's host bytes must live until then. This is the proof of
// every hit; the benchmark below runs it too.
void enqueue_gpu_plain_proof(const GpuProofBuffers& buffers, const PlainProofPlan& plan,
                             cudaStream_t stream);

// enqueue_gpu_plain_proof, then the copy of the proof back, waiting for the stream.
GpuProofResult run_gpu_plain_proof(const GpuProofBuffers& buffers, const PlainProofPlan& plan, cudaStream_t stream);

}  // namespace kovra
