#pragma once
// The xk image's main stage on the block emulator, and the CPU reference of what it reports:
// shared by the emulated stage tests and the seeded-fault build.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "common/random_int8.h"
#include "emulator/block_emulator.h"
#include "emulator/mma_emulation.h"
#include "finders/xk/xk_kernels.h"
#include "finders/xk_reference.h"
#include "pow/target_compare.h"

namespace kovra::xk_emulated {

using test_data::random_int8;

using Candidates = std::multiset<std::pair<uint32_t, uint32_t>>;  // (lane, code)

struct MainRun {
  uint32_t count = 0;
  Candidates candidates;
  emu::Report report;
};

// The main stage (A-plane band of kBandRowTiles row tiles) over `grid`: planes holds
// seed_count lanes of row_groups x 16 rows, B col_groups x 16 rows, seeds 32 bytes a lane.
template <int kBandRowTiles>
MainRun run_main_stage(const std::vector<int8_t>& planes, const std::vector<int8_t>& B, uint64_t row_groups,
                       uint64_t col_groups, const std::vector<uint8_t>& seeds, const uint32_t target[8],
                       emu::Dim3 grid) {
  MainRun run;
  std::vector<uint32_t> lanes(xk::kCandidateCapacity, 0xeeeeeeeeu), codes(xk::kCandidateCapacity, 0xeeeeeeeeu);
  emu::Launch launch;
  launch.grid = grid;
  launch.threads = xk::kMainThreads;
  launch.static_smem = xk::kMainStaticSmem;
  run.report = emu::run_grid(launch, [&] {
    xk::xk_main_stage<emu::EmulatedMma, kBandRowTiles>(planes.data(), B.data(), row_groups, col_groups, seeds.data(),
                                                       seeds.size() / 32, target, &run.count, lanes.data(),
                                                       codes.data());
  });
  for (uint32_t i = 0; i < std::min<uint32_t>(run.count, xk::kCandidateCapacity); ++i) {
    run.candidates.insert({lanes[i], codes[i]});
  }
  return run;
}

// Every 16 x 16 block of every lane with its reference hash, as (hash, (lane, code)).
inline std::vector<std::pair<std::array<uint32_t, 8>, std::pair<uint32_t, uint32_t>>> reference_blocks(
    const std::vector<int8_t>& planes, const std::vector<int8_t>& B, uint64_t row_groups, uint64_t col_groups,
    const std::vector<uint8_t>& seeds) {
  std::vector<std::pair<std::array<uint32_t, 8>, std::pair<uint32_t, uint32_t>>> out;
  const uint64_t rows = row_groups * 16;
  for (uint32_t lane = 0; lane < seeds.size() / 32; ++lane) {
    const int8_t* plane = planes.data() + lane * rows * 4096;
    for (uint64_t r = 0; r < rows; r += 16) {
      for (uint64_t c = 0; c < col_groups * 16; c += 16) {
        uint32_t state[kTranscriptWords];
        std::array<uint32_t, 8> h;
        xk_test::block_transcript(plane, B.data(), r, c, seeds.data() + 32 * lane, state, h.data());
        out.push_back({h, {lane, xk::xk_block_code(int64_t(r), int64_t(c), col_groups)}});
      }
    }
  }
  return out;
}

// A target that about half of the blocks meet: the median of their hashes.
template <class Blocks>
std::array<uint32_t, 8> median_target(const Blocks& blocks) {
  std::vector<std::array<uint32_t, 8>> hashes;
  for (const auto& b : blocks) hashes.push_back(b.first);
  std::sort(hashes.begin(), hashes.end(), [](const auto& x, const auto& y) {
    for (int i = 7; i >= 0; --i) {
      if (x[i] != y[i]) return x[i] < y[i];
    }
    return false;
  });
  return hashes[hashes.size() / 2];
}

template <class Blocks>
Candidates meeting(const Blocks& blocks, const uint32_t target[8]) {
  Candidates out;
  for (const auto& b : blocks) {
    if (hash_meets_target(b.first.data(), target)) out.insert(b.second);
  }
  return out;
}

}  // namespace kovra::xk_emulated
