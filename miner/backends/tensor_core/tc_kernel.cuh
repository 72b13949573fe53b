#pragma once
// The tensor-core mining kernel, written once for every family (traits in tc_traits.h).
//
// What one thread block computes, for the tile (tile_row, tile_col) of the M x N product
// A * B^T (A: M x K, B: N x K, int8, row-major, K contiguous):
//   1. the int32 accumulators of the tile over K, one K step (kTileK) at a time, through
//      the family's copy pipeline and tensor-core MMA;
//   2. after every `rank` K values, for each candidate of the tile (2 rows x 64 columns),
//      the XOR of its 128 accumulators folded into the candidate's 16-word transcript;
//   3. after K, the keyed BLAKE3 hash of every candidate's transcript and its comparison
//      with the target; one hitting candidate is reported under the HostSignalSync lock.
// The debug instance also writes the jackpot dump at every fold.
//
// Assumptions (checked by the host operations before launch): M, N multiples of the tile,
// K and rank multiples of kTileK, rank >= kTileK. Offsets are 64-bit throughout.
//
// The kernels themselves are declared by each unit in its own namespace (thin __global__
// wrappers around the device functions here), so every family has its own kernel names.
//
// Every function here is templated on a primitives policy P (tc_device.cuh): barriers,
// shared-memory accesses and atomics, copies, MMAs, thread and block indices. The GPU
// instance uses DevicePrimitives; the tests run this same code on the host under an
// emulating policy.

#include <cstdint>

#include "backends/mining_epilogue.h"
#include "backends/tensor_core/tc_candidates.h"
#include "backends/tensor_core/tc_device.cuh"
#include "backends/tensor_core/tc_params.h"
#include "backends/tensor_core/tc_traits.h"

// Test builds seed one known fault (1 to 9, see the uses below) to show that the host
// emulation catches it; the program is never built with one.
#ifndef KOVRA_TC_SEEDED_FAULT
#define KOVRA_TC_SEEDED_FAULT 0
#endif

namespace kovra::tc {

static constexpr int kSeededFault = KOVRA_TC_SEEDED_FAULT;

// ---------------------------------------------------------------------------------------
// Slots: the candidates one thread touches. A thread's accumulator i sits at the thread's
// base cell plus a compile-time offset (dr, dc); its candidate depends on the offset alone
// through (dr / 64, whether dr % 32 is 0, dc / 64). The coordinate test walks every thread
// of every family and proves that this slot names exactly one candidate per thread.
template <class T>
struct Slots {
  static constexpr int kColGroups = T::kTileN / 64;
  static constexpr int kCount = (T::kTileM / 64) * 2 * kColGroups;
  CUTE_HOST_DEVICE static constexpr int of(int dr, int dc) {
    return ((dr / 64) * 2 + ((dr % 32) != 0 ? 1 : 0)) * kColGroups + dc / 64;
  }
};

// The fold's reduction across an MMA quad. The four lanes of a quad (lanes 4q .. 4q + 3) hold
// the same rows, so every slot names the same candidate in all four (the coordinate test
// proves it). Slot s = (2a + h) * kColGroups + b (a: 64-row half, h: whether the rows are the
// second of their 32-row group, b: 64-column group). A reduce-scatter of two shuffle rounds
// leaves lane t of the quad with the quad's XOR of the kColGroups slots a = t / 2, h = t % 2,
// so that each candidate's quad partial is held by exactly one lane.
//
// The partials meet in one shared word per candidate. Candidates of one slot in one warp
// differ in their low five bits only by rows (bits 0-2: the lane's quad, bit 3 or 4: h), and
// by the 64-row half a in bit 5; the word of candidate c flips bit kSwizzleBit (the bit the
// warp's position along M sets in c) with bit 5, so the 32 lanes of a warp meet 32 different
// banks in each atomic, and a warp's 32 consecutive candidates stay in 32 banks.
template <class T>
struct QuadFold {
  using S = Slots<T>;
  static_assert(T::kTileM == 128, "two 64-row halves: (half, second row group) names a quad lane");
  static constexpr int kKept = S::kColGroups;                 // partials a lane keeps
  static constexpr int kCandidateColStride = (T::kTileM / 64) * 32;  // next 64-column group
  static constexpr int kAtomRows = decltype(size<0>(typename T::TiledMma::AtomShape_MNK{}))::value;
  static constexpr int kSwizzleBit = kAtomRows == 16 ? 4 : 3;

