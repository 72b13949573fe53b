// What the TMA kernels need of the emulated block beside block_emulator_test.cpp's cases:
// shared memory placed as the GPU places it (the static block first, at the 1024-byte-aligned
// start of the window, the dynamic block past it at the alignment its declaration asks for),
// TMA copies issued into bytes other threads have read, which something must order
// after those reads (a block barrier, an mbarrier the readers arrived on and the issuer
// waited for, or a warp barrier), and into bytes threads wrote through the generic proxy,
// which each writer must fence into the async proxy (fence.proxy.async) before the copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "emulator/block_emulator.h"
#include "emulator/thread_emulation.h"
#include "emulator/tma_emulation.h"

namespace kovra {
namespace {

using emu::Fault;
using P = emu::EmulatedThreads;

struct Placement {
  int static_bytes;
  int align;
  size_t dynamic_at;
};

TEST(BlockEmulatorLayout, DynamicBlockFollowsTheStaticOneAtItsDeclaredAlignment) {
  const Placement cases[] = {
      {0, 128, 0},        {0, 1024, 0},       {512, 128, 512},    {512, 1024, 1024},
      {1024, 1024, 1024}, {1040, 128, 1152},  {1040, 1024, 2048}, {8192, 128, 8192},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(std::to_string(c.static_bytes) + " static bytes, " + std::to_string(c.align) + "-byte aligned");
    emu::Block block(32, 256, c.static_bytes, emu::Dim3{}, emu::Dim3{});
    size_t dynamic_at = 0, window_mod = 1;
    const emu::Report& r = block.run([&] {
      emu::Block& b = emu::Block::current();
      char* dyn = b.dynamic_smem(c.align);
      dynamic_at = b.smem_offset(dyn);
      window_mod = reinterpret_cast<uintptr_t>(dyn - dynamic_at) % 1024;
      if (P::thread_index() == 0) P::store(reinterpret_cast<uint32_t*>(dyn) + 63, 1u);  // the last word
    });
    EXPECT_TRUE(r.clean()) << r.text();
    EXPECT_EQ(dynamic_at, c.dynamic_at);
    EXPECT_EQ(window_mod, 0u);
  }
}

TEST(BlockEmulatorLayout, ConflictingDeclarationsAndAccessesPastTheEndAreReported) {
  {
    emu::Block block(32, 256, 1040, emu::Dim3{}, emu::Dim3{});
    const emu::Report& r = block.run([] {
      emu::Block& b = emu::Block::current();
      b.dynamic_smem(128);
      b.dynamic_smem(1024);
    });
    EXPECT_GT(r.count(Fault::kMisaligned), 0) << r.text();
  }
  {
    emu::Block block(32, 256, 0, emu::Dim3{}, emu::Dim3{});
    const emu::Report& r = block.run([] {
      if (P::thread_index() == 0) P::store(reinterpret_cast<uint32_t*>(P::aligned_dynamic_smem<1024>()) + 64, 1u);
    });
    EXPECT_GT(r.count(Fault::kOutOfSharedMemory), 0) << r.text();
  }
}

// How the readers of a TMA-landed buffer order their reads before thread 0 loads it again:
// an arrival on an mbarrier that thread 0 waits for, made before or after the read (for the
// second warp only, or for every thread), or the block barrier.
enum class Order { kArriveAfterRead, kArriveBeforeRead, kSecondWarpArrivesFirst, kBarrier };

emu::Report reread(Order order) {
  alignas(16) static uint32_t global_words[64] = {};
  emu::Block block(64, 1024, 0, emu::Dim3{}, emu::Dim3{});
  return block.run([&] {
    emu::Block& b = emu::Block::current();
    char* smem = b.dynamic_smem(1024);
    uint64_t* full = reinterpret_cast<uint64_t*>(smem + 512);
    uint64_t* done = full + 1;
    const unsigned t = P::thread_index();
    if (t == 0) {
      b.mbarrier_init(full, 1);
      b.mbarrier_init(done, 64);
    }
    P::sync();
    if (t == 0) {
      b.mbarrier_arrive(full, 256);
      b.async_copy_to_barrier(full, smem, global_words, 256);
    }
    b.mbarrier_wait(full, 0);
    const bool arrives = order != Order::kBarrier;
    const bool early = order == Order::kArriveBeforeRead || (order == Order::kSecondWarpArrivesFirst && t >= 32);
    if (arrives && early) b.mbarrier_arrive(done);
    (void)P::load(reinterpret_cast<uint32_t*>(smem) + t);
    if (arrives && !early) b.mbarrier_arrive(done);
    if (!arrives) P::sync();
    if (t == 0) {
      if (arrives) b.mbarrier_wait(done, 0);
      b.mbarrier_arrive(full, 256);
      b.async_copy_to_barrier(full, smem, global_words, 256);
      b.mbarrier_wait(full, 1);
    }
  });
}

// A clean report, or one that reports `fault` and nothing else.
void expect_clean_or_only(const emu::Report& r, bool clean, Fault fault) {
  if (clean) {
    EXPECT_TRUE(r.clean()) << r.text();
  } else {
    EXPECT_GT(r.count(fault), 0) << r.text();
    EXPECT_EQ(r.counts.size(), 1u) << "nothing else: " << r.text();
  }
}

TEST(BlockEmulatorTma, ACopyOverBytesOthersReadNeedsSomethingOrderingTheReads) {
  struct {
    const char* name;
    Order order;
    bool ordered;
  } const cases[] = {
      {"readers arrive after reading", Order::kArriveAfterRead, true},
      {"block barrier", Order::kBarrier, true},
      {"readers arrive before reading", Order::kArriveBeforeRead, false},
      {"the second warp arrives before reading", Order::kSecondWarpArrivesFirst, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_clean_or_only(reread(c.order), c.ordered, Fault::kWriteAfterRead);
  }
}

TEST(BlockEmulatorTma, AWarpBarrierOrdersItsLanesReadsBeforeALanesCopy) {
  alignas(16) static uint32_t global_words[8] = {};
  for (bool warp_barrier : {true, false}) {
    SCOPED_TRACE(warp_barrier ? "warp barrier" : "shuffle");
    emu::Block block(32, 1024, 0, emu::Dim3{}, emu::Dim3{});
    const emu::Report& r = block.run([&] {
      emu::Block& b = emu::Block::current();
      char* smem = b.dynamic_smem(1024);
      uint64_t* full = reinterpret_cast<uint64_t*>(smem + 512);
      const unsigned t = P::thread_index();
      if (t == 0) b.mbarrier_init(full, 1);
      P::store(reinterpret_cast<uint32_t*>(smem) + t, t);
      b.fence_proxy_async();  // the copies below rewrite these bytes
      P::sync();
      (void)P::load(reinterpret_cast<uint32_t*>(smem) + (t + 1) % 32);
      // A shuffle brings the lanes together too, but orders no memory.
      if (warp_barrier) {
        b.warp_barrier();
      } else {
        (void)P::shfl_xor(t, 1);
      }
      if (t == 0) {
        b.mbarrier_arrive(full, 128);
        b.async_copy_to_barrier(full, smem, global_words, 16);
        b.async_copy_to_barrier(full, smem + 16, global_words + 4, 16);
        for (int i = 2; i < 8; ++i) b.async_copy_to_barrier(full, smem + 16 * i, global_words, 16);
        b.mbarrier_wait(full, 0);
      }
    });
    if (warp_barrier) {
      EXPECT_TRUE(r.clean()) << r.text();
    } else {
      EXPECT_GT(r.count(Fault::kWriteAfterRead), 0) << r.text();
    }
  }
}

// Every thread of two warps stores a word of a stage, then thread 0 refills the stage by TMA
// after a block barrier, as a pipeline's consumers hand a stage back to its producer.
enum class Fence { kEveryWriter, kNone, kIssuerOnly, kBeforeTheStore, kAllButOneWriter };

emu::Report refill_after_generic_stores(Fence fence) {
  alignas(16) static uint32_t global_words[64] = {};
  emu::Block block(64, 1024, 0, emu::Dim3{}, emu::Dim3{});
  return block.run([&] {
    emu::Block& b = emu::Block::current();
    char* smem = b.dynamic_smem(1024);
    uint64_t* full = reinterpret_cast<uint64_t*>(smem + 512);
    const unsigned t = P::thread_index();
    if (t == 0) b.mbarrier_init(full, 1);
    if (fence == Fence::kBeforeTheStore) b.fence_proxy_async();
    P::store(reinterpret_cast<uint32_t*>(smem) + t, t);
    if (fence == Fence::kEveryWriter || (fence == Fence::kAllButOneWriter && t != 37)) b.fence_proxy_async();
    P::sync();
    if (t == 0) {
      if (fence == Fence::kIssuerOnly) b.fence_proxy_async();
      b.mbarrier_arrive(full, 256);
      b.async_copy_to_barrier(full, smem, global_words, 256);
      b.mbarrier_wait(full, 0);
    }
  });
}

TEST(BlockEmulatorTma, GenericStoresAreFencedIntoTheAsyncProxyBeforeATmaCopyOverThem) {
  struct {
    const char* name;
    Fence fence;
    bool fenced;
  } const cases[] = {
      {"every writer fences after its store", Fence::kEveryWriter, true},
      {"no fence", Fence::kNone, false},
      {"only the issuing thread fences", Fence::kIssuerOnly, false},
      {"the fence comes before the store", Fence::kBeforeTheStore, false},
      {"one writer of the second warp does not fence", Fence::kAllButOneWriter, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_clean_or_only(refill_after_generic_stores(c.fence), c.fenced, Fault::kAsyncProxyUnfenced);
  }
}

// Bytes the TMA landed (the async proxy's own writes) and bytes never written need no fence.
TEST(BlockEmulatorTma, AsyncProxyWritesNeedNoFenceBeforeTheNextCopy) {
  alignas(16) static uint32_t global_words[64] = {};
  emu::Block block(32, 1024, 0, emu::Dim3{}, emu::Dim3{});
  const emu::Report& r = block.run([&] {
    emu::Block& b = emu::Block::current();
    char* smem = b.dynamic_smem(1024);
    uint64_t* full = reinterpret_cast<uint64_t*>(smem + 512);
    if (P::thread_index() == 0) {
      b.mbarrier_init(full, 1);
      for (uint32_t phase = 0; phase < 2; ++phase) {
        b.mbarrier_arrive(full, 256);
        b.async_copy_to_barrier(full, smem, global_words, 256);
        b.mbarrier_wait(full, phase);
      }
    }
  });
  EXPECT_TRUE(r.clean()) << r.text();
}

}  // namespace
}  // namespace kovra
