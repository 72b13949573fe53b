#pragma once
// The xp kernel body's primitives on the block emulator: the register-level tensor-core
// instructions of miner/backends/device_mma.cuh with the PTX ISA's semantics, on an emulated
// block whose shared memory is shadowed (races, unlanded cp.async reads, misalignment are
// reported).

#include "emulator/mma_emulation.h"

namespace kovra::xp {

using EmulatedPrimitives = emu::EmulatedMma;

}  // namespace kovra::xp
