#pragma once
// The host side of the tensor-core kernel's primitives policy (DevicePrimitives in
// miner/backends/tensor_core/tc_device.cuh): the same members, run on an emulated block
// (block_emulator.h). The semantics of the instructions come from the PTX ISA, not from
// CuTe's copy and MMA traits: CuTe only tells which addresses and registers a thread hands
// to an instruction, as it does on the GPU.
//   - ldmatrix .x1/.x2/.x4 .m8n8 .b16: lanes 8j..8j+7 give the 16-byte rows of matrix j
//     (16-byte aligned, contiguous); lane l receives, for each matrix j, bytes
//     4 (l % 4) .. 4 (l % 4) + 3 of row l / 4 in register j.
//   - mma.sync m16n8k32 and m8n8k16 .s32.s8.s8.s32 (row.col): the fragment tables of the
//     ISA with groupID = lane / 4 and tig = lane % 4.
//   - cp.async 16 bytes: lands at the cp.async.wait_group that retires its group.
//   - Vector copies: the width CuTe's auto-vectorising copy picks, alignment checked.

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <cute/tensor.hpp>

#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"

namespace kovra::emu {

namespace detail {

template <class Traits>
struct CopyOp;
template <class Op, class... Rest>
struct CopyOp<cute::Copy_Traits<Op, Rest...>> {
  using type = Op;
};

template <class Op>
constexpr int ldmatrix_count() {
  if constexpr (std::is_same_v<Op, cute::SM75_U32x1_LDSM_N>) return 1;
  if constexpr (std::is_same_v<Op, cute::SM75_U32x2_LDSM_N>) return 2;
  if constexpr (std::is_same_v<Op, cute::SM75_U32x4_LDSM_N>) return 4;
  return 0;
}

template <class Op>
struct IsCpAsync : std::false_type {};
template <class S, class D>
struct IsCpAsync<cute::SM80_CP_ASYNC_CACHEGLOBAL<S, D>> : std::true_type {};
template <class S, class D>
struct IsCpAsync<cute::SM80_CP_ASYNC_CACHEALWAYS<S, D>> : std::true_type {};

template <class Op>
struct AutoVectorBits : std::integral_constant<int, 0> {};
template <int Bits>
struct AutoVectorBits<cute::AutoVectorizingCopyWithAssumedAlignment<Bits>>
    : std::integral_constant<int, Bits> {};

// Address of value i of a tensor (swizzled shared-memory tensors resolve to the byte the
// swizzle maps to).
template <class Tensor>
const char* address(const Tensor& t, int i) {
  return reinterpret_cast<const char*>(&t(i));
}

// Bytes [p, p + n) are one contiguous run of the tensor's values i0 .. i0 + n - 1.
template <class Tensor>
bool contiguous(const Tensor& t, int i0, int n) {
  const char* p = address(t, i0);
  for (int i = 1; i < n; ++i) {
    if (address(t, i0 + i) != p + i) return false;
  }
  return true;
}

// One ldmatrix of a lane: its row address and its destination register bytes.
struct LdsmLane {
  std::vector<const char*> rows;      // per atom call
  std::vector<char*> dst;             // per atom call, 4 * count bytes each
};

// One mma.sync of a lane, per (m, n) of a gemm call: A, B bytes and C words.
struct MmaLane {
  std::vector<const int8_t*> a;  // per call, kA pointers
  std::vector<const int8_t*> b;
  std::vector<int32_t*> c;       // per call, kC pointers
};

}  // namespace detail

struct EmulatedPrimitives : EmulatedThreads {
  // ---- Copies.
  template <class Copy, class Src, class Dst>
  static void copy(const Copy&, const Src& src, Dst&& dst) {
    using Op = typename detail::CopyOp<typename Copy::Traits>::type;
    if constexpr (detail::AutoVectorBits<Op>::value != 0) {
      vector_copy<detail::AutoVectorBits<Op>::value>(src, dst);
    } else {
      // One instruction per 16 source bytes of the thread: the atom's values are the
      // innermost of the partition (its first mode may also hold more values of the copy's
      // tile after them, which take instructions of their own).
      constexpr int kDst = detail::ldmatrix_count<Op>() != 0 ? 4 * detail::ldmatrix_count<Op>() : 16;
      constexpr int kCalls = decltype(cute::size(src))::value / 16;
      static_assert(decltype(cute::size(src))::value == 16 * kCalls &&
                        decltype(cute::size(dst))::value == kDst * kCalls,
                    "16 source bytes per instruction and lane");
      detail::LdsmLane lane;
      for (int c = 0; c < kCalls; ++c) atom_copy<Op>(src, 16 * c, dst, kDst * c, lane);
      if constexpr (detail::ldmatrix_count<Op>() != 0) ldmatrix<detail::ldmatrix_count<Op>()>(lane);
    }
  }

