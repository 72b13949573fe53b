#pragma once
// Definitions of emulated_twins.h, instantiated once per family.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <type_traits>

#include "backends/emulated_twins.h"
#include "emulator/block_emulator.h"
#include "emulator/cute_emulation.h"
#include "emulator/cute_tma_emulation.h"

namespace kovra::emulated_twins {

template <class Traits>
void run_block(const standin::BlockCtx& b, const std::function<void()>& body) {
  emu::Block block(Traits::kThreads, Traits::kDynamicSmem, Traits::kStaticSmem,
                   emu::Dim3{b.block_idx.x, b.block_idx.y, b.block_idx.z},
                   emu::Dim3{b.launch.grid.x, b.launch.grid.y, b.launch.grid.z});
  const emu::Report& report = block.run(body);
  if (!report.clean()) {
    std::fprintf(stderr, "emulated %s kernel: %s", Traits::kName, report.text().c_str());
    std::abort();
  }
}

template <class Traits, tc::DumpMode Mode>
void mine_block(const standin::BlockCtx& b, const tc::MineParams& p) {
  // A surplus block of the last group ends at its first test (the emulated tests run whole
  // grids); here it would only cost a block's set-up.
  const tc::TileCoord tile = tc::block_tile(b.block_idx.x, p.N / Traits::kTileN, Traits::kGroup);
  if (tile.tile_row >= p.M / Traits::kTileM) return;
  run_block<Traits>(b, [&] { tc::mine<Traits, Mode, emu::EmulatedPrimitives>(p); });
}

// A family with TMA stages runs under the policy with the TMA unit.
template <class Traits>
using PolicyOf = std::conditional_t<tc::TmaOf<Traits>::kTma, emu::EmulatedTmaPrimitives,
                                    emu::EmulatedPrimitives>;

template <class Traits>
void debug_tile_block(const standin::BlockCtx& b, const tc::TileParams& p) {
  run_block<Traits>(b, [&] { tc::debug_gemm_tile<Traits, PolicyOf<Traits>>(p); });
}

template <class Traits, tc::DumpMode Mode, int R>
void tma_mine_block(const standin::BlockCtx& b, const tc::TmaMaps& maps, const tc::MineParams& p) {
  const tc::TileCoord tile = tc::block_tile(b.block_idx.x, p.N / Traits::kTileN, Traits::kGroup);
  if (tile.tile_row >= p.M / Traits::kTileM) return;
  run_block<Traits>(b, [&] { tc::mine<Traits, Mode, emu::EmulatedTmaPrimitives, R>(p, &maps); });
}

}  // namespace kovra::emulated_twins

// Instantiations of one family: its mining modes, then its debug tile.
#define KOVRA_EMULATED_MINE_TWIN(Traits, Mode)                                          \
  template void kovra::emulated_twins::mine_block<Traits, kovra::tc::DumpMode::Mode>(  \
      const kovra::standin::BlockCtx&, const kovra::tc::MineParams&);
#define KOVRA_EMULATED_TMA_MINE_TWIN(Traits, Mode, R)                                        \
  template void kovra::emulated_twins::tma_mine_block<Traits, kovra::tc::DumpMode::Mode, R>( \
      const kovra::standin::BlockCtx&, const kovra::tc::TmaMaps&, const kovra::tc::MineParams&);
#define KOVRA_EMULATED_TILE_TWIN(Traits)                  \
  template void kovra::emulated_twins::debug_tile_block<Traits>( \
      const kovra::standin::BlockCtx&, const kovra::tc::TileParams&);
