#pragma once
// Small launches of the tensor-core kernels run the kernels' own code on the emulated block
// (standin/emulator), so that orchestration tests exercise it; larger ones keep the CPU
// reference twin. Defined per family in emulated_twin_<family>.cpp, which compile in parallel.

#include <standin/standin.h>

#include <cstdint>

#include "backends/tensor_core/tc_kernel.cuh"
#include "backends/tensor_core/tc_params.h"

namespace kovra::emulated_twins {

// Launches of at most this many tiles times K steps are emulated (the Ada unit's 256 x 256
// x 2048 attempts of the orchestration tests are; larger ones are not, to keep the tests fast).
constexpr int64_t kEmulatedTileSteps = 32;

template <class F>
bool emulate(int64_t tiles, int64_t K) {
  return tiles * (K / F::kTileK) <= kEmulatedTileSteps;
}

// One block of the mining kernel (mode Mode) and of the debug-tile kernel, emulated. A
// fault the emulation finds ends the process with its report.
template <class Traits, tc::DumpMode Mode>
void mine_block(const standin::BlockCtx& b, const tc::MineParams& p);
template <class Traits>
void debug_tile_block(const standin::BlockCtx& b, const tc::TileParams& p);
// A family with TMA stages: instance R of its mining kernel, loading through `maps` (the
// descriptors the launcher encoded).
template <class Traits, tc::DumpMode Mode, int R>
void tma_mine_block(const standin::BlockCtx& b, const tc::TmaMaps& maps, const tc::MineParams& p);

}  // namespace kovra::emulated_twins
