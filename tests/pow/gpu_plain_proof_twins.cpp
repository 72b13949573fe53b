// CPU twins of the GPU proof kernels: every thread of the grid runs the kernel's own
// per-thread function (pow/gpu_plain_proof_threads.h).

#include "pow/gpu/gpu_plain_proof_threads.h"
#include "standin/standin.h"

namespace kovra {
namespace {

namespace standin = kovra::standin;

uint64_t threads_of(const standin::LaunchCtx& c) {
  return uint64_t(c.grid.x) * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
}

void hash_leaves(const standin::LaunchCtx& c, const uint8_t* data, uint64_t len, const Digest32* key,
                 Digest32* nodes, uint64_t leaf_count) {
  for (uint64_t i = 0; i < threads_of(c); ++i) gpu_proof::hash_leaf_thread(data, len, key, nodes, leaf_count, i);
}

void parent_level(const standin::LaunchCtx& c, const Digest32* children, Digest32* parents, const Digest32* key,
                  uint64_t child_count, bool is_root) {
  for (uint64_t j = 0; j < threads_of(c); ++j) {
    gpu_proof::parent_level_thread(children, parents, key, child_count, is_root, j);
  }
}

void update_rightmost_path(const standin::LaunchCtx&, const uint8_t* data, uint64_t len, const Digest32* key,
                           Digest32* nodes, const uint64_t* offsets, const uint64_t* counts, uint32_t level_count) {
  gpu_proof::update_rightmost_path(data, len, key, nodes, offsets, counts, level_count);
}

void fill_proof(const standin::LaunchCtx& c, const int8_t* a, const int8_t* b, const Digest32* a_nodes,
                const Digest32* b_nodes, const GpuProofChunkCopy* chunk_jobs, uint32_t chunk_job_count,
                const GpuProofNodeCopy* node_jobs, uint32_t node_job_count, uint8_t* proof, uint64_t a_bytes,
                uint64_t b_bytes) {
  for (uint64_t i = 0; i < threads_of(c); ++i) {
    gpu_proof::fill_proof_byte(a, b, a_nodes, b_nodes, chunk_jobs, chunk_job_count, node_jobs, node_job_count, proof,
                               a_bytes, b_bytes, i);
  }
}

KOVRA_STANDIN_TWIN("kovra::(anonymous namespace)::hash_leaves_kernel", hash_leaves);
KOVRA_STANDIN_TWIN("kovra::(anonymous namespace)::parent_level_kernel", parent_level);
KOVRA_STANDIN_TWIN("kovra::(anonymous namespace)::update_rightmost_path_kernel", update_rightmost_path);
KOVRA_STANDIN_TWIN("kovra::(anonymous namespace)::fill_proof_kernel", fill_proof);

}  // namespace
}  // namespace kovra
