// The tensor hash unit: direct first level, fused-generator first level, the shared
// reduction levels, the noise-seed kernel, and the host entry points.

#include "vorex-gemm/csrc/tensor_hash/tensor_hash_host.h"

#include <cutlass/device_kernel.h>

#include <stdexcept>
#include <string>

#include "vorex-gemm/csrc/tensor_hash/tensor_hash_block_reduce.cuh"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_blocks.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_kernels.h"

namespace vorex {

// The key of the hash in progress, one per device; loaded by set_hash_key.
__constant__ uint32_t c_key[8];

namespace {

using merkle_math::Node;
namespace shape = tensor_hash_shape;

__device__ __forceinline__ void load_hash_key(uint32_t key[8]) {
#pragma unroll
  for (int i = 0; i < 8; ++i) key[i] = c_key[i];
}

// The kernels' key loader: the unit's constant copy of the hash key.
struct LoadHashKey {
  __device__ __forceinline__ void operator()(uint32_t key[8]) const { load_hash_key(key); }
};

}  // namespace

template <int T>
__device__ void MerkleTreeRootsKernelDirect<T>::operator()(Params const& p, char* smem) {
  run<kovra::DeviceThreads>(p, smem, LoadHashKey{});
}

template <int T>
__device__ void LcgMerkleTreeRootsKernelDirect<T>::operator()(Params const& p, char* smem) {
  run<kovra::DeviceThreads>(p, smem, LoadHashKey{});
}

template <int L, bool Final>
__device__ void ComputeBlakeMTKernel<L, Final>::operator()(Params const& p, char* smem) {
  run<kovra::DeviceThreads>(p, smem, LoadHashKey{});
}

template <int T>
__device__ void ReduceRootsKernel<T>::operator()(Params const& p, char* smem) {
  run<kovra::DeviceThreads>(p, smem, LoadHashKey{});
}

__device__ void CommitmentHashFromMerkleRootsKernel::operator()(Params const& p, char*) { run(p); }

// ---------------------------------------------------------------- parameter rules

namespace {

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

bool one_of(uint32_t v, uint32_t a, uint32_t b, uint32_t c) { return v == a || v == b || v == c; }

void check_threads_per_block(uint32_t t, bool with_list) {
  if (!one_of(t, 128, 256, 512)) {
    refuse("Unsupported threads_per_block: " + std::to_string(t) +
           (with_list ? ". Supported values are: 128, 256, 512" : ""));
  }
}

void check_leaves(uint32_t l, bool with_list) {
  if (!one_of(l, 256, 512, 1024)) {
    refuse("Unsupported leaves_per_mt_block: " + std::to_string(l) +
           (with_list ? ". Supported values are: 256, 512, 1024" : ""));
  }
}

// data_size and n_subroots of one hash: a size the 32-bit chunk count cannot hold would
// silently hash something else, and a wrong n_subroots would reduce a wrong range.
void check_hash_extent(const char* entry, uint64_t data_size, uint32_t n_subroots, uint32_t t) {
  if (data_size == 0) refuse(std::string(entry) + ": data_size must be at least 1");
  if (data_size > kTensorHashMaxBytes) {
    refuse(std::string(entry) + ": data_size " + std::to_string(data_size) +
           " is too large (one hash takes at most " + std::to_string(kTensorHashMaxBytes) + " bytes)");
  }
  const uint32_t expected = tensor_hash_subroot_count(data_size, t);
  if (n_subroots != expected) {
    refuse(std::string(entry) + ": n_subroots " + std::to_string(n_subroots) + " does not match data_size " +
           std::to_string(data_size) + " with threads_per_block " + std::to_string(t) + " (expected " +
           std::to_string(expected) + ")");
  }
}

bool is_tma_major(const cudaDeviceProp* prop) { return prop->major >= 9 && prop->major <= 11; }

}  // namespace

uint32_t tensor_hash_subroot_count(uint64_t data_size, uint32_t threads_per_block) {
  const uint64_t chunks = (data_size + 1023) / 1024;
  return static_cast<uint32_t>((chunks + threads_per_block - 1) / threads_per_block);
}

bool tensor_hash_gives_merkle_root(uint64_t bytes, uint32_t threads_per_block) {
  return (bytes >= 1 && bytes <= 1024) ||
         (bytes > uint64_t{threads_per_block} * 1024 && bytes <= kTensorHashMaxBytes);
}

// ---------------------------------------------------------------- launch chains

void set_hash_key(const Digest32* key, cudaStream_t stream) {
  check_key_copy(cudaMemcpyToSymbolAsync(c_key, key, 32, 0, cudaMemcpyDeviceToDevice, stream));
}

namespace {

template <typename Kernel>
void launch(uint32_t grid, const typename Kernel::Params& params, cudaStream_t stream) {
  cutlass::device_kernel<Kernel><<<grid, Kernel::MaxThreadsPerBlock, Kernel::kSharedBytes, stream>>>(params);
  check_hash_launch();
}

template <int L>
void second_level(Digest32* scratch, uint32_t n_subroots, uint32_t groups, cudaStream_t stream) {
  if (groups == 1) {
    launch<ComputeBlakeMTKernel<L, true>>(1, {scratch, n_subroots}, stream);
  } else {
    launch<ComputeBlakeMTKernel<L, false>>(groups, {scratch, n_subroots}, stream);
  }
}

template <int T>
void last_level(Digest32* scratch, uint32_t groups, uint32_t stride, cudaStream_t stream) {
  launch<ReduceRootsKernel<T>>(1, {scratch, groups, stride}, stream);
}

}  // namespace

namespace detail {

void reduce_after_first_level(Digest32* scratch, uint32_t n_subroots, uint32_t threads_per_block,
                              uint32_t leaves_per_mt_block, Digest32* out_root,
                              Digest32* subroots_out, cudaStream_t stream) {
  if (subroots_out) {
    check_subroot_copy(cudaMemcpyAsync(subroots_out, scratch, size_t{32} * n_subroots,
                                       cudaMemcpyDeviceToDevice, stream));
  }
  const uint32_t groups = shape::ceil_div(n_subroots, leaves_per_mt_block);
  switch (leaves_per_mt_block) {
    case 256: second_level<256>(scratch, n_subroots, groups, stream); break;
    case 512: second_level<512>(scratch, n_subroots, groups, stream); break;
    default: second_level<1024>(scratch, n_subroots, groups, stream); break;
  }
  if (groups > 1) {
    switch (threads_per_block) {
      case 128: last_level<128>(scratch, groups, leaves_per_mt_block, stream); break;
      case 256: last_level<256>(scratch, groups, leaves_per_mt_block, stream); break;
      default: last_level<512>(scratch, groups, leaves_per_mt_block, stream); break;
    }
  }
  check_root_copy(cudaMemcpyAsync(out_root, scratch, 32, cudaMemcpyDeviceToDevice, stream));
}

}  // namespace detail

template <int T, int L>
void launch_merkle_roots_direct(const void* data, uint32_t data_size, Digest32* out_root,
                                const Digest32* key, uint32_t n_subroots, Digest32* scratch,
                                const cudaDeviceProp*, cudaStream_t stream, Digest32* subroots_out) {
  set_hash_key(key, stream);
  launch<MerkleTreeRootsKernelDirect<T>>(shape::ceil_div(shape::chunk_count(data_size), T),
                                         {static_cast<const uint8_t*>(data), data_size, scratch}, stream);
  detail::reduce_after_first_level(scratch, n_subroots, T, L, out_root, subroots_out, stream);
}

template <int T, int L>
void launch_lcg_merkle_roots_direct(uint64_t seed, uint32_t data_size, Digest32* out_root,
                                    const Digest32* key, uint32_t n_subroots, Digest32* scratch,
                                    const cudaDeviceProp*, cudaStream_t stream) {
  set_hash_key(key, stream);
  launch<LcgMerkleTreeRootsKernelDirect<T>>(shape::ceil_div(shape::chunk_count(data_size), T),
                                            {seed, data_size, scratch}, stream);
  detail::reduce_after_first_level(scratch, n_subroots, T, L, out_root, nullptr, stream);
}

namespace {

// Calls f.template operator()<T, L>() for the accepted pair; T and L already checked.
template <typename F>
void dispatch_t_l(uint32_t t, uint32_t l, F&& f) {
  auto by_l = [&](auto t_tag) {
    constexpr int T = decltype(t_tag)::value;
    switch (l) {
      case 256: f(std::integral_constant<int, T>{}, std::integral_constant<int, 256>{}); break;
      case 512: f(std::integral_constant<int, T>{}, std::integral_constant<int, 512>{}); break;
      default: f(std::integral_constant<int, T>{}, std::integral_constant<int, 1024>{}); break;
    }
  };
  switch (t) {
    case 128: by_l(std::integral_constant<int, 128>{}); break;
    case 256: by_l(std::integral_constant<int, 256>{}); break;
    default: by_l(std::integral_constant<int, 512>{}); break;
  }
}

void tensor_hash_direct(const void* data, uint32_t data_size, Digest32* out_root, const Digest32* key,
                        uint32_t n_subroots, uint32_t t, uint32_t l, Digest32* scratch,
                        const cudaDeviceProp* prop, cudaStream_t stream, Digest32* subroots_out) {
  dispatch_t_l(t, l, [&](auto t_tag, auto l_tag) {
    launch_merkle_roots_direct<decltype(t_tag)::value, decltype(l_tag)::value>(
        data, data_size, out_root, key, n_subroots, scratch, prop, stream, subroots_out);
  });
}

}  // namespace

// ---------------------------------------------------------------- entry points

void tensor_hash(const void* data, uint64_t data_size, Digest32* out_root, const Digest32* key,
                 uint32_t n_subroots, uint32_t threads_per_block, uint32_t num_stages,
                 uint32_t leaves_per_mt_block, Digest32* scratch, const cudaDeviceProp* prop,
                 cudaStream_t stream) {
  check_threads_per_block(threads_per_block, true);
  check_leaves(leaves_per_mt_block, true);
  const bool tma = is_tma_major(prop);
  if (tma && !one_of(num_stages, 2, 3, 4)) {
    refuse("Unsupported num_stages: " + std::to_string(num_stages) + ". Supported values are: 2, 3, 4");
  }
  check_hash_extent("tensor_hash", data_size, n_subroots, threads_per_block);
  const auto size32 = static_cast<uint32_t>(data_size);
  // TMA boxes span whole 1024-byte rows, so an input with a partial last chunk would be
  // read past its end: such inputs take the direct first level (the reduction is the same).
  if (tma && data_size % 1024 == 0) {
    detail::tensor_hash_tma(data, size32, out_root, key, n_subroots, threads_per_block, num_stages,
                            leaves_per_mt_block, scratch, prop, stream, nullptr);
  } else {
    tensor_hash_direct(data, size32, out_root, key, n_subroots, threads_per_block, leaves_per_mt_block,
                       scratch, prop, stream, nullptr);
  }
}

void tensor_hash_keep_subroots(const void* data, uint64_t data_size, Digest32* out_root,
                               const Digest32* key, uint32_t n_subroots, Digest32* scratch,
                               Digest32* subroots_out, const cudaDeviceProp* prop,
                               cudaStream_t stream) {
  check_hash_extent("tensor_hash_keep_subroots", data_size, n_subroots, 256);
  const auto size32 = static_cast<uint32_t>(data_size);
  if (is_tma_major(prop) && data_size % 1024 == 0) {
    detail::tensor_hash_tma(data, size32, out_root, key, n_subroots, 256, 4, 256, scratch, prop, stream,
                            subroots_out);
  } else {
    launch_merkle_roots_direct<256, 256>(data, size32, out_root, key, n_subroots, scratch, prop, stream,
                                         subroots_out);
  }
}

void reduce_subroots(Digest32* scratch, uint32_t n_subroots, Digest32* out_root, const cudaDeviceProp*,
                     cudaStream_t stream) {
  detail::reduce_after_first_level(scratch, n_subroots, 256, 256, out_root, nullptr, stream);
}

void tensor_hash_from_subroots(const Digest32* subroots, uint32_t n_subroots, Digest32* out_root,
                               const Digest32* key, Digest32* scratch, const cudaDeviceProp* prop,
                               cudaStream_t stream) {
  // The last level has 256 threads: at most 256 groups of 256 subroots.
  if (n_subroots == 0 || n_subroots > 256u * 256u) {
    refuse("tensor_hash_from_subroots: n_subroots " + std::to_string(n_subroots) +
           " is outside 1 to 65536");
  }
  set_hash_key(key, stream);
  check_scratch_fill(cudaMemcpyAsync(scratch, subroots, size_t{32} * n_subroots, cudaMemcpyDeviceToDevice,
                                     stream));
  reduce_subroots(scratch, n_subroots, out_root, prop, stream);
}

bool tensor_hash_lcg_fused_serves(uint64_t data_size, const cudaDeviceProp* prop) {
  return !is_tma_major(prop) && data_size % 4 == 0;
}

void tensor_hash_lcg_fused(uint64_t seed, uint64_t data_size, Digest32* out_root, const Digest32* key,
                           uint32_t n_subroots, uint32_t threads_per_block, uint32_t /*num_stages*/,
                           uint32_t leaves_per_mt_block, Digest32* scratch,
                           const cudaDeviceProp* prop, cudaStream_t stream) {
  if (is_tma_major(prop)) refuse("tensor_hash_lcg_fused: unsupported arch (direct path only)");
  if (data_size % 4 != 0) refuse("tensor_hash_lcg_fused: data_size must be a multiple of 4");
  check_threads_per_block(threads_per_block, false);
  check_leaves(leaves_per_mt_block, false);
  check_hash_extent("tensor_hash_lcg_fused", data_size, n_subroots, threads_per_block);
  const auto size32 = static_cast<uint32_t>(data_size);
  dispatch_t_l(threads_per_block, leaves_per_mt_block, [&](auto t_tag, auto l_tag) {
    launch_lcg_merkle_roots_direct<decltype(t_tag)::value, decltype(l_tag)::value>(
        seed, size32, out_root, key, n_subroots, scratch, prop, stream);
  });
}

void commitment_hash_from_merkle_roots(const Digest32* a_root, const Digest32* b_root,
                                       const Digest32* job_key, Digest32* a_noise_seed,
                                       Digest32* b_noise_seed, const cudaDeviceProp*,
                                       cudaStream_t stream) {
  cutlass::device_kernel<CommitmentHashFromMerkleRootsKernel><<<1, 1, 0, stream>>>(
      {a_root, b_root, job_key, a_noise_seed, b_noise_seed});
}

}  // namespace vorex
