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
#include <type_traits>

#include "backends/tensor_core/tc_candidates.h"
#include "backends/tensor_core/tc_device.cuh"
#include "backends/tensor_core/tc_params.h"
#include "backends/tensor_core/tc_traits.h"
#include "contract/mining_epilogue.h"

// Test builds seed one known fault (1 to 9, see the uses below) to show that the host
// emulation catches it; the program is never built with one.
#ifndef KOVRA_TC_SEEDED_FAULT
#define KOVRA_TC_SEEDED_FAULT 0
#endif

namespace kovra::tc {

static constexpr int kSeededFault = KOVRA_TC_SEEDED_FAULT;

// ---------------------------------------------------------------------------------------
// Slots: the candidates one thread touches. The tiled MMA gives each warp 64 consecutive
// columns of the tile and both rows of every candidate it touches (tc_traits.h), so a
// thread's 128 accumulators belong to four candidates, each with 32 of them. Accumulator i
// sits at the thread's base cell plus a compile-time offset (dr, dc); its candidate depends
// on the offset alone, through the 64-row half dr / 64 and whether dr % 32 is 0. The
// coordinate test walks every thread of every family and proves that each slot names
// exactly one candidate.
template <class T>
struct Slots {
  static constexpr int kCount = 4;
  CUTE_HOST_DEVICE static constexpr int of(int dr, int /*dc*/) {
    return (dr / 64) * 2 + ((dr % 32) != 0 ? 1 : 0);
  }
};

// The fold's reduction across an MMA quad. The four lanes of a quad (lanes 4q .. 4q + 3) hold
// the same rows and, between them, all 64 columns of their candidates: every slot names the
// same candidate in all four, and the quad's XOR of a slot is its candidate's whole XOR. Slot
// s = 2a + h (a: 64-row half, h: whether the rows are the second of their 32-row group). A
// reduce-scatter of two shuffle rounds (three shuffles) leaves lane t of the quad with the
// XOR of slot t, so that each thread of the block owns one candidate: the fold needs neither
// shared memory nor a barrier.
template <class T>
struct QuadFold {
  static_assert(T::kTileM == 128, "two 64-row halves: (half, second row group) names a quad lane");

  // The slot that lane `lane` keeps.
  CUTE_HOST_DEVICE static constexpr int kept_slot(int lane) { return lane & 3; }

