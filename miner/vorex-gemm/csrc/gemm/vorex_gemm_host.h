#pragma once
// Host side of the kernel library's Hopper warp-specialised GEMM `hopper_gemm_ws`: the
// launcher's argument record, the kernel's configuration and its three parameter blocks
// (mainloop with the TMA descriptors of A and B, epilogue, tile scheduler). The kernel
// itself is in hopper_gemm_ws.cuh; its only unit is the Hopper backend (sm_90a).
//
// Mining uses the GEMM as a tile-transcript miner: int8 A (M x K) and B (N x K), both
// K-contiguous; the kernel's only output is the hit it reports in the HostSignalHeader.

#include <cuda_runtime_api.h>

#include <cute/tensor.hpp>
#include <cute/atom/copy_traits_sm90_tma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include <cstdint>

#include "contract/host_signal.h"
#include "vorex-gemm/csrc/gemm/hopper_gemm_schedule.h"

namespace vorex {

// The launcher's argument record, filled by the caller.
struct HopperGemmArgs {
  // The library epilogue's operands (an M x N matrix and four 128-column matrices, two more
  // pointers); mining passes null for all and the kernel never touches them.
  void* epilogue_mn = nullptr;
  void* epilogue_m1 = nullptr;
  void* epilogue_n1 = nullptr;
  void* epilogue_m2 = nullptr;
  void* epilogue_n2 = nullptr;
  void* epilogue_extra1 = nullptr;
  void* epilogue_extra2 = nullptr;
  const int8_t* A = nullptr;  // M x K, row-major
  const int8_t* B = nullptr;  // N x K, row-major
  kovra::HostSignalHeader* header = nullptr;
  kovra::HostSignalSync* sync = nullptr;
  int32_t M = 0, N = 0, K = 0, rank = 0;  // rank: the transcript interval in K steps
  int32_t tile_group = 1;
  bool group_along_n = true;
  uint64_t reserved = 0;  // passed to the kernel unchanged
  const uint32_t* target = nullptr;  // 32-byte share target on the device
  const uint32_t* key = nullptr;     // 32-byte hashing key on the device
};

// Compile-time configuration: 128 x 256 x 128 tiles, a 1 x 8 cluster, 4 stages; the only
// instance mining launches (whole tiles; the backend refuses every other shape).
struct KernelTraits {
  using Element = int8_t;
  static constexpr int kTileM = hopper_gemm::kTileM;
  static constexpr int kTileN = hopper_gemm::kTileN;
  static constexpr int kTileK = hopper_gemm::kTileK;
  static constexpr int kClusterM = 1;
  static constexpr int kClusterN = hopper_gemm::kClusterN;
  static constexpr int kStages = hopper_gemm::kStages;
  static constexpr int kThreads = hopper_gemm::kThreads;
  static constexpr int kSharedBytes = hopper_gemm::kSharedBytes;

