#pragma once
// What the CPU twin of the Hopper GEMM saw of each launch: the three parameter blocks byte
// for byte, the operand descriptors as the stand-in's encoder stored them, and the launch
// configuration with its attributes.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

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
};

// Every launch of the GEMM since the last clear, in launch order.
std::vector<GemmLaunch>& launches();

}  // namespace hopper_twin
}  // namespace kovra
