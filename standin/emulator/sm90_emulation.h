#pragma once
// The host side of the sm_90a primitives policy of the Hopper GEMM (DevicePrimitives in
// miner/vorex-gemm/csrc/gemm/hopper_gemm_device.cuh): the same members, run on an emulated
// cluster (cluster_emulation.h) of emulated blocks. The instructions' semantics are the
// emulator's (block, cluster, TMA and wgmma emulation, from the PTX ISA); CuTe only tells
// which addresses, coordinates and descriptors a thread hands to an instruction, as it does
// on the GPU:
//   - a TMA copy atom given its mbarrier (and CTA mask) loads each box of the partitioned
//     source at the box's coordinates, through the CUtensorMap the launcher encoded (read back
//     from the descriptor the kernel holds, tensor_map_emulation.h);
//   - the warpgroup MMA's operand fragments are CuTe's shared-memory matrix descriptors,
//     whose start address is the operand's address in the block's shared window
//     (cvta.to.shared); the accumulators are registers whose reads and writes are checked
//     against the thread's pending MMAs (AsyncReg).

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <cute/tensor.hpp>  // first: the atom headers below assume it
#include <cute/atom/copy_traits_sm90_tma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "emulator/block_emulator.h"
#include "emulator/cluster_emulation.h"
#include "emulator/tensor_map_emulation.h"
#include "emulator/thread_emulation.h"
#include "emulator/tma_emulation.h"
#include "emulator/wgmma_emulation.h"

namespace kovra::emu {

namespace sm90_detail {

template <class Traits>
struct TmaLoad : std::false_type {};
template <class NumBits>
struct TmaLoad<cute::Copy_Traits<cute::SM90_TMA_LOAD_OP, NumBits>> : std::true_type {
  static constexpr bool kMulticast = false;
};
template <class NumBits>
struct TmaLoad<cute::Copy_Traits<cute::SM90_TMA_LOAD_MULTICAST_OP, NumBits>> : std::true_type {
  static constexpr bool kMulticast = true;
};

template <class Frg>
struct KMajorDescriptors : std::false_type {};
template <>
struct KMajorDescriptors<cute::SM90::GMMA::smem_desc<cute::SM90::GMMA::Major::K>> : std::true_type {};

// cvta.to.shared: the address of p in the running block's shared window.
inline uint32_t shared_address(const void* p) {
  Block& b = Block::current();
  if (!b.in_smem(p)) {
    b.fault(Fault::kOutOfSharedMemory, "a shared-memory matrix descriptor of an address outside shared memory");
    return 0;
  }
  return uint32_t(b.smem_offset(p));
}

// The descriptor CuTe builds for a K-major operand tile in shared memory (its layout type and
// byte offsets from the layout, as make_gmma_desc computes them), with the start address in
// the emulated shared window.
template <class Smem>
cute::GmmaDescriptor k_major_descriptor(const Smem& tile) {
  using namespace cute;
  using namespace cute::SM90::GMMA;
  Tensor u128 = recast<uint128_t const>(tile);
  GmmaDescriptor desc;
  constexpr LayoutType kLayout = layout_type(u128);
  desc.bitfield.layout_type_ = uint8_t(kLayout);
  desc.bitfield.start_address_ = uint16_t(shared_address(raw_pointer_cast(u128.data())) >> 4);
  desc.bitfield.base_offset_ = 0;
  Layout canonical = logical_divide(layout(u128), Tile<Layout<_8, _1>, Layout<_2, _1>>{});
  desc.bitfield.stride_byte_offset_ = uint16_t(stride<0, 1>(canonical));
  desc.bitfield.leading_byte_offset_ = uint16_t(stride<1, 0>(canonical));
  return desc;
}

template <class Frg, class Smem>
auto descriptor_fragment(const Smem& s) {
  using namespace cute;
  static_assert(KMajorDescriptors<Frg>::value, "emulated wgmma: K-major shared-memory operands");
  return make_tensor(SM90::GMMA::DescriptorIterator{k_major_descriptor(tensor<0>(s))},
                     replace<0>(recast<uint128_t const>(s).layout(), Layout<_1, _0>{}));
}

}  // namespace sm90_detail

struct EmulatedSm90Primitives : EmulatedThreads {
  // ---- Indices.
  static unsigned block_x() { return Block::current().block_idx().x; }
  static unsigned block_y() { return Block::current().block_idx().y; }
  static int warp_index() { return int(thread_index() / 32); }
  static int warp_group() { return int(thread_index() / wgmma::kWarpgroupThreads); }
  static uint32_t block_rank_in_cluster() { return uint32_t(Cluster::current().rank()); }
  // elect.sync over the full warp: lane 0.
  static bool elect_one() {
    int lane = int(thread_index() % 32);
    int elected = -1;
    struct Lane {
      int lane;
      int* elected;
    } me{lane, &elected};
    Block::current().warp_collective("elect.sync", &me, [](void* const* lanes) {
      for (int l = 0; l < 32; ++l) *static_cast<Lane*>(lanes[l])->elected = 0;
    });
    return lane == elected;
  }

  // ---- Shared memory of the cluster.
  template <class V>
  static V load_shared_rank(const V* p, uint32_t rank) {
    V v{};
    Cluster::current().read_rank(p, int(rank), &v, sizeof(V));
    return v;
  }
  static void cluster_sync() {
    Cluster& c = Cluster::current();
    c.barrier_arrive();
    c.barrier_wait();
  }

