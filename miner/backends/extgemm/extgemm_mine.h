#pragma once
// The body of the external GEMM kernel (extgemm_kernel.cu), written once against a primitives
// policy P: on the GPU the instructions themselves (tc::DevicePrimitives), in the tests the
// block emulator's host versions, so the same code is checked instruction by instruction.
//
// One block of 288 threads per 128 x 256 tile: warp 8 loads each K step of A' and B' with one
// TMA box per operand into a two-stage pipeline and keeps the 256 sub-tile transcripts; warps
// 0-7 multiply, each thread's accumulators forming one sub-tile (extgemm_traits.h), whose XOR
// it hands over at every fold and whose transcript it hashes at the end. A hit reports the
// tile and its hint. (288 threads cap a thread at 168 registers: the 128 accumulators and the
// fragments fill the computing threads, so the transcripts sit in the otherwise idle loading
// warp.)

#include <cstdint>

#include <cute/tensor.hpp>
#include <cute/arch/copy_sm90_tma.hpp>

#include "backends/extgemm/extgemm_params.h"
#include "backends/extgemm/extgemm_traits.h"
#include "contract/mining_epilogue.h"
#include "contract/subtile.h"

// Test builds seed one known fault (see its uses below) to show that the host emulation
// catches it; the image is never built with one.
#ifndef KOVRA_EXTGEMM_SEEDED_FAULT
#define KOVRA_EXTGEMM_SEEDED_FAULT 0
#endif

