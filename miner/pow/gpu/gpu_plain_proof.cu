// GPU proof unit: the GPU Merkle tree, its rightmost-path update and the proof fill; the
// host plan and the synchronous wrapper.

#include "pow/gpu/gpu_plain_proof.h"

#include <chrono>
#include <stdexcept>

#include "frame/cuda_util.h"
#include "pow/gpu/gpu_plain_proof_threads.h"
#include "pow/plain_proof.h"

namespace kovra {

namespace {

__global__ void hash_leaves_kernel(const uint8_t* data, uint64_t byte_length, const Digest32* key, Digest32* nodes,
                                   uint64_t leaf_count) {
  gpu_proof::hash_leaves<DeviceThreads>(data, byte_length, key, nodes, leaf_count);
}

__global__ void parent_level_kernel(const Digest32* children, Digest32* parents, const Digest32* key,
                                    uint64_t child_count, bool is_root) {
  gpu_proof::parent_level<DeviceThreads>(children, parents, key, child_count, is_root);
}

// One thread.
__global__ void update_rightmost_path_kernel(const uint8_t* data, uint64_t byte_length, const Digest32* key,
                                             Digest32* nodes, const uint64_t* level_offsets,
                                             const uint64_t* level_counts, uint32_t level_count) {
  gpu_proof::update_rightmost_path(data, byte_length, key, nodes, level_offsets, level_counts, level_count);
}

__global__ void fill_proof_kernel(const int8_t* a, const int8_t* b, const Digest32* a_nodes, const Digest32* b_nodes,
                                  const GpuProofChunkCopy* chunk_jobs, uint32_t chunk_job_count,
                                  const GpuProofNodeCopy* node_jobs, uint32_t node_job_count, uint8_t* proof,
                                  uint64_t a_bytes, uint64_t b_bytes) {
  gpu_proof::fill_proof<DeviceThreads>(a, b, a_nodes, b_nodes, chunk_jobs, chunk_job_count, node_jobs,
                                       node_job_count, proof, a_bytes, b_bytes);
}

unsigned blocks_for(uint64_t threads, uint32_t per_block) {
  return static_cast<unsigned>((threads + per_block - 1) / per_block);
}

void append_zeros(std::vector<uint8_t>& out, size_t n) { out.insert(out.end(), n, 0); }

}  // namespace

// ---------------------------------------------------------------- plan

void append_matrix_opening(PlainProofPlan& plan, uint32_t matrix, uint64_t row_length,
                           const std::vector<uint64_t>& opened_indices, const MerkleLayout& layout) {
  std::vector<uint8_t>& out = plan.proof_template;
  const std::vector<uint64_t> chunks = merkle_chunk_set(row_length, opened_indices);
  append_u64(out, chunks.size());
  for (uint64_t c : chunks) {
    append_u64(out, kMerkleChunkBytes);
    plan.chunk_jobs.push_back({matrix, 0, c, out.size()});
    append_zeros(out, kMerkleChunkBytes);
  }
  append_u64_vector(out, chunks);
  const uint64_t leaf_count = layout.level_counts.empty() ? 1 : layout.level_counts[0];
  append_u64(out, leaf_count);
  const auto levels = static_cast<uint32_t>(layout.level_offsets.size());
  plan.node_jobs.push_back({matrix, levels - 1, layout.level_offsets.back(), out.size()});
  append_zeros(out, 32);
  const std::vector<uint64_t> siblings = merkle_sibling_nodes(layout, leaf_count, chunks);
  append_u64(out, siblings.size());
  for (uint64_t node : siblings) {
    plan.node_jobs.push_back({matrix, 0, node, out.size()});
    append_zeros(out, 32);
  }
  append_u64_vector(out, opened_indices);
}

PlainProofPlan build_plain_proof_plan(const RowColIndices& indices, const MiningProfile& profile,
                                      const MerkleLayout& a_layout, const MerkleLayout& b_layout) {
  PlainProofPlan plan;
  append_plain_proof_header(plan.proof_template, profile.m, profile.n, profile.k, profile.rank);
  const auto k = static_cast<uint64_t>(profile.k);
  append_matrix_opening(plan, 0, k, indices.rows, a_layout);
  append_matrix_opening(plan, 1, k, indices.cols, b_layout);
  return plan;
}

// ---------------------------------------------------------------- tree and fill

void build_merkle_tree_gpu(const void* data, uint64_t byte_length, const Digest32* key, Digest32* nodes,
                           const uint64_t* level_offsets, uint32_t level_count, const uint64_t* level_counts,
                           cudaStream_t stream) {
  if (level_count == 0) return;
  using gpu_proof::kTreeThreads;
  hash_leaves_kernel<<<blocks_for(level_counts[0], kTreeThreads), kTreeThreads, 0, stream>>>(
      static_cast<const uint8_t*>(data), byte_length, key, nodes, level_counts[0]);
  check_cuda(cudaGetLastError(), "hash_leaves_kernel");
  for (uint32_t l = 0; l + 1 < level_count; ++l) {
    const bool is_root = level_counts[l] == 2 && level_counts[l + 1] == 1;
    parent_level_kernel<<<blocks_for(level_counts[l + 1], kTreeThreads), kTreeThreads, 0, stream>>>(
        nodes + level_offsets[l], nodes + level_offsets[l + 1], key, level_counts[l], is_root);
    check_cuda(cudaGetLastError(), "parent_level_kernel");
  }
}

void update_rightmost_path_gpu(const void* data, uint64_t byte_length, const Digest32* key, Digest32* nodes,
                               const uint64_t* level_offsets, const uint64_t* level_counts, uint32_t level_count,
                               cudaStream_t stream) {
  if (level_count == 0) return;
  update_rightmost_path_kernel<<<1, 1, 0, stream>>>(static_cast<const uint8_t*>(data), byte_length, key, nodes,
                                                     level_offsets, level_counts, level_count);
  check_cuda(cudaGetLastError(), "update_rightmost_path_kernel");
}

void fill_proof_gpu(const int8_t* a, uint64_t a_bytes, const int8_t* b, uint64_t b_bytes, const Digest32* a_nodes,
                    const Digest32* b_nodes, const GpuProofChunkCopy* chunk_jobs, uint32_t chunk_job_count,
                    const GpuProofNodeCopy* node_jobs, uint32_t node_job_count, uint8_t* proof,
                    cudaStream_t stream) {
  const uint64_t threads = uint64_t{chunk_job_count} * 1024 + uint64_t{node_job_count} * 32;
  if (threads == 0) return;
  using gpu_proof::kFillThreads;
  fill_proof_kernel<<<blocks_for(threads, kFillThreads), kFillThreads, 0, stream>>>(
      a, b, a_nodes, b_nodes, chunk_jobs, chunk_job_count, node_jobs, node_job_count, proof, a_bytes, b_bytes);
  check_cuda(cudaGetLastError(), "fill_proof_kernel");
}

void enqueue_gpu_plain_proof(const GpuProofBuffers& buf, const PlainProofPlan& plan,
                             cudaStream_t stream) {
  if (plan.proof_template.size() > buf.proof_capacity) throw std::runtime_error("GPU proof buffer is too small");
  if (plan.chunk_jobs.size() > buf.chunk_job_capacity) {
    throw std::runtime_error("GPU proof chunk-copy buffer is too small");
  }
  if (plan.node_jobs.size() > buf.node_job_capacity) {
    throw std::runtime_error("GPU proof node-copy buffer is too small");
  }
  check_cuda(cudaMemcpyAsync(buf.proof, plan.proof_template.data(), plan.proof_template.size(),
                             cudaMemcpyHostToDevice, stream),
             "copy GPU proof template");
  if (!plan.chunk_jobs.empty()) {
    check_cuda(cudaMemcpyAsync(buf.chunk_jobs, plan.chunk_jobs.data(),
                               plan.chunk_jobs.size() * sizeof(GpuProofChunkCopy), cudaMemcpyHostToDevice, stream),
               "copy GPU proof chunk jobs");
  }
  if (!plan.node_jobs.empty()) {
    check_cuda(cudaMemcpyAsync(buf.node_jobs, plan.node_jobs.data(),
                               plan.node_jobs.size() * sizeof(GpuProofNodeCopy), cudaMemcpyHostToDevice, stream),
               "copy GPU proof node jobs");
  }
  fill_proof_gpu(buf.a, buf.a_bytes, buf.b, buf.b_bytes, buf.a_nodes, buf.b_nodes, buf.chunk_jobs,
                 static_cast<uint32_t>(plan.chunk_jobs.size()), buf.node_jobs,
                 static_cast<uint32_t>(plan.node_jobs.size()), buf.proof, stream);
}

GpuProofResult run_gpu_plain_proof(const GpuProofBuffers& buf, const PlainProofPlan& plan, cudaStream_t stream) {
  enqueue_gpu_plain_proof(buf, plan, stream);
  GpuProofResult result;
  result.bytes.assign(plan.proof_template.size(), 0);
  const auto start = std::chrono::steady_clock::now();
  check_cuda(cudaMemcpyAsync(result.bytes.data(), buf.proof, result.bytes.size(), cudaMemcpyDeviceToHost, stream),
             "copy compact GPU proof");
  check_cuda(cudaStreamSynchronize(stream), "GPU proof synchronize");
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace kovra
