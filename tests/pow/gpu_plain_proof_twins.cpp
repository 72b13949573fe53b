// Twins of the GPU proof kernels: every thread of the grid runs the kernel's own body
// (pow/gpu/gpu_plain_proof_threads.h) on the block emulator.

#include "common/emulated_launch.h"
#include "emulator/thread_emulation.h"
#include "pow/gpu/gpu_plain_proof_threads.h"
#include "standin/standin.h"

namespace kovra {
namespace {

namespace standin = kovra::standin;

// These functions let the GPU proof run without a GPU, from hashing leaves and joining levels to
// patching the rightmost path and filling the proof. A twin takes the launch context followed by
// the kernel's arguments, and run_launch executes the shared body for that launch. The
// registrations at the end connect the twins to their kernels by name.
void hash_leaves(const standin::LaunchCtx& c, const uint8_t* data, uint64_t len, const Digest32* key,
                 Digest32* nodes, uint64_t leaf_count) {
  emulated_launch::run_launch(c, "hash_leaves_kernel", {}, [&] {
    gpu_proof::hash_leaves<emu::EmulatedThreads>(data, len, key, nodes, leaf_count);
  });
}

// One launch joins one level, so the children must be finished before it starts. BLAKE3 marks the
// root compression with its own flag, hence is_root.
void parent_level(const standin::LaunchCtx& c, const Digest32* children, Digest32* parents, const Digest32* key,
                  uint64_t child_count, bool is_root) {
  emulated_launch::run_launch(c, "parent_level_kernel", {}, [&] {
    gpu_proof::parent_level<emu::EmulatedThreads>(children, parents, key, child_count, is_root);
  });
}

// The body is not a template on the thread source, unlike the other three. `offsets` and `counts`
// hold one entry per level.
void update_rightmost_path(const standin::LaunchCtx& c, const uint8_t* data, uint64_t len, const Digest32* key,
                           Digest32* nodes, const uint64_t* offsets, const uint64_t* counts, uint32_t level_count) {
  emulated_launch::run_launch(c, "update_rightmost_path_kernel", {}, [&] {
    gpu_proof::update_rightmost_path(data, len, key, nodes, offsets, counts, level_count);
  });
}

void fill_proof(const standin::LaunchCtx& c, const int8_t* a, const int8_t* b, const Digest32* a_nodes,
                const Digest32* b_nodes, const GpuProofChunkCopy* chunk_jobs, uint32_t chunk_job_count,
                const GpuProofNodeCopy* node_jobs, uint32_t node_job_count, uint8_t* proof, uint64_t a_bytes,
                uint64_t b_bytes) {
  emulated_launch::run_launch(c, "fill_proof_kernel", {}, [&] {
    gpu_proof::fill_proof<emu::EmulatedThreads>(a, b, a_nodes, b_nodes, chunk_jobs, chunk_job_count, node_jobs,
                                                node_job_count, proof, a_bytes, b_bytes);
  });
}

// The name must be fully qualified, including the anonymous namespace; the tests look up launches
// under the same spelling.
KOVRA_STANDIN_TWIN("kovra::(anonymous namespace)::hash_leaves_kernel", hash_leaves);
KOVRA_STANDIN_TWIN("kovra::(anonymous namespace)::parent_level_kernel", parent_level);
KOVRA_STANDIN_TWIN("kovra::(anonymous namespace)::update_rightmost_path_kernel", update_rightmost_path);
KOVRA_STANDIN_TWIN("kovra::(anonymous namespace)::fill_proof_kernel", fill_proof);

}  // namespace
}  // namespace kovra
