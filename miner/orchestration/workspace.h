// Every device buffer one GPU needs to mine one profile (m, n, k, rank). A workspace is built
// for one profile and never resized; a new profile means a new workspace.
#pragma once

#include <cstdint>

#include "backends/backend_table.h"
#include "frame/cuda_owner.h"
#include "pow/gpu/gpu_plain_proof.h"
#include "pow/merkle.h"
#include "pow/mining_profile.h"
#include "pow/plain_proof.h"

namespace kovra {

struct Config;

// The GPU proof buffers hold at least this much; a profile whose proofs can be larger (a
// long k) gets buffers sized for its largest opening.
constexpr uint64_t kGpuProofTemplateBytes = 1048576;
constexpr uint64_t kGpuProofChunkJobs = 1024;
constexpr uint64_t kGpuProofNodeJobs = 4096;
constexpr uint64_t kGpuProofJobBytes = 24;  // GpuProofChunkCopy, GpuProofNodeCopy
// The most rows (columns) a hit opens: a kernel's report lists at most this many cells; the
// finders open 16 x 16 blocks, the external kernel's sub-tiles 2 x 64.
constexpr uint64_t kMaxOpenedIndices = kSignalRowColEntries;

// The proof buffer capacities a workspace of `profile` allocates: every hit of the profile
// proves within them.
PlainProofBounds gpu_proof_capacity(const MiningProfile& profile);

// Bytes of an operand's device allocation: whole 1024-byte Merkle chunks, so that the GPU
// proof copies a partial last chunk with the zero padding the proof format carries.
inline uint64_t chunk_padded_bytes(uint64_t bytes) {
  return (bytes + kMerkleChunkBytes - 1) / kMerkleChunkBytes * kMerkleChunkBytes;
}

// Subroots one tensor hash of `bytes` produces with `threads_per_block` chunks per block.
inline uint64_t subroot_count(uint64_t bytes, int32_t threads_per_block) {
  const uint64_t chunks = (bytes + kMerkleChunkBytes - 1) / kMerkleChunkBytes;
  const uint64_t t = threads_per_block > 0 ? static_cast<uint64_t>(threads_per_block) : 256;
  return (chunks + t - 1) / t;
}

// The profile the configuration asks for (m, n, k, rank with the default tile pattern).
MiningProfile configured_profile(const Config& config);

// Refuses a configured shape that no mining mode can mine, before any GPU or pool is
// touched: m and n at least 1. The std::runtime_error names the option and its value. The
// kernel checks (--dump-coords, --debug-gemm-tile, --debug-native-exact-rank-tile), which
// do not mine the shape, pass. The rank and k are checked per GPU (check_mining_rank).
void check_configured_shape(const Config& config);

// What set the rank a run mines.
enum class RankSource { option, default_value, xk_finder, xp_finder, native_override };

// Refuses, at a run's set-up (before any GPU work or pool contact), a rank the run's backend
// does not mine, and then a k that is not a positive multiple of it. The std::runtime_error is
// one line naming --rank, the value, what set it, the backend and the ranks it mines
// (backend_mining_ranks, from the backend's own refusal rules).
void check_mining_rank(int32_t rank, int32_t k, RankSource source, const MiningBackend& backend);

struct MiningWorkspace {
  // The buffers of `profile` (its m, n, k, rank). threads_per_block sizes the tensor-hash
  // subroot arrays (the incremental hash of A always uses 256 chunks per block, so the arrays
  // hold at least that many subroots too).
  MiningWorkspace(const MiningProfile& profile, const MiningBackend& backend, bool with_snapshots,
                  int32_t threads_per_block = 256);
  MiningWorkspace(const MiningWorkspace&) = delete;
  MiningWorkspace& operator=(const MiningWorkspace&) = delete;

  MiningProfile profile;
  uint64_t a_bytes = 0, b_bytes = 0;  // m * k, n * k: the operands' own sizes

  // Declared in construction order: members are released in reverse.
  DeviceBuffer a, b;
  MerkleLayout a_layout, b_layout;
  DeviceBuffer a_nodes, b_nodes;
  DeviceBuffer proof_template, chunk_jobs, node_jobs;
  DeviceBuffer a_noise_left, b_noise_left, a_noise_right, b_noise_right;
  DeviceBuffer a_noised, b_noised;
  DeviceBuffer a_sparse_idx1, a_sparse_idx2, b_sparse_idx1, b_sparse_idx2;
  DeviceBuffer job_key;
  DeviceBuffer a_root, b_root, a_noise_seed, b_noise_seed;
  DeviceBuffer a_group_roots, b_group_roots, a_saved_subroots;
  DeviceBuffer group0_scratch, group0_root, verify_root;
  bool incremental_valid = false;
  uint8_t incremental_key[32] = {};
  DeviceBuffer target, aux, signal_sync;
  DeviceBuffer a_snapshot, b_snapshot, snapshot_key;
  PinnedBuffer signal_header;
  DeviceBuffer device_header;
  bool use_device_header = false;

  // Capacities of the GPU proof buffers.
  uint64_t proof_template_capacity() const { return proof_template.bytes(); }
  uint64_t chunk_job_capacity() const { return chunk_jobs.bytes() / kGpuProofJobBytes; }
  uint64_t node_job_capacity() const { return node_jobs.bytes() / kGpuProofJobBytes; }

  // The header the kernels write: the device copy when VOREX_EXTGEMM_DEVHDR asks for one.
  HostSignalHeader* kernel_header() const {
    return use_device_header ? device_header.as<HostSignalHeader>()
                             : signal_header.as<HostSignalHeader>();
  }
  const HostSignalHeader& host_header() const { return *signal_header.as<HostSignalHeader>(); }
};

// Enqueues the keyed Merkle trees of operands `a` and `b` (the workspace's operands or their
// snapshots) into the workspace's node buffers: what the GPU proof reads. Without b_tree the
// B tree already in the node buffer is kept.
void enqueue_proof_trees(const MiningWorkspace& ws, const DeviceBuffer& a, const DeviceBuffer& b,
                         const DeviceBuffer& key, cudaStream_t stream, bool b_tree = true);

// The GPU proof over operands `a` and `b` of this workspace (the operands themselves or their
// snapshots) with the workspace's trees, proof and job buffers.
GpuProofBuffers gpu_proof_buffers(const MiningWorkspace& ws, const DeviceBuffer& a,
                                  const DeviceBuffer& b);

// The arguments of the mining slots over this workspace's buffers and profile.
MiningSlotArgs mining_slot_args(const MiningWorkspace& ws);

// VOREX_EXTGEMM_DEVHDR: set and not starting with 0, F, N, f or n (empty counts as set).
bool extgemm_device_header_requested();

}  // namespace kovra