  // ---- MMA: C += A * B over every (m, n) of the fragments, as the warp's mma.sync.
  template <class Mma, class A, class B, class C>
  static void gemm(const Mma&, const A& a, const B& b, C&& c) {
    using Op = typename Mma::MMA_Op;
    constexpr bool k16x8x32 = std::is_same_v<Op, cute::SM80_16x8x32_S32S8S8S32_TN>;
    constexpr bool k8x8x16 = std::is_same_v<Op, cute::SM75_8x8x16_S32S8S8S32_TN>;
    static_assert(k16x8x32 || k8x8x16, "emulated MMA: m16n8k32 or m8n8k16 s8");
    constexpr int kA = k16x8x32 ? 16 : 4, kB = k16x8x32 ? 8 : 4, kC = k16x8x32 ? 4 : 2;
    Block& blk = Block::current();
    detail::MmaLane lane;
    // (V) x (V) => (V): one atom; (V,M) x (V,N) => (V,M,N): one per (m, n).
    constexpr bool kOne = decltype(cute::rank(c))::value == 1;
    int rows = 1, cols = 1;
    if constexpr (!kOne) rows = int(cute::size<1>(a)), cols = int(cute::size<1>(b));
    for (int m = 0; m < rows; ++m) {
      for (int n = 0; n < cols; ++n) {
        auto fa = [&] { if constexpr (kOne) return cute::make_tensor(a.data(), a.layout()); else return a(cute::_, m); }();
        auto fb = [&] { if constexpr (kOne) return cute::make_tensor(b.data(), b.layout()); else return b(cute::_, n); }();
        auto fc = [&] { if constexpr (kOne) return cute::make_tensor(c.data(), c.layout()); else return c(cute::_, m, n); }();
        static_assert(decltype(cute::size(fa))::value == kA && decltype(cute::size(fb))::value == kB &&
                          decltype(cute::size(fc))::value == kC,
                      "fragment sizes of the MMA atom");
        for (int i = 0; i < kA; ++i) {
          blk.check_register(&fa(i), 1, "MMA A operand");
          lane.a.push_back(&fa(i));
        }
        for (int i = 0; i < kB; ++i) {
          blk.check_register(&fb(i), 1, "MMA B operand");
          lane.b.push_back(&fb(i));
        }
        for (int i = 0; i < kC; ++i) {
          int32_t* r = reinterpret_cast<int32_t*>(&fc(i));
          lane.c.push_back(blk.check_register(r, 4, "MMA accumulator") ? r : &sink_word());
        }
      }
    }
    blk.warp_collective(k16x8x32 ? "mma.m16n8k32" : "mma.m8n8k16", &lane,
                        [](void* const* lanes) { mma_warp<k16x8x32>(lanes); });
  }

  static void cp_async_fence() { Block::current().cp_async_commit(); }
  template <int N>
  static void cp_async_wait() {
    Block::current().cp_async_wait(N);
  }