  // The slot that lane `lane` keeps for column group b.
  CUTE_HOST_DEVICE static constexpr int kept_slot(int lane, int b) {
    return (2 * ((lane >> 1) & 1) + (lane & 1)) * S::kColGroups + b;
  }
  // The shared word of candidate c (a bijection of 0 .. kCandidates - 1 onto itself).
  CUTE_HOST_DEVICE static constexpr uint32_t word_of(uint32_t c) {
    return c ^ (((c >> 5) & 1u) << kSwizzleBit);
  }
};

// Per-thread coordinates of the accumulators: the identity tensor of the tile, partitioned
// like the accumulators.
template <class T>
CUTE_HOST_DEVICE auto accumulator_coords(int thread) {
  auto mma = Derived<T>::tiled_mma();
  auto cC = make_identity_tensor(make_shape(Int<T::kTileM>{}, Int<T::kTileN>{}));
  return mma.get_slice(thread).partition_C(cC);  // (MMA,MMA_M,MMA_N) -> (row, col)
}

// The accumulator fragment of one thread, (MMA,MMA_M,MMA_N) int32.
template <class T>
CUTE_HOST_DEVICE auto make_accumulators(int thread) {
  auto mma = Derived<T>::tiled_mma();
  return mma.get_slice(thread).partition_fragment_C(
      make_identity_tensor(make_shape(Int<T::kTileM>{}, Int<T::kTileN>{})));
}

// Hides a value from the optimiser, so that address arithmetic that depends on it is
// computed where it is used (inside a fold) instead of being hoisted out of the K loop and
// kept live beside the accumulators.
CUTE_DEVICE int opaque(int x) {
#if defined(__CUDA_ARCH__)
  asm volatile("" : "+r"(x));
#endif
  return x;
}

// ---------------------------------------------------------------------------------------
// Mainloop: accumulates the tile product over K. `after_k_tile(kt)` runs once after the
// MMAs of K step kt, with all threads of the block, and `after_barrier(kt)` after the barrier
// that ends K step kt, before anything of the next K step (both may synchronise). With
// PrefetchFragments the registers of the next k block are loaded while the current one
// multiplies; without, each k block is loaded just before its MMAs, which frees the
// registers that the debug instance's dump needs. Given TMA descriptors (families with TMA
// stages), thread 0 loads each stage as one box per operand through the policy's TMA unit;
// otherwise the threads copy with the family's global-to-shared copy.
template <class T, class P, bool PrefetchFragments, class Accum, class AfterKTile,
          class AfterBarrier>
CUTE_DEVICE void mainloop(const int8_t* A, const int8_t* B, int64_t K, int64_t tile_row,
                          int64_t tile_col, int64_t rows_a, int64_t rows_b, char* smem,
                          Accum& tCrC, AfterKTile&& after_k_tile,
                          AfterBarrier&& after_barrier, const TmaMaps* tma = nullptr) {
  using D = Derived<T>;
  auto mma = D::tiled_mma();
  auto g2s = D::g2s_copy();
  const int tid = P::thread_index();

  // Global tensors with 64-bit row strides.
  Tensor mA = make_tensor(make_gmem_ptr(A), make_shape(rows_a, K), make_stride(K, Int<1>{}));
  Tensor mB = make_tensor(make_gmem_ptr(B), make_shape(rows_b, K), make_stride(K, Int<1>{}));
  Tensor gA = local_tile(mA, make_shape(Int<T::kTileM>{}, Int<T::kTileK>{}),
                         make_coord(tile_row, _));  // (BLK_M,BLK_K,k)
  Tensor gB = local_tile(mB, make_shape(Int<T::kTileN>{}, Int<T::kTileK>{}),
                         make_coord(tile_col, _));  // (BLK_N,BLK_K,k)

  int8_t* smem_a = reinterpret_cast<int8_t*>(smem);
  int8_t* smem_b = smem_a + cosize(typename T::SmemLayoutA{});
  Tensor sA = make_tensor(make_smem_ptr(smem_a), typename T::SmemLayoutA{});  // (BLK_M,BLK_K,PIPE)
  Tensor sB = make_tensor(make_smem_ptr(smem_b), typename T::SmemLayoutB{});  // (BLK_N,BLK_K,PIPE)

  auto thr_g2s = g2s.get_slice(tid);
  Tensor tAgA = thr_g2s.partition_S(gA);  // (CPY,CPY_M,CPY_K,k)
  Tensor tAsA = thr_g2s.partition_D(sA);  // (CPY,CPY_M,CPY_K,PIPE)
  Tensor tBgB = thr_g2s.partition_S(gB);
  Tensor tBsB = thr_g2s.partition_D(sB);

  auto thr_mma = mma.get_slice(tid);
  Tensor tCrA = thr_mma.partition_fragment_A(sA(_, _, 0));  // (MMA,MMA_M,MMA_K)
  Tensor tCrB = thr_mma.partition_fragment_B(sB(_, _, 0));  // (MMA,MMA_N,MMA_K)

  auto s2r_a = make_tiled_copy_A(typename T::S2RAtomA{}, mma);
  auto s2r_b = make_tiled_copy_B(typename T::S2RAtomB{}, mma);
  auto thr_s2r_a = s2r_a.get_slice(tid);
  auto thr_s2r_b = s2r_b.get_slice(tid);
  Tensor tXsA = thr_s2r_a.partition_S(sA);  // (CPY,MMA_M,MMA_K,PIPE)
  Tensor tXrA = thr_s2r_a.retile_D(tCrA);   // (CPY,MMA_M,MMA_K)
  Tensor tXsB = thr_s2r_b.partition_S(sB);
  Tensor tXrB = thr_s2r_b.retile_D(tCrB);
  [[maybe_unused]] const auto fragments = P::fragments(tCrA, tCrB);

  const int k_tiles = int(size<3>(tAgA));
  // A K step holds kBlocks MMA k blocks. One shared-to-register copy may load several of
  // them at once (Turing: an ldmatrix.x4 fills two 8x8x16 k blocks), so the copy views have
  // kBlocks / kPerCopy k blocks: copy block j fills MMA k blocks j * kPerCopy ..
  // (j + 1) * kPerCopy - 1, and is loaded when the first of them is due.
  constexpr int kBlocks = decltype(size<2>(tCrA))::value;
  constexpr int kCopyBlocksA = decltype(size<2>(tXrA))::value;
  constexpr int kCopyBlocksB = decltype(size<2>(tXrB))::value;
  static_assert(kBlocks % kCopyBlocksA == 0 && kBlocks % kCopyBlocksB == 0,
                "a copy block fills whole MMA k blocks");
  static_assert(decltype(cosize(tXrA.layout()))::value <= decltype(cosize(tCrA.layout()))::value &&
                    decltype(cosize(tXrB.layout()))::value <= decltype(cosize(tCrB.layout()))::value,
                "the copy views stay inside the register fragments");
  constexpr int kPerCopyA = kBlocks / kCopyBlocksA;
  constexpr int kPerCopyB = kBlocks / kCopyBlocksB;
  // Loads the fragments of the copy blocks that begin at MMA k block kb of a stage.
  auto load_fragments = [&](auto const& tXsA_stage, auto const& tXsB_stage, int kb) {
    if constexpr (kSeededFault == 6) {  // copy block indexed by MMA k block
      P::copy(s2r_a, tXsA_stage(_, _, kb), tXrA(_, _, kb));
      P::copy(s2r_b, tXsB_stage(_, _, kb), tXrB(_, _, kb));
      return;
    }
    if (kb % kPerCopyA == 0) {
      P::copy(s2r_a, tXsA_stage(_, _, kb / kPerCopyA), tXrA(_, _, kb / kPerCopyA));
    }
    if (kb % kPerCopyB == 0) {
      P::copy(s2r_b, tXsB_stage(_, _, kb / kPerCopyB), tXrB(_, _, kb / kPerCopyB));
    }
  };

  if constexpr (!T::kAsyncCopy) {
    // One stage, synchronous copies: load, barrier, multiply, barrier.
    CUTE_NO_UNROLL
    for (int kt = 0; kt < k_tiles; ++kt) {
      P::copy(g2s, tAgA(_, _, _, kt), tAsA(_, _, _, 0));
      P::copy(g2s, tBgB(_, _, _, kt), tBsB(_, _, _, 0));
      P::sync();
      CUTE_UNROLL
      for (int kb = 0; kb < kBlocks; ++kb) {
        load_fragments(tXsA(_, _, _, 0), tXsB(_, _, _, 0), kb);
        P::gemm(mma, tCrA(_, _, kb), tCrB(_, _, kb), tCrC);
      }
      P::sync();
      after_k_tile(kt);
      after_barrier(kt);
    }
  } else {
    // The MMAs of one stage's K step. The first fragments are loaded at its start rather than
    // at the end of the previous step, so that none is loaded after the last K step;
    // `at_first_block` runs once they are loaded.
    auto multiply_stage = [&](auto const& tXsA_p, auto const& tXsB_p, auto&& at_first_block) {
      if constexpr (PrefetchFragments) load_fragments(tXsA_p, tXsB_p, 0);
      CUTE_UNROLL
      for (int kb = 0; kb < kBlocks; ++kb) {
        if constexpr (PrefetchFragments) {
          if (kb + 1 < kBlocks) load_fragments(tXsA_p, tXsB_p, kb + 1);
        } else {
          load_fragments(tXsA_p, tXsB_p, kb);
        }
        if (kb == 0) at_first_block();
        P::gemm(mma, tCrA(_, _, kb), tCrB(_, _, kb), tCrC);
      }
    };

    if constexpr (D::kTma) {
      if (tma != nullptr) {
        // TMA pipeline: stage s is filled by one box of A and one of B, whose bytes complete
        // the stage's transaction barrier; thread 0 refills a stage once every thread has
        // finished reading it (the barrier that ends its K step).
        constexpr int kPipe = T::kStages;
        uint64_t* full = reinterpret_cast<uint64_t*>(smem + D::kStageBytes);
        if (tid == 0) {
          CUTE_UNROLL
          for (int p = 0; p < kPipe; ++p) P::mbarrier_init(&full[p], 1);
          P::fence_barrier_init();
        }
        P::sync();
        auto issue = [&](int kt, int stage) {
          using Op = typename T::TmaCopyOp;
          P::mbarrier_arrive_expect_tx(&full[stage], D::kStageBytesA + D::kStageBytesB);
          P::template tma_copy<Op>(&tma->a, &full[stage], smem_a + stage * D::kStageBytesA,
                                   int32_t(kt * T::kTileK), int32_t(tile_row * T::kTileM));
          P::template tma_copy<Op>(&tma->b, &full[stage], smem_b + stage * D::kStageBytesB,
                                   int32_t(kt * T::kTileK), int32_t(tile_col * T::kTileN));
        };
        if (tid == 0) {
          CUTE_UNROLL
          for (int p = 0; p < kPipe; ++p) {
            if (p < k_tiles) issue(p, p);
          }
        }
        // 9: the stage refilled before the barrier that ends its reads.
        constexpr bool kRefillEarly = kSeededFault == 9;
        CUTE_NO_UNROLL
        for (int kt = 0; kt < k_tiles; ++kt) {
          const int stage = kt % kPipe;
          // 8: a wait on the other parity (the phase before, which returns at once).
          P::mbarrier_wait(&full[stage], ((kt / kPipe) & 1) ^ (kSeededFault == 8 ? 1 : 0));
          multiply_stage(tXsA(_, _, _, stage), tXsB(_, _, _, stage), [] {});
          after_k_tile(kt);
          if (kRefillEarly && tid == 0 && kt + kPipe < k_tiles) issue(kt + kPipe, stage);
          P::sync();
          if (!kRefillEarly && tid == 0 && kt + kPipe < k_tiles) issue(kt + kPipe, stage);
          after_barrier(kt);
        }
        return;
      }
    }

    // cp.async pipeline of kStages: kStages - 1 K steps in flight while one is multiplied;
    // the fragments of the next k block are loaded while the current one multiplies.
    constexpr int kPipe = T::kStages;
    int k_tile_count = k_tiles;
    int k_tile_next = 0;
    CUTE_UNROLL
    for (int p = 0; p < kPipe - 1; ++p) {
      P::copy(g2s, tAgA(_, _, _, k_tile_next), tAsA(_, _, _, p));
      P::copy(g2s, tBgB(_, _, _, k_tile_next), tBsB(_, _, _, p));
      P::cp_async_fence();
      --k_tile_count;
      if (k_tile_count > 0) ++k_tile_next;
    }
    int pipe_read = 0;
    int pipe_write = kPipe - 1;
    Tensor tXsA_p = tXsA(_, _, _, pipe_read);
    Tensor tXsB_p = tXsB(_, _, _, pipe_read);
    P::template cp_async_wait<kPipe - 2>();
    P::sync();

    CUTE_NO_UNROLL
    for (int kt = 0; kt < k_tiles; ++kt) {
      // The next K step's copy is issued once the first fragments of this one are loaded.
      multiply_stage(tXsA_p, tXsB_p, [&] {
        if (k_tile_count > 0) {
          const int stage = kSeededFault == 3 ? pipe_read : pipe_write;  // 3: the stage being read
          P::copy(g2s, tAgA(_, _, _, k_tile_next), tAsA(_, _, _, stage));
          P::copy(g2s, tBgB(_, _, _, k_tile_next), tBsB(_, _, _, stage));
        }
        P::cp_async_fence();
        --k_tile_count;
        if (k_tile_count > 0) ++k_tile_next;
        pipe_write = pipe_read;
        pipe_read = (pipe_read == kPipe - 1) ? 0 : pipe_read + 1;
      });
      // The fold runs with no fragments of the next K step live.
      after_k_tile(kt);
      tXsA_p = tXsA(_, _, _, pipe_read);
      tXsB_p = tXsB(_, _, _, pipe_read);
      // 2: a wait one group too shallow; 1: no barrier after it.
      P::template cp_async_wait<kSeededFault == 2 ? kPipe - 1 : kPipe - 2>();
      if constexpr (kSeededFault != 1) P::sync();
      after_barrier(kt);
    }
    P::template cp_async_wait<0>();
    P::sync();
  }
}

// ---------------------------------------------------------------------------------------
// Transcripts of the block's candidates; thread n owns candidate n. A fold has two halves:
// `publish`, after the MMAs of the K step, reduces the accumulators by candidate into one
// shared XOR word per candidate (QuadFold), and `collect`, after the barrier that ends the K
// step, reads the thread's own word, clears it and folds it into the transcript.
//
// The words live in registers, or, where the family's static shared memory holds them
// (Turing), in shared memory word-major (word w of candidate n at w * kCandidates + n). In
// registers they rotate: the word to fold next is always reg[0], so no fold selects a word by
// its index. The XOR words take the static shared memory in the first case; in the second,
// the pipeline's single stage, which is idle only between the K step's last barrier and the
// next copy, so that fold publishes and collects between barriers of its own.
template <class T, class P>
struct Transcript {
  using Q = QuadFold<T>;
  static constexpr int kCandidates = Derived<T>::kCandidates;
  static constexpr bool kShared = T::kStaticSmem >= kCandidates * kTranscriptWords * 4;
  static_assert(!kShared || !T::kAsyncCopy, "XOR words borrow the only pipeline stage");
  uint32_t reg[kShared ? 1 : kTranscriptWords];  // reg[i]: word (folds + i) mod 16
  uint32_t* words_smem;
  uint32_t* xor_smem;
  uint32_t publish_word;  // the word of this lane's first kept candidate
  uint32_t collect_word;  // the word of the thread's own candidate

