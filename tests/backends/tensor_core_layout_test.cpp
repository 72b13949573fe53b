// Host-only checks of the tensor-core kernel's geometry, from the same CuTe objects the kernel
// builds: every tile cell is held by exactly one accumulator of one thread, every candidate
// gets its 128 cells, the per-thread slot grouping the fold relies on names exactly one
// candidate per slot, and the fold's reduction across MMA quads gives every candidate one
// owning thread.
// Also the block-to-tile mapping of the launch grid.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "backends/tensor_core/tc_candidates.h"
#include "backends/tensor_core/tc_kernel.cuh"
#include "backends/tensor_core/tc_traits.h"
#include "contract/mining_epilogue.h"

namespace kovra {
namespace {

template <class T>
void check_family() {
  SCOPED_TRACE(T::kName);
  using S = tc::Slots<T>;
  constexpr int kCandidates = tc::Derived<T>::kCandidates;
  std::vector<int> covered(T::kTileM * T::kTileN, 0);
  std::vector<int> per_candidate(kCandidates, 0);
  for (int t = 0; t < T::kThreads; ++t) {
    auto tCcC = tc::accumulator_coords<T>(t);
    auto tCrC = tc::make_accumulators<T>(t);
    ASSERT_EQ(int(cute::size(tCcC)), int(cute::size(tCrC)));
    ASSERT_EQ(int(cute::size(tCcC)), 128);
    std::map<int, int> slot_candidate;  // slot -> candidate, for this thread
    std::set<int> candidates;
    const int r0 = int(cute::get<0>(tCcC(0)));
    const int c0 = int(cute::get<1>(tCcC(0)));
    for (int i = 0; i < int(cute::size(tCcC)); ++i) {
      const int r = int(cute::get<0>(tCcC(i)));
      const int c = int(cute::get<1>(tCcC(i)));
      ASSERT_LT(r, T::kTileM);
      ASSERT_LT(c, T::kTileN);
      ++covered[r * T::kTileN + c];
      const int n = epilogue::candidate_of_cell(r, c, T::kTileM);
      ++per_candidate[n];
      // The kernel reads coordinates as the thread's first cell plus a static offset.
      const auto off = tCcC.layout()(i);
      ASSERT_EQ(r, r0 + int(cute::get<0>(off)));
      ASSERT_EQ(c, c0 + int(cute::get<1>(off)));
      const int s = S::of(int(cute::get<0>(off)), int(cute::get<1>(off)));
      ASSERT_GE(s, 0);
      ASSERT_LT(s, S::kCount);
      auto [it, inserted] = slot_candidate.emplace(s, n);
      ASSERT_EQ(it->second, n) << "thread " << t << " slot " << s << " spans two candidates";
      candidates.insert(n);
      // The cell's place in its candidate's list round-trips.
      const int slot = epilogue::slot_of_cell(r, c);
      ASSERT_EQ(epilogue::candidate_cell_row(n, slot, T::kTileM), r);
      ASSERT_EQ(epilogue::candidate_cell_col(n, slot, T::kTileM), c);
    }
    ASSERT_EQ(candidates.size(), slot_candidate.size())
        << "thread " << t << ": two slots name one candidate";
  }
  for (int i = 0; i < T::kTileM * T::kTileN; ++i) ASSERT_EQ(covered[i], 1) << "cell " << i;
  for (int n = 0; n < kCandidates; ++n) ASSERT_EQ(per_candidate[n], 128) << "candidate " << n;
}

TEST(TensorCoreLayout, EveryCellOnceAndEverySlotOneCandidate) {
  check_family<tc::TuringTraits>();
  check_family<tc::AmpereTraits>();
  check_family<tc::Cmp170hxTraits>();
  check_family<tc::AdaTraits>();
}

// The fold's reduction: the four lanes of every MMA quad name the same candidate in every
// slot, so that the quad's XOR of a slot is its candidate's; after the reduce-scatter, lane l
// of a quad holds slot QuadFold::kept_slot(l), whose candidate it owns: every candidate of
// the tile is owned by exactly one thread of the block and reached by its 128 cells.
template <class T>
void check_quad_fold() {
  SCOPED_TRACE(T::kName);
  using S = tc::Slots<T>;
  using Q = tc::QuadFold<T>;
  constexpr int kCandidates = tc::Derived<T>::kCandidates;
  // slot -> candidate and cells per slot, per thread.
  std::vector<std::vector<int>> candidate(T::kThreads, std::vector<int>(S::kCount, -1));
  std::vector<std::vector<int>> cells(T::kThreads, std::vector<int>(S::kCount, 0));
  for (int t = 0; t < T::kThreads; ++t) {
    auto tCcC = tc::accumulator_coords<T>(t);
    for (int i = 0; i < int(cute::size(tCcC)); ++i) {
      const auto off = tCcC.layout()(i);
      const int s = S::of(int(cute::get<0>(off)), int(cute::get<1>(off)));
      candidate[t][s] = epilogue::candidate_of_cell(int(cute::get<0>(tCcC(i))),
                                                    int(cute::get<1>(tCcC(i))), T::kTileM);
      ++cells[t][s];
    }
  }
  std::vector<int> owners(kCandidates, 0), reached(kCandidates, 0);
  for (int t = 0; t < T::kThreads; ++t) {
    const int quad = t & ~3;
    for (int s = 0; s < S::kCount; ++s) {
      ASSERT_EQ(candidate[t][s], candidate[quad][s]) << "thread " << t << " slot " << s;
    }
    const int kept = Q::kept_slot(t % 32);
    const int c = candidate[t][kept];
    ++owners[c];
    for (int q = 0; q < 4; ++q) reached[c] += cells[quad + q][kept];
  }
  for (int c = 0; c < kCandidates; ++c) {
    ASSERT_EQ(owners[c], 1) << "candidate " << c;
    ASSERT_EQ(reached[c], 128) << "candidate " << c;
  }
}

TEST(TensorCoreLayout, QuadReductionGivesEveryCandidateOneOwnerWithAllItsCells) {
  check_quad_fold<tc::TuringTraits>();
  check_quad_fold<tc::AmpereTraits>();
  check_quad_fold<tc::Cmp170hxTraits>();
  check_quad_fold<tc::AdaTraits>();
}

// The register offsets (in bytes of the fragment) of mode-2 block j of a fragment view.
template <class Frag, class View>
std::set<int> block_offsets(const Frag& frag, const View& view, int j) {
  std::set<int> out;
  auto block = view(cute::_, cute::_, j);
  for (int i = 0; i < int(cute::size(block)); ++i) {
    out.insert(int(&block(i) - &frag(0)));
  }
  return out;
}

// The mainloop's shared-to-register copies fill the MMA fragments: copy block j covers
// exactly the registers of MMA k blocks j * r .. j * r + r - 1 (r = MMA k blocks per copy
// block), inside the fragment, so loading copy block kb / r when MMA k block kb is the first
// of its group fills every register the MMAs read, once.
template <class T>
void check_fragment_copies() {
  SCOPED_TRACE(T::kName);
  using namespace cute;
  auto mma = tc::Derived<T>::tiled_mma();
  alignas(128) static int8_t smem[1];
  Tensor sA = make_tensor(make_smem_ptr(smem), typename T::SmemLayoutA{});
  Tensor sB = make_tensor(make_smem_ptr(smem), typename T::SmemLayoutB{});
  for (int t = 0; t < T::kThreads; ++t) {
    auto thr_mma = mma.get_slice(t);
    Tensor tCrA = thr_mma.partition_fragment_A(sA(_, _, 0));
    Tensor tCrB = thr_mma.partition_fragment_B(sB(_, _, 0));
    Tensor tXrA = make_tiled_copy_A(typename T::S2RAtomA{}, mma).get_slice(t).retile_D(tCrA);
    Tensor tXrB = make_tiled_copy_B(typename T::S2RAtomB{}, mma).get_slice(t).retile_D(tCrB);
    auto check = [&](const auto& frag, const auto& view, const char* name) {
      SCOPED_TRACE(name);
      const int blocks = int(size<2>(frag));
      const int copy_blocks = int(size<2>(view));
      ASSERT_EQ(blocks % copy_blocks, 0);
      const int r = blocks / copy_blocks;
      for (int j = 0; j < copy_blocks; ++j) {
        std::set<int> expected;
        for (int kb = j * r; kb < (j + 1) * r; ++kb) {
          const std::set<int> part = block_offsets(frag, frag, kb);
          expected.insert(part.begin(), part.end());
        }
        const std::set<int> got = block_offsets(frag, view, j);
        ASSERT_EQ(got, expected) << "thread " << t << " copy block " << j;
        ASSERT_GE(*got.begin(), 0);
        ASSERT_LT(*got.rbegin(), int(cosize(frag.layout())));
      }
    };
    check(tCrA, tXrA, "A");
    check(tCrB, tXrB, "B");
  }
}

TEST(TensorCoreLayout, CopyBlocksFillWholeMmaBlocksOfTheFragments) {
  check_fragment_copies<tc::TuringTraits>();
  check_fragment_copies<tc::AmpereTraits>();
  check_fragment_copies<tc::Cmp170hxTraits>();
  check_fragment_copies<tc::AdaTraits>();
}

// Shared memory of one operand: every stage holds the rows x K step once, the swizzled
// layout a bijection onto the stage's own bytes; and the global-to-shared copy of the block
// threads writes every element of the tile exactly once, to the byte the layout gives it.
template <class T, class Layout>
void check_operand_stage_layout(const Layout& layout, int rows, const char* name) {
  SCOPED_TRACE(name);
  using namespace cute;
  const int stage_bytes = int(cosize(layout)) / T::kStages;
  ASSERT_EQ(stage_bytes, rows * T::kTileK);
  for (int s = 0; s < T::kStages; ++s) {
    std::vector<int> hits(stage_bytes, 0);
    for (int r = 0; r < rows; ++r) {
      for (int k = 0; k < T::kTileK; ++k) {
        const int off = int(layout(r, k, s)) - s * stage_bytes;
        ASSERT_GE(off, 0);
        ASSERT_LT(off, stage_bytes);
        ++hits[off];
      }
    }
    for (int b = 0; b < stage_bytes; ++b) ASSERT_EQ(hits[b], 1) << "stage " << s << " byte " << b;
  }
  // The copy: identity coordinates of the tile against the stage's bytes.
  alignas(128) static int8_t smem[1];
  Tensor sX = make_tensor(make_smem_ptr(smem), layout);
  Tensor cX = make_identity_tensor(make_shape(rows, Int<T::kTileK>{}));
  auto g2s = tc::Derived<T>::g2s_copy();
  std::vector<int> copied(size_t(rows) * T::kTileK, 0);
  for (int t = 0; t < T::kThreads; ++t) {
    auto thr = g2s.get_slice(t);
    Tensor src = thr.partition_S(cX);             // (CPY, CPY_M, CPY_K) -> (row, k)
    Tensor dst = thr.partition_D(sX(_, _, 0));    // (CPY, CPY_M, CPY_K) -> byte
    ASSERT_EQ(int(size(src)), int(size(dst)));
    for (int i = 0; i < int(size(src)); ++i) {
      const int r = int(get<0>(src(i)));
      const int k = int(get<1>(src(i)));
      ASSERT_LT(r, rows);
      ++copied[size_t(r) * T::kTileK + k];
      ASSERT_EQ(int(&dst(i) - smem), int(layout(r, k, 0))) << "thread " << t << " value " << i;
    }
  }
  for (size_t e = 0; e < copied.size(); ++e) ASSERT_EQ(copied[e], 1) << "element " << e;
}

template <class T>
void check_stage_layouts() {
  SCOPED_TRACE(T::kName);
  check_operand_stage_layout<T>(typename T::SmemLayoutA{}, T::kTileM, "A");
  check_operand_stage_layout<T>(typename T::SmemLayoutB{}, T::kTileN, "B");
}

TEST(TensorCoreLayout, StagesAreBijectiveAndTheCopyWritesEachElementOnce) {
  check_stage_layouts<tc::TuringTraits>();
  check_stage_layouts<tc::AmpereTraits>();
  check_stage_layouts<tc::Cmp170hxTraits>();
  check_stage_layouts<tc::AdaTraits>();
}

TEST(TensorCoreLayout, BlocksMapToEveryTileOnceInGroups) {
  struct Case {
    int tiles_m, tiles_n, group;
  };
  for (const Case& c : {Case{1, 1, 64}, Case{3, 1, 16}, Case{32, 16, 64}, Case{9, 3, 8},
                        Case{16, 2, 16}}) {
    SCOPED_TRACE(testing::Message() << c.tiles_m << "x" << c.tiles_n << " group " << c.group);
    const int64_t blocks = tc::mining_grid_blocks(c.tiles_m, c.tiles_n, c.group);
    EXPECT_EQ(blocks, int64_t(c.tiles_n) * c.group * ((c.tiles_m + c.group - 1) / c.group));
    std::set<std::pair<int64_t, int64_t>> tiles;
    for (int64_t b = 0; b < blocks; ++b) {
      const tc::TileCoord t = tc::block_tile(b, c.tiles_n, c.group);
      ASSERT_LT(t.tile_col, c.tiles_n);
      if (t.tile_row >= c.tiles_m) continue;  // surplus block
      ASSERT_TRUE(tiles.insert({t.tile_row, t.tile_col}).second);
      // Consecutive blocks of a group walk its rows for one column.
      if (b % c.group != 0) {
        const tc::TileCoord prev = tc::block_tile(b - 1, c.tiles_n, c.group);
        EXPECT_EQ(prev.tile_col, t.tile_col);
        EXPECT_EQ(prev.tile_row + 1, t.tile_row);
      }
    }
    EXPECT_EQ(tiles.size(), size_t(c.tiles_m) * c.tiles_n);
  }
  // Ada, M = N = 4096: 32 tile rows rounded to 64, 16 columns.
  EXPECT_EQ(tc::mining_grid_blocks(32, 16, 64), 1024);
}

}  // namespace
}  // namespace kovra