  // Registers the thread's fragments for the lifetime of the returned guard.
  class Fragments {
   public:
    template <class... F>
    explicit Fragments(const F&... f) {
      (push(f), ...);
    }
    Fragments(const Fragments&) = delete;
    Fragments& operator=(const Fragments&) = delete;
    ~Fragments() {
      for (int i = 0; i < count_; ++i) Block::current().pop_fragment();
    }

   private:
    template <class F>
    void push(const F& f) {
      using V = typename std::decay_t<F>::value_type;
      Block::current().push_fragment(cute::raw_pointer_cast(f.data()),
                                     sizeof(V) * size_t(decltype(cute::cosize(f.layout()))::value));
      ++count_;
    }
    int count_ = 0;
  };
  template <class... F>
  static Fragments fragments(const F&... f) {
    return Fragments(f...);
  }

 private:
  static char& sink() {
    thread_local char byte;
    return byte;
  }
  static int32_t& sink_word() {
    thread_local int32_t word;
    return word;
  }

  // One instruction of a lane: source values s0 .. s0 + 15 (int8) and destination values
  // from d0 (one register per matrix of an ldmatrix, 16 bytes of a cp.async).
  template <class Op, class S, class D>
  static void atom_copy(const S& s, int s0, const D& d, int d0, detail::LdsmLane& lane) {
    Block& blk = Block::current();
    static_assert(sizeof(typename S::value_type) == 1, "int8 copies");
    if constexpr (detail::ldmatrix_count<Op>() != 0) {
      constexpr int kCount = detail::ldmatrix_count<Op>();
      const char* row = detail::address(s, s0);
      if (!detail::contiguous(s, s0, 16)) blk.fault(Fault::kNotContiguous, "ldmatrix row");
      blk.check_aligned(row, 16, "ldmatrix row");
      if (!blk.in_smem(row, 16)) blk.fault(Fault::kOutOfSharedMemory, "ldmatrix row");
      lane.rows.push_back(row);
      for (int i = 0; i < 4 * kCount; ++i) {
        char* r = const_cast<char*>(detail::address(d, d0 + i));
        // A byte outside the fragments is reported and not written: it would be the stack.
        lane.dst.push_back(blk.check_register(r, 1, "ldmatrix destination") ? r : &sink());
      }
    } else if constexpr (detail::IsCpAsync<Op>::value) {
      if (!detail::contiguous(s, s0, 16) || !detail::contiguous(d, d0, 16)) {
        blk.fault(Fault::kNotContiguous, "cp.async");
      }
      blk.cp_async(const_cast<char*>(detail::address(d, d0)), detail::address(s, s0), 16);
    } else {
      static_assert(sizeof(Op) == 0, "copy operation the emulation does not know");
    }
  }

  // The auto-vectorising copy: the vector width CuTe derives from the two layouts, each
  // vector an aligned load and store.
  template <int MaxVecBits, class S, class D>
  static void vector_copy(const S& src, const D& dst) {
    using namespace cute;
    constexpr int common = CUTE_STATIC_V(max_common_vector(src, dst));
    constexpr int align_bits = CUTE_STATIC_V(gcd(max_alignment(src), max_alignment(dst), Int<MaxVecBits>{}));
    constexpr int vec_bits = common > 1 ? gcd(common * 8, align_bits) : 8;
    constexpr int vec = (vec_bits % 8 == 0 && vec_bits > 8) ? vec_bits / 8 : 1;
    Block& blk = Block::current();
    for (int i = 0; i < int(size(src)); i += vec) {
      const char* s = detail::address(src, i);
      char* d = const_cast<char*>(detail::address(dst, i));
      if (vec > 1 && (!detail::contiguous(src, i, vec) || !detail::contiguous(dst, i, vec))) {
        blk.fault(Fault::kNotContiguous, "vector copy");
      }
      blk.check_aligned(s, vec, "vector load");
      blk.check_aligned(d, vec, "vector store");
      if (blk.in_smem(s, vec)) {
        blk.read(s, vec);
      }
      if (blk.in_smem(d, vec)) {
        blk.write(d, vec);
      } else if (!blk.check_register(d, vec, "vector copy destination")) {
        continue;
      }
      std::memcpy(d, s, vec);
    }
  }

