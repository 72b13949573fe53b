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
// The body is written once against a primitives policy P: on the GPU the sm_90a instructions
// themselves (hopper_gemm_device.cuh: TMA multicast, mbarriers, cluster barriers and
// distributed shared memory, wgmma), in the tests the block emulator's host versions of the
// same instructions, so that the kernel's own code runs there, a whole cluster at a time.
//
// Early exit: once a hit is reported (HostSignalSync::done) the later blocks need not run,
// but a block of a cluster that left while its peers wait for its 16-row part of A would
// hang them. The test is therefore made once per cluster, by block rank 0, and shared
// through a cluster barrier: all 8 blocks, producer and consumers, leave together or not
// at all. After the K loop a block only skips its hashing, and the producer's tail keeps it
// resident until every block of the cluster has released the stages it wrote to.

#include <cute/tensor.hpp>

#include "contract/mining_epilogue.h"
#include "pow/hopper_dump_order.h"
#include "vorex-gemm/csrc/gemm/hopper_gemm_device.cuh"
#include "vorex-gemm/csrc/gemm/hopper_gemm_pipeline.h"
#include "vorex-gemm/csrc/gemm/vorex_gemm_host.h"

// Test builds seed one known fault (1 to 6, see the uses below) to show that the emulated run
// catches it; the program is never built with one.
#ifndef KOVRA_HOPPER_SEEDED_FAULT
#define KOVRA_HOPPER_SEEDED_FAULT 0
#endif

namespace vorex {

namespace hopper_gemm {

constexpr int kSeededFault = KOVRA_HOPPER_SEEDED_FAULT;

template <class P>
using Pipeline = StagePipeline<P, kStages, 1, kClusterN>;
using Stage = StageState<kStages>;

struct alignas(1024) SharedStorage {
  alignas(1024) int8_t a[kStages * kTileM * kTileK];
  alignas(1024) int8_t b[kStages * kTileN * kTileK];
  PipelineStorage<kStages> pipeline;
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

  CUTE_HOST_DEVICE void clear() {
    CUTE_UNROLL
    for (int i = 0; i < kovra::kTranscriptWords; ++i) state[i] = 0;
    word = 0u;
  }

  // Returns the XOR folded in; `folded` gets the state word after the fold (the mining
  // instance ignores both, and the compiler drops them).
  VOREX_GEMM_POLICY_CALLS
  template <class Accumulators>
  CUTE_HOST_DEVICE uint32_t fold(const Accumulators& acc, uint32_t& folded) {
    uint32_t v = 0;
    CUTE_UNROLL
    for (int i = 0; i < cute::size(acc); ++i) v ^= uint32_t(int32_t(acc(i)));
    folded = 0u;
    CUTE_UNROLL
    for (int i = 0; i < kovra::kTranscriptWords; ++i) {
      if (uint32_t(i) == word) {
        state[i] = kovra::transcript_fold_word(state[i], v);
        folded = state[i];
      }
    }
    // 5: the word index never wraps, so folds past the 16th are lost.
    word = kSeededFault == 5 ? word + 1u : (word + 1u) % kovra::kTranscriptWords;
    return v;
  }
};

// The debug instance's jackpot dump of one fold: the consumer thread's entry, then its
// accumulators (cell i is accumulator i) into the value run in the replay's order.
VOREX_GEMM_POLICY_CALLS
template <class Accumulators>
CUTE_HOST_DEVICE void dump_step(const kovra::JackpotDumpArgs& dump, int M, int rank, const BlockTile& tile,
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
                            uint32_t(int32_t(acc(i))));
  }
}

// B's descriptors as the kernel uses them (seeded fault 2: their stride byte offset is half
// the 8-row group's).
template <class Descriptors>
CUTE_HOST_DEVICE Descriptors seeded_descriptors(const Descriptors& d) {
  if constexpr (kSeededFault == 2) {
    auto desc = d.data().desc_;
    desc.bitfield.stride_byte_offset_ = uint16_t(desc.bitfield.stride_byte_offset_ / 2);
    return cute::make_tensor(cute::SM90::GMMA::DescriptorIterator{desc}, d.layout());
  } else {
    return d;
  }
}

}  // namespace hopper_gemm

