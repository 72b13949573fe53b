#pragma once
// The xk image's main stage on the block emulator, and the CPU reference of what it reports
// and of the transcript states its warps keep: shared by the emulated stage tests and the
// seeded-fault builds.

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

// The transcript states a main-stage block leaves in shared memory, in the kernel's layout:
// word w of candidate c of warp v is word (v * kWarpBlocks + c) * kTranscriptWords + w.
using BlockStates = std::vector<uint32_t>;
constexpr size_t kBlockStateWords = size_t(xk::kMainWarps) * xk::kWarpBlocks * kTranscriptWords;

struct MainRun {
  uint32_t count = 0;
  Candidates candidates;
  emu::Report report;
  std::vector<BlockStates> states;  // per block, in launch order (x fastest, then y, then z)
};

// The state of the candidate at (row, col) of a block's tile, as the block left it.
inline std::array<uint32_t, kTranscriptWords> candidate_state(const BlockStates& states, uint64_t row,
                                                              uint64_t col) {
  const uint64_t warp = row / xk::kMainWarpRows * xk::kMainWarpsN + col / xk::kMainWarpCols;
  const uint64_t cand = row % xk::kMainWarpRows / xk::kBlockSide * (xk::kMainWarpCols / xk::kBlockSide) +
                        col % xk::kMainWarpCols / xk::kBlockSide;
  std::array<uint32_t, kTranscriptWords> out;
  std::copy_n(states.begin() + long((warp * xk::kWarpBlocks + cand) * kTranscriptWords), kTranscriptWords,
              out.begin());
  return out;
}

// The main stage (A-plane band of kBandRowTiles row tiles) over `grid`: planes holds
// seed_count lanes of row_groups x 16 rows, B col_groups x 16 rows, seeds 32 bytes a lane.
template <int kBandRowTiles>
MainRun run_main_stage(const std::vector<int8_t>& planes, const std::vector<int8_t>& B, uint64_t row_groups,
                       uint64_t col_groups, const std::vector<uint8_t>& seeds, const uint32_t target[8],
                       emu::Dim3 grid) {
  MainRun run;
  std::vector<uint32_t> lanes(xk::kCandidateCapacity, 0xeeeeeeeeu), codes(xk::kCandidateCapacity, 0xeeeeeeeeu);
  const auto body = [&] {
    xk::xk_main_stage<emu::EmulatedMma, kBandRowTiles>(planes.data(), B.data(), row_groups, col_groups, seeds.data(),
                                                       seeds.size() / 32, target, &run.count, lanes.data(),
                                                       codes.data());
  };
  for (unsigned z = 0; z < grid.z; ++z) {
    for (unsigned y = 0; y < grid.y; ++y) {
      for (unsigned x = 0; x < grid.x; ++x) {
        emu::Block block(xk::kMainThreads, 0, xk::kMainStaticSmem, emu::Dim3{x, y, z}, grid);
        emu::merge_report(run.report, block.run(body));
        const auto* states = reinterpret_cast<const uint32_t*>(block.shared_window() + xk::kMainRingBytes);
        run.states.emplace_back(states, states + kBlockStateWords);
      }
    }
  }
  for (uint32_t i = 0; i < std::min<uint32_t>(run.count, xk::kCandidateCapacity); ++i) {
    run.candidates.insert({lanes[i], codes[i]});
  }
  return run;
}

// A 16 x 16 block of a lane's product with its reference transcript state and hash.
struct ReferenceBlock {
  std::array<uint32_t, 8> hash;
  std::pair<uint32_t, uint32_t> id;  // (lane, code)
  uint32_t lane;
  uint64_t row, col;
  std::array<uint32_t, kTranscriptWords> state;
};

// Every 16 x 16 block of every lane.
inline std::vector<ReferenceBlock> reference_blocks(const std::vector<int8_t>& planes, const std::vector<int8_t>& B,
                                                    uint64_t row_groups, uint64_t col_groups,
                                                    const std::vector<uint8_t>& seeds) {
  std::vector<ReferenceBlock> out;
  const uint64_t rows = row_groups * 16;
  for (uint32_t lane = 0; lane < seeds.size() / 32; ++lane) {
    const int8_t* plane = planes.data() + lane * rows * 4096;
    for (uint64_t r = 0; r < rows; r += 16) {
      for (uint64_t c = 0; c < col_groups * 16; c += 16) {
        ReferenceBlock b{{}, {lane, xk::xk_block_code(int64_t(r), int64_t(c), col_groups)}, lane, r, c, {}};
        xk_test::block_transcript(plane, B.data(), r, c, seeds.data() + 32 * lane, b.state.data(), b.hash.data());
        out.push_back(b);
      }
    }
  }
  return out;
}

// The blocks of a launch over grid {1, 1, lanes} (lane z mines its tile 0, 0) whose state, as
// the main stage's warps left it, differs from the reference's.
inline std::vector<ReferenceBlock> wrong_states(const MainRun& run, const std::vector<ReferenceBlock>& blocks) {
  std::vector<ReferenceBlock> wrong;
  for (const ReferenceBlock& b : blocks) {
    if (b.row >= uint64_t(xk::kMainTileRows) || b.col >= uint64_t(xk::kMainTileCols)) continue;
    if (candidate_state(run.states.at(b.lane), b.row, b.col) != b.state) wrong.push_back(b);
  }
  return wrong;
}

// A target that about half of the blocks meet: the median of their hashes.
inline std::array<uint32_t, 8> median_target(const std::vector<ReferenceBlock>& blocks) {
  std::vector<std::array<uint32_t, 8>> hashes;
  for (const auto& b : blocks) hashes.push_back(b.hash);
  std::sort(hashes.begin(), hashes.end(), [](const auto& x, const auto& y) {
    for (int i = 7; i >= 0; --i) {
      if (x[i] != y[i]) return x[i] < y[i];
    }
    return false;
  });
  return hashes[hashes.size() / 2];
}

inline Candidates meeting(const std::vector<ReferenceBlock>& blocks, const uint32_t target[8]) {
  Candidates out;
  for (const auto& b : blocks) {
    if (hash_meets_target(b.hash.data(), target)) out.insert(b.id);
  }
  return out;
}

}  // namespace kovra::xk_emulated
