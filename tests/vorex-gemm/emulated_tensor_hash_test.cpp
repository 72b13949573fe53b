// The tensor hash's block bodies (first level and the reduction levels, and the first level
// fed by TMA) on the emulated block: every block's result equals the sequential reduction of
// its nodes, the shadow of shared memory finds no race between the levels of the in-block
// reduction and no read of a TMA stage before its mbarrier phase, and without the barrier
// between levels it finds the reads of other threads' unsynchronised writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"
#include "pow/merkle.h"
#include "pow/merkle_node_math.h"
#include "pow/operand_fill.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_block_reduce.cuh"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_kernels.h"
#include "vorex-gemm/emulated_tma_check.h"

namespace kovra {
namespace {

using merkle_math::Node;
namespace shape = vorex::tensor_hash_shape;

// The barrier between levels left out.
struct NoBarrier : emu::EmulatedThreads {
  static void sync() {}
};

constexpr uint32_t kKey[8] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u,
                              0x55555555u, 0x66666666u, 0x77777777u, 0x88888888u};

struct LoadKey {
  void operator()(uint32_t key[8]) const { std::memcpy(key, kKey, sizeof(kKey)); }
};

Node node_of(const Digest32& d) {
  Node n;
  std::memcpy(n.w, d.data(), sizeof(n.w));
  return n;
}

// Runs `body` as each of `blocks` blocks of `threads` threads with `smem` bytes.
template <class Body>
emu::Report run_blocks(uint32_t blocks, int threads, int smem, Body body) {
  emu::Report all;
  for (uint32_t b = 0; b < blocks; ++b) {
    emu::Block blk(threads, smem, 0, emu::Dim3{b, 1, 1}, emu::Dim3{blocks, 1, 1});
    const emu::Report& r = blk.run([&] { body(); });
    for (const auto& [f, n] : r.counts) all.counts[f] += n;
    for (const auto& m : r.messages) {
      if (all.messages.size() < 20) all.messages.push_back(m);
    }
  }
  return all;
}

// First level over `chunks` chunks, blocks of T threads; then the second level in groups
// of L. Each block's node is compared with the sequential reduction.
template <int T, int L, class P>
emu::Report check_levels(uint64_t data_size, bool compare) {
  std::mt19937 rng{uint32_t(data_size)};
  std::vector<uint8_t> data(data_size);
  for (auto& b : data) b = uint8_t(rng());
  const uint32_t chunks = shape::chunk_count(data_size);
  const uint32_t blocks = shape::ceil_div(chunks, T);
  std::vector<Digest32> subroots(blocks);
  emu::Report report = run_blocks(blocks, T, 32 * T, [&] {
    vorex::MerkleTreeRootsKernelDirect<T>::template run<P>({data.data(), uint32_t(data_size), subroots.data()},
                                                          P::dynamic_smem(), LoadKey{});
  });
  if (compare) {
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint32_t count = shape::block_node_count(chunks, T, b);
      std::vector<Node> nodes(count);
      for (uint32_t i = 0; i < count; ++i) nodes[i] = merkle_math::leaf(kKey, data.data(), data_size, uint64_t{b} * T + i);
      merkle_math::reduce_all(nodes.data(), count, kKey, false);
      EXPECT_EQ(std::memcmp(&nodes[0], subroots[b].data(), 32), 0) << "block " << b;
    }
  }
  // The second level over the subroots.
  std::vector<Digest32> level = subroots;
  const uint32_t groups = shape::ceil_div(blocks, L);
  const emu::Report second = run_blocks(groups, L, 32 * L, [&] {
    vorex::ComputeBlakeMTKernel<L, false>::template run<P>({level.data(), blocks}, P::dynamic_smem(), LoadKey{});
  });
  for (const auto& [f, n] : second.counts) report.counts[f] += n;
  if (compare) {
    for (uint32_t g = 0; g < groups; ++g) {
      const uint32_t count = shape::block_node_count(blocks, L, g);
      std::vector<Node> nodes(count);
      for (uint32_t i = 0; i < count; ++i) nodes[i] = node_of(subroots[size_t(g) * L + i]);
      merkle_math::reduce_all(nodes.data(), count, kKey, false);
      EXPECT_EQ(std::memcmp(&nodes[0], level[size_t(g) * L].data(), 32), 0) << "group " << g;
    }
  }
  return report;
}

TEST(EmulatedTensorHash, BlockReductionsEqualTheSequentialTreeWithoutRaces) {
  // Partial last chunk, blocks with fewer nodes than threads, odd node counts per level.
  const emu::Report a = check_levels<128, 128, emu::EmulatedThreads>(301 * 1024 - 100, true);
  EXPECT_TRUE(a.clean()) << a.text();
  const emu::Report b = check_levels<256, 128, emu::EmulatedThreads>(700 * 1024, true);
  EXPECT_TRUE(b.clean()) << b.text();
}