// The kernel body, against the primitives policy P. The debug instance (kDebug) also writes
// the jackpot dump at every fold; the mining instance is compiled without it.
VOREX_GEMM_POLICY_CALLS
template <class Traits, class Scheduler, bool kDebug, class P>
CUTE_HOST_DEVICE void hopper_gemm_body(const CollectiveMainloop::Params& mainloop,
                                       const typename Scheduler::Params& scheduler,
                                       const kovra::JackpotDumpArgs& dump) {
  using namespace cute;
  using namespace hopper_gemm;
  namespace ep = kovra::epilogue;

  SharedStorage& storage = *reinterpret_cast<SharedStorage*>(P::dynamic_smem());

  const int warp_group = P::warp_group();
  const uint32_t block_rank = P::block_rank_in_cluster();
  const BlockTile tile = block_tile(scheduler, int(P::block_x()), int(P::block_y()));
  const int tiles_n = mainloop.N / kTileN;
  const bool owns_tile = tile.tile_col < tiles_n;
  const int k_blocks = mainloop.K / kTileK;

  // ---- pipeline barriers (warp 0) and the cluster's done test (block rank 0, thread 0)
  Pipeline<P> pipeline(storage.pipeline, kStageBytesA + (owns_tile ? kStageBytesB : 0u), P::thread_index() == 0,
                       kConsumerWarpGroups * kWarpGroupThreads);
  if (P::thread_index() == 0 && block_rank == 0) {
    P::store(&storage.cluster_done, ep::signal_done(mainloop.sync) ? 1u : 0u);
  }
  // Publishes the barrier initialisation and rank 0's reading to the whole cluster.
  P::cluster_sync();
  const uint32_t done = P::load_shared_rank(&storage.cluster_done, 0);
  // Rank 0 stays until every block has read its flag.
  P::cluster_sync();
  if (done != 0) return;

  if (warp_group == 0) {
    // ---------------------------------------------------------------- producer
    P::template setmaxnreg_dec<kProducerRegisters>();
    if (P::thread_index() != 0) return;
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
    // Every block of the cluster receives each block's part of A (seeded fault 3: the
    // mask leaves out the last block, whose stages then never fill).
    const uint16_t cluster_mask =
        uint16_t((1u << (kSeededFault == 3 ? kClusterN - 1 : kClusterN)) - 1u);

    Stage write = Stage::producer_start();
    for (int k = 0; k < k_blocks; ++k) {
      pipeline.producer_acquire(write);
      uint64_t& full = *pipeline.producer_barrier(write);
      const int stage = write.index;
      P::copy(mainloop.tma_a.with(full, cluster_mask), tAgA(_, _, _, k), tAsA(_, _, _, stage));
      if (owns_tile) P::copy(mainloop.tma_b.with(full), tBgB(_, _, _, k), tBsB(_, _, _, stage));
      ++write;
    }
    // Stay until every consumer of the cluster has released every stage this block wrote to
    // (their releases arrive on this block's barriers).
    pipeline.producer_tail(write);
    return;
  }

  // ------------------------------------------------------------------ consumers
  P::template setmaxnreg_inc<kConsumerRegisters>();
  Stage read;
  if (!owns_tile) {
    // An idle block's stages still receive the cluster's A, and its release is what lets
    // the other blocks' producers refill them; it multiplies nothing.
    for (int k = 0; k < k_blocks; ++k) {
      pipeline.consumer_wait(read);
      pipeline.consumer_release(read);
      ++read;
    }
    return;
  }
  const int consumer = int(P::thread_index()) - kWarpGroupThreads;  // 0..255: the transcript index
  typename Traits::TiledMma tiled_mma;
  auto thr_mma = tiled_mma.get_slice(consumer);
  Tensor sA = make_tensor(make_smem_ptr(storage.a), typename Traits::SmemLayoutA{});
  Tensor sB = make_tensor(make_smem_ptr(storage.b), typename Traits::SmemLayoutB{});
  Tensor tCsA = thr_mma.partition_A(sA);  // (MMA,1,4,S)
  Tensor tCsB = thr_mma.partition_B(sB);  // (MMA,1,4,S)
  Tensor tCrA = P::make_fragment_A(thr_mma, tCsA);
  Tensor tCrB = seeded_descriptors(P::make_fragment_B(thr_mma, tCsB));
  Tensor acc = P::make_accumulators(tiled_mma, Shape<Int<kTileM>, Int<kTileN>>{});  // (MMA,1,1)
  static_assert(decltype(size(acc))::value == kovra::hopper_layout::kCellsPerTranscript,
                "a thread's accumulators are one transcript");

  Transcript transcript;
  transcript.clear();
  // K blocks per fold, counted down so that the loop does no division.
  const int fold_every = mainloop.rank / kTileK;
  int until_fold = fold_every;

  [[maybe_unused]] int step = 0;
  const auto fold = [&] {
    uint32_t folded;
    const uint32_t v = transcript.fold(acc, folded);
    if constexpr (kDebug) {
      // 6: the dump's tiles counted along N.
      const int dump_m = kSeededFault == 6 ? mainloop.N / kTileN * kTileM : mainloop.M;
      if (step < dump.steps) dump_step(dump, dump_m, mainloop.rank, tile, consumer, step, v, folded, acc);
      ++step;
    }
  };

  tiled_mma.accumulate_ = GMMA::ScaleOut::Zero;
  for (int k = 0; k < k_blocks; ++k) {
    pipeline.consumer_wait(read);
    const int stage = read.index;
    P::fence_operand(acc);
    P::wgmma_fence();
    CUTE_UNROLL
    for (int kb = 0; kb < size<2>(tCrA); ++kb) {
      P::gemm(tiled_mma, tCrA(_, _, kb, stage), tCrB(_, _, kb, stage), acc);
      tiled_mma.accumulate_ = GMMA::ScaleOut::One;
    }
    P::wgmma_commit();
    const bool folds = --until_fold == 0;
    // Seeded fault 1: the fold reads the accumulators before the wait for their MMAs.
    if constexpr (kSeededFault == 1) {
      if (folds) fold();
    }
    // The stage is free once this K block's MMAs have read it; the fold needs their results.
    // (Seeded fault 4: the stage is released before the wait, while the MMAs may still read it.)
    if constexpr (kSeededFault == 4) pipeline.consumer_release(read);
    P::template wgmma_wait<0>();
    P::fence_operand(acc);
    if constexpr (kSeededFault != 4) pipeline.consumer_release(read);
    ++read;
    if (folds) {
      until_fold = fold_every;
      if constexpr (kSeededFault != 1) fold();
    }
  }

  if (ep::signal_done(mainloop.sync)) return;
  ep::finish_candidate<ep::HopperCells>(mainloop.header, mainloop.sync, mainloop.key, mainloop.target,
                                        transcript.state, uint32_t(tile.tile_row), uint32_t(tile.tile_col),
                                        kTileM, kTileN, consumer);
}

