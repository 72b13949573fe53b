#pragma once
// The xp kernel body's primitives on the block emulator: the register-level tensor-core
// instructions of miner/device/device_mma.cuh with the PTX ISA's semantics, on an emulated
// block whose shared memory is shadowed (races, unlanded cp.async reads, misalignment are
// reported).

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/block_emulator.h"
#include "emulator/mma_emulation.h"
#include "finders/xp/xp_mine.h"

namespace kovra::xp {

using EmulatedPrimitives = emu::EmulatedMma;

// What the blocks of one emulated launch did: the hit list, the count and the emulator's
// findings of every block.
struct EmulatedRun {
  std::vector<XpHit> hits;
  uint32_t count = 0;
  emu::Report report;  // every block's counts, the first messages
};

// The kernel body over A' (m x 8192) and B' (n x 8192), block by block of a grid of `grid`.
inline EmulatedRun run_emulated(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int m,
                                int n, const std::vector<uint8_t>& key, const uint32_t target[8],
                                unsigned grid) {
  EmulatedRun out;
  out.hits.assign(kXpMaxHits, XpHit{});
  XpJob job{a.data(), b.data(), m, n, {}, out.hits.data(), &out.count, key.data()};
  std::copy(target, target + 8, job.target);
  for (unsigned blk = 0; blk < grid; ++blk) {
    emu::Block block(kXpThreads, kXpDynamicSmem, 0, emu::Dim3{blk, 1, 1}, emu::Dim3{grid, 1, 1});
    const emu::Report& report = block.run([&] { mine<EmulatedPrimitives>(job); });
    for (const auto& [fault, count] : report.counts) out.report.counts[fault] += count;
    for (const std::string& message : report.messages) {
      if (out.report.messages.size() < 8) {
        out.report.messages.push_back("block " + std::to_string(blk) + ": " + message);
      }
    }
  }
  out.hits.resize(std::min<size_t>(out.count, kXpMaxHits));
  return out;
}

}  // namespace kovra::xp
