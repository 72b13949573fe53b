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

using merkle_math::Node;
namespace shape = tensor_hash_shape;

template <int T, int S, int W>
__device__ void MerkleTreeRootsKernel<T, S, W>::operator()(Params const& p, char* smem) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
  using namespace cute;
  using FullBarrier = cutlass::arch::ClusterTransactionBarrier;
  using EmptyBarrier = cutlass::arch::ClusterBarrier;
  constexpr int kRows = kBoxRows;
  constexpr uint32_t kBoxBytes = kRows * tma_shape::kSliceBytes;

  // ---- preconditions and shared memory: [S stages of (T, 128 B)] [T nodes]
  __shared__ uint64_t full_bar[S * kBoxes];
  __shared__ uint64_t empty_bar[S * kBoxes];
  char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(smem) + tma_shape::kSwizzleAlign - 1) &
                                       ~uintptr_t(tma_shape::kSwizzleAlign - 1));
  uint8_t* stages = reinterpret_cast<uint8_t*>(base);                       // (S, T, 128 B)
  Node* nodes = reinterpret_cast<Node*>(base + S * T * tma_shape::kSliceBytes);  // (T)

  const uint32_t chunks = shape::chunk_count(p.data_size);
  const uint32_t count = shape::block_node_count(chunks, T, blockIdx.x);
  const uint32_t t = threadIdx.x;

  if (t == T) {
    prefetch_tma_descriptor(p.tma.get_tma_descriptor());
    for (int i = 0; i < S * kBoxes; ++i) {
      FullBarrier::init(&full_bar[i], 1);
      EmptyBarrier::init(&empty_bar[i], kRows);
    }
    cutlass::arch::fence_barrier_init();
  }
  __syncthreads();

  if (t >= T) {
    // ---- producer: one thread issues every load of the block
    if (t != T) return;
    Tensor m_data = p.tma.get_tma_tensor(make_shape(int(chunks), Int<tma_shape::kChunkWords>{}));
    auto cta_tma = p.tma.get_slice(Int<0>{});
    for (int slice = 0; slice < tma_shape::kSlicesPerChunk; ++slice) {
      const int stage = slice % S;
      if (slice >= S) {
        for (int box = 0; box < kBoxes; ++box) {
          EmptyBarrier::wait(&empty_bar[stage * kBoxes + box], ((slice / S) - 1) & 1);
        }
      }
      for (int box = 0; box < kBoxes; ++box) {
        uint64_t& bar = full_bar[stage * kBoxes + box];
        FullBarrier::arrive_and_expect_tx(&bar, kBoxBytes);
        Tensor g_box = local_tile(m_data, make_shape(Int<kRows>{}, Int<tma_shape::kSliceWords>{}),
                                  make_coord(int(blockIdx.x) * kBoxes + box, slice));  // (ROWS, 32)
        Tensor s_box = make_tensor(
            make_smem_ptr(reinterpret_cast<uint32_t*>(stages + (stage * T + box * kRows) * tma_shape::kSliceBytes)),
            tma_shape::BoxLayout<kRows>{});  // (ROWS, 32)
        copy(p.tma.with(bar), cta_tma.partition_S(g_box), cta_tma.partition_D(s_box));
      }
    }
    return;
  }

  // ---- hashing threads: thread t owns chunk blockIdx.x * T + t (row t % ROWS of box t / ROWS)
  uint32_t key[8];
#pragma unroll
  for (int i = 0; i < 8; ++i) key[i] = c_tma_key[i];
  const int box = t / kRows;
  const uint32_t row = t % kRows;
  const uint64_t chunk = uint64_t{blockIdx.x} * T + t;
  Node cv;
#pragma unroll
  for (int i = 0; i < 8; ++i) cv.w[i] = key[i];
  for (int slice = 0; slice < tma_shape::kSlicesPerChunk; ++slice) {
    const int stage = slice % S;
    FullBarrier::wait(&full_bar[stage * kBoxes + box], (slice / S) & 1);
    if (t < count) {
      const uint8_t* row_bytes = stages + (stage * T + t) * tma_shape::kSliceBytes;
#pragma unroll
      for (uint32_t half = 0; half < 2; ++half) {
        uint32_t m[16];
#pragma unroll
        for (uint32_t u = 0; u < 4; ++u) {
          // 128-byte swizzle: 16-byte unit j of row r sits at unit j ^ (r mod 8).
          const uint32_t unit = (half * 4 + u) ^ (row & 7);
          const uint4 v = *reinterpret_cast<const uint4*>(row_bytes + unit * 16);
          m[4 * u + 0] = v.x;
          m[4 * u + 1] = v.y;
          m[4 * u + 2] = v.z;
          m[4 * u + 3] = v.w;
        }
        merkle_math::leaf_block(cv.w, m, chunk, slice * 2 + half);
      }
    }
    EmptyBarrier::arrive(&empty_bar[stage * kBoxes + box]);
  }
  if (t < count) nodes[t] = cv;
  cutlass::arch::NamedBarrier::sync(T, 1);

  // ---- subroot: the in-block reduction of the hashing threads
  uint32_t level = count;
  for (uint32_t stride = 1; level > 1; stride *= 2, level = merkle_math::next_level_count(level)) {
    if (t < level / 2) merkle_math::reduce_pair(nodes, t, level, stride, key, false);
    cutlass::arch::NamedBarrier::sync(T, 1);
  }
  if (t == 0) reinterpret_cast<Node*>(p.subroots)[blockIdx.x] = nodes[0];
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
