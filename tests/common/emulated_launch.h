#pragma once
// Twins that run a kernel's own body on the block emulator (standin/emulator) for a launch
// of the stand-in: the body is the kernel's device function instantiated with an emulating
// policy, run for every thread of the block (in turn, when its threads never wait for each
// other; else one fiber per thread). A fault the emulation finds ends the process with its
// report, as a fault of the kernel would end the GPU's context.

#include <standin/standin.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "emulator/block_emulator.h"

namespace kovra::emulated_launch {

struct Shape {
  int static_smem = 0;
  bool threads_meet = false;  // true: barriers or warp operations (fibers)
};

inline void check(const char* kernel, const emu::Report& report) {
  if (report.clean()) return;
  std::fprintf(stderr, "emulated %s: %s", kernel, report.text().c_str());
  std::abort();
}

// Block b of the launch.
inline void run_block(const standin::BlockCtx& b, const char* kernel, Shape shape, const std::function<void()>& body) {
  emu::Block block(int(b.launch.block.x), int(b.launch.shared_mem), shape.static_smem,
                   emu::Dim3{b.block_idx.x, b.block_idx.y, b.block_idx.z},
                   emu::Dim3{b.launch.grid.x, b.launch.grid.y, b.launch.grid.z});
  check(kernel, shape.threads_meet ? block.run(body) : block.run_each_thread(body));
}

// Every block of the launch.
inline void run_launch(const standin::LaunchCtx& c, const char* kernel, Shape shape,
                       const std::function<void()>& body) {
  emu::Launch launch;
  launch.grid = emu::Dim3{c.grid.x, c.grid.y, c.grid.z};
  launch.threads = int(c.block.x);
  launch.dynamic_smem = int(c.shared_mem);
  launch.static_smem = shape.static_smem;
  launch.threads_meet = shape.threads_meet;
  check(kernel, emu::run_grid(launch, body));
}

}  // namespace kovra::emulated_launch
