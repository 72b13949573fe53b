#pragma once
// The noise generation kernel's body run on the emulated block for every (block, thread) of an
// instance's grid, over host buffers of the four factors: its stores are the kernel's own,
// checked for their alignment.

#include <cstdint>
#include <vector>

#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"
#include "vorex-gemm/csrc/gemm/noise_generation_host.h"
#include "vorex-gemm/csrc/gemm/noise_generation_kernel.h"

namespace vorex::noise_emulated {

// The factors of an m x k by n x k product at rank R (filled with 99 before the run) and the
// two seeds.
struct Factors {
  uint8_t a_seed[32], b_seed[32];
  std::vector<int8_t> a_left, b_left, a_right, b_right;
  NoiseGenerationArguments args;

  Factors(int m, int n, int k, int rank)
      : a_left(size_t(m) * rank, 99), b_left(size_t(n) * rank, 99), a_right(size_t(rank) * k, 99),
        b_right(size_t(rank) * k, 99) {
    for (int i = 0; i < 32; ++i) {
      a_seed[i] = static_cast<uint8_t>(i * 7 + 1);
      b_seed[i] = static_cast<uint8_t>(255 - i);
    }
    args.a_left = a_left.data();
    args.a_right = a_right.data();
    args.b_right = b_right.data();
    args.b_left = b_left.data();
    args.m = m;
    args.n = n;
    args.k = k;
    args.rank = rank;
    args.a_noise_seed = a_seed;
    args.b_noise_seed = b_seed;
  }
};

// Runs instance (R, C) over `args`; the emulator's report.
template <int R, int C>
kovra::emu::Report run(const NoiseGenerationArguments& args) {
  const typename NoiseGenerationKernel<R, C>::Params p{make_noise_generation_params(args, R, C)};
  kovra::emu::Launch launch;
  launch.grid.x = static_cast<unsigned>(p.total_blocks());
  launch.threads = C;
  launch.threads_meet = false;
  return kovra::emu::run_grid(launch, [&] { noise::noise_generation_block<R, C, kovra::emu::EmulatedThreads>(p); });
}

}  // namespace vorex::noise_emulated
