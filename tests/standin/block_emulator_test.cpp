// The block emulator's own rules, one small kernel body per case: what the shadow of shared
// memory reports (and what it must not), what a warp barrier orders and what it does not,
// cp.async groups landing at their wait, barriers and warp operations that not every thread
// reaches, register-fragment bounds, and mbarrier phases with the TMA copies they count.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"
#include "emulator/tma_emulation.h"

namespace kovra {
namespace {

using emu::Fault;
using P = emu::EmulatedThreads;

struct Case {
  const char* name;
  int threads;
  std::function<void()> body;
  // Kinds of which at least one must be reported, and nothing else. (Which of two kinds a
  // race shows as depends on which thread the scheduler runs first.)
  std::vector<Fault> expected;
};

emu::Report run(int threads, const std::function<void()>& body, int smem = 256) {
  emu::Block block(threads, smem, 0, emu::Dim3{}, emu::Dim3{});
  return block.run(body);
}

// Each case reports at least one of its expected kinds, and nothing else.
void expect_reports(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const emu::Report r = run(c.threads, c.body);
    long found = 0, others = 0;
    for (Fault f : c.expected) found += r.count(f);
    if (!c.expected.empty()) EXPECT_GT(found, 0) << r.text();
    for (const auto& [f, n] : r.counts) {
      bool expected = false;
      for (Fault e : c.expected) expected = expected || e == f;
      if (!expected) others += n;
    }
    EXPECT_EQ(others, 0) << r.text();
  }
}

uint32_t* words() { return reinterpret_cast<uint32_t*>(P::dynamic_smem()); }

TEST(BlockEmulator, ShadowReportsExactlyTheUnsynchronisedAccesses) {
  alignas(16) static uint32_t global_words[4] = {1, 2, 3, 4};
  const std::vector<Case> cases = {
      {"write, barrier, read of another thread's word", 64,
       [] {
         const unsigned t = P::thread_index();
         P::store(words() + t, t);
         P::sync();
         EXPECT_EQ(P::load(words() + (t + 1) % 64), (t + 1) % 64);
       },
       {}},
      {"read of another thread's word without a barrier", 64,
       [] {
         const unsigned t = P::thread_index();
         P::store(words() + t, t);
         if (t == 63) P::load(words());
       },
       {Fault::kReadAfterWrite}},
      {"write over a word another thread read without a barrier", 2,
       [] {
         if (P::thread_index() == 0) P::store(words(), 1u);
         P::sync();
         if (P::thread_index() == 0) P::load(words());
         if (P::thread_index() == 1) P::store(words(), 2u);
       },
       {Fault::kWriteAfterRead, Fault::kReadAfterWrite}},
      {"two threads write one word without a barrier", 2, [] { P::store(words(), P::thread_index()); },
       {Fault::kWriteAfterWrite}},
      {"atomics of many threads on one word, read after a barrier", 64,
       [] {
         if (P::thread_index() == 0) P::store(words(), 0u);
         P::sync();
         P::atomic_xor(words(), 1u << (P::thread_index() % 32));
         P::sync();
         EXPECT_EQ(P::load(words()), 0u);  // every bit flipped twice
       },
       {}},
      {"plain read of a word other threads update atomically", 2,
       [] {
         if (P::thread_index() == 0) P::store(words(), 0u);
         P::sync();
         if (P::thread_index() == 0) P::atomic_xor(words(), 1u);
         if (P::thread_index() == 1) P::load(words());
       },
       {Fault::kReadAfterWrite, Fault::kWriteAfterRead}},
      {"read of shared memory never written", 1, [] { P::load(words() + 3); },
       {Fault::kUninitialisedRead}},
      {"misaligned word store", 1,
       [] { P::store(reinterpret_cast<uint32_t*>(P::dynamic_smem() + 2), 7u); },
       {Fault::kMisaligned}},
      {"cp.async read after its wait and a barrier", 32,
       [] {
         emu::Block& b = emu::Block::current();
         if (P::thread_index() == 0) b.cp_async(P::dynamic_smem(), global_words, 16);
         b.cp_async_commit();
         b.cp_async_wait(0);
         P::sync();
         EXPECT_EQ(P::load(words() + 2), 3u);
       },
       {}},
      {"cp.async read before the wait that retires its group", 1,
       [] {
         emu::Block& b = emu::Block::current();
         b.cp_async(P::dynamic_smem(), global_words, 16);
         b.cp_async_commit();
         b.cp_async(P::dynamic_smem() + 16, global_words, 16);
         b.cp_async_commit();
         b.cp_async_wait(1);  // the first group only
         P::load(words());
         P::load(words() + 4);
         b.cp_async_wait(0);
       },
       {Fault::kInFlightAccess}},
      {"cp.async never waited for", 1,
       [] {
         emu::Block::current().cp_async(P::dynamic_smem(), global_words, 16);
         emu::Block::current().cp_async_commit();
       },
       {Fault::kPendingAsyncCopy}},
      {"a barrier after some threads returned", 64,
       [] {
         if (P::thread_index() < 32) return;
         P::sync();
       },
       {Fault::kBarrierDivergence}},
      {"a shuffle that half the warp does not reach", 32,
       [] {
         if (P::thread_index() < 16) P::shfl_xor(1u, 1);
       },
       {Fault::kWarpDivergence}},
      {"shuffles exchange lane values", 64,
       [] {
         const unsigned t = P::thread_index();
         EXPECT_EQ(P::shfl_xor(t, 1), t ^ 1u);
         EXPECT_EQ(P::shfl(t, 5), t / 32 * 32 + 5);
       },
       {}},
      {"register access outside the thread's fragments", 1,
       [] {
         int32_t frag[4] = {};
         emu::Block& b = emu::Block::current();
         b.push_fragment(frag, sizeof(frag));
         EXPECT_TRUE(b.check_register(frag + 3, 4, "inside"));
         EXPECT_FALSE(b.check_register(frag + 4, 4, "past the end"));
         b.pop_fragment();
       },
       {Fault::kFragmentOverrun}},
  };
  expect_reports(cases);
}

// bar.warp.sync orders the shared-memory accesses of the lanes that take part, as the PTX ISA
// says: code that hands data between the lanes of a warp through shared memory with only a
// warp barrier between is correct and reports nothing.
void syncwarp() { emu::Block::current().warp_barrier(); }

TEST(BlockEmulator, AWarpBarrierOrdersItsLanesSharedAccesses) {
  alignas(16) static uint32_t global_words[4] = {1, 2, 3, 4};
  const std::vector<Case> cases = {
      {"a lane's write, a warp barrier, another lane's read", 64,
       [] {
         const unsigned t = P::thread_index();
         P::store(words() + t, 100 + t);
         syncwarp();
         EXPECT_EQ(P::load(words() + (t ^ 31)), 100 + (t ^ 31));
       },
       {}},
      {"the lanes' reads, a warp barrier, one lane's write over them", 32,
       [] {
         if (P::thread_index() == 0) P::store(words(), 1u);
         P::sync();
         EXPECT_EQ(P::load(words()), 1u);
         syncwarp();
         if (P::thread_index() == 5) P::store(words(), 2u);
         syncwarp();
         EXPECT_EQ(P::load(words()), 2u);
       },
       {}},
      {"two lanes write one word, a warp barrier between", 32,
       [] {
         if (P::thread_index() == 3) P::store(words(), 3u);
         syncwarp();
         if (P::thread_index() == 4) P::store(words(), 4u);
       },
       {}},
      {"the warp's atomics, a warp barrier, a plain read and write", 32,
       [] {
         if (P::thread_index() == 0) P::store(words(), 0u);
         syncwarp();
         P::atomic_xor(words(), 1u << P::thread_index());
         syncwarp();
         EXPECT_EQ(P::load(words()), 0xffffffffu);
         syncwarp();
         if (P::thread_index() == 7) P::store(words(), 0u);
       },
       {}},
      {"a cp.async landed at one lane's wait, a warp barrier, another lane's read", 32,
       [] {
         emu::Block& b = emu::Block::current();
         if (P::thread_index() == 0) b.cp_async(P::dynamic_smem(), global_words, 16);
         b.cp_async_commit();
         b.cp_async_wait(0);
         syncwarp();
         EXPECT_EQ(P::load(words() + 3), 4u);
       },
       {}},
  };
  expect_reports(cases);
}

// What a warp barrier does not order is still a race: a lane's write read by another lane
// with no warp barrier after the write, the lanes of another warp, and a shuffle (which
// exchanges registers and orders no memory).
TEST(BlockEmulator, AMissingWarpBarrierIsStillARace) {
  const std::vector<Case> cases = {
      {"a lane's write read by another lane without a warp barrier", 32,
       [] {
         const unsigned t = P::thread_index();
         P::store(words() + t, t);
         if (t == 31) P::load(words());
       },
       {Fault::kReadAfterWrite}},
      {"a write after the warp barrier, read by another lane after the same barrier", 32,
       [] {
         if (P::thread_index() == 0) P::store(words(), 1u);
         syncwarp();
         if (P::thread_index() == 0) P::store(words(), 2u);
         if (P::thread_index() == 1) P::load(words());
       },
       {Fault::kReadAfterWrite, Fault::kWriteAfterRead}},
      {"a lane's read overwritten by another lane without a warp barrier", 32,
       [] {
         if (P::thread_index() == 0) P::store(words(), 1u);
         syncwarp();
         if (P::thread_index() == 2) P::load(words());
         if (P::thread_index() == 9) P::store(words(), 2u);
       },
       {Fault::kWriteAfterRead, Fault::kReadAfterWrite}},
      {"another warp's write, each warp at its own warp barrier", 64,
       [] {
         if (P::thread_index() == 0) P::store(words(), 1u);
         syncwarp();
         if (P::thread_index() == 32) P::load(words());
       },
       {Fault::kReadAfterWrite}},
      {"a lane's write, a shuffle, another lane's read", 32,
       [] {
         if (P::thread_index() == 0) P::store(words(), 1u);
         (void)P::shfl_xor(P::thread_index(), 1);
         if (P::thread_index() == 1) P::load(words());
       },
       {Fault::kReadAfterWrite}},
      {"atomics, then a plain read without a warp barrier", 32,
       [] {
         if (P::thread_index() == 0) P::store(words(), 0u);
         syncwarp();
         P::atomic_xor(words(), 1u);
         if (P::thread_index() == 31) P::load(words());
       },
       {Fault::kReadAfterWrite, Fault::kWriteAfterRead}},
  };
  expect_reports(cases);
}

// mbarriers and TMA copies: copies land at the wait of their phase, and every way of reading
// them early, or of a phase whose count and bytes do not match, is reported.
TEST(BlockEmulator, MbarrierPhasesAndTransactionBytes) {
  alignas(16) static uint32_t global_words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const auto bar = [] { return reinterpret_cast<uint64_t*>(P::dynamic_smem() + 128); };
  using T = emu::EmulatedTmaThreads;
  const std::vector<Case> cases = {
      {"every thread waits for the phase that lands the bytes", 64,
       [] {
         emu::Block& b = emu::Block::current();
         if (P::thread_index() == 0) T::mbarrier_init(bar(), 1);
         P::sync();
         if (P::thread_index() == 0) {
           T::mbarrier_arrive_expect_tx(bar(), 32);
           b.async_copy_to_barrier(bar(), P::dynamic_smem(), global_words, 16);
           b.async_copy_to_barrier(bar(), P::dynamic_smem() + 16, global_words + 4, 16);
         }
         T::mbarrier_wait(bar(), 0);
         EXPECT_EQ(P::load(words() + P::thread_index() % 8), P::thread_index() % 8 + 1);
         T::mbarrier_wait(bar(), 0);  // a phase already completed: at once
       },
       {}},
      {"a wait on the parity of the phase before reads in flight", 1,
       [] {
         emu::Block& b = emu::Block::current();
         T::mbarrier_init(bar(), 1);
         T::mbarrier_arrive_expect_tx(bar(), 16);
         b.async_copy_to_barrier(bar(), P::dynamic_smem(), global_words, 16);
         T::mbarrier_wait(bar(), 1);
         P::load(words());
         T::mbarrier_wait(bar(), 0);
       },
       {Fault::kInFlightAccess}},
      {"a thread reads what another thread's wait landed without waiting itself", 2,
       [] {
         emu::Block& b = emu::Block::current();
         if (P::thread_index() == 0) {  // runs to its end before thread 1 starts
           T::mbarrier_init(bar(), 1);
           T::mbarrier_arrive_expect_tx(bar(), 16);
           b.async_copy_to_barrier(bar(), P::dynamic_smem(), global_words, 16);
           T::mbarrier_wait(bar(), 0);
         }
         if (P::thread_index() == 1) P::load(words());
       },
       {Fault::kUnsyncedAsyncRead}},
      {"a block barrier after one thread's wait makes the bytes visible to all", 2,
       [] {
         emu::Block& b = emu::Block::current();
         if (P::thread_index() == 0) {
           T::mbarrier_init(bar(), 1);
           T::mbarrier_arrive_expect_tx(bar(), 16);
           b.async_copy_to_barrier(bar(), P::dynamic_smem(), global_words, 16);
           T::mbarrier_wait(bar(), 0);
         }
         P::sync();
         EXPECT_EQ(P::load(words() + 1), 2u);
       },
       {}},
      {"an arrival without expect-tx completes the phase before the copy lands", 1,
       [] {
         emu::Block& b = emu::Block::current();
         T::mbarrier_init(bar(), 1);
         T::mbarrier_arrive(bar());
         b.async_copy_to_barrier(bar(), P::dynamic_smem(), global_words, 16);
         T::mbarrier_wait(bar(), 0);
         P::load(words());
       },
       {Fault::kInFlightAccess, Fault::kPendingAsyncCopy}},
      {"the next phase completes while the copy of the one before is in flight", 1,
       [] {
         emu::Block& b = emu::Block::current();
         T::mbarrier_init(bar(), 1);
         T::mbarrier_arrive(bar());
         b.async_copy_to_barrier(bar(), P::dynamic_smem(), global_words, 16);
         T::mbarrier_arrive(bar());
       },
       {Fault::kTransactionCount, Fault::kPendingAsyncCopy}},
      {"copies of more bytes than the phase expects", 1,
       [] {
         emu::Block& b = emu::Block::current();
         T::mbarrier_init(bar(), 1);
         T::mbarrier_arrive_expect_tx(bar(), 16);
         b.async_copy_to_barrier(bar(), P::dynamic_smem(), global_words, 16);
         b.async_copy_to_barrier(bar(), P::dynamic_smem() + 16, global_words, 16);
         T::mbarrier_wait(bar(), 0);
       },
       {Fault::kTransactionCount, Fault::kMbarrierNeverCompletes}},
      {"a phase whose bytes never come", 1,
       [] {
         T::mbarrier_init(bar(), 1);
         T::mbarrier_arrive_expect_tx(bar(), 16);
         T::mbarrier_wait(bar(), 0);
       },
       {Fault::kMbarrierNeverCompletes}},
      {"an mbarrier used before its init", 1, [] { T::mbarrier_arrive(bar()); }, {Fault::kMbarrierMisuse}},
      {"a named barrier of the first warps while the others returned", 96,
       [] {
         const unsigned t = P::thread_index();
         if (t >= 64) return;
         P::store(words() + t, t);
         T::named_sync(64, 1);
         EXPECT_EQ(P::load(words() + (t + 1) % 64), (t + 1) % 64);
       },
       {}},
      {"a named barrier of more threads than arrive", 64,
       [] {
         if (P::thread_index() < 32) return;
         T::named_sync(64, 1);
       },
       {Fault::kBarrierDivergence}},
  };
  expect_reports(cases);
}

// A TMA box with the 128-byte swizzle: 16-byte unit j of box row r lands at unit j ^ (r mod 8)
// of the row; rows past the tensor are zero-filled and still count as transaction bytes.
TEST(BlockEmulator, TmaBoxSwizzleAndZeroFill) {
  static std::vector<uint32_t> matrix(10 * 64);
  for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = uint32_t(i);
  const emu::Report r = run(1, [] {
    emu::Block& b = emu::Block::current();
    uint64_t* bar = reinterpret_cast<uint64_t*>(P::dynamic_smem() + 12 * 128);
    emu::EmulatedTmaThreads::mbarrier_init(bar, 1);
    emu::TensorMap2d map;
    map.address = matrix.data();
    map.dims[0] = 64;  // words per row
    map.dims[1] = 10;  // rows
    map.row_stride_bytes = 64 * 4;
    map.box[0] = 32;  // 128 bytes
    map.box[1] = 12;
    map.swizzle_bytes = 128;
    emu::EmulatedTmaThreads::mbarrier_arrive_expect_tx(bar, 12 * 128);
    emu::tma_load_2d(map, bar, P::dynamic_smem(), 32, 0);  // the right half of rows 0..11
    emu::EmulatedTmaThreads::mbarrier_wait(bar, 0);
    for (uint32_t row = 0; row < 12; ++row) {
      for (uint32_t unit = 0; unit < 8; ++unit) {
        const uint32_t* at = words() + row * 32 + (unit ^ (row % 8)) * 4;
        for (uint32_t w = 0; w < 4; ++w) {
          const uint32_t want = row < 10 ? row * 64 + 32 + unit * 4 + w : 0u;
          EXPECT_EQ(P::load(at + w), want) << "row " << row << " unit " << unit;
        }
      }
    }
  }, 13 * 128);
  EXPECT_TRUE(r.clean()) << r.text();
}

// Thread after thread (kernels whose threads never meet): every thread of every block of a
// grid runs once with its own indices, shared-memory races between threads are still
// reported, and a barrier, warp operation or mbarrier wait, which would deadlock, is reported
// instead; a global access of a width is checked for its alignment.
TEST(BlockEmulator, ThreadAfterThreadRunsAndWhatItCannotRun) {
  emu::Launch launch;
  launch.grid = emu::Dim3{3, 2, 1};
  launch.threads = 5;
  launch.dynamic_smem = 64;
  launch.threads_meet = false;
  std::vector<int> seen(3 * 2 * 5, 0);
  const emu::Report clean = emu::run_grid(launch, [&] {
    ++seen[(P::block_index_y() * P::grid_blocks() + P::block_index()) * P::block_threads() + P::thread_index()];
    P::store(words() + P::thread_index(), P::thread_index());  // a word of its own
  });
  EXPECT_TRUE(clean.clean()) << clean.text();
  EXPECT_EQ(seen, std::vector<int>(seen.size(), 1));

  const std::vector<std::pair<std::function<void()>, Fault>> cases = {
      {[] { P::store(words(), P::thread_index()); }, Fault::kWriteAfterWrite},
      {[] { P::sync(); }, Fault::kBarrierDivergence},
      {[] { P::shfl_xor(1u, 1); }, Fault::kWarpDivergence},
      {[] {  // a 16-byte global load at a 4-byte boundary
         alignas(16) static uint32_t global[8] = {};
         uint32_t v[4];
         P::ldg128(global + 1, v);
       },
       Fault::kMisaligned},
      {[] {  // arrivals on an mbarrier, reads after them, and a wait
         uint64_t* bar = reinterpret_cast<uint64_t*>(P::dynamic_smem() + 32);
         if (P::thread_index() == 0) emu::EmulatedTmaThreads::mbarrier_init(bar, 4);
         emu::EmulatedTmaThreads::mbarrier_arrive(bar);
         (void)P::load(words() + 4);
         emu::EmulatedTmaThreads::mbarrier_wait(bar, 0);
       },
       Fault::kBarrierDivergence},
  };
  for (const auto& [body, fault] : cases) {
    emu::Block block(4, 64, 0, emu::Dim3{}, emu::Dim3{});
    const emu::Report& r = block.run_each_thread([&] {
      if (P::thread_index() == 0) P::store(words(), 0u);
      body();
    });
    EXPECT_GT(r.count(fault), 0) << emu::fault_name(fault) << "\n" << r.text();
  }
}

}  // namespace
}  // namespace kovra