  template <class Coords>
  CUTE_DEVICE void init(uint32_t* static_smem, char* stage_smem, const Coords& tCcC) {
    using S = Slots<T>;
    const int n = P::thread_index();
    // The candidate of this lane's first kept slot, from the slots' representative cells.
    int rep_dr[S::kCount] = {}, rep_dc[S::kCount] = {};
    CUTE_UNROLL
    for (int i = 0; i < size(tCcC); ++i) {
      const auto off = tCcC.layout()(i);
      const int slot = S::of(int(get<0>(off)), int(get<1>(off)));
      rep_dr[slot] = int(get<0>(off));
      rep_dc[slot] = int(get<1>(off));
    }
    const int first = Q::kept_slot(n % 32, 0);
    int dr = 0, dc = 0;
    CUTE_UNROLL
    for (int slot = 0; slot < S::kCount; ++slot) {
      if (slot == first) dr = rep_dr[slot], dc = rep_dc[slot];
    }
    publish_word = Q::word_of(uint32_t(epilogue::candidate_of_cell(
        int(get<0>(tCcC(0))) + dr, int(get<1>(tCcC(0))) + dc, T::kTileM)));
    collect_word = Q::word_of(uint32_t(n));
    if constexpr (kShared) {
      words_smem = static_smem;
      xor_smem = reinterpret_cast<uint32_t*>(stage_smem);
      CUTE_UNROLL
      for (int w = 0; w < kTranscriptWords; ++w) P::store(words_smem + w * kCandidates + n, 0u);
    } else {
      xor_smem = static_smem;
      CUTE_UNROLL
      for (int w = 0; w < kTranscriptWords; ++w) reg[w] = 0;
      P::store(xor_smem + collect_word, 0u);
    }
    P::sync();
  }

