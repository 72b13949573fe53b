#pragma once
// The tensor hash's TMA first level (tensor_hash_tma_block.cuh) run on the emulated block,
// with emulated mbarriers and TMA copies: one block of the launch per call.

#include <cstdint>

#include "emulator/block_emulator.h"
#include "emulator/tma_emulation.h"
#include "pow/pow_types.h"

namespace vorex::twins {

// Runs block `block` of a grid of `grid` blocks of the kernel with T hashing threads and S
// stages (T 128, 256, 512; S 2, 3, 4): reads the matrix through `map`, writes the block's
// subroot to subroots[block]. Returns what the emulation found.
kovra::emu::Report run_emulated_tma_block(int T, int S, const kovra::emu::TensorMap2d& map, const uint32_t key[8],
                                          uint32_t data_size, kovra::Digest32* subroots, uint32_t block,
                                          uint32_t grid);

}  // namespace vorex::twins
