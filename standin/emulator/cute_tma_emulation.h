#pragma once
// The TMA members of the tensor-core primitives policy (DevicePrimitives in
// miner/backends/tensor_core/tc_device.cuh) on the emulated block: a 2-D box load through the
// CUtensorMap the launcher encoded (the stand-in's cuTensorMapEncodeTiled stored what it was
// given; the emulated TMA unit reads it back from there, as the GPU's reads the descriptor),
// the transaction barriers it completes, named barriers and the warp barrier. The copies and
// barriers themselves are tma_emulation.h's, from the PTX ISA.

#include <cstdint>
#include <type_traits>

#include <cute/arch/copy_sm90_tma.hpp>

#include "emulator/block_emulator.h"
#include "emulator/cute_emulation.h"
#include "emulator/tensor_map_emulation.h"
#include "emulator/tma_emulation.h"

namespace kovra::emu {

struct EmulatedTmaPrimitives : EmulatedPrimitives {
  // cp.async.bulk.tensor.2d through the descriptor at `map` (Op: SM90_TMA_LOAD).
  template <class Op>
  static void tma_copy(const void* map, uint64_t* bar, void* dst, int32_t x, int32_t y) {
    static_assert(std::is_same_v<Op, cute::SM90_TMA_LOAD> || std::is_same_v<Op, cute::SM90_TMA_LOAD_2D>,
                  "emulated TMA: 2-D tile loads");
    TensorMap2d m;
    if (!tensor_map_2d(map, m)) {
      Block::current().fault(Fault::kMbarrierMisuse, "TMA copy through a descriptor that is no 2-D tiled map");
      return;
    }
    tma_load_2d(m, bar, dst, x, y);
  }
  static void mbarrier_init(uint64_t* bar, uint32_t count) { EmulatedTmaThreads::mbarrier_init(bar, count); }
  static void fence_barrier_init() {}
  static void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes) {
    EmulatedTmaThreads::mbarrier_arrive_expect_tx(bar, bytes);
  }
  static void mbarrier_wait(uint64_t* bar, uint32_t parity) { EmulatedTmaThreads::mbarrier_wait(bar, parity); }
  static void named_sync(int threads, int id) { EmulatedTmaThreads::named_sync(threads, id); }
  // fence.proxy.async.shared::cta: the thread's generic stores so far become visible to the
  // async proxy (the TMA fills and wgmma reads that something orders after the fence).
  static void fence_view_async_shared() { Block::current().fence_proxy_async(); }
  // bar.warp.sync over the full mask: every lane of the warp must reach it.
  static void syncwarp() { Block::current().warp_barrier(); }
};

}  // namespace kovra::emu
