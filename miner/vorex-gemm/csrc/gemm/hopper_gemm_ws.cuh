#pragma once
// The Hopper warp-specialised GEMM `hopper_gemm_ws` (compute capability 9.0, sm_90a): 384
// threads per block, one block per SM.
//
//   warp group 0, the producer: one thread issues the TMA loads of a 4-stage ring of K blocks
//     (A: 128 x 128, one 16-row part per cluster block, multicast to the 8 blocks of the
//     1 x 8 cluster; B: 256 x 128, the block's own). It gives its registers to the consumers.
//   warp groups 1 and 2, the consumers: a 64 x 256 x 32 s8 warpgroup MMA each (rows 0..63 and
//     64..127 of the tile), 128 int32 accumulators per thread, 4 MMAs per K block. After every
//     `rank` K steps (a K-block boundary) each thread folds the XOR of its accumulators into
//     its transcript; after the last K block it hashes the transcript and reports a hit.
//
// The debug instance `hopper_gemm_ws_debug` also writes the jackpot dump at every fold: per
// consumer thread its entry and its 128 accumulators. It is the same body with the dump
// compiled in; the mining instance's code does not carry it.
//
// The two consumer warp groups issue independently, so while one drains its MMAs to fold,
// the other's MMAs keep the tensor cores busy; the producer runs up to 4 K blocks ahead.
//
// Early exit: once a hit is reported (HostSignalSync::done) the later blocks need not run,
// but a block of a cluster that left while its peers wait for its 16-row part of A would
// hang them. The test is therefore made once per cluster, by block rank 0, and shared
// through a cluster barrier: all 8 blocks, producer and consumers, leave together or not
// at all. After the K loop a block only skips its hashing, and the producer's tail keeps it
// resident until every block of the cluster has released the stages it wrote to.

#include <cooperative_groups.h>
#include <cutlass/arch/barrier.h>
#include <cutlass/arch/reg_reconfig.h>
#include <cutlass/pipeline/sm90_pipeline.hpp>

#include "backends/mining_epilogue.h"
#include "pow/hopper_dump_order.h"
#include "vorex-gemm/csrc/gemm/vorex_gemm_host.h"

namespace vorex {

namespace hopper_gemm {

using Pipeline = cutlass::PipelineTmaAsync<kStages>;
using ClusterShape = cute::Shape<cute::_1, cute::Int<kClusterN>, cute::_1>;

struct alignas(1024) SharedStorage {
  alignas(1024) int8_t a[kStages * kTileM * kTileK];
  alignas(1024) int8_t b[kStages * kTileN * kTileK];
  Pipeline::SharedStorage pipeline;
  uint32_t cluster_done;  // block rank 0's reading of the done flag
};
static_assert(sizeof(SharedStorage) == kSharedBytes, "the opt-in size is the shared storage");

constexpr uint32_t kProducerRegisters = 40;
constexpr uint32_t kConsumerRegisters = 232;

// A consumer thread's transcript: its accumulators are the cells of one transcript, so a
// fold is the XOR of all of them, folded into word `word` (fold number mod 16). The word is
// selected by comparing it with each word's constant index: a register array indexed at
// run time would live in local memory.
struct Transcript {
  uint32_t state[kovra::kTranscriptWords];
  uint32_t word;

  CUTE_DEVICE void clear() {
    CUTE_UNROLL
    for (int i = 0; i < kovra::kTranscriptWords; ++i) state[i] = 0;
    word = 0u;
  }

  // Returns the XOR folded in; `folded` gets the state word after the fold (the mining
  // instance ignores both, and the compiler drops them).
  template <class Accumulators>
  CUTE_DEVICE uint32_t fold(const Accumulators& acc, uint32_t& folded) {
    uint32_t v = 0;
    CUTE_UNROLL
    for (int i = 0; i < cute::size(acc); ++i) v ^= uint32_t(acc(i));
    folded = 0u;
    CUTE_UNROLL
    for (int i = 0; i < kovra::kTranscriptWords; ++i) {
      if (uint32_t(i) == word) {
        state[i] = kovra::transcript_fold_word(state[i], v);
        folded = state[i];
      }
    }
    word = (word + 1u) % kovra::kTranscriptWords;
    return v;
  }
};

// The debug instance's jackpot dump of one fold: the consumer thread's entry, then its
// accumulators (cell i is accumulator i) into the value run in the replay's order.
template <class Accumulators>
CUTE_DEVICE void dump_step(const kovra::JackpotDumpArgs& dump, int M, int rank, const BlockTile& tile,
                           int consumer, int step, uint32_t v, uint32_t folded, const Accumulators& acc) {
  namespace ep = kovra::epilogue;
  const uint64_t entry =
      ep::jackpot_entry_index(dump.steps, kovra::hopper_layout::kTranscripts, uint32_t(M / kTileM),
                              uint32_t(tile.tile_row), uint32_t(tile.tile_col), consumer, step);
  ep::write_jackpot_entry(dump.entries, entry, uint32_t(tile.tile_row), uint32_t(tile.tile_col), step,
                          (step + 1) * rank, v, folded);
  CUTE_UNROLL
  for (int i = 0; i < cute::size(acc); ++i) {
    ep::write_jackpot_value(dump.values, dump.value_counts, entry, kovra::hopper_layout::dump_slot(i),
                            uint32_t(acc(i)));
  }
}

}  // namespace hopper_gemm

// The kernel body. The debug instance (kDebug) also writes the jackpot dump at every fold;
// the mining instance is compiled without it.
template <class Traits, class Scheduler, bool kDebug>
CUTE_DEVICE void hopper_gemm_body(const CollectiveMainloop::Params& mainloop,
                                  const typename Scheduler::Params& scheduler,
                                  const kovra::JackpotDumpArgs& dump) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
  using namespace cute;
  using namespace hopper_gemm;
  namespace ep = kovra::epilogue;