  using TileA = cute::Shape<cute::Int<kTileM>, cute::Int<kTileK>>;
  using TileB = cute::Shape<cute::Int<kTileN>, cute::Int<kTileK>>;
  // K-major shared memory with the 128-byte swizzle: each 128-byte row of a K block is one
  // swizzle row, as the warpgroup MMA reads it and as TMA writes it.
  using SmemAtom = cute::GMMA::Layout_K_SW128_Atom<Element>;
  using SmemLayoutA = decltype(cute::tile_to_shape(
      SmemAtom{}, cute::make_shape(cute::Int<kTileM>{}, cute::Int<kTileK>{}, cute::Int<kStages>{})));
  using SmemLayoutB = decltype(cute::tile_to_shape(
      SmemAtom{}, cute::make_shape(cute::Int<kTileN>{}, cute::Int<kTileK>{}, cute::Int<kStages>{})));
  // Two consumer warp groups stacked along M, each a 64 x 256 x 32 s8 warpgroup MMA with
  // int32 accumulators (wrapping, as the CPU transcript adds).
  using TiledMma = decltype(cute::make_tiled_mma(cute::SM90_64x256x32_S32S8S8_SS_TN{},
                                                 cute::Layout<cute::Shape<cute::_2, cute::_1, cute::_1>>{}));
  // A global operand: (rows, K) with row pitch K.
  using GmemLayout = cute::Layout<cute::Shape<int, int>, cute::Stride<int, cute::_1>>;
  using GmemTensor = decltype(cute::make_tensor(cute::make_gmem_ptr(static_cast<const Element*>(nullptr)),
                                                GmemLayout{}));
  // A: each block of the cluster loads one 16-row part of the 128-row block and multicasts it
  // to all 8; B: each block loads its own 256 rows.
  using TmaA = decltype(cute::make_tma_copy(cute::SM90_TMA_LOAD_MULTICAST{}, GmemTensor{},
                                            SmemLayoutA{}(cute::_, cute::_, 0), TileA{},
                                            cute::Int<kClusterN>{}));
  using TmaB = decltype(cute::make_tma_copy(cute::SM90_TMA_LOAD{}, GmemTensor{},
                                            SmemLayoutB{}(cute::_, cute::_, 0), TileB{},
                                            cute::Int<1>{}));
};

struct CollectiveMainloop {
  struct Params {
    const int8_t* A;
    const int8_t* B;
    KernelTraits::GmemLayout layout_a;  // (M, K) : (K, 1)
    KernelTraits::GmemLayout layout_b;  // (N, K) : (K, 1)
    KernelTraits::TmaA tma_a;
    KernelTraits::TmaB tma_b;
    kovra::HostSignalHeader* header;
    kovra::HostSignalSync* sync;
    int32_t M, N, K, rank;
    uint64_t reserved;
    const uint32_t* target;
    const uint32_t* key;
  };
};

// The mining epilogue hashes the transcripts and reports through the mainloop's header; the
// library epilogue's operands are carried for its other callers only. No tensor maps are
// built for them: mining passes null pointers, and a descriptor over null is meaningless.
struct CollectiveEpilogue {
  struct Params {
    void* mn;
    void* m1;
    void* n1;
    void* m2;
    void* n2;
    void* extra1;
    void* extra2;
    int32_t M, N, K, rank;
  };
};

struct SingleTileScheduler {
  using Params = hopper_gemm::SchedulerParams;
};

// The parameter blocks. The records are zeroed before their fields are set, so equal
// arguments give byte-identical blocks. A descriptor the driver refuses to encode is left
// empty by CuTe (which prints the descriptor and the driver's code): false.
bool make_hopper_mainloop_params(CollectiveMainloop::Params& out, const int8_t* A, const int8_t* B,
                                 kovra::HostSignalHeader* header, kovra::HostSignalSync* sync,
                                 int M, int N, int K, int rank, uint64_t reserved,
                                 const uint32_t* target, const uint32_t* key);
CollectiveEpilogue::Params make_hopper_epilogue_params(const HopperGemmArgs& args);

// Builds the parameter blocks, sets the kernel's shared-memory attributes and launches it
// as 1 x 8 clusters on the stream: the mining instance, or with `dump` the debug instance
// that also fills the jackpot dump (entries, values and counts for `dump->steps` steps). Returns 0 when the launch was made, otherwise the CUDA
// error of the step that failed (nothing is launched): a refused attribute (with a line on
// standard error), a descriptor that could not be encoded, or a refused cluster launch.
int run_hopper_gemm(const HopperGemmArgs& args, cudaStream_t stream,
                    const kovra::JackpotDumpArgs* dump = nullptr);

// The launch geometry: grid (tiles_m, 8 * column clusters, 1), cluster (1, 8, 1).
inline dim3 hopper_gemm_grid(int M, int N) {
  using namespace hopper_gemm;
  return dim3(static_cast<unsigned>(ceil_div(M, kTileM)),
              static_cast<unsigned>(kClusterN * ceil_div(ceil_div(N, kTileN), kClusterN)), 1);
}

}  // namespace vorex
