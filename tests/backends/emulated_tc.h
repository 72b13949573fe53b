#pragma once
// The tensor-core kernel's own device code (tc_kernel.cuh) run on the emulated block, and
// the checks every family passes: the accumulators equal a plain int32 GEMM after every K
// step, held once each at the epilogue's coordinates; the whole mining kernel (report,
// transcript state, hash, cell list, jackpot dump) equals the CPU reference for all-ones,
// median and zero targets, 17 folds and K not a multiple of rank; a block ends uniformly
// when the done flag is raised mid-loop; and the shadow of shared memory stays clean.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "backends/same_hit_report.h"
#include "backends/tc_reference.h"
#include "backends/tensor_core/tc_kernel.cuh"
#include "backends/tensor_core/tc_shapes.h"
#include "backends/tensor_core/tc_traits.h"
#include "common/random_int8.h"
#include "contract/mining_epilogue.h"
#include "emulator/block_emulator.h"
#include "emulator/cute_emulation.h"

namespace kovra::emulated_tc {

// Runs `body` as every block of a grid of `blocks`, in order. Returns the merged report.
template <class T>
emu::Report run_grid(int64_t blocks, int threads, int dynamic_smem,
                     const std::function<void()>& body) {
  emu::Report all;
  for (int64_t b = 0; b < blocks; ++b) {
    emu::Block block(threads, dynamic_smem, T::kStaticSmem, emu::Dim3{unsigned(b), 1, 1},
                     emu::Dim3{unsigned(blocks), 1, 1});
    const emu::Report& r = block.run(body);
    for (const auto& [f, n] : r.counts) all.counts[f] += n;
    for (const auto& m : r.messages) {
      if (all.messages.size() < 20) all.messages.push_back(m);
    }
  }
  return all;
}

using test_data::random_int8;

// ---- Mainloop: after every K step, every cell of the tile is held by exactly one
// (thread, value) at the coordinates the epilogue uses, with the int32 GEMM of the K done.
template <class T, bool Prefetch, class P = emu::EmulatedPrimitives>
void check_mainloop_gemm(
    const std::function<const tc::TmaMaps*(const std::vector<int8_t>&, const std::vector<int8_t>&,
                                           int, int, int, tc::TmaMaps&)>& make_maps = {}) {
  constexpr int kSteps = 4;
  const int M = 2 * T::kTileM, N = 2 * T::kTileN, K = kSteps * T::kTileK;
  const int64_t tile_row = 1, tile_col = 1;
  const auto A = random_int8(size_t(M) * K, 11);
  const auto B = random_int8(size_t(N) * K, 12);
  const size_t cells = size_t(T::kTileM) * T::kTileN;
  std::vector<int32_t> got(kSteps * cells, 0);
  std::vector<int> held(kSteps * cells, 0);
  tc::TmaMaps storage;
  const tc::TmaMaps* maps = make_maps ? make_maps(A, B, M, N, K, storage) : nullptr;
  const emu::Report report = run_grid<T>(1, T::kThreads, T::kDynamicSmem, [&] {
    const int tid = int(P::thread_index());
    auto tCcC = tc::accumulator_coords<T>(tid);
    auto tCrC = tc::make_accumulators<T>(tid);
    cute::clear(tCrC);
    const auto fragments = P::fragments(tCrC);
    char* smem = maps != nullptr ? tc::family_dynamic_smem<T, P>() : P::dynamic_smem();
    tc::mainloop<T, P, Prefetch>(A.data(), B.data(), K, tile_row, tile_col, M, N,
                                 smem, tCrC, [&](int kt) {
                                   for (int i = 0; i < int(cute::size(tCrC)); ++i) {
                                     const size_t cell = size_t(cute::get<0>(tCcC(i))) * T::kTileN +
                                                         size_t(cute::get<1>(tCcC(i)));
                                     got[kt * cells + cell] = tCrC(i);
                                     ++held[kt * cells + cell];
                                   }
                                 },
                                 [](int) {}, maps);
  });
  EXPECT_TRUE(report.clean()) << report.text();
  for (int kt = 0; kt < kSteps; ++kt) {
    for (int r = 0; r < T::kTileM; ++r) {
      for (int c = 0; c < T::kTileN; ++c) {
        const size_t cell = size_t(r) * T::kTileN + c;
        ASSERT_EQ(held[kt * cells + cell], 1) << "K step " << kt << " cell " << r << "," << c;
        const int8_t* a = A.data() + (tile_row * T::kTileM + r) * int64_t(K);
        const int8_t* b = B.data() + (tile_col * T::kTileN + c) * int64_t(K);
        uint32_t sum = 0;
        for (int k = 0; k < (kt + 1) * T::kTileK; ++k) sum += uint32_t(int32_t(a[k]) * int32_t(b[k]));
        ASSERT_EQ(got[kt * cells + cell], int32_t(sum)) << "K step " << kt << " cell " << r << "," << c;
      }
    }
  }
}

// ---- The whole mining kernel against the CPU reference.
struct MineCase {
  const char* name;
  int rank_steps;  // rank in K steps
  int k_steps;     // K in K steps
  uint32_t target_top;  // top word of the target; the others are all ones (or all zeros)
  bool zero_target;
  bool dump;
  int tiles_m = 2, tiles_n = 1;  // the grid's tile rows and columns
};

inline std::vector<MineCase> mine_cases() {
  return {
      {"all-ones, 17 folds", 1, 17, 0xffffffffu, false, false},
      {"median, 17 folds", 1, 17, 0x7fffffffu, false, false},
      {"zero, 17 folds", 1, 17, 0, true, false},
      {"all-ones, K not a multiple of rank", 2, 3, 0xffffffffu, false, false},
      {"median, K not a multiple of rank", 2, 3, 0x7fffffffu, false, false},
      {"dump, 17 folds", 1, 17, 0xffffffffu, false, true},
      // Tile counts that differ, more than one of each, and no hit, so that every tile dumps:
      // the dump's entry of a tile counts tiles along M.
      {"dump, K not a multiple of rank, zero, 3 x 2 tiles", 2, 3, 0, true, true, 3, 2},
  };
}

struct MineOutputs {
  HostSignalHeader header;
  HostSignalSync sync;
  std::vector<VorexHeadlessJackpotDumpEntry> entries;
  std::vector<int32_t> values;
  std::vector<uint32_t> counts;
};

struct MineRun {
  std::vector<int8_t> A, B;
  uint32_t target[8], key[8];
  int M, N, K, rank, steps;