  extern __shared__ char smem_raw[];
  SharedStorage& storage = *reinterpret_cast<SharedStorage*>(smem_raw);

  const int warp_group = cutlass::canonical_warp_group_idx();
  const uint32_t block_rank = cute::block_rank_in_cluster();
  const BlockTile tile = block_tile(scheduler, int(blockIdx.x), int(blockIdx.y));
  const int tiles_n = mainloop.N / kTileN;
  const bool owns_tile = tile.tile_col < tiles_n;
  const int k_blocks = mainloop.K / kTileK;

  // ---- pipeline barriers (warp 0) and the cluster's done test (block rank 0, thread 0)
  Pipeline::Params pipe_params;
  pipe_params.transaction_bytes = kStageBytesA + (owns_tile ? kStageBytesB : 0u);
  pipe_params.role = warp_group == 0 ? Pipeline::ThreadCategory::Producer
                                     : Pipeline::ThreadCategory::Consumer;
  pipe_params.is_leader = threadIdx.x == 0;
  pipe_params.num_consumers = kConsumerWarpGroups * kWarpGroupThreads;
  Pipeline pipeline(storage.pipeline, pipe_params, ClusterShape{});
  if (threadIdx.x == 0 && block_rank == 0) storage.cluster_done = ep::signal_done(mainloop.sync) ? 1u : 0u;
  // Publishes the barrier initialisation and rank 0's reading to the whole cluster.
  cute::cluster_sync();
  const uint32_t done = *cooperative_groups::this_cluster().map_shared_rank(&storage.cluster_done, 0);
  // Rank 0 stays until every block has read its flag.
  cute::cluster_sync();
  if (done != 0) return;

  if (warp_group == 0) {
    // ---------------------------------------------------------------- producer
    cutlass::arch::warpgroup_reg_dealloc<kProducerRegisters>();
    if (threadIdx.x != 0) return;
    Tensor sA = make_tensor(make_smem_ptr(storage.a), typename Traits::SmemLayoutA{});  // (128,128,S)
    Tensor sB = make_tensor(make_smem_ptr(storage.b), typename Traits::SmemLayoutB{});  // (256,128,S)
    Tensor mA = mainloop.tma_a.get_tma_tensor(make_shape(mainloop.M, mainloop.K));
    Tensor mB = mainloop.tma_b.get_tma_tensor(make_shape(mainloop.N, mainloop.K));
    Tensor gA = local_tile(mA, typename Traits::TileA{}, make_coord(tile.tile_row, _));  // (128,128,k)
    // An idle block loads no B; its coordinate only has to name a tile that exists.
    Tensor gB = local_tile(mB, typename Traits::TileB{},
                           make_coord(owns_tile ? tile.tile_col : 0, _));  // (256,128,k)
    auto cta_tma_a = mainloop.tma_a.get_slice(block_rank);
    auto cta_tma_b = mainloop.tma_b.get_slice(0);
    Tensor tAgA = cta_tma_a.partition_S(gA);
    Tensor tAsA = cta_tma_a.partition_D(sA);
    Tensor tBgB = cta_tma_b.partition_S(gB);
    Tensor tBsB = cta_tma_b.partition_D(sB);
    const uint16_t cluster_mask = uint16_t((1u << kClusterN) - 1u);

    cutlass::PipelineState<kStages> write = cutlass::make_producer_start_state<Pipeline>();
    for (int k = 0; k < k_blocks; ++k) {
      pipeline.producer_acquire(write);
      Pipeline::ProducerBarrierType* full = pipeline.producer_get_barrier(write);
      const int stage = write.index();
      copy(mainloop.tma_a.with(*full, cluster_mask), tAgA(_, _, _, k), tAsA(_, _, _, stage));
      if (owns_tile) copy(mainloop.tma_b.with(*full), tBgB(_, _, _, k), tBsB(_, _, _, stage));
      ++write;
    }
    // Stay until every consumer of the cluster has released every stage this block wrote to
    // (their releases arrive on this block's barriers).
    pipeline.producer_tail(write);
    return;
  }

