// The tensor hash's TMA first level (compute capability 9.x; built for sm_90a) and its
// launchers. The reduction after it is the direct path's (tensor_hash.cu).

#include "vorex-gemm/csrc/tensor_hash/tensor_hash_tma.h"

#include <cutlass/arch/barrier.h>
#include <cutlass/device_kernel.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "vorex-gemm/csrc/tensor_hash/tensor_hash_blocks.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_host.h"

namespace vorex {

// This unit's copy of the hash key (a separate module from tensor_hash.cu's c_key), loaded
// together with it by every TMA hash.
__constant__ uint32_t c_tma_key[8];

namespace shape = tensor_hash_shape;

#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
namespace {

// The block body's primitives on the GPU: the thread-level ones, the cluster-scope mbarriers
// of the TMA pipeline and named barriers.
struct TmaDeviceThreads : kovra::DeviceThreads {
  __device__ __forceinline__ static void mbarrier_init(uint64_t* bar, uint32_t count) {
    cutlass::arch::ClusterBarrier::init(bar, count);
  }
  __device__ __forceinline__ static void fence_barrier_init() { cutlass::arch::fence_barrier_init(); }
  __device__ __forceinline__ static void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes) {
    cutlass::arch::ClusterTransactionBarrier::arrive_and_expect_tx(bar, bytes);
  }
  __device__ __forceinline__ static void mbarrier_arrive(uint64_t* bar) { cutlass::arch::ClusterBarrier::arrive(bar); }
  __device__ __forceinline__ static void mbarrier_wait(uint64_t* bar, uint32_t phase) {
    cutlass::arch::ClusterBarrier::wait(bar, phase);
  }
  __device__ __forceinline__ static void named_sync(int threads, int id) {
    cutlass::arch::NamedBarrier::sync(threads, id);
  }
};

// Box (box_row, slice) of the matrix through the CuTe TMA copy of the launch.
template <class Params, int Rows>
struct TmaBoxLoader {
  Params const& p;
  __device__ __forceinline__ void prefetch() const { cute::prefetch_tma_descriptor(p.tma.get_tma_descriptor()); }
  __device__ __forceinline__ void operator()(uint64_t& bar, uint32_t* dst, int box_row, int slice) const {
    using namespace cute;
    Tensor m_data = p.tma.get_tma_tensor(make_shape(int(shape::chunk_count(p.data_size)), Int<tma_shape::kChunkWords>{}));
    auto cta_tma = p.tma.get_slice(Int<0>{});
    Tensor g_box = local_tile(m_data, make_shape(Int<Rows>{}, Int<tma_shape::kSliceWords>{}),
                              make_coord(box_row, slice));                                        // (ROWS, 32)
    Tensor s_box = make_tensor(make_smem_ptr(dst), tma_shape::BoxLayout<Rows>{});                 // (ROWS, 32)
    copy(p.tma.with(bar), cta_tma.partition_S(g_box), cta_tma.partition_D(s_box));
  }
};

}  // namespace
#endif

template <int T, int S, int W>
__device__ void MerkleTreeRootsKernel<T, S, W>::operator()(Params const& p, char* smem) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
  const auto load_key = [](uint32_t key[8]) {
#pragma unroll
    for (int i = 0; i < 8; ++i) key[i] = c_tma_key[i];
  };
  tensor_hash_tma_block::hash_first_level<T, S, TmaDeviceThreads>(load_key, TmaBoxLoader<Params, kBoxRows>{p},
                                                                  p.data_size, p.subroots, smem);
#endif
}

// ---------------------------------------------------------------- host side

