#pragma once
// The tensor hash: the keyed Merkle root of an operand matrix computed on the GPU, and the
// two noise seeds derived from the roots of A and B.
//
// The matrix is cut into 1024-byte chunks (the last one zero-padded). A first-level kernel
// turns each run of T = threads_per_block chunks into one subroot; a second level turns
// each group of L = leaves_per_mt_block subroots into one partial root; a last level
// pairs the partial roots into the root. Because T and L are powers of two, subroots and
// partial roots are nodes of the whole tree, so for more than T chunks the result is the
// Merkle root of the CPU and GPU trees. With exactly one subroot (at most T chunks) the
// result is that subroot itself, unflagged: equal to the tree root only for one chunk.
// Mining profiles therefore must have one chunk, or more than T chunks, per operand
// (tensor_hash_gives_merkle_root).
//
// Every entry point only enqueues on the caller's stream. All pointers except `prop` are
// device memory. The key is loaded into the per-device constant c_key as the first step
// of every hash, so hashes with different keys on one device must be ordered. Refused
// arguments raise std::runtime_error before anything is enqueued; a failed CUDA call
// raises "CUDA error: <runtime text> at <this header>:<line of the check>".
//
// scratch: at least 32 * n_subroots bytes; it holds the subroots, then the partial roots
// (partial root g in slot g * L, the first slot of its own group, so no block overwrites a
// slot another block still reads), then the root in slot 0.

#include <cuda_runtime_api.h>

#include <cstdint>

#include "pow/pow_types.h"
#include "vorex-gemm/csrc/cuda_error.h"

namespace vorex {

using kovra::Digest32;

// Largest data_size one call can hash: beyond it the 32-bit chunk count would wrap.
constexpr uint64_t kTensorHashMaxBytes = 4294966272ull;  // 2^32 - 1024

// ceil(ceil(data_size / 1024) / threads_per_block): the n_subroots a caller must pass.
uint32_t tensor_hash_subroot_count(uint64_t data_size, uint32_t threads_per_block);

// Whether one tensor_hash call gives the Merkle root of `bytes` bytes: one chunk (1 to 1024
// bytes, whose leaf is the root) or more than threads_per_block chunks, up to
// kTensorHashMaxBytes. Between the two the result is an unflagged inner node. The mining
// set-up asks it for A (m * k bytes) and B (n * k bytes) before it builds anything.
bool tensor_hash_gives_merkle_root(uint64_t bytes, uint32_t threads_per_block);

// The root of `data_size` bytes under `key` into out_root. prop: only its major is read
// (9 to 11 take the TMA path). threads_per_block 128/256/512, leaves_per_mt_block
// 256/512/1024, num_stages 2/3/4 (TMA path only).
void tensor_hash(const void* data, uint64_t data_size, Digest32* out_root, const Digest32* key,
                 uint32_t n_subroots, uint32_t threads_per_block, uint32_t num_stages,
                 uint32_t leaves_per_mt_block, Digest32* scratch, const cudaDeviceProp* prop,
                 cudaStream_t stream);

// tensor_hash with T 256, S 4, L 256 that also copies the n_subroots subroots to
// subroots_out before the reduction overwrites them.
void tensor_hash_keep_subroots(const void* data, uint64_t data_size, Digest32* out_root,
                               const Digest32* key, uint32_t n_subroots, Digest32* scratch,
                               Digest32* subroots_out, const cudaDeviceProp* prop,
                               cudaStream_t stream);

// The root of a saved subroot array (T 256, L 256); the array is left unchanged.
void tensor_hash_from_subroots(const Digest32* subroots, uint32_t n_subroots, Digest32* out_root,
                               const Digest32* key, Digest32* scratch, const cudaDeviceProp* prop,
                               cudaStream_t stream);

// The root that tensor_hash gives for the data_size bytes the operand fill writes for
// `seed`, regenerated instead of read. Direct path only (see tensor_hash_lcg_fused_serves);
// num_stages is not read.
// Whether tensor_hash_lcg_fused hashes data_size filled bytes on this device (the direct
// path's devices, whole 4-byte fill groups).
bool tensor_hash_lcg_fused_serves(uint64_t data_size, const cudaDeviceProp* prop);

void tensor_hash_lcg_fused(uint64_t seed, uint64_t data_size, Digest32* out_root, const Digest32* key,
                           uint32_t n_subroots, uint32_t threads_per_block, uint32_t num_stages,
                           uint32_t leaves_per_mt_block, Digest32* scratch,
                           const cudaDeviceProp* prop, cudaStream_t stream);

// b_noise_seed = BLAKE3(job_key || b_root), a_noise_seed = BLAKE3(b_noise_seed || a_root),
// one thread. No check of its own: a failed launch shows at the caller's next error test.
void commitment_hash_from_merkle_roots(const Digest32* a_root, const Digest32* b_root,
                                       const Digest32* job_key, Digest32* a_noise_seed,
                                       Digest32* b_noise_seed, const cudaDeviceProp* prop,
                                       cudaStream_t stream);

// Copies the 32 key bytes device-to-device into c_key, on the stream.
void set_hash_key(const Digest32* key, cudaStream_t stream);

// The second and last levels alone over n_subroots subroots already in scratch (L 256,
// last level 256 threads); the key must have been loaded.
void reduce_subroots(Digest32* scratch, uint32_t n_subroots, Digest32* out_root,
                     const cudaDeviceProp* prop, cudaStream_t stream);

// ---- Checks of the CUDA steps (each raises the library's CUDA error with its line) ----

inline void check_key_copy(cudaError_t err) {
  if (err != cudaSuccess) throw_cuda_error(err, __FILE__, __LINE__);
}
inline void check_hash_launch() {
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) throw_cuda_error(err, __FILE__, __LINE__);
}
inline void check_shared_memory_attribute(cudaError_t err) {
  if (err != cudaSuccess) throw_cuda_error(err, __FILE__, __LINE__);
}
inline void check_subroot_copy(cudaError_t err) {
  if (err != cudaSuccess) throw_cuda_error(err, __FILE__, __LINE__);
}
inline void check_scratch_fill(cudaError_t err) {
  if (err != cudaSuccess) throw_cuda_error(err, __FILE__, __LINE__);
}
inline void check_root_copy(cudaError_t err) {
  if (err != cudaSuccess) throw_cuda_error(err, __FILE__, __LINE__);
}

namespace detail {
// Second and last levels and the root copy after a first level has filled scratch with
// n_subroots subroots: ComputeBlakeMTKernel (L), then ReduceRootsKernel (T) for more
// than one group. `subroots_out`, when set, receives the subroots first.
void reduce_after_first_level(Digest32* scratch, uint32_t n_subroots, uint32_t threads_per_block,
                              uint32_t leaves_per_mt_block, Digest32* out_root,
                              Digest32* subroots_out, cudaStream_t stream);

// The TMA path (compute capability 9.x); its own unit.
void tensor_hash_tma(const void* data, uint32_t data_size, Digest32* out_root, const Digest32* key,
                     uint32_t n_subroots, uint32_t threads_per_block, uint32_t num_stages,
                     uint32_t leaves_per_mt_block, Digest32* scratch, const cudaDeviceProp* prop,
                     cudaStream_t stream, Digest32* subroots_out);
}  // namespace detail

}  // namespace vorex