template <class Traits, class Scheduler>
__global__ void __launch_bounds__(hopper_gemm::kThreads, 1)
    hopper_gemm_ws(const __grid_constant__ CollectiveMainloop::Params mainloop,
                   const __grid_constant__ CollectiveEpilogue::Params epilogue,
                   const __grid_constant__ typename Scheduler::Params scheduler) {
  (void)epilogue;
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
  hopper_gemm_body<Traits, Scheduler, false, hopper_gemm::DevicePrimitives>(mainloop, scheduler,
                                                                            kovra::JackpotDumpArgs{});
#endif
}

// The debug instance: the same launch with the jackpot dump as a fourth parameter block.
template <class Traits, class Scheduler>
__global__ void __launch_bounds__(hopper_gemm::kThreads, 1)
    hopper_gemm_ws_debug(const __grid_constant__ CollectiveMainloop::Params mainloop,
                         const __grid_constant__ CollectiveEpilogue::Params epilogue,
                         const __grid_constant__ typename Scheduler::Params scheduler,
                         const __grid_constant__ kovra::JackpotDumpArgs dump) {
  (void)epilogue;
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
  hopper_gemm_body<Traits, Scheduler, true, hopper_gemm::DevicePrimitives>(mainloop, scheduler, dump);
#endif
}

}  // namespace vorex
