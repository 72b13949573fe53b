// The block emulator's own rules, one small kernel body per case: what the shadow of shared
// memory reports (and what it must not), cp.async groups landing at their wait, barriers and
// warp operations that not every thread reaches, and register-fragment bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"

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

emu::Report run(int threads, const std::function<void()>& body) {
  emu::Block block(threads, 256, 0, emu::Dim3{}, emu::Dim3{});
  return block.run(body);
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

}  // namespace
}  // namespace kovra