namespace {

using EncodeTiledFn = CUresult (*)(CUtensorMap*, CUtensorMapDataType, cuuint32_t, void*, const cuuint64_t*,
                                   const cuuint64_t*, const cuuint32_t*, const cuuint32_t*, CUtensorMapInterleave,
                                   CUtensorMapSwizzle, CUtensorMapL2promotion, CUtensorMapFloatOOBfill);

bool descriptor_is_empty(const void* desc) {
  const auto* b = static_cast<const uint8_t*>(desc);
  for (size_t i = 0; i < sizeof(CUtensorMap); ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// CuTe's construction reports a failed encode only on standard error (its descriptor dump
// and "Error: Failed to initialize the TMA descriptor <code>") and leaves the descriptor
// empty. Ask the encoder once more for the code, so the hash can raise it.
[[noreturn]] void raise_descriptor_failure(const uint32_t* data, uint32_t chunks, int box_rows) {
  CUresult code = CUDA_ERROR_UNKNOWN;  // the code when the entry point is missing
  cudaDriverEntryPointQueryResult status{};
  void* fn = nullptr;
  if (cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &fn, 12000, cudaEnableDefault, &status) ==
          cudaSuccess &&
      status == cudaDriverEntryPointSuccess && fn) {
    CUtensorMap desc;
    std::memset(&desc, 0, sizeof(desc));
    const cuuint64_t dims[2] = {tma_shape::kChunkWords, chunks};
    const cuuint64_t strides[1] = {1024};
    const cuuint32_t box[2] = {tma_shape::kSliceWords, cuuint32_t(box_rows)};
    const cuuint32_t elem[2] = {1, 1};
    code = reinterpret_cast<EncodeTiledFn>(fn)(
        &desc, CU_TENSOR_MAP_DATA_TYPE_UINT32, 2, const_cast<uint32_t*>(data), dims, strides, box, elem,
        CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_128B,
        CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
    if (code == CUDA_SUCCESS) code = CUDA_ERROR_UNKNOWN;
  }
  throw std::runtime_error("Error: Failed to initialize the TMA descriptor " + std::to_string(int(code)));
}

}  // namespace

template <int T, int S>
typename MerkleTreeRootsKernel<T, S, 128>::Params make_merkle_roots_tma_params(const void* data, uint32_t data_size,
                                                                               Digest32* scratch) {
  using Kernel = MerkleTreeRootsKernel<T, S, 128>;
  const auto* words = static_cast<const uint32_t*>(data);
  const auto chunks = shape::chunk_count(data_size);
  typename Kernel::Params params{static_cast<const uint8_t*>(data), data_size, scratch,
                                 cute::make_tma_copy(cute::SM90_TMA_LOAD{}, tma_shape::matrix_view(words, int(chunks)),
                                                     tma_shape::BoxLayout<Kernel::kBoxRows>{})};
  if (descriptor_is_empty(params.tma.get_tma_descriptor())) raise_descriptor_failure(words, chunks, Kernel::kBoxRows);
  return params;
}

template <int T, int S, int L>
void launch_merkle_roots_tma(const void* data, uint32_t data_size, Digest32* out_root, const Digest32* key,
                             uint32_t n_subroots, Digest32* scratch, const cudaDeviceProp*, cudaStream_t stream,
                             Digest32* subroots_out) {
  using Kernel = MerkleTreeRootsKernel<T, S, 128>;
  set_hash_key(key, stream);
  check_key_copy(cudaMemcpyToSymbolAsync(c_tma_key, key, 32, 0, cudaMemcpyDeviceToDevice, stream));
  const auto params = make_merkle_roots_tma_params<T, S>(data, data_size, scratch);
  if (Kernel::kSharedBytes > 48 * 1024) {
    check_shared_memory_attribute(cudaFuncSetAttribute(cutlass::device_kernel<Kernel>,
                                                       cudaFuncAttributeMaxDynamicSharedMemorySize,
                                                       Kernel::kSharedBytes));
  }
  const uint32_t grid = shape::ceil_div(shape::chunk_count(data_size), T);
  cutlass::device_kernel<Kernel><<<grid, Kernel::MaxThreadsPerBlock, Kernel::kSharedBytes, stream>>>(params);
  check_hash_launch();
  detail::reduce_after_first_level(scratch, n_subroots, T, L, out_root, subroots_out, stream);
}

template <int T, int L>
void tensor_hash_tma_stages(uint32_t num_stages, const void* data, uint32_t data_size, Digest32* out_root,
                            const Digest32* key, uint32_t n_subroots, Digest32* scratch, const cudaDeviceProp* prop,
                            cudaStream_t stream, Digest32* subroots_out) {
  switch (num_stages) {
    case 3: return launch_merkle_roots_tma<T, 3, L>(data, data_size, out_root, key, n_subroots, scratch, prop, stream, subroots_out);
    case 4: return launch_merkle_roots_tma<T, 4, L>(data, data_size, out_root, key, n_subroots, scratch, prop, stream, subroots_out);
    case 2: return launch_merkle_roots_tma<T, 2, L>(data, data_size, out_root, key, n_subroots, scratch, prop, stream, subroots_out);
    default:
      throw std::runtime_error("Unsupported num_stages: " + std::to_string(num_stages) +
                               ". Supported values are: 2, 3, 4");
  }
}

namespace detail {

void tensor_hash_tma(const void* data, uint32_t data_size, Digest32* out_root, const Digest32* key,
                     uint32_t n_subroots, uint32_t t, uint32_t num_stages, uint32_t l, Digest32* scratch,
                     const cudaDeviceProp* prop, cudaStream_t stream, Digest32* subroots_out) {
#define VOREX_TMA_CASE(T_, L_)                                                                                    \
  if (t == T_ && l == L_) {                                                                                       \
    return tensor_hash_tma_stages<T_, L_>(num_stages, data, data_size, out_root, key, n_subroots, scratch, prop, \
                                          stream, subroots_out);                                                  \
  }
  VOREX_TMA_CASE(128, 256) VOREX_TMA_CASE(128, 512) VOREX_TMA_CASE(128, 1024)
  VOREX_TMA_CASE(256, 256) VOREX_TMA_CASE(256, 512) VOREX_TMA_CASE(256, 1024)
  VOREX_TMA_CASE(512, 256) VOREX_TMA_CASE(512, 512) VOREX_TMA_CASE(512, 1024)
#undef VOREX_TMA_CASE
  throw std::logic_error("tensor_hash_tma: unchecked threads_per_block or leaves_per_mt_block");
}

}  // namespace detail

}  // namespace vorex