  // ------------------------------------------------------------------ consumers
  cutlass::arch::warpgroup_reg_alloc<kConsumerRegisters>();
  const int consumer = int(threadIdx.x) - kWarpGroupThreads;  // 0..255: the transcript index
  typename Traits::TiledMma tiled_mma;
  auto thr_mma = tiled_mma.get_slice(consumer);
  Tensor sA = make_tensor(make_smem_ptr(storage.a), typename Traits::SmemLayoutA{});
  Tensor sB = make_tensor(make_smem_ptr(storage.b), typename Traits::SmemLayoutB{});
  Tensor tCsA = thr_mma.partition_A(sA);  // (MMA,1,4,S)
  Tensor tCsB = thr_mma.partition_B(sB);  // (MMA,1,4,S)
  Tensor tCrA = thr_mma.make_fragment_A(tCsA);
  Tensor tCrB = thr_mma.make_fragment_B(tCsB);
  Tensor acc = partition_fragment_C(tiled_mma, Shape<Int<kTileM>, Int<kTileN>>{});  // (MMA,1,1)
  static_assert(decltype(size(acc))::value == kovra::hopper_layout::kCellsPerTranscript,
                "a thread's accumulators are one transcript");

  Transcript transcript;
  transcript.clear();
  // K blocks per fold, counted down so that the loop does no division.
  const int fold_every = mainloop.rank / kTileK;
  int until_fold = fold_every;

  [[maybe_unused]] int step = 0;

  cutlass::PipelineState<kStages> read;
  tiled_mma.accumulate_ = GMMA::ScaleOut::Zero;
  for (int k = 0; k < k_blocks; ++k) {
    pipeline.consumer_wait(read);
    const int stage = read.index();
    warpgroup_fence_operand(acc);
    warpgroup_arrive();
    CUTE_UNROLL
    for (int kb = 0; kb < size<2>(tCrA); ++kb) {
      cute::gemm(tiled_mma, tCrA(_, _, kb, stage), tCrB(_, _, kb, stage), acc);
      tiled_mma.accumulate_ = GMMA::ScaleOut::One;
    }
    warpgroup_commit_batch();
    // The stage is free once this K block's MMAs have read it; the fold needs their results.
    warpgroup_wait<0>();
    warpgroup_fence_operand(acc);
    pipeline.consumer_release(read);
    ++read;
    if (--until_fold == 0) {
      until_fold = fold_every;
      uint32_t folded;
      const uint32_t v = transcript.fold(acc, folded);
      if constexpr (kDebug) {
        // An idle block's accumulators hold no tile.
        if (owns_tile && step < dump.steps) {
          dump_step(dump, mainloop.M, mainloop.rank, tile, consumer, step, v, folded, acc);
        }
        ++step;
      }
    }
  }

  if (!owns_tile || ep::signal_done(mainloop.sync)) return;
  ep::finish_candidate<ep::HopperCells>(mainloop.header, mainloop.sync, mainloop.key, mainloop.target,
                                        transcript.state, uint32_t(tile.tile_row), uint32_t(tile.tile_col),
                                        kTileM, kTileN, consumer);
#endif
}

template <class Traits, class Scheduler>
__global__ void __launch_bounds__(hopper_gemm::kThreads, 1)
    hopper_gemm_ws(const __grid_constant__ CollectiveMainloop::Params mainloop,
                   const __grid_constant__ CollectiveEpilogue::Params epilogue,
                   const __grid_constant__ typename Scheduler::Params scheduler) {
  (void)epilogue;
  hopper_gemm_body<Traits, Scheduler, false>(mainloop, scheduler, kovra::JackpotDumpArgs{});
}

// The debug instance: the same launch with the jackpot dump as a fourth parameter block.
template <class Traits, class Scheduler>
__global__ void __launch_bounds__(hopper_gemm::kThreads, 1)
    hopper_gemm_ws_debug(const __grid_constant__ CollectiveMainloop::Params mainloop,
                         const __grid_constant__ CollectiveEpilogue::Params epilogue,
                         const __grid_constant__ typename Scheduler::Params scheduler,
                         const __grid_constant__ kovra::JackpotDumpArgs dump) {
  (void)epilogue;
  hopper_gemm_body<Traits, Scheduler, true>(mainloop, scheduler, dump);
}

}  // namespace vorex
