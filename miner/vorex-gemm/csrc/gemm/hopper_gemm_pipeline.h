#pragma once
// The stage ring between the Hopper GEMM's TMA producer and its MMA consumers: per stage a
// full mbarrier (the producer's arrival with the stage's transaction bytes, completed by the
// TMA loads that land in the block, its own and the cluster's multicasts) and an empty
// mbarrier (the consumers' releases; a stage of A is multicast by every block of the
// cluster's row, so each block's empty barrier counts the releases of every block that
// shares a row or column of the cluster with it). It is the protocol of CUTLASS's
// PipelineTmaAsync, written against the kernel's primitives policy P (hopper_gemm_device.cuh
// on the GPU, the block emulator's in the tests), so that the same code runs on both.

#include <cute/config.hpp>
#include <cute/layout.hpp>
#include <cute/swizzle.hpp>
#include <cute/swizzle_layout.hpp>

#include <cstdint>

#include "vorex-gemm/csrc/gemm/hopper_gemm_schedule.h"  // VOREX_GEMM_POLICY_CALLS

namespace vorex {
namespace hopper_gemm {

template <int Stages>
struct PipelineStorage {
  uint64_t full[Stages];
  uint64_t empty[Stages];
};

// A position in the ring: the stage and the parity of its barriers' current phase.
template <int Stages>
struct StageState {
  int index = 0;
  uint32_t phase = 0;

  CUTE_HOST_DEVICE void operator++() {
    if (++index == Stages) {
      index = 0;
      phase ^= 1u;
    }
  }
  // The producer starts on the phase before the first: every stage is empty.
  CUTE_HOST_DEVICE static StageState producer_start() { return StageState{0, 1u}; }
};

// One block's view of the ring in a ClusterM x ClusterN cluster.
template <class P, int Stages, int ClusterM, int ClusterN>
class StagePipeline {
 public:
  static constexpr int kWarpGroupThreads = 128;
  static constexpr int kClusterSize = ClusterM * ClusterN;

  // Warp 0 initialises the barriers (one elected lane); every thread fences the
  // initialisation for the cluster, which the caller's cluster barrier then publishes.
  // `consumers`: consumer threads per block; `leader`: the producer thread that arrives on
  // the full barriers.
  VOREX_GEMM_POLICY_CALLS
  CUTE_HOST_DEVICE StagePipeline(PipelineStorage<Stages>& storage, uint32_t transaction_bytes, bool leader,
                                 uint32_t consumers)
      : storage_(storage), transaction_bytes_(transaction_bytes), leader_(leader) {
    const int warp = P::warp_index();
    if (warp == 0) {
      const uint32_t warp_groups = (consumers + kWarpGroupThreads - 1) / kWarpGroupThreads;
      const uint32_t releases = kClusterSize > 1 ? uint32_t(ClusterM + ClusterN - 1) * warp_groups : consumers;
      if (P::elect_one()) {
        for (int i = 0; i < Stages; ++i) {
          P::mbarrier_init(&storage_.full[i], 1u);
          P::mbarrier_init(&storage_.empty[i], releases);
        }
      }
    }
    P::fence_barrier_init();
    // Each consumer warp group spreads its releases over its threads: thread 8j of the warp
    // group's warp w releases to block dst(w, j) of a 4 x 4 table, when that block exists
    // and shares the cluster row or column of this block.
    if (kClusterSize == 1) {
      signalling_ = true;
      release_block_ = 0;
    } else {
      const int in_group = int(P::thread_index()) % kWarpGroupThreads;
      const auto table = cute::composition(cute::Swizzle<2, 0, -2>{},
                                           cute::Layout<cute::Shape<cute::_4, cute::_4>, cute::Stride<cute::_4, cute::_1>>{});
      release_block_ = uint32_t(table(warp % 4, (in_group / 8) % 4));
      const uint32_t rank = P::block_rank_in_cluster();
      const uint32_t bx = rank % ClusterM, by = rank / ClusterM;
      signalling_ = in_group % 8 == 0 && release_block_ < uint32_t(kClusterSize) &&
                    (release_block_ % ClusterM == bx || release_block_ / ClusterM == by);
    }
  }

  // Producer: waits until every consumer that reads the stage has released it, then arrives
  // on the full barrier with the bytes the stage's loads will complete.
  VOREX_GEMM_POLICY_CALLS
  CUTE_HOST_DEVICE void producer_acquire(const StageState<Stages>& s) {
    P::mbarrier_wait(&storage_.empty[s.index], s.phase);
    if (leader_) P::mbarrier_arrive_expect_tx(&storage_.full[s.index], transaction_bytes_);
  }
  CUTE_HOST_DEVICE uint64_t* producer_barrier(const StageState<Stages>& s) { return &storage_.full[s.index]; }
  // Keeps the block resident until every consumer of the cluster has released every stage
  // this block's loads wrote to (their releases arrive on this block's barriers).
  VOREX_GEMM_POLICY_CALLS
  CUTE_HOST_DEVICE void producer_tail(StageState<Stages> s) {
    for (int i = 0; i < Stages; ++i) {
      P::mbarrier_wait(&storage_.empty[s.index], s.phase);
      ++s;
    }
  }

  // Consumer: waits until the stage has landed; releases it to every producer that wrote it.
  VOREX_GEMM_POLICY_CALLS
  CUTE_HOST_DEVICE void consumer_wait(const StageState<Stages>& s) {
    P::mbarrier_wait(&storage_.full[s.index], s.phase);
  }
  VOREX_GEMM_POLICY_CALLS
  CUTE_HOST_DEVICE void consumer_release(const StageState<Stages>& s) {
    P::mbarrier_arrive_cluster(&storage_.empty[s.index], release_block_, signalling_ ? 1u : 0u);
  }

 private:
  PipelineStorage<Stages>& storage_;
  uint32_t transaction_bytes_;
  bool leader_;
  bool signalling_ = false;
  uint32_t release_block_ = 0;
};

}  // namespace hopper_gemm
}  // namespace vorex
