#pragma once
// Kernel types of the tensor hash's direct path, the shared reduction levels and the
// noise-seed kernel. Each is launched as cutlass::device_kernel<Kernel> with its Params by
// value; MaxThreadsPerBlock is its launch block size. Each kernel's body is its `run`,
// templated on the thread-level primitives and on the key loader: the kernels (tensor_hash.cu)
// run it with DeviceThreads and the unit's constant c_key, the tests on the emulated block.
// The CPU twins get the key from the same symbol.

#include <cstdint>

#include "pow/merkle_node_math.h"
#include "pow/pow_types.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_block_reduce.cuh"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_blocks.h"

namespace vorex {

using kovra::Digest32;

// First level from device memory: block b -> subroot b (chunks b*T .. b*T + T - 1).
template <int T>
struct MerkleTreeRootsKernelDirect {
  struct Params {
    const uint8_t* data;
    uint32_t data_size;
    Digest32* subroots;
  };
  static constexpr int MaxThreadsPerBlock = T;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr int kSharedBytes = 32 * T;
  template <class P, class LoadKey>
  KOVRA_DEVICE static void run(const Params& p, char* smem, LoadKey load_key) {
    tensor_hash_block::hash_block_leaves<T, P>(load_key, p.data_size, p.subroots, smem,
                                               [&](const uint32_t* key, uint64_t chunk) {
                                                 return merkle_math::leaf(key, p.data, p.data_size, chunk);
                                               });
  }
#if defined(__CUDACC__)
  __device__ void operator()(Params const& params, char* smem);
#endif
};

// First level regenerated from the operand fill's seed (no matrix read).
template <int T>
struct LcgMerkleTreeRootsKernelDirect {
  struct Params {
    uint64_t seed;
    uint32_t data_size;
    Digest32* subroots;
  };
  static constexpr int MaxThreadsPerBlock = T;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr int kSharedBytes = 32 * T;
  template <class P, class LoadKey>
  KOVRA_DEVICE static void run(const Params& p, char* smem, LoadKey load_key) {
    tensor_hash_block::hash_block_leaves<T, P>(load_key, p.data_size, p.subroots, smem,
                                               [&](const uint32_t* key, uint64_t chunk) {
                                                 return tensor_hash_shape::lcg_leaf(key, p.seed, p.data_size, chunk);
                                               });
  }
#if defined(__CUDACC__)
  __device__ void operator()(Params const& params, char* smem);
#endif
};

// Second level: block g reduces subroots g*L .. g*L + L - 1 into slot g*L; the final
// instance (one group) applies ROOT to the top pair.
template <int L, bool Final>
struct ComputeBlakeMTKernel {
  struct Params {
    Digest32* nodes;
    uint32_t count;
  };
  static constexpr int MaxThreadsPerBlock = L;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr int kSharedBytes = 32 * L;
  template <class P, class LoadKey>
  KOVRA_DEVICE static void run(const Params& p, char* smem, LoadKey load_key) {
    tensor_hash_block::reduce_group<L, Final, P>(load_key, p.nodes, p.count, smem);
  }
#if defined(__CUDACC__)
  __device__ void operator()(Params const& params, char* smem);
#endif
};

// Last level: one block pairs the `count` partial roots at nodes[0], nodes[stride], ...
// into the root in slot 0 (ROOT on the top pair).
template <int T>
struct ReduceRootsKernel {
  struct Params {
    Digest32* nodes;
    uint32_t count;
    uint32_t stride;  // slots between partial roots (the second level's L)
  };
  static constexpr int MaxThreadsPerBlock = T;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr int kSharedBytes = 32 * T;
  template <class P, class LoadKey>
  KOVRA_DEVICE static void run(const Params& p, char* smem, LoadKey load_key) {
    tensor_hash_block::reduce_roots<T, P>(load_key, p.nodes, p.count, p.stride, smem);
  }
#if defined(__CUDACC__)
  __device__ void operator()(Params const& params, char* smem);
#endif
};

// The two noise seeds from the two roots and the job key; one thread.
struct CommitmentHashFromMerkleRootsKernel {
  struct Params {
    const Digest32* a_root;
    const Digest32* b_root;
    const Digest32* job_key;
    Digest32* a_noise_seed;
    Digest32* b_noise_seed;
  };
  static constexpr int MaxThreadsPerBlock = 1;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  KOVRA_HD static void run(const Params& p) {
    tensor_hash_shape::noise_seeds(reinterpret_cast<const uint8_t*>(p.a_root), reinterpret_cast<const uint8_t*>(p.b_root),
                                   reinterpret_cast<const uint8_t*>(p.job_key), reinterpret_cast<uint8_t*>(p.a_noise_seed),
                                   reinterpret_cast<uint8_t*>(p.b_noise_seed));
  }
#if defined(__CUDACC__)
  __device__ void operator()(Params const& params, char* smem);
#endif
};

}  // namespace vorex