  template <class T>
  MineRun(const MineCase& c, T) {
    M = c.tiles_m * T::kTileM;
    N = c.tiles_n * T::kTileN;
    K = c.k_steps * T::kTileK;
    rank = c.rank_steps * T::kTileK;
    steps = K / rank;
    A = random_int8(size_t(M) * K, 21 + uint32_t(K));
    B = random_int8(size_t(N) * K, 22 + uint32_t(rank));
    for (int i = 0; i < 8; ++i) {
      target[i] = c.zero_target ? 0 : 0xffffffffu;
      key[i] = 0x01020304u * uint32_t(i + 1);
    }
    target[7] = c.zero_target ? 0 : c.target_top;
  }

  tc::MineParams params(MineOutputs& out, bool dump) {
    std::memset(&out.header, 0, sizeof(out.header));
    std::memset(&out.sync, 0, sizeof(out.sync));
    const size_t entries = size_t(M / 64) * (N / 64) * 32 * size_t(steps);
    out.entries.assign(dump ? entries : 0, VorexHeadlessJackpotDumpEntry{});
    out.values.assign(dump ? entries * 128 : 0, 0);
    out.counts.assign(dump ? entries * 128 : 0, 0);
    return tc::MineParams{A.data(), B.data(), M, N, K, rank, &out.header, &out.sync, target, key,
                          dump ? out.entries.data() : nullptr, dump ? out.values.data() : nullptr,
                          dump ? out.counts.data() : nullptr, dump ? steps : 0, nullptr};
  }
};

inline bool same_dump(const MineOutputs& a, const MineOutputs& b) {
  return a.entries.size() == b.entries.size() &&
         (a.entries.empty() || std::memcmp(a.entries.data(), b.entries.data(),
                                           a.entries.size() * sizeof(a.entries[0])) == 0) &&
         a.values == b.values && a.counts == b.counts;
}

// Runs the emulated mining kernel over its whole grid and the reference, both from a clear
// header; returns the emulator's report. `ref` and `got` receive the outputs. A family with
// TMA stages runs instance R, loading through `maps`.
template <class T, tc::DumpMode Mode, class P = emu::EmulatedPrimitives, int R = 0>
emu::Report run_mine(MineRun& run, bool dump, MineOutputs& ref, MineOutputs& got,
                     const tc::TmaMaps* maps = nullptr) {
  const int64_t blocks = tc::FamilyShapes<T>::mining_blocks(run.M, run.N);
  const tc::MineParams pr = run.params(ref, dump);
  for (int64_t b = 0; b < blocks; ++b) {
    if (dump) {
      tc_reference::reference_mine_block<T, true>(b, pr);
    } else {
      tc_reference::reference_mine_block<T, false>(b, pr);
    }
  }
  const tc::MineParams pg = run.params(got, dump);
  return run_grid<T>(blocks, T::kThreads, T::kDynamicSmem, [&] { tc::mine<T, Mode, P, R>(pg, maps); });
}

// `make_maps(run, maps)` encodes the operands' descriptors for a family with TMA stages.
template <class T, tc::DumpMode Mode, class P = emu::EmulatedPrimitives, int R = 0>
void check_mine(const MineCase& c,
                const std::function<const tc::TmaMaps*(MineRun&, tc::TmaMaps&)>& make_maps = {}) {
  SCOPED_TRACE(c.name);
  MineRun run(c, T{});
  MineOutputs ref, got;
  tc::TmaMaps storage;
  const tc::TmaMaps* maps = make_maps ? make_maps(run, storage) : nullptr;
  const emu::Report report = run_mine<T, Mode, P, R>(run, c.dump, ref, got, maps);
  EXPECT_TRUE(report.clean()) << report.text();
  if (!c.zero_target) EXPECT_EQ(got.header.found, 1u);
  expect_same_hit_report(got.header, got.sync, ref.header, ref.sync);
  EXPECT_TRUE(same_dump(got, ref)) << "jackpot dump differs";
}

// ---- Early exit: the done flag raised after the first few barriers of the K loop. Every
// block ends without a report, with no barrier or warp operation left waiting.
template <class Base>
struct RaiseDoneOn : Base {
  static inline HostSignalSync* sync_flag = nullptr;
  static inline int barriers = 0;
  static inline int raise_after = 0;
  static void sync() {
    if (Base::thread_index() == 0 && ++barriers == raise_after) {
      epilogue::atomic_store_u32(&sync_flag->done, 1);
    }
    Base::sync();
  }
};
using RaiseDone = RaiseDoneOn<emu::EmulatedPrimitives>;

template <class T, tc::DumpMode Mode, class Base = emu::EmulatedPrimitives, int R = 0>
void check_early_exit(
    const std::function<const tc::TmaMaps*(MineRun&, tc::TmaMaps&)>& make_maps = {}) {
  using Raise = RaiseDoneOn<Base>;
  const MineCase c{"early exit", 1, 4, 0xffffffffu, false, false};
  MineRun run(c, T{});
  MineOutputs out;
  const tc::MineParams p = run.params(out, false);
  tc::TmaMaps storage;
  const tc::TmaMaps* maps = make_maps ? make_maps(run, storage) : nullptr;
  Raise::sync_flag = &out.sync;
  Raise::barriers = 0;
  Raise::raise_after = 5;  // inside the first block's K loop
  const emu::Report report =
      run_grid<T>(tc::FamilyShapes<T>::mining_blocks(run.M, run.N), T::kThreads,
                  T::kDynamicSmem, [&] { tc::mine<T, Mode, Raise, R>(p, maps); });
  EXPECT_TRUE(report.clean()) << report.text();
  EXPECT_EQ(out.header.found, 0u);
  EXPECT_EQ(out.sync.lock, 0u);
}

// ---- The debug tile and the coordinate dump, through the kernel's own bodies.
template <class T, class P = emu::EmulatedPrimitives>
void check_debug_tile() {
  const int K = 3 * T::kTileK;
  const auto A = random_int8(size_t(T::kTileM) * K, 31);
  const auto B = random_int8(size_t(T::kTileN) * K, 32);
  std::vector<int32_t> C(size_t(T::kTileM) * T::kTileN, 0), counts(C.size(), 0);
  const tc::TileParams p{A.data(), B.data(), C.data(), counts.data(), T::kTileM, T::kTileN, K};
  const emu::Report report = run_grid<T>(1, T::kThreads, T::kDynamicSmem,
                                         [&] { tc::debug_gemm_tile<T, P>(p); });
  EXPECT_TRUE(report.clean()) << report.text();
  for (int r = 0; r < T::kTileM; ++r) {
    for (int c = 0; c < T::kTileN; ++c) {
      uint32_t sum = 0;
      for (int k = 0; k < K; ++k) sum += uint32_t(int32_t(A[size_t(r) * K + k]) * int32_t(B[size_t(c) * K + k]));
      ASSERT_EQ(C[size_t(r) * T::kTileN + c], int32_t(sum)) << r << "," << c;
      ASSERT_EQ(counts[size_t(r) * T::kTileN + c], 1) << r << "," << c;
    }
  }
}

// Every check for one family: T its traits, Mining and Debug the modes of its mining and
// dump instances.
template <class T, tc::DumpMode Mining, tc::DumpMode Debug>
void check_mining_kernel() {
  for (const MineCase& c : mine_cases()) {
    if (c.dump) {
      check_mine<T, Debug>(c);
    } else {
      check_mine<T, Mining>(c);
    }
  }
}

}  // namespace kovra::emulated_tc

#define KOVRA_EMULATED_TC_TESTS(Suite, T, Mining, Debug)                                   \
  TEST(Suite, MainloopAccumulatorsEqualTheGemmAfterEveryKStep) {                          \
    kovra::emulated_tc::check_mainloop_gemm<T, true>();                                   \
    kovra::emulated_tc::check_mainloop_gemm<T, false>();                                  \
  }                                                                                       \
  TEST(Suite, MiningKernelEqualsTheCpuReference) {                                        \
    kovra::emulated_tc::check_mining_kernel<T, kovra::tc::DumpMode::Mining,               \
                                            kovra::tc::DumpMode::Debug>();                \
  }                                                                                       \
  TEST(Suite, DoneRaisedMidLoopEndsEveryBlockUniformly) {                                 \
    kovra::emulated_tc::check_early_exit<T, kovra::tc::DumpMode::Mining>();               \
  }                                                                                       \
  TEST(Suite, DebugTileComputesTheTileOnce) { kovra::emulated_tc::check_debug_tile<T>(); }

