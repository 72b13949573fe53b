#pragma once
// What the twin of the Hopper GEMM saw of each launch: the three parameter blocks byte for
// byte, the operand descriptors as the stand-in's encoder stored them, the launch
// configuration with its attributes, and whether the kernel's own body ran (emulated).

#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

#include "emulator/block_emulator.h"
#include "standin/standin.h"

namespace kovra {
namespace hopper_twin {

struct GemmLaunch {
  std::vector<uint8_t> mainloop, epilogue, scheduler;  // the parameter blocks' bytes
  standin::TensorMapDesc a{}, b{};
  bool maps_decoded = false;
  dim3 grid, block;
  size_t shared_mem = 0;
  std::vector<cudaLaunchAttribute> attributes;
  bool emulated = false;  // ran the kernel's own body on the emulated cluster
};

// Every launch of the GEMM since the last clear, in launch order.
std::vector<GemmLaunch>& launches();
// What the emulation found in every emulated launch that ran since the last clear, in the
// order they ran (a launch whose report is not clean also ends the process).
std::vector<emu::Report>& emulated_reports();

}  // namespace hopper_twin
}  // namespace kovra