TEST(EmulatedTensorHash, AMissingBarrierBetweenLevelsIsARace) {
  const emu::Report r = check_levels<128, 128, NoBarrier>(200 * 1024, false);
  EXPECT_GT(r.count(emu::Fault::kReadAfterWrite) + r.count(emu::Fault::kUninitialisedRead), 0)
      << r.text();
}

// The other kernel bodies, chained as the host chains them for a one-group hash: the first
// level regenerated from the fill's seed equals the direct first level over the filled
// bytes, and the final second level gives the CPU tree's root; the last level over strided
// group roots gives their sequential root.
TEST(EmulatedTensorHash, FusedFirstLevelAndRootLevelsGiveTheCpuTreeRoot) {
  constexpr int T = 128, L = 256;
  const uint64_t data_size = 141 * 1024 - 24;  // 141 chunks, the last partial: two first-level blocks
  constexpr uint64_t kSeed = 0x5eed;
  std::vector<int8_t> filled(data_size);
  for (uint64_t g = 0; g < (data_size + 3) / 4; ++g) {
    operand_fill::fill_int8_thread(filled.data(), int64_t(data_size), kSeed, g);
  }
  const uint32_t blocks = shape::ceil_div(shape::chunk_count(data_size), T);
  ASSERT_LE(blocks, uint32_t(L));
  std::vector<Digest32> direct(blocks), fused(blocks);
  emu::Report report = run_blocks(blocks, T, 32 * T, [&] {
    vorex::MerkleTreeRootsKernelDirect<T>::run<emu::EmulatedThreads>(
        {reinterpret_cast<const uint8_t*>(filled.data()), uint32_t(data_size), direct.data()},
        emu::EmulatedThreads::dynamic_smem(), LoadKey{});
  });
  emu::merge_report(report, run_blocks(blocks, T, 32 * T, [&] {
                      vorex::LcgMerkleTreeRootsKernelDirect<T>::run<emu::EmulatedThreads>(
                          {kSeed, uint32_t(data_size), fused.data()}, emu::EmulatedThreads::dynamic_smem(), LoadKey{});
                    }));
  EXPECT_EQ(fused, direct);
  emu::merge_report(report, run_blocks(1, L, 32 * L, [&] {
                      vorex::ComputeBlakeMTKernel<L, true>::run<emu::EmulatedThreads>(
                          {fused.data(), blocks}, emu::EmulatedThreads::dynamic_smem(), LoadKey{});
                    }));
  Digest32 key;
  std::memcpy(key.data(), kKey, 32);
  EXPECT_EQ(fused[0], merkle_root_cpu(reinterpret_cast<const uint8_t*>(filled.data()), data_size, key));

  // Last level: 5 group roots 256 slots apart.
  std::vector<Digest32> level(5 * L);
  std::vector<Node> roots(5);
  std::mt19937 rng(5);
  for (int g = 0; g < 5; ++g) {
    for (auto& b : level[size_t(g) * L]) b = uint8_t(rng());
    roots[size_t(g)] = node_of(level[size_t(g) * L]);
  }
  emu::merge_report(report, run_blocks(1, T, 32 * T, [&] {
                      vorex::ReduceRootsKernel<T>::run<emu::EmulatedThreads>({level.data(), 5, L},
                                                                           emu::EmulatedThreads::dynamic_smem(), LoadKey{});
                    }));
  merkle_math::reduce_all(roots.data(), 5, kKey, true);
  EXPECT_EQ(std::memcmp(&roots[0], level[0].data(), 32), 0);
  EXPECT_TRUE(report.clean()) << report.text();
}

// The TMA first level, every thread and stage count: the producer's boxes land through the
// swizzle, every hashing thread waits for its phase, the stages are reused S deep, and the
// subroots are the sequential tree's. Chunk counts: one partial block, whole blocks of two
// boxes (T 512), and a partial second box.
TEST(EmulatedTensorHash, TmaFirstLevelEqualsTheSequentialTreeWithoutFaults) {
  for (const int t : {128, 256, 512}) {
    for (const int s : {2, 3, 4}) {
      for (const uint32_t chunks : {uint32_t(t) / 2 + 3, uint32_t(t) * 2 + 300}) {
        SCOPED_TRACE("T=" + std::to_string(t) + " S=" + std::to_string(s) + " chunks=" + std::to_string(chunks));
        const vorex::twins::TmaLevelRun run = vorex::twins::run_tma_level(t, s, chunks);
        EXPECT_TRUE(run.report.clean()) << run.report.text();
        EXPECT_EQ(run.wrong_subroots, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace kovra