  // XORs the accumulators by candidate into the candidates' shared words: by slot in the
  // thread, across the quad by a reduce-scatter of shuffles, then one atomic per kept slot.
  template <class Accum, class Coords>
  CUTE_DEVICE void reduce(const Accum& tCrC, const Coords& tCcC) {
    using S = Slots<T>;
    constexpr int kG = S::kColGroups;
    uint32_t part[S::kCount];
    CUTE_UNROLL
    for (int slot = 0; slot < S::kCount; ++slot) part[slot] = 0;
    CUTE_UNROLL
    for (int i = 0; i < size(tCrC); ++i) {
      const auto off = tCcC.layout()(i);
      part[S::of(int(get<0>(off)), int(get<1>(off)))] ^= uint32_t(tCrC(i));
    }
    const int lane = P::thread_index() % 32;
    const bool odd_h = (lane & 1) != 0;   // keeps h = 1
    const bool odd_a = (lane & 2) != 0;   // keeps a = 1
    // Round 1, with lane ^ 1: keep one row group, send the other.
    uint32_t half[2 * kG];  // (a, b) -> a * kG + b
    CUTE_UNROLL
    for (int ab = 0; ab < 2 * kG; ++ab) {
      const int a = ab / kG, b = ab % kG;
      const uint32_t lo = part[(2 * a) * kG + b], hi = part[(2 * a + 1) * kG + b];
      const uint32_t keep = odd_h ? hi : lo;
      half[ab] = keep ^ P::shfl_xor(odd_h ? lo : hi, 1);
    }
    // Round 2, with lane ^ 2: keep one 64-row half, send the other; then publish.
    CUTE_UNROLL
    for (int b = 0; b < kG; ++b) {
      const uint32_t lo = half[b], hi = half[kG + b];
      const uint32_t keep = odd_a ? hi : lo;
      const uint32_t quad = keep ^ P::shfl_xor(odd_a ? lo : hi, 2);
      P::atomic_xor(xor_smem + publish_word + b * Q::kCandidateColStride, quad);
    }
  }