namespace kovra::extgemm {

static constexpr int kSeededFault = KOVRA_EXTGEMM_SEEDED_FAULT;
constexpr int kComputeThreads = 256;
constexpr int kLoader = 256;  // first thread of the loading warp

template <class P>
CUTE_DEVICE void mine(const ExtgemmTmaSlot& tma_a, const ExtgemmTmaSlot& tma_b, int K, int rank,
                      const uint32_t* target, const uint32_t* key, HostSignalSync* sync,
                      HostSignalHeader* header) {
  using T = Traits;
  // TMA boxes with the 128-byte swizzle land on 1024-byte boundaries.
  char* smem = P::template aligned_dynamic_smem<1024>();
  int8_t* smem_a = reinterpret_cast<int8_t*>(smem);
  int8_t* smem_b = smem_a + T::kStages * T::kStageBytesA;
  uint64_t* full = reinterpret_cast<uint64_t*>(smem + T::kStageBytes);  // one per stage
  int* s_flag = reinterpret_cast<int*>(smem + T::kStageBytes + 16);
  static_assert(T::kStageBytes + 24 <= kExtgemmDynamicSmem, "barriers and flags fit");

  const int tid = int(P::thread_index());
  const int tile_row = int(P::block_index());
  const int tile_col = int(P::block_index_y());

  // A block that starts after a hit was reported does no work.
  if (tid == 0) P::store(s_flag, epilogue::signal_done(sync) ? 1 : 0);
  if (tid == kLoader) {
    for (int s = 0; s < T::kStages; ++s) P::mbarrier_init(&full[s], 1);
    P::fence_barrier_init();
  }
  P::sync();
  if (P::load(s_flag)) return;

  const int k_tiles = K / kExtgemmTileK;
  auto issue = [&](int kt, int stage) {
    P::mbarrier_arrive_expect_tx(&full[stage], T::kStageBytesA + T::kStageBytesB);
    P::template tma_copy<SM90_TMA_LOAD>(tma_a.map, &full[stage], smem_a + stage * T::kStageBytesA,
                                        int32_t(kt * kExtgemmTileK), int32_t(tile_row * kExtgemmTileM));
    P::template tma_copy<SM90_TMA_LOAD>(tma_b.map, &full[stage], smem_b + stage * T::kStageBytesB,
                                        int32_t(kt * kExtgemmTileK), int32_t(tile_col * kExtgemmTileN));
  };
  if (tid == kLoader) {
    for (int p = 0; p < T::kStages && p < k_tiles; ++p) issue(p, p);
  }

  const bool computes = tid < kComputeThreads;
  const int ct = computes ? tid : 0;  // the loading warp partitions like thread 0, unused
  auto mma = typename T::TiledMma{};
  auto thr_mma = mma.get_slice(ct);
  Tensor sA = make_tensor(make_smem_ptr(smem_a), typename T::SmemLayoutA{});
  Tensor sB = make_tensor(make_smem_ptr(smem_b), typename T::SmemLayoutB{});
  Tensor tCrA = thr_mma.partition_fragment_A(sA(_, _, 0));
  Tensor tCrB = thr_mma.partition_fragment_B(sB(_, _, 0));
  Tensor tCrC = thr_mma.partition_fragment_C(
      make_identity_tensor(make_shape(Int<128>{}, Int<256>{})));
  clear(tCrC);
  [[maybe_unused]] const auto fragments = P::fragments(tCrA, tCrB, tCrC);
  auto s2r_a = make_tiled_copy_A(typename T::S2RAtomA{}, mma);
  auto s2r_b = make_tiled_copy_B(typename T::S2RAtomB{}, mma);
  auto thr_s2r_a = s2r_a.get_slice(ct);
  auto thr_s2r_b = s2r_b.get_slice(ct);
  Tensor tXsA = thr_s2r_a.partition_S(sA);
  Tensor tXrA = thr_s2r_a.retile_D(tCrA);
  Tensor tXsB = thr_s2r_b.partition_S(sB);
  Tensor tXrB = thr_s2r_b.retile_D(tCrB);
  constexpr int kBlocks = decltype(size<2>(tCrA))::value;
  static_assert(decltype(size<2>(tXrA))::value == kBlocks &&
                    decltype(size<2>(tXrB))::value == kBlocks,
                "one copy block per MMA k block");

  // The transcripts live in the loading warp: lane L keeps the 16 words of sub-tiles
  // 8 L .. 8 L + 7, which leaves the computing threads' registers to the accumulators. At a
  // fold each computing thread puts the XOR of its sub-tile into the stage it has just
  // finished reading, and the loading warp folds it in before refilling that stage.
  const int k_per_fold = rank / kExtgemmTileK;
  Tensor tCcC = accumulator_coords(ct);
  const int hint = subtile::hint_of_cell(int(get<0>(tCcC(0))), int(get<1>(tCcC(0))));

  // The two roles run separate loops (so neither role's registers count against the
  // other's) that meet at the same block-wide barrier: once per K step when the stage has
  // been read, once more at a fold when the XORs are in shared memory.
  auto block_barrier = [] { P::named_sync(kExtgemmThreads, 1); };
  uint32_t* transcripts = reinterpret_cast<uint32_t*>(smem);
  if (computes) {
    CUTE_NO_UNROLL
    for (int kt = 0; kt < k_tiles; ++kt) {
      const int stage = kt % T::kStages;
      P::mbarrier_wait(&full[stage], (kt / T::kStages) & 1);
      CUTE_UNROLL
      for (int kb = 0; kb < kBlocks; ++kb) {
        P::copy(s2r_a, tXsA(_, _, kb, stage), tXrA(_, _, kb));
        CUTE_UNROLL
        for (int ni = 0; ni < size<1>(tCrB); ++ni) {
          P::copy(s2r_b, tXsB(_, ni, kb, stage), tXrB(_, ni, kb));
          CUTE_UNROLL
          for (int mi = 0; mi < size<1>(tCrA); ++mi) {
            P::gemm(mma, tCrA(_, mi, kb), tCrB(_, ni, kb), tCrC(_, mi, ni));
          }
        }
      }
      block_barrier();  // the stage has been read
      if ((kt + 1) % k_per_fold == 0) {
        uint32_t v = 0;
        CUTE_UNROLL
        for (int i = 0; i < size(tCrC); ++i) v ^= uint32_t(tCrC(i));
        // The stores reach the async proxy before the TMA refill of the stage that the
        // barrier orders after them. 4: no fence; 5: the fence before the store.
        if constexpr (kSeededFault == 5) P::fence_view_async_shared();
        P::store(reinterpret_cast<uint32_t*>(smem_a + stage * T::kStageBytesA) + hint, v);
        if constexpr (kSeededFault != 4 && kSeededFault != 5 && kSeededFault != 6) P::fence_view_async_shared();
        block_barrier();
      }
    }
    block_barrier();  // the transcripts are in shared memory
  } else {
    constexpr int kPerLane = subtile::kHints / 32;
    const int lane = tid - kLoader;
    uint32_t kept[kPerLane][kTranscriptWords];
    CUTE_UNROLL
    for (int q = 0; q < kPerLane; ++q) {
      CUTE_UNROLL
      for (int w = 0; w < kTranscriptWords; ++w) kept[q][w] = 0;
    }
    CUTE_NO_UNROLL
    for (int kt = 0; kt < k_tiles; ++kt) {
      const int stage = kt % T::kStages;
      block_barrier();
      if ((kt + 1) % k_per_fold == 0) {
        // 1: the XORs read before the barrier that publishes them.
        if constexpr (kSeededFault != 1) block_barrier();
        const uint32_t* xors = reinterpret_cast<const uint32_t*>(smem_a + stage * T::kStageBytesA);
        const int w = ((kt + 1) / k_per_fold - 1) % kTranscriptWords;
        CUTE_UNROLL
        for (int q = 0; q < kPerLane; ++q) {
          // 3: the XOR of sub-tile lane + 32 q (sub-tile 0 still its own).
          const uint32_t v = P::load(xors + (kSeededFault == 3 ? q * 32 + lane : lane * kPerLane + q));
          CUTE_UNROLL
          for (int j = 0; j < kTranscriptWords; ++j) {
            if (j == w) kept[q][j] = transcript_fold_word(kept[q][j], v);
          }
        }
        if constexpr (kSeededFault == 1) block_barrier();
        P::syncwarp();
      }
      if (tid == kLoader && kt + T::kStages < k_tiles) {
        // 6: the loading thread fences in place of the threads that stored.
        if constexpr (kSeededFault == 6) P::fence_view_async_shared();
        issue(kt + T::kStages, stage);
      }
    }
    // Every stage is idle now: each sub-tile's transcript, word-major.
    CUTE_UNROLL
    for (int q = 0; q < kPerLane; ++q) {
      CUTE_UNROLL
      for (int w = 0; w < kTranscriptWords; ++w) {
        // 2: the sub-tile index transposed (sub-tile 0 still in place).
        P::store(transcripts + w * subtile::kHints + (kSeededFault == 2 ? q * 32 + lane : lane * kPerLane + q),
                 kept[q][w]);
      }
    }
    block_barrier();
  }

  // Hash and compare, unless another block has already reported.
  if (tid == 0) P::store(s_flag, epilogue::signal_done(sync) ? 1 : 0);
  P::sync();
  if (P::load(s_flag)) return;
  P::sync();
  if (tid == 0) P::store(s_flag, int(subtile::kHints));
  P::sync();
  uint32_t words[kTranscriptWords];
  uint32_t hash[8];
  bool hit = false;
  if (computes) {
    CUTE_UNROLL
    for (int w = 0; w < kTranscriptWords; ++w) words[w] = P::load(transcripts + w * subtile::kHints + hint);
    epilogue::transcript_hash(words, key, hash);
    hit = epilogue::hash_meets_target(hash, target);
    if (hit) P::atomic_min(s_flag, hint);
  }
  P::sync();
  if (computes && hit && P::load(s_flag) == hint) {
    const epilogue::HitReport report{uint32_t(tile_row), uint32_t(tile_col), kExtgemmTileM,
                                     kExtgemmTileN, hint, words, hash};
    epilogue::report_hit<epilogue::SubtileCells>(header, sync, report);
  }
}

}  // namespace kovra::extgemm