  template <int kCount>
  static void ldmatrix(detail::LdsmLane& me) {
    Block::current().warp_collective(
        kCount == 4 ? "ldmatrix.x4" : kCount == 2 ? "ldmatrix.x2" : "ldmatrix.x1", &me,
        [](void* const* lanes) {
          Block& blk = Block::current();
          const int warp_base = blk.thread() / 32 * 32;
          const auto* l0 = static_cast<const detail::LdsmLane*>(lanes[0]);
          const size_t calls = l0->rows.size();
          for (int l = 0; l < 32; ++l) {
            if (static_cast<const detail::LdsmLane*>(lanes[l])->rows.size() != calls) {
              blk.fault(Fault::kWarpDivergence, "lanes issue different ldmatrix counts");
              return;
            }
          }
          for (size_t c = 0; c < calls; ++c) {
            // Rows are read once each, as the lane that addressed them.
            for (int j = 0; j < kCount; ++j) {
              for (int r = 0; r < 8; ++r) {
                const int src_lane = 8 * j + r;
                blk.read(static_cast<const detail::LdsmLane*>(lanes[src_lane])->rows[c], 16,
                         warp_base + src_lane);
              }
            }
            for (int l = 0; l < 32; ++l) {
              auto* dst = static_cast<detail::LdsmLane*>(lanes[l]);
              for (int j = 0; j < kCount; ++j) {
                const char* row =
                    static_cast<const detail::LdsmLane*>(lanes[8 * j + l / 4])->rows[c];
                for (int b = 0; b < 4; ++b) *dst->dst[c * 4 * kCount + 4 * j + b] = row[4 * (l % 4) + b];
              }
            }
          }
        });
  }

  template <bool k16x8x32>
  static void mma_warp(void* const* lanes) {
    constexpr int M = k16x8x32 ? 16 : 8, N = 8, K = k16x8x32 ? 32 : 16;
    constexpr int kA = k16x8x32 ? 16 : 4, kB = k16x8x32 ? 8 : 4, kC = k16x8x32 ? 4 : 2;
    const size_t calls = static_cast<const detail::MmaLane*>(lanes[0])->c.size() / kC;
    for (size_t q = 0; q < calls; ++q) {
      int32_t A[M][K], B[K][N];
      int32_t C[M][N];
      for (int l = 0; l < 32; ++l) {
        const auto* f = static_cast<const detail::MmaLane*>(lanes[l]);
        const int g = l / 4, t = l % 4;
        for (int i = 0; i < kA; ++i) {
          const int row = k16x8x32 ? g + 8 * ((i / 4) % 2) : g;
          const int col = t * 4 + (i % 4) + (k16x8x32 && i >= 8 ? 16 : 0);
          A[row][col] = *f->a[q * kA + i];
        }
        for (int i = 0; i < kB; ++i) {
          const int k = t * 4 + (i % 4) + (k16x8x32 && i >= 4 ? 16 : 0);
          B[k][g] = *f->b[q * kB + i];
        }
        for (int i = 0; i < kC; ++i) {
          const int row = k16x8x32 ? g + 8 * (i / 2) : g;
          C[row][t * 2 + (i % 2)] = *f->c[q * kC + i];
        }
      }
      for (int l = 0; l < 32; ++l) {
        const auto* f = static_cast<const detail::MmaLane*>(lanes[l]);
        const int g = l / 4, t = l % 4;
        for (int i = 0; i < kC; ++i) {
          const int row = k16x8x32 ? g + 8 * (i / 2) : g;
          const int col = t * 2 + (i % 2);
          uint32_t d = uint32_t(C[row][col]);
          for (int k = 0; k < K; ++k) d += uint32_t(A[row][k] * B[k][col]);
          *f->c[q * kC + i] = int32_t(d);
        }
      }
    }
  }

};

}  // namespace kovra::emu