  // After the MMAs of a K step that ends a fold. In registers, only the reduction; the
  // barrier that ends the K step separates it from `collect`.
  template <class Accum, class Coords>
  CUTE_DEVICE void publish(const Accum& tCrC, const Coords& tCcC) {
    if constexpr (!kShared) reduce(tCrC, tCcC);
  }

  // After the barrier that ends the K step of fold `step`: the XOR of the thread's own
  // candidate (v) and its new transcript word. The XOR word is cleared for the next fold,
  // which publishes after at least one more barrier (the caller adds one when folds are a
  // single K step apart).
  template <class Accum, class Coords>
  CUTE_DEVICE void collect(int step, const Accum& tCrC, const Coords& tCcC, uint32_t& v_out,
                           uint32_t& word_out) {
    const int n = P::thread_index();
    if constexpr (kShared) {
      if constexpr (kSeededFault != 4) P::store(xor_smem + collect_word, 0u);  // 4: no XOR reset
      P::sync();
      reduce(tCrC, tCcC);
      P::sync();
      v_out = P::load(xor_smem + collect_word);
      uint32_t* slot = words_smem + (step % kTranscriptWords) * kCandidates + n;
      word_out = transcript_fold_word(P::load(slot), v_out);
      P::store(slot, word_out);
      P::sync();
    } else {
      v_out = P::load(xor_smem + collect_word);
      if constexpr (kSeededFault != 4) P::store(xor_smem + collect_word, 0u);
      word_out = transcript_fold_word(reg[0], v_out);
      CUTE_UNROLL
      for (int w = 0; w + 1 < kTranscriptWords; ++w) reg[w] = reg[w + 1];
      reg[kTranscriptWords - 1] = word_out;
    }
  }