  // The XOR of the lane's kept slot over its quad, from the thread's slot partials.
  template <class P>
  CUTE_DEVICE static uint32_t reduce(const uint32_t (&part)[Slots<T>::kCount], int lane) {
    const bool odd_h = (lane & 1) != 0;  // keeps h = 1
    const bool odd_a = (lane & 2) != 0;  // keeps a = 1
    // Round 1, with lane ^ 1: keep one row group of each half, send the other.
    uint32_t half[2];
    CUTE_UNROLL
    for (int a = 0; a < 2; ++a) {
      const uint32_t lo = part[2 * a], hi = part[2 * a + 1];
      half[a] = (odd_h ? hi : lo) ^ P::shfl_xor(odd_h ? lo : hi, 1);
    }
    // Round 2, with lane ^ 2: keep one half, send the other.
    return (odd_a ? half[1] : half[0]) ^ P::shfl_xor(odd_a ? half[0] : half[1], 2);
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

// a ^ b as one instruction of its own on the device, which the compiler keeps in the order
// written (an XOR chain it could otherwise reassociate, computing early whatever does not
// depend on the chain's head).
CUTE_DEVICE uint32_t xor_in_order(uint32_t a, uint32_t b) {
#if defined(__CUDA_ARCH__)
  asm("xor.b32 %0, %0, %1;" : "+r"(a) : "r"(b));
  return a;
#else
  return a ^ b;
#endif
}

// ---------------------------------------------------------------------------------------
// Makes the MMAs that read a fragment register wait for `value`, without changing the
// register: the value is ANDed with `hidden_zero`, a zero the compiler cannot prove (a
// kernel parameter's sign bit), and XORed into the register. Work that the MMAs do
// not otherwise need (the transcript fold) is then issued among them, where it only takes
// issue slots, instead of being left after the K step's last MMA, where it would hold back
// the barrier that ends the K step.
CUTE_DEVICE void order_before(uint32_t& frag_register, uint32_t value, uint32_t hidden_zero) {
  frag_register ^= value & hidden_zero;
}

// ---------------------------------------------------------------------------------------
// Mainloop: accumulates the tile product over K, calling the hooks of `hooks`:
//   before_row(kb, m, last, a)  before the MMAs of row m of MMA k block kb of a K step,
//                       which read the first A fragment register `a` of the row and add to
//                       the row's accumulators (kb and m known at compile time; `last`: kb is
//                       the K step's last k block, whose MMAs leave the row's accumulators as
//                       the K step ends);
//   after_row(kb, m, last)  after the MMAs of row m of k block kb;
//   after_block(kb)     after the MMAs of k block kb;
//   after_k_tile(kt)    once after the MMAs of K step kt, with all threads of the block;
//   after_barrier(kt)   after the barrier that ends K step kt, before anything of the next
//                       K step (the last two may synchronise).
// With PrefetchFragments the registers of the next k block are loaded while the current one
// multiplies; without, each k block is loaded just before its MMAs, which frees the
// registers that the debug instance's dump needs. Given TMA descriptors (families with TMA
// stages), thread 0 loads each stage as one box per operand through the policy's TMA unit;
// otherwise the threads copy with the family's global-to-shared copy.
template <class AfterKTile, class AfterBarrier>
struct KTileHooks {
  AfterKTile after_k_tile;
  AfterBarrier after_barrier;
  CUTE_HOST_DEVICE void before_row(int, int, bool, uint32_t&) {}
  CUTE_HOST_DEVICE void after_row(int, int, bool) {}
  CUTE_HOST_DEVICE void after_block(int) {}
};

// A single MMA row of a fragment as the gemm's operand: (V) -> (V, 1) for A, (V, N) ->
// (V, 1, N) for the accumulators.
template <class Frag>
CUTE_HOST_DEVICE auto mma_row_a(Frag&& a) {
  return make_tensor(a.data(), make_layout(a.layout(), Layout<_1, _0>{}));
}
template <class Frag>
CUTE_HOST_DEVICE auto mma_row_c(Frag&& c) {
  return make_tensor(c.data(), make_layout(layout<0>(c), Layout<_1, _0>{}, layout<1>(c)));
}

template <class T, class P, bool PrefetchFragments, class Accum, class Hooks>
CUTE_DEVICE void mainloop(const int8_t* A, const int8_t* B, int64_t K, int64_t tile_row,
                          int64_t tile_col, int64_t rows_a, int64_t rows_b, char* smem,
                          Accum& tCrC, Hooks& hooks, const TmaMaps* tma = nullptr) {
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

  // The MMAs of MMA k block kb, row by row, with the hooks around them; `after_first_row`
  // runs after the first row's MMAs.
  auto multiply_block = [&](int kb, auto&& after_first_row) {
    CUTE_UNROLL
    for (int m = 0; m < int(size<1>(tCrA)); ++m) {
      hooks.before_row(kb, m, kb == kBlocks - 1, recast<uint32_t>(tCrA(_, m, kb))(0));
      auto row_c = mma_row_c(tCrC(_, m, _));
      P::gemm(mma, mma_row_a(tCrA(_, m, kb)), tCrB(_, _, kb), row_c);
      hooks.after_row(kb, m, kb == kBlocks - 1);
      if (m == 0) after_first_row();
    }
    hooks.after_block(kb);
  };
  auto after_k_tile = [&](int kt) { hooks.after_k_tile(kt); };
  auto after_barrier = [&](int kt) { hooks.after_barrier(kt); };

  if constexpr (!T::kAsyncCopy) {
    // One stage, synchronous copies staged through registers: the next K step's loads are
    // issued after this one's first k block of MMAs, so that they travel under the others,
    // and stored after the barrier that ends them.
    Tensor tArA = make_fragment_like(tAsA(_, _, _, 0));
    Tensor tBrB = make_fragment_like(tBsB(_, _, _, 0));
    [[maybe_unused]] const auto staging = P::fragments(tArA, tBrB);
    P::copy(g2s, tAgA(_, _, _, 0), tAsA(_, _, _, 0));
    P::copy(g2s, tBgB(_, _, _, 0), tBsB(_, _, _, 0));
    P::sync();
    CUTE_NO_UNROLL
    for (int kt = 0; kt < k_tiles; ++kt) {
      CUTE_UNROLL
      for (int kb = 0; kb < kBlocks; ++kb) {
        load_fragments(tXsA(_, _, _, 0), tXsB(_, _, _, 0), kb);
        multiply_block(kb, [] {});
        if (kb == 0 && kt + 1 < k_tiles) {
          P::copy(g2s, tAgA(_, _, _, kt + 1), tArA);
          P::copy(g2s, tBgB(_, _, _, kt + 1), tBrB);
        }
      }
      P::sync();
      after_k_tile(kt);
      if (kt + 1 < k_tiles) {
        P::copy(g2s, tArA, tAsA(_, _, _, 0));
        P::copy(g2s, tBrB, tBsB(_, _, _, 0));
      }
      P::sync();
      after_barrier(kt);
    }
  } else {
    // The MMAs of one stage's K step. The first fragments are loaded at its start rather than
    // at the end of the previous step, so that none is loaded after the last K step; with
    // PrefetchFragments the next k block's after the first row's MMAs, so that the K step's
    // first MMAs wait for their own fragments alone. `after_first_block` runs after the MMAs
    // of the first k block, so that whatever it issues waits behind MMAs rather than in front
    // of them. With PrefetchFragments, `load_next()` runs after the first row's MMAs of the
    // last k block, where a pipeline may load the next K step's first fragments under this
    // one's last MMAs; it then says so with `first_loaded` (std::true_type), and the stage's
    // first k block is not loaded again.
    auto multiply_stage = [&](auto const& tXsA_p, auto const& tXsB_p, auto&& after_first_block,
                              auto&& load_next, auto first_loaded) {
      if constexpr (PrefetchFragments && !decltype(first_loaded)::value) {
        load_fragments(tXsA_p, tXsB_p, 0);
      }
      CUTE_UNROLL
      for (int kb = 0; kb < kBlocks; ++kb) {
        if constexpr (PrefetchFragments) {
          multiply_block(kb, [&] {
            if (kb + 1 < kBlocks) {
              load_fragments(tXsA_p, tXsB_p, kb + 1);
            } else {
              load_next();
            }
          });
        } else {
          load_fragments(tXsA_p, tXsB_p, kb);
          multiply_block(kb, [] {});
        }
        if (kb == 0) after_first_block();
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
        // 8: a wait on the other parity (the phase before, which returns at once).
        auto wait_stage = [&](int kt) {
          P::mbarrier_wait(&full[kt % kPipe], ((kt / kPipe) & 1) ^ (kSeededFault == 8 ? 1 : 0));
        };
        // With PrefetchFragments the wait for the next K step's stage and the loads of its
        // first fragments lie under the last k block's MMAs, before the barrier that ends the
        // K step (that stage is not the one refilled behind the barrier, and its copies were
        // issued a K step earlier), so that the next K step's first MMAs follow the barrier
        // at once instead of a wait, address arithmetic and an ldmatrix latency later.
        if constexpr (PrefetchFragments) {
          if (k_tiles > 0) {
            wait_stage(0);
            load_fragments(tXsA(_, _, _, 0), tXsB(_, _, _, 0), 0);
          }
        }
        // 9: the stage refilled before the barrier that ends its reads.
        constexpr bool kRefillEarly = kSeededFault == 9;
        CUTE_NO_UNROLL
        for (int kt = 0; kt < k_tiles; ++kt) {
          const int stage = kt % kPipe;
          if constexpr (!PrefetchFragments) wait_stage(kt);
          // The last K step loads its own stage's first fragments again (landed, not to be
          // refilled, never used): no branch splits its MMAs.
          auto load_next = [&] {
            const int next_kt = kt + 1 < k_tiles ? kt + 1 : kt;
            wait_stage(next_kt);
            load_fragments(tXsA(_, _, _, next_kt % kPipe), tXsB(_, _, _, next_kt % kPipe), 0);
          };
          multiply_stage(tXsA(_, _, _, stage), tXsB(_, _, _, stage), [] {}, load_next,
                         std::bool_constant<PrefetchFragments>{});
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
      // The next K step's copy is issued after the first k block's MMAs, into the stage the
      // previous K step read (the barrier that ended it lies behind).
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
      }, [] {}, std::false_type{});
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

// The mainloop with the two K-step hooks alone.
template <class T, class P, bool PrefetchFragments, class Accum, class AfterKTile,
          class AfterBarrier>
CUTE_DEVICE void mainloop(const int8_t* A, const int8_t* B, int64_t K, int64_t tile_row,
                          int64_t tile_col, int64_t rows_a, int64_t rows_b, char* smem,
                          Accum& tCrC, AfterKTile&& after_k_tile,
                          AfterBarrier&& after_barrier, const TmaMaps* tma = nullptr) {
  KTileHooks<AfterKTile&, AfterBarrier&> hooks{after_k_tile, after_barrier};
  mainloop<T, P, PrefetchFragments>(A, B, K, tile_row, tile_col, rows_a, rows_b, smem, tCrC,
                                    hooks, tma);
}

// ---------------------------------------------------------------------------------------
// Transcripts of the block's candidates: each thread owns one candidate (QuadFold) and keeps
// its transcript. A fold `absorb`s the accumulators into the thread's four slot partials,
// then `finish`es: the quad's reduce-scatter gives the owned candidate's XOR v, which is
// folded into the transcript word.
//
// The words live in registers, or, where the family's static shared memory holds them
// (Turing), in shared memory word-major (word w of candidate n at w * kCandidates + n), each
// word read and written by its owner alone.
template <class T, class P>
struct Transcript {
  using S = Slots<T>;
  static constexpr int kCandidates = Derived<T>::kCandidates;
  static constexpr bool kShared = T::kStaticSmem >= kCandidates * kTranscriptWords * 4;
  uint32_t reg[kShared ? 1 : kTranscriptWords];
  uint32_t part[S::kCount];                      // slot partials of the fold in progress
  uint32_t* words_smem;
  int candidate;  // the candidate this thread owns

  template <class Coords>
  CUTE_DEVICE void init(uint32_t* static_smem, const Coords& tCcC) {
    // The candidate of this lane's kept slot, from the slots' representative cells.
    int rep_dr[S::kCount] = {}, rep_dc[S::kCount] = {};
    CUTE_UNROLL
    for (int i = 0; i < size(tCcC); ++i) {
      const auto off = tCcC.layout()(i);
      const int slot = S::of(int(get<0>(off)), int(get<1>(off)));
      rep_dr[slot] = int(get<0>(off));
      rep_dc[slot] = int(get<1>(off));
    }
    const int kept = QuadFold<T>::kept_slot(int(P::thread_index()) % 32);
    int dr = 0, dc = 0;
    CUTE_UNROLL
    for (int slot = 0; slot < S::kCount; ++slot) {
      if (slot == kept) dr = rep_dr[slot], dc = rep_dc[slot];
    }
    candidate = epilogue::candidate_of_cell(int(get<0>(tCcC(0))) + dr,
                                            int(get<1>(tCcC(0))) + dc, T::kTileM);
    clear_parts();
    if constexpr (kShared) {
      words_smem = static_smem;
      CUTE_UNROLL
      for (int w = 0; w < kTranscriptWords; ++w) {
        P::store(words_smem + w * kCandidates + candidate, 0u);
      }
    } else {
      CUTE_UNROLL
      for (int w = 0; w < kTranscriptWords; ++w) reg[w] = 0;
    }
  }

  CUTE_DEVICE void clear_parts() {
    CUTE_UNROLL
    for (int s = 0; s < S::kCount; ++s) part[s] = 0;
  }

  // XORs the accumulators of MMA row m into the slot partials. InOrder: each partial's XORs
  // form one chain from its current value, which the compiler may not reassociate, so that a
  // partial made to wait for something (order_before) holds back the whole row; otherwise
  // the compiler is free to make trees of them.
  template <bool InOrder = false, class Accum, class Coords>
  CUTE_DEVICE void absorb_row(const Accum& tCrC, const Coords& tCcC, int m) {
    CUTE_UNROLL
    for (int n = 0; n < size<2>(tCrC); ++n) {
      CUTE_UNROLL
      for (int v = 0; v < size<0>(tCrC); ++v) {
        const auto off = tCcC.layout()(v, m, n);
        uint32_t& p = part[S::of(int(get<0>(off)), int(get<1>(off)))];
        if constexpr (InOrder) {
          p = xor_in_order(p, uint32_t(tCrC(v, m, n)));
        } else {
          p ^= uint32_t(tCrC(v, m, n));
        }
      }
    }
  }
  template <class Accum, class Coords>
  CUTE_DEVICE void absorb(const Accum& tCrC, const Coords& tCcC) {
    CUTE_UNROLL
    for (int m = 0; m < size<1>(tCrC); ++m) absorb_row(tCrC, tCcC, m);
  }

  // Completes the fold of rank step `step` from the partials when `active`: the owned
  // candidate's XOR v and its new transcript word. The partials are cleared for the next
  // fold. In registers the word is chosen by masks rather than by branches or an index (an
  // array indexed at run time would live in local memory), so that the fold can sit among
  // the MMAs of a K step, where it costs issue slots alone; `hidden_zero` (order_before)
  // makes the masks wait for v, so that none of the fold is issued before the MMAs it
  // follows.
  CUTE_DEVICE void finish(int step, bool active, uint32_t hidden_zero, uint32_t& v_out,
                          uint32_t& word_out) {
    v_out = QuadFold<T>::template reduce<P>(part, int(P::thread_index()) % 32);
    if constexpr (kSeededFault != 4) clear_parts();  // 4: partials not cleared between folds
    const int w_step = kSeededFault == 11 ? step : step % kTranscriptWords;  // 11: no wrap at 16
    word_out = 0;
    if constexpr (kShared) {
      if (active) {
        uint32_t* slot = words_smem + w_step * kCandidates + candidate;
        word_out = transcript_fold_word(P::load(slot), v_out);
        P::store(slot, word_out);
      }
    } else {
      const uint32_t one_hot = ((active ? 1u : 0u) << w_step) ^ (v_out & hidden_zero);
      uint32_t current = 0;
      CUTE_UNROLL
      for (int w = 0; w < kTranscriptWords; ++w) current |= (0u - ((one_hot >> w) & 1u)) & reg[w];
      const uint32_t folded = transcript_fold_word(current, v_out);
      CUTE_UNROLL
      for (int w = 0; w < kTranscriptWords; ++w) {
        const uint32_t mask = 0u - ((one_hot >> w) & 1u);
        reg[w] = (mask & folded) | (~mask & reg[w]);
      }
      word_out = active ? folded : 0u;
    }
  }

  // The 16 words.
  CUTE_DEVICE void words(uint32_t out[kTranscriptWords]) const {
    CUTE_UNROLL
    for (int w = 0; w < kTranscriptWords; ++w) {
      if constexpr (kShared) {
        out[w] = P::load(words_smem + w * kCandidates + candidate);
      } else {
        out[w] = reg[w];
      }
    }
  }
};

// ---------------------------------------------------------------------------------------
// Jackpot dump of one fold: the owner's entry, then every accumulator into its candidate's
// value run.
template <class T, class P, class Accum, class Coords>
CUTE_DEVICE void dump_step(const MineParams& p, int step, int candidate, uint32_t v,
                           uint32_t word, const Accum& tCrC, const Coords& tCcC) {
  constexpr int kCandidates = Derived<T>::kCandidates;
  // The tile is recomputed here rather than kept live through the K loop.
  const uint32_t tiles_m = uint32_t(kSeededFault == 10 ? p.N / T::kTileN : p.M / T::kTileM);  // 10: along N
  const TileCoord tile = block_tile(opaque(P::block_index()), p.N / T::kTileN, T::kGroup);
  const uint32_t tile_row = uint32_t(tile.tile_row);
  const uint32_t tile_col = uint32_t(tile.tile_col);
  const int n = opaque(candidate);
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

// R = 1: the instance launched for rank 128 (one K step per fold); R = 0: any rank that is a
// multiple of the K step.
template <class T, DumpMode Mode, class P = DevicePrimitives, int R = 0>
CUTE_DEVICE void mine(const MineParams& p, const TmaMaps* tma = nullptr) {
  using D = Derived<T>;
  static_assert(D::kCandidates == T::kThreads, "one candidate per thread");
  char* dyn_smem = family_dynamic_smem<T, P>();
  // Block-wide flag, in the pipeline's shared memory: read before the first copy is issued
  // and after the last one has landed.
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
  using Tr = Transcript<T, P>;
  Tr transcript;
  uint32_t* static_smem = nullptr;
  if constexpr (Tr::kShared) static_smem = P::template static_smem<T::kStaticSmem>();
  transcript.init(static_smem, tCcC);
  P::sync();  // every thread has read the flag before a copy may overwrite its stage

  // ---- Mainloop, folding the transcripts after every `rank` K values. The mining instance
  // folds a K step's accumulators under the MMAs, so that no fold work lies between the last
  // MMA of a K step and the first of the next: rows of accumulators are XORed into the slot
  // partials under the K step's last MMAs or the next K step's first ones (Hooks), and the
  // quad's shuffles and the transcript word follow the next K step's first k block, ordered
  // before its second (order_before). The instances that dump fold after the MMAs of the
  // fold's K step, each row after its last MMA, for the dump reads the accumulators.
  constexpr bool kMayDump = Mode != DumpMode::kMining;
  constexpr bool kDefer = !kMayDump;
  const bool dump = Mode == DumpMode::kDebug || (kMayDump && p.entries != nullptr);
  // R = 1 (rank 128, one K step per fold) runs the same code: the fold takes the same
  // instructions in every K step whatever the rank, and with the rank known at compile time
  // the register allocator spills.
  static_assert(R == 0 || R == 1, "R = 1: rank 128; R = 0: any rank");
  const int k_per_fold = p.rank / T::kTileK;
  int until_fold = k_per_fold;
  int step = 0;
  // K is positive: a zero, hidden from the optimiser, which could derive it from the loop's
  // trip count (order_before).
  const uint32_t hidden_zero = uint32_t(opaque(int(uint32_t(p.K) >> 31)));
  bool pending = false;   // the K step just multiplied ended a fold still to finish
  uint32_t finished = 0;  // the word of the last fold the mining instance finished
  auto fold = [&](bool active) {
    uint32_t v, word;
    transcript.finish(step, active, hidden_zero, v, word);
    if constexpr (kMayDump) {
      if (dump && step < p.steps) dump_step<T, P>(p, step, transcript.candidate, v, word, tCrC, tCcC);
    }
    step += active ? 1 : 0;
    return word;
  };
  struct Hooks {
    decltype(transcript)& tr;
    decltype(tCrC)& acc;
    decltype(tCcC)& coords;
    bool& pending;
    int& until_fold;
    uint32_t& finished;
    const int k_per_fold;
    const uint32_t hidden_zero;
    decltype(fold)& fold_now;
    uint32_t lagged[2] = {0, 0};
    // The mining instance XORs row 0 of a K step's accumulators after the row's last MMAs
    // and before row 2's (order_before), so that the next K step can start its MMAs at
    // once; every other row in the next K step, before its first MMA and after the previous
    // row's first MMA (order_after_mma), so that the XORs spread over the first k block
    // instead of piling up in front of it.
    CUTE_DEVICE void before_row(int kb, int m, bool last, uint32_t& a) {
      // Rows XORed after their last MMAs (row 0 of the mining instance, every row of the
      // others) before the MMAs two rows on.
      if (last && m >= 2) {
        if constexpr (kDefer) {
          if (m == 2) order_before(a, parts(), hidden_zero);
        } else {
          order_before(a, lagged[m % 2], hidden_zero);
        }
      }
      if constexpr (kDefer) {
        if (kb == 0 && m > 0) {
          order_after_mma(m - 1);
          // 7: the row XORed after the MMAs that overwrite it (see after_row).
          if constexpr (kSeededFault != 7) tr.template absorb_row<true>(acc, coords, m);
          order_before(a, parts(), hidden_zero);
        }
        if (kb == 1 && m == 0) order_before(a, finished, hidden_zero);
      }
    }
    CUTE_DEVICE void after_row(int kb, int m, bool last) {
      if constexpr (kDefer) {
        if (last && m == 0) tr.absorb_row(acc, coords, 0);
        if (kSeededFault == 7 && kb == 0 && m > 0) tr.absorb_row(acc, coords, m);
      } else {
        if (last) {
          tr.absorb_row(acc, coords, m);
          lagged[m % 2] = parts();  // what the MMAs of row m + 2 wait for
        }
      }
    }
    CUTE_DEVICE uint32_t parts() const { return tr.part[0] ^ tr.part[1] ^ tr.part[2] ^ tr.part[3]; }
    // Makes what follows wait for the first MMA of row m (its result, ANDed with the hidden
    // zero, into the partials).
    CUTE_DEVICE void order_after_mma(int m) {
      const uint32_t zero = uint32_t(acc(0, m, 0)) & hidden_zero;
      CUTE_UNROLL
      for (int s = 0; s < Slots<T>::kCount; ++s) tr.part[s] ^= zero;
    }
    CUTE_DEVICE void after_block(int kb) {
      if constexpr (kDefer) {
        // Every K step runs the fold's instructions, active only after a fold's K step: no
        // branch splits its MMAs.
        if (kb == 0) {
          order_after_mma(int(size<1>(acc)) - 1);  // the shuffles after the k block's MMAs
          // Hidden from the optimiser, which could otherwise peel off the first K step (no
          // fold pending yet): one more copy of the K step's MMAs.
          finished = fold_now(opaque(pending ? 1 : 0) != 0);
          pending = false;
        }
      }
    }
    CUTE_DEVICE void after_k_tile(int) {
      if (--until_fold != 0) {
        tr.clear_parts();  // a K step that ends no fold
        return;
      }
      until_fold = k_per_fold;
      if constexpr (kDefer) {
        pending = true;
      } else {
        fold_now(true);
      }
    }
    CUTE_DEVICE void after_barrier(int) {}
  } hooks{transcript, tCrC,          tCcC, pending, until_fold, finished, k_per_fold,
          hidden_zero,
          fold};
  mainloop<T, P, !kMayDump>(p.A, p.B, p.K, tile.tile_row, tile.tile_col, p.M, p.N, dyn_smem,
                            tCrC, hooks, tma);
  if constexpr (kDefer) {
    if (pending) {  // the last K step's fold: row 0 is in the partials already
      CUTE_UNROLL
      for (int m = 1; m < int(size<1>(tCrC)); ++m) transcript.absorb_row(tCrC, tCcC, m);
      fold(true);
    }
  }

  // ---- Hash and compare, unless another block has already reported.
  if (tid == 0) P::store(s_flag, epilogue::signal_done(p.sync) ? 1 : 0);
  P::sync();
  if (P::load(s_flag)) return;

  uint32_t state[kTranscriptWords];
  transcript.words(state);
  uint32_t hash[8];
  epilogue::transcript_hash(state, p.key, hash);
  const bool hit = epilogue::hash_meets_target(hash, p.target);

  // ---- Report: one candidate per block (the lowest hitting index) takes the lock.
  const int candidate = transcript.candidate;
  if constexpr (kSeededFault != 5) P::sync();  // 5: the flag written before its barrier
  if (tid == 0) P::store(s_flag, int(T::kThreads));
  P::sync();
  if (hit) P::atomic_min(s_flag, candidate);
  P::sync();
  if (P::load(s_flag) == candidate) {
    const epilogue::HitReport report{uint32_t(tile.tile_row), uint32_t(tile.tile_col), T::kTileM,
                                     T::kTileN, candidate, state, hash};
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