  template <uint32_t Count>
  static void setmaxnreg_inc() {
    wgmma::setmaxnreg(true, Count);
  }
  template <uint32_t Count>
  static void setmaxnreg_dec() {
    wgmma::setmaxnreg(false, Count);
  }

  // ---- mbarriers.
  static void mbarrier_init(uint64_t* bar, uint32_t count) {
    Block::current().mbarrier_init(bar, int(count));
    Cluster::current().note_mbarrier_init(bar);
  }
  static void fence_barrier_init() { Cluster::current().fence_mbarrier_init(); }
  static void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes) { Block::current().mbarrier_arrive(bar, bytes); }
  static void mbarrier_wait(uint64_t* bar, uint32_t phase) { Block::current().mbarrier_wait(bar, phase); }
  static void mbarrier_arrive_cluster(uint64_t* bar, uint32_t rank, uint32_t pred) {
    if (pred != 0) Cluster::current().arrive_rank(bar, int(rank));
  }

  // ---- TMA loads: every box of the partitioned source, at its coordinates.
  template <class Copy, class Src, class Dst>
  static void copy(const Copy& atom, const Src& src, Dst&& dst) {
    using namespace cute;
    using Load = sm90_detail::TmaLoad<typename Copy::Traits>;
    static_assert(Load::value, "emulated copies: TMA loads given their mbarrier");
    const void* descriptor = get<0>(atom.opargs_);
    uint64_t* bar = get<1>(atom.opargs_);
    uint16_t mask = 0;
    if constexpr (Load::kMulticast) {
      mask = get<2>(atom.opargs_);
      if (mask == 0) Block::current().fault(Fault::kClusterMisuse, "TMA multicast to an empty CTA mask");
    }
    TensorMap2d map;
    if (!tensor_map_2d(descriptor, map)) {
      Block::current().fault(Fault::kMbarrierMisuse, "TMA load through a descriptor that is no 2-D tiled map");
      return;
    }
    constexpr int R = std::decay_t<decltype(src.layout())>::rank;
    auto src_v = group_modes<1, R>(src);
    auto dst_v = group_modes<1, R>(dst);
    for (int i = 0; i < int(size<1>(src_v)); ++i) {
      auto box = src_v(_, i);
      static_assert(decltype(size(box))::value == Copy::NumValSrc, "one TMA box per slice");
      const auto coord = box.data().coord_;
      void* to = raw_pointer_cast(dst_v(_, i).data());
      Cluster::current().tma_load(map, bar, to, int64_t(get<0>(coord)), int64_t(get<1>(coord)),
                                  Load::kMulticast ? mask : uint16_t(0));
    }
  }

  // ---- Warpgroup MMAs.
  template <class ThrMma, class Smem>
  static auto make_fragment_A(const ThrMma&, const Smem& s) {
    return sm90_detail::descriptor_fragment<typename ThrMma::FrgTypeA>(s);
  }
  template <class ThrMma, class Smem>
  static auto make_fragment_B(const ThrMma&, const Smem& s) {
    return sm90_detail::descriptor_fragment<typename ThrMma::FrgTypeB>(s);
  }
  template <class TiledMma, class Shape>
  static auto make_accumulators(const TiledMma& mma, const Shape& shape) {
    return cute::make_tensor<AsyncReg>(cute::partition_fragment_C(mma, shape).layout());
  }
  template <class Acc>
  static void fence_operand(Acc&) {}
  static void wgmma_fence() { wgmma::fence(); }
  template <class Mma, class A, class B, class C>
  static void gemm(const Mma& mma, const A& a, const B& b, C& c) {
    using namespace cute;
    using Traits = MMA_Traits<typename Mma::MMA_Op>;
    using MNK = typename Traits::Shape_MNK;
    constexpr int kM = decltype(size<0>(MNK{}))::value;
    constexpr int kN = decltype(size<1>(MNK{}))::value;
    constexpr int kK = decltype(size<2>(MNK{}))::value;
    static_assert(kM == 64 && kK == 32 && std::is_same_v<typename Traits::ValTypeA, int8_t> &&
                      std::is_same_v<typename Traits::ValTypeB, int8_t> &&
                      std::is_same_v<typename Traits::ValTypeC, int32_t> &&
                      sm90_detail::KMajorDescriptors<typename Traits::FrgTypeA>::value &&
                      sm90_detail::KMajorDescriptors<typename Traits::FrgTypeB>::value,
                  "emulated wgmma: m64nNk32 s32.s8.s8, both operands K-major in shared memory");
    const bool accumulate = mma.accumulate_ == SM90::GMMA::ScaleOut::One;
    for (int m = 0; m < int(size<1>(a)); ++m) {
      for (int n = 0; n < int(size<1>(b)); ++n) {
        static_assert(decltype(size<0>(a))::value == 1 && decltype(size<0>(b))::value == 1,
                      "one descriptor per operand of an MMA");
        auto d = c(_, m, n);
        static_assert(decltype(size(d))::value == kN / 2, "the accumulators of an m64nNk32 MMA");
        std::vector<int32_t*> regs;
        regs.reserve(size_t(kN / 2));
        for (int i = 0; i < kN / 2; ++i) regs.push_back(&d(i).value);
        wgmma::mma_async_s8(kN, uint64_t(a(0, m)), uint64_t(b(0, n)), accumulate, regs);
      }
    }
  }
  static void wgmma_commit() { wgmma::commit_group(); }
  template <int N>
  static void wgmma_wait() {
    wgmma::wait_group(N);
  }
};

}  // namespace kovra::emu