  // The 16 words after `folds` folds.
  CUTE_DEVICE void words(int folds, uint32_t out[kTranscriptWords]) const {
    CUTE_UNROLL
    for (int w = 0; w < kTranscriptWords; ++w) {
      if constexpr (kShared) {
        out[w] = P::load(words_smem + w * kCandidates + P::thread_index());
      } else {
        out[w] = reg[w];
      }
    }
    if constexpr (!kShared) {
      // reg[i] holds word (folds + i) mod 16: rotate right by folds mod 16.
      CUTE_NO_UNROLL
      for (int r = folds % kTranscriptWords; r > 0; --r) {
        const uint32_t last = out[kTranscriptWords - 1];
        CUTE_UNROLL
        for (int w = kTranscriptWords - 1; w > 0; --w) out[w] = out[w - 1];
        out[0] = last;
      }
    }
  }
};

// ---------------------------------------------------------------------------------------
// Jackpot dump of one fold: the owner's entry, then every accumulator into its candidate's
// value run.
template <class T, class P, class Accum, class Coords>
CUTE_DEVICE void dump_step(const MineParams& p, int step, uint32_t v, uint32_t word,
                           const Accum& tCrC, const Coords& tCcC) {
  constexpr int kCandidates = Derived<T>::kCandidates;
  // The tile is recomputed here rather than kept live through the K loop.
  const uint32_t tiles_m = uint32_t(p.M / T::kTileM);
  const TileCoord tile = block_tile(opaque(P::block_index()), p.N / T::kTileN, T::kGroup);
  const uint32_t tile_row = uint32_t(tile.tile_row);
  const uint32_t tile_col = uint32_t(tile.tile_col);
  const int n = opaque(P::thread_index());
  epilogue::write_jackpot_entry(
      p.entries,
      epilogue::jackpot_entry_index(p.steps, kCandidates, tiles_m, tile_row, tile_col, n, step),
      tile_row, tile_col, step, (step + 1) * p.rank, v, word);
  // Entries of candidate c are c * steps past candidate 0's: the value runs are addressed
  // from candidate 0's run with 32-bit offsets (the host bounds steps so that they fit),
  // which keeps the per-value address arithmetic small beside the live accumulators.
  const uint64_t first =
      epilogue::jackpot_entry_index(p.steps, kCandidates, tiles_m, tile_row, tile_col, 0, step);
  int32_t* values = p.values + first * epilogue::kCandidateCells;
  uint32_t* counts = p.value_counts + first * epilogue::kCandidateCells;
  const uint32_t run_stride = uint32_t(p.steps) * epilogue::kCandidateCells;
  const int r0 = opaque(int(get<0>(tCcC(0))));
  const int c0 = opaque(int(get<1>(tCcC(0))));
  CUTE_UNROLL
  for (int i = 0; i < size(tCrC); ++i) {
    const auto off = tCcC.layout()(i);
    const int r = r0 + int(get<0>(off));
    const int c = c0 + int(get<1>(off));
    const uint32_t at = uint32_t(epilogue::candidate_of_cell(r, c, T::kTileM)) * run_stride +
                        uint32_t(epilogue::slot_of_cell(r, c));
    epilogue::write_jackpot_value(values, counts, at / epilogue::kCandidateCells,
                                  int(at % epilogue::kCandidateCells), uint32_t(tCrC(i)));
  }
}

// ---------------------------------------------------------------------------------------
// The mining kernel body. A family builds a mining and a debug instance (kMining, kDebug),
// or, where its traits say so, one instance that dumps when it is given dump buffers
// (kDumpWhenGiven).
enum class DumpMode { kMining, kDebug, kDumpWhenGiven };

// The dynamic shared memory of a family: TMA boxes with the 128-byte swizzle land on
// 1024-byte boundaries, so those families declare it 1024-byte aligned (it then starts past
// the static shared memory at the next such boundary); the others take the policy's.
template <class T, class P>
CUTE_DEVICE char* family_dynamic_smem() {
  if constexpr (Derived<T>::kTma) {
    return P::template aligned_dynamic_smem<1024>();
  } else {
    return P::dynamic_smem();
  }
}

// R = 1: rank is one K step (rank 128), so every K step ends a fold and the fold test is
// compile-time; R = 0: any rank that is a multiple of the K step.
template <class T, DumpMode Mode, class P = DevicePrimitives, int R = 0>
CUTE_DEVICE void mine(const MineParams& p, const TmaMaps* tma = nullptr) {
  using D = Derived<T>;
  static_assert(D::kCandidates == T::kThreads, "one candidate per thread");
  char* dyn_smem = family_dynamic_smem<T, P>();
  uint32_t* static_smem = P::template static_smem<T::kStaticSmem>();
  // Block-wide flag, in the pipeline's shared memory: used before the first copy is issued
  // (Transcript::init synchronises first) and after the last one has landed.
  int* s_flag = reinterpret_cast<int*>(dyn_smem + D::kDynamicSmem - sizeof(int));
  static_assert(!D::kTma || D::kDynamicSmem - D::kStageBytes >= T::kStages * 8 + 4,
                "the flag lies past the transaction barriers");

  const int tid = P::thread_index();
  const int64_t tiles_m = p.M / T::kTileM;
  const TileCoord tile = block_tile(P::block_index(), p.N / T::kTileN, T::kGroup);
  if (tile.tile_row >= tiles_m) return;  // surplus block of the last group

  // ---- A block that starts after a hit was reported does no work.
  if (tid == 0) P::store(s_flag, epilogue::signal_done(p.sync) ? 1 : 0);
  P::sync();
  if (P::load(s_flag)) return;

  Tensor tCcC = accumulator_coords<T>(tid);  // (MMA,MMA_M,MMA_N) -> (row, col)
  Tensor tCrC = make_accumulators<T>(tid);   // (MMA,MMA_M,MMA_N)
  clear(tCrC);
  [[maybe_unused]] const auto fragments = P::fragments(tCrC);
  Transcript<T, P> transcript;
  transcript.init(static_smem, dyn_smem, tCcC);

  // ---- Mainloop, folding the transcripts after every `rank` K values. A fold publishes
  // before the barrier that ends its K step and collects after it; when folds are one K step
  // apart, one more barrier keeps the next publish from the words still being collected.
  const int k_per_fold = R == 1 ? 1 : p.rank / T::kTileK;
  int until_fold = k_per_fold;
  int step = 0;
  constexpr bool kMayDump = Mode != DumpMode::kMining;
  const bool dump = Mode == DumpMode::kDebug || (kMayDump && p.entries != nullptr);
  mainloop<T, P, !kMayDump>(
      p.A, p.B, p.K, tile.tile_row, tile.tile_col, p.M, p.N, dyn_smem, tCrC,
      [&](int) {
        if (--until_fold == 0) transcript.publish(tCrC, tCcC);
      },
      [&](int) {
        if (until_fold != 0) return;
        until_fold = k_per_fold;
        uint32_t v, word;
        transcript.collect(step, tCrC, tCcC, v, word);
        if constexpr (kMayDump) {
          if (dump && step < p.steps) dump_step<T, P>(p, step, v, word, tCrC, tCcC);
        }
        ++step;
        // 7: no barrier between a fold's reads and the next fold's atomics.
        if (!Transcript<T, P>::kShared && k_per_fold == 1 && kSeededFault != 7) P::sync();
      },
      tma);

  // ---- Hash and compare, unless another block has already reported.
  if (tid == 0) P::store(s_flag, epilogue::signal_done(p.sync) ? 1 : 0);
  P::sync();
  if (P::load(s_flag)) return;

  uint32_t state[kTranscriptWords];
  transcript.words(step, state);
  uint32_t hash[8];
  epilogue::transcript_hash(state, p.key, hash);
  const bool hit = epilogue::hash_meets_target(hash, p.target);

  // ---- Report: one candidate per block (the lowest hitting index) takes the lock.
  if constexpr (kSeededFault != 5) P::sync();  // 5: the flag written before its barrier
  if (tid == 0) P::store(s_flag, int(T::kThreads));
  P::sync();
  if (hit) P::atomic_min(s_flag, tid);
  P::sync();
  if (P::load(s_flag) == tid) {
    const epilogue::HitReport report{uint32_t(tile.tile_row), uint32_t(tile.tile_col), T::kTileM,
                                     T::kTileN, tid, state, hash};
    epilogue::report_hit(p.header, p.sync, report);
  }
}

// ---------------------------------------------------------------------------------------
// The debug-tile kernel body: the tile at the origin, through the mining data path.
template <class T, class P = DevicePrimitives>
CUTE_DEVICE void debug_gemm_tile(const TileParams& p) {
  char* dyn_smem = P::dynamic_smem();  // the cp.async path: offset-based swizzle
  const int tid = P::thread_index();
  Tensor tCcC = accumulator_coords<T>(tid);
  Tensor tCrC = make_accumulators<T>(tid);
  clear(tCrC);
  [[maybe_unused]] const auto fragments = P::fragments(tCrC);
  mainloop<T, P, true>(p.A, p.B, p.K, 0, 0, p.tile_m, p.tile_n, dyn_smem, tCrC, [](int) {},
                       [](int) {});
  CUTE_UNROLL
  for (int i = 0; i < size(tCrC); ++i) {
    const int64_t idx = int64_t(get<0>(tCcC(i))) * p.tile_n + get<1>(tCcC(i));
    p.C[idx] = tCrC(i);
    P::atomic_add(p.counts + idx, 1);
  }
}

// The coordinate-dump kernel body: every thread's accumulator cells, and {values per
// thread, threads} in meta (the thread count only where the family reports it).
template <class T, class P = DevicePrimitives>
CUTE_DEVICE void dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta) {
  const int tid = P::thread_index();
  Tensor tCcC = accumulator_coords<T>(tid);
  constexpr int kValues = decltype(size(tCcC))::value;
  CUTE_UNROLL
  for (int i = 0; i < kValues; ++i) {
    rows[tid * 256 + i] = uint16_t(get<0>(tCcC(i)));
    cols[tid * 256 + i] = uint16_t(get<1>(tCcC(i)));
  }
  if (tid == 0) {
    meta[0] = kValues;
    if constexpr (T::kReportsThreadCount) meta[1] = int32_t(P::block_threads());
  }
}

}  // namespace kovra::tc
