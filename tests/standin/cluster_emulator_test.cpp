// The emulator's cluster and warpgroup rules, one small body per case: distributed shared
// memory and the cluster barrier that orders it, remote mbarrier arrivals, TMA multicast to a
// CTA mask, blocks that end while the cluster still reaches them; the warpgroup MMA against a
// plain GEMM in every swizzle mode, its descriptors, and what must wait for it (the
// accumulators, the operands' shared memory); setmaxnreg.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "emulator/block_emulator.h"
#include "emulator/cluster_emulation.h"
#include "emulator/thread_emulation.h"
#include "emulator/tma_emulation.h"
#include "emulator/wgmma_emulation.h"

namespace kovra {
namespace {

using emu::Fault;
using P = emu::EmulatedThreads;

// Each case reports at least one of its expected kinds, and nothing else.
void expect_only(const emu::Report& r, const std::vector<Fault>& expected) {
  // An empty expected list asks for a report with no counts at all, because then each reported
  // kind falls into others.
  long found = 0, others = 0;
  for (Fault f : expected) found += r.count(f);
  // With nothing expected found stays 0, so this check would fail a clean run; the check on others
  // covers that case alone.
  if (!expected.empty()) EXPECT_GT(found, 0) << r.text();
  for (const auto& [f, n] : r.counts) {
    bool listed = false;
    for (Fault e : expected) listed = listed || e == f;
    if (!listed) others += n;
  }
  EXPECT_EQ(others, 0) << r.text();
}

// Runs body on a row of blocks. The default 4096 bytes hold the data the cases put at offset 0 and
// the mbarrier at 2048. The report is returned by value since the cluster dies here.
emu::Report run_cluster(int blocks, int threads, const std::function<void()>& body, int smem = 4096) {
  emu::Cluster cluster(emu::Dim3{unsigned(blocks), 1, 1}, emu::Dim3{}, emu::Dim3{unsigned(blocks), 1, 1}, threads,
                       smem, 0);
  return cluster.run(body);
}

int rank() { return emu::Cluster::current().rank(); }
// Both halves are needed, in this order: a wait with no arrival before it is itself a reported
// misuse, as one case below shows.
void cluster_sync() {
  emu::Cluster::current().barrier_arrive();
  emu::Cluster::current().barrier_wait();
}
uint32_t* words() { return reinterpret_cast<uint32_t*>(P::dynamic_smem()); }
// Offset 2048 is 8-byte aligned and lies past the largest stage a case loads, 1024 bytes from
// offset 0.
uint64_t* bar() { return reinterpret_cast<uint64_t*>(P::dynamic_smem() + 2048); }
// May be called by every thread, but only thread 0 initialises. The fence comes last so that it
// covers the initialisation; callers then need cluster_sync() before another thread or block
// touches the barrier.
void init_bar(uint32_t count) {
  if (P::thread_index() == 0) {
    emu::Block::current().mbarrier_init(bar(), int(count));
    emu::Cluster::current().note_mbarrier_init(bar());
    emu::Cluster::current().fence_mbarrier_init();
  }
}

// A 2-D tensor map of int8 rows `pitch` bytes apart, boxes of `box_rows` whole rows.
emu::TensorMap2d int8_map(const void* global, uint32_t pitch, uint32_t rows, uint32_t box_rows, uint32_t swizzle) {
  emu::TensorMap2d map;
  map.address = global;
  map.element_bytes = 1;
  // Elements are one byte, so pitch serves both as the row length in elements and as the stride in
  // bytes. One box is pitch * box_rows bytes, for example 64 * 8 = 512.
  map.dims[0] = pitch;
  map.dims[1] = rows;
  map.row_stride_bytes = pitch;
  map.box[0] = pitch;
  map.box[1] = box_rows;
  map.swizzle_bytes = swizzle;
  return map;
}

struct Case {
  const char* name;
  int blocks, threads;
  std::function<void()> body;
  // Empty for a case that must run without any report.
  std::vector<Fault> expected;
};

TEST(ClusterEmulator, DistributedSharedMemoryBarriersAndArrivals) {
  alignas(128) static uint8_t global[64 * 16];
  for (int i = 0; i < 64 * 16; ++i) global[i] = uint8_t(i * 7 + 1);
  // Static, like global, so that the captureless lambdas below can name it. One box is 512 bytes,
  // half of global.
  static const emu::TensorMap2d map = int8_map(global, 64, 16, 8, 0);
  const std::vector<Case> cases = {
      {"a word of block 0 read by every block after a cluster barrier", 4, 64,
       [] {
         if (rank() == 0) P::store(words() + P::thread_index(), P::thread_index() * 3);
         cluster_sync();
         uint32_t v = 0;
         // Reads a word that another thread stored: thread 4 reads word 5 and expects 15, and
         // thread 63 wraps round to word 0.
         emu::Cluster::current().read_rank(words() + (P::thread_index() + 1) % 64, 0, &v, 4);
         EXPECT_EQ(v, (P::thread_index() + 1) % 64 * 3);
         cluster_sync();  // block 0 stays until every block has read
       },
       {}},
      {"a remote read with no cluster barrier after the write", 2, 32,
       [] {
         // Nothing orders this store against block 1's remote read, so the case accepts either an
         // unsynchronised read or a read of a word not yet written.
         if (rank() == 0) P::store(words() + P::thread_index(), 1u);
         uint32_t v;
         if (rank() == 1) emu::Cluster::current().read_rank(words() + P::thread_index(), 0, &v, 4);
         // Keeps block 0 present until the reads are done, so that its ending early does not add a
         // report of its own.
         cluster_sync();
       },
       {Fault::kReadAfterWrite, Fault::kUninitialisedRead}},
      {"block 0 ends while block 1 still reads its shared memory", 2, 32,
       [] {
         if (rank() == 0) P::store(words() + P::thread_index(), 1u);
         cluster_sync();
         // Block 0 leaves without the second cluster barrier that the first case uses to stay
         // until its readers have finished.
         if (rank() == 0) return;
         uint32_t v;
         emu::Cluster::current().read_rank(words(), 0, &v, 4);
       },
       {Fault::kClusterMisuse}},
      {"a cluster barrier that some threads ended without reaching", 2, 64,
       [] {
         // The second warp of block 1 returns early, so the barrier that all the other threads
         // enter can never gather every arrival.
         if (rank() == 1 && P::thread_index() >= 32) return;
         cluster_sync();
       },
       {Fault::kBarrierDivergence}},
      {"a cluster barrier wait without an arrival", 1, 32, [] { emu::Cluster::current().barrier_wait(); },
       {Fault::kClusterMisuse}},
      {"every block's threads release block 0's mbarrier remotely", 4, 32,
       [] {
         // One arrival from each of the 4 * 32 = 128 threads completes the phase. Every block
         // initialises its own barrier, but the arrivals all go to block 0's.
         init_bar(4 * 32);
         cluster_sync();
         emu::Cluster::current().arrive_rank(bar(), 0);
         // Only block 0 may wait: the barriers of the other blocks receive no arrivals and would
         // never complete.
         if (rank() == 0) emu::Block::current().mbarrier_wait(bar(), 0);
         cluster_sync();
       },
       {}},
      {"a remote arrival before the initialisation is published", 2, 32,
       [] {
         // No cluster barrier stands between this initialisation and block 1's arrival, so the
         // arrival may meet a barrier that is not yet published.
         if (rank() == 0) init_bar(1);
         if (rank() == 1 && P::thread_index() == 0) emu::Cluster::current().arrive_rank(bar(), 0);
         cluster_sync();
       },
       {Fault::kClusterMisuse, Fault::kMbarrierMisuse}},
      {"a multicast lands in every block of the mask and completes each barrier", 4, 32,
       [] {
         init_bar(1);
         cluster_sync();
         if (P::thread_index() == 0) {
           // Each block announces all 1024 bytes on its own barrier, although it issues only 512
           // of them; the other half comes from its partner's load.
           emu::Block::current().mbarrier_arrive(bar(), 2 * 512);  // two 8-row parts of 64 bytes
           // Block r loads rows 8 (r % 2) .. + 7 for the pair of blocks {r & ~1, r | 1}.
           const uint16_t pair = uint16_t(3u << (rank() & ~1));
           // Block 3 has the mask 3 << 2 = 0b1100 and sends rows 8 to 15 to offset 512 in blocks 2
           // and 3. Block 2 uses the same mask for rows 0 to 7 at offset 0.
           emu::Cluster::current().tma_load(map, bar(), P::dynamic_smem() + 512 * (rank() % 2), 0, 8 * (rank() % 2),
                                            pair);
         }
         emu::Block::current().mbarrier_wait(bar(), 0);
         const uint8_t* got = reinterpret_cast<const uint8_t*>(P::dynamic_smem());
         // The 32 threads share the 1024 bytes, thread t checking t, t + 32 and so on. The two
         // parts lie end to end, so stage byte i must equal global[i].
         for (int i = int(P::thread_index()); i < 1024; i += 32) {
           EXPECT_EQ(P::load(got + i), global[i]) << i;
         }
         cluster_sync();
       },
       {}},
      {"a multicast mask that leaves out a block: its stage never fills", 2, 32,
       [] {
         init_bar(1);
         cluster_sync();
         if (P::thread_index() == 0) {
           emu::Block::current().mbarrier_arrive(bar(), 2 * 512);
           // Mask 1 names block 0 alone, so both halves land there and fill its stage. Block 1
           // announced 1024 bytes and gets none, so its wait cannot end.
           emu::Cluster::current().tma_load(map, bar(), P::dynamic_smem() + 512 * rank(), 0, 8 * rank(), 1u);
         }
         emu::Block::current().mbarrier_wait(bar(), 0);
         cluster_sync();
       },
       {Fault::kMbarrierNeverCompletes}},
      {"a multicast mask naming a block outside the cluster", 2, 32,
       [] {
         init_bar(1);
         cluster_sync();
         if (P::thread_index() == 0) {
           emu::Block::current().mbarrier_arrive(bar(), 512);
           // Mask 0x5 names blocks 0 and 2, but the cluster has only blocks 0 and 1. Block 1's own
           // mask, 0x2, is valid, which leaves the bad mask as the one thing to report.
           if (rank() == 0) emu::Cluster::current().tma_load(map, bar(), P::dynamic_smem(), 0, 0, 0x5u);
           if (rank() == 1) emu::Cluster::current().tma_load(map, bar(), P::dynamic_smem(), 0, 0, 0x2u);
         }
         emu::Block::current().mbarrier_wait(bar(), 0);
         cluster_sync();
       },
       {Fault::kClusterMisuse}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_only(run_cluster(c.blocks, c.threads, c.body), c.expected);
  }
}

// ---------------------------------------------------------------------------------------
// Warpgroup MMA.
// ---------------------------------------------------------------------------------------

uint64_t descriptor(uint32_t start, uint32_t leading, uint32_t stride, uint32_t base, uint32_t layout) {
  // Addresses and distances are kept in 16-byte units, so their low four bits are dropped and
  // callers must pass multiples of 16. Nothing is masked: an oversized value would spill into the
  // next field. For example, a start of 0x2400 becomes 0x240 and a stride of 1024 becomes 64 at
  // bit 32.
  return uint64_t(start >> 4) | uint64_t(leading >> 4) << 16 | uint64_t(stride >> 4) << 32 | uint64_t(base) << 49 |
         uint64_t(layout) << 62;
}

TEST(WgmmaEmulator, DescriptorFieldsAndOperandAddresses) {
  const emu::MatrixDescriptor d = emu::MatrixDescriptor::decode(descriptor(0x2400, 16, 1024, 0, 1));
  EXPECT_EQ(d.start, 0x2400u);
  EXPECT_EQ(d.leading, 16u);
  EXPECT_EQ(d.stride, 1024u);
  EXPECT_EQ(d.layout, 1u);
  EXPECT_EQ(d.swizzle_bytes(), 128u);
  EXPECT_EQ(d.reserved, 0u);
  // Bit 47 lies below the base offset at bit 49 and must come back as reserved, not as part of the
  // stride.
  EXPECT_NE(emu::MatrixDescriptor::decode(uint64_t(1) << 47).reserved, 0u);
  // 128-byte swizzle, rows 128 bytes apart, 8-row groups `stride` apart: the 16-byte unit u of
  // row r lands at unit u ^ (r mod 8).
  EXPECT_EQ(d.k_major_address(0, 0), 0x2400u);
  EXPECT_EQ(d.k_major_address(1, 0), 0x2400u + 128 + 16);
  // Byte 17 is byte 1 of unit 1, and in row 3 that unit moves to 1 ^ 3 = 2, hence 2 * 16 + 1.
  EXPECT_EQ(d.k_major_address(3, 17), 0x2400u + 3 * 128 + 2 * 16 + 1);
  // Row 9 is row 1 of the second group: one stride, one 128-byte row, then unit 0 ^ 1 = 1.
  EXPECT_EQ(d.k_major_address(9, 5), 0x2400u + 1024 + 128 + 16 + 5);
  // 32 bytes of K past a 32-byte swizzle row's start: the second row of the pair moves.
  const emu::MatrixDescriptor s32 = emu::MatrixDescriptor::decode(descriptor(0, 16, 256, 0, 3));
  EXPECT_EQ(s32.k_major_address(4, 0), 4u * 32 + 16);  // address 128: bit 7 set
  EXPECT_EQ(s32.k_major_address(4, 16), 4u * 32);
  // No swizzle: 8 rows of 16 bytes, the K halves `leading` apart.
  const emu::MatrixDescriptor none = emu::MatrixDescriptor::decode(descriptor(256, 128, 512, 0, 0));
  // Byte 20 of K is byte 4 of the second 16-byte half, which starts `leading` = 128 bytes on.
  EXPECT_EQ(none.k_major_address(3, 20), 256u + 3 * 16 + 128 + 4);
  EXPECT_EQ(none.k_major_address(11, 1), 256u + 512 + 3 * 16 + 1);
}

// One m64nNk32 wgmma per case on operands placed at the descriptor's addresses in shared
// memory, D = A x B^T (+ D), against the plain GEMM.
struct MmaCase {
  const char* name;
  uint32_t layout;  // 0 none, 1 128-byte, 2 64-byte, 3 32-byte swizzle
  // Columns of D, and rows of B as stored. It must be a multiple of 8, since B is laid out in
  // whole 8-row groups.
  int n;
  bool accumulate;
};

TEST(WgmmaEmulator, MmaEqualsThePlainGemmInEverySwizzleMode) {
  const MmaCase cases[] = {{"128-byte swizzle, n 256", 1, 256, false},
                           {"64-byte swizzle, n 64, accumulate", 2, 64, true},
                           {"32-byte swizzle, n 16", 3, 16, false},
                           {"no swizzle, n 8, accumulate", 0, 8, true}};
  for (const MmaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t span = c.layout == 1 ? 128 : c.layout == 2 ? 64 : c.layout == 3 ? 32 : 0;
    // Rows `span` bytes apart (16 without swizzle), 8-row groups 8 rows apart; B after A.
    const uint32_t row = span == 0 ? 16 : span, group = 8 * row * (span == 0 ? 2 : 1);
    const uint32_t a_start = 0, b_start = 64 / 8 * group;
    const uint64_t da = descriptor(a_start, 8 * 16, group, 0, c.layout);
    const uint64_t db = descriptor(b_start, 8 * 16, group, 0, c.layout);
    // The seed depends only on the case, so a failure repeats with the same operands.
    std::mt19937 rng(c.n + c.layout);
    std::vector<int8_t> A(64 * 32), B(size_t(c.n) * 32);
    for (auto& v : A) v = int8_t(rng());
    for (auto& v : B) v = int8_t(rng());
    const int n = c.n;
    const bool accumulate = c.accumulate;
    // Ends exactly where B does: for n 256 that is 8192 + 32 * 1024 = 40960 bytes.
    const uint32_t smem = b_start + uint32_t(n / 8) * group;
    std::vector<int32_t> got(64 * size_t(n), 0);
    emu::Block block(128, int(smem), 0, emu::Dim3{}, emu::Dim3{});
    const emu::Report& r = block.run([&] {
      const int t = int(P::thread_index());
      const emu::MatrixDescriptor ma = emu::MatrixDescriptor::decode(da), mb = emu::MatrixDescriptor::decode(db);
      char* s = P::dynamic_smem();
      // The threads split the bytes with a step of 128, and k_major_address puts each where the
      // descriptor says the MMA will look for it.
      for (int i = t; i < 64 * 32; i += 128) P::store(s + ma.k_major_address(i / 32, i % 32), char(A[size_t(i)]));
      for (int i = t; i < n * 32; i += 128) P::store(s + mb.k_major_address(i / 32, i % 32), char(B[size_t(i)]));
      // Each thread fences its own stores before the barrier, because the MMA reads the operands
      // through the async proxy.
      emu::Block::current().fence_proxy_async();
      P::sync();
      std::vector<emu::AsyncReg> acc(size_t(n / 2));
      std::vector<int32_t*> d;
      for (int i = 0; i < n / 2; ++i) {
        // Every register of every thread starts from a different value, so a result that wrongly
        // keeps or loses its old value shows up in both modes.
        acc[size_t(i)] = i * 1000 + t;
        // These pointers stay valid because acc got its full size beforehand and never grows.
        d.push_back(&acc[size_t(i)].value);
      }
      emu::wgmma::fence();
      emu::wgmma::mma_async_s8(n, da, db, accumulate, d);
      emu::wgmma::commit_group();
      emu::wgmma::wait_group(0);
      for (int i = 0; i < n / 2; ++i) {
        // Maps a thread's register i to its element of D. Thread 37 with i = 6 gets row 16 + 1 + 8
        // = 25 and column 2 + 0 + 8 = 10. The 128 threads with n / 2 registers each cover all 64 *
        // n elements once, so no two threads write the same entry of got.
        const int row = 16 * (t / 32) + (t % 32) / 4 + 8 * ((i / 2) % 2);
        const int col = 2 * (t % 4) + (i % 2) + 8 * (i / 4);
        got[size_t(row) * n + col] = int32_t(acc[size_t(i)]) - (accumulate ? i * 1000 + t : 0);
      }
    });
    expect_only(r, {});
    for (int row = 0; row < 64; ++row) {
      for (int col = 0; col < n; ++col) {
        int32_t want = 0;
        for (int k = 0; k < 32; ++k) want += int32_t(A[size_t(row) * 32 + k]) * int32_t(B[size_t(col) * 32 + k]);
        ASSERT_EQ(got[size_t(row) * n + col], want) << row << "," << col;
      }
    }
  }
}

// A 64 x 8 x 32 MMA over zeroed operands (128-byte swizzle; A's eight 8-row groups, then B's
// one), with what the case does around it.
struct Around {
  // The cases fill these fields by position, so reordering them changes what a case tests; add new
  // ones at the end. The defaults give the correct sequence.
  bool fence = true;
  bool read_before_wait = false;
  bool overwrite_before_wait = false;
  bool diverging_descriptor = false;
  bool no_wait = false;
  bool base_offset = false;
  bool proxy_fence = true;  // fence.proxy.async after the operands' generic stores
};

emu::Report mma_with(const Around& a) {
  // A takes 8 KB and B the next 1 KB. The last 1 KB is where the diverging descriptor points, and
  // it is zeroed too, so that reading it adds no uninitialised-memory report.
  constexpr int kSmem = 8 * 1024 + 2 * 1024;
  emu::Block block(128, kSmem, 0, emu::Dim3{}, emu::Dim3{});
  return block.run([a] {
    const int t = int(P::thread_index());
    char* s = P::dynamic_smem();
    for (int i = t; i < kSmem; i += 128) P::store(s + i, char(0));
    if (a.proxy_fence) emu::Block::current().fence_proxy_async();
    P::sync();
    const uint64_t da = descriptor(0, 16, 1024, a.base_offset ? 1 : 0, 1);
    // Thread 5 alone names another address for B, which breaks the rule that a warpgroup agrees on
    // its descriptors.
    const uint64_t db = descriptor(a.diverging_descriptor && t == 5 ? 9 * 1024 : 8 * 1024, 16, 1024, 0, 1);
    emu::AsyncReg acc[4];
    std::vector<int32_t*> d;
    for (auto& r : acc) d.push_back(&r.value);
    if (a.fence) emu::wgmma::fence();
    emu::wgmma::mma_async_s8(8, da, db, false, d);
    emu::wgmma::commit_group();
    // The comparison holds for any value; what matters is the conversion, which reads the
    // accumulator while the MMA is pending.
    if (a.read_before_wait) EXPECT_GE(int32_t(acc[0]), INT32_MIN);
    // This is byte 16 of B's row 0, inside the operand that the pending MMA reads.
    if (a.overwrite_before_wait && t == 0) P::store(s + 8 * 1024 + 16, char(1));
    if (!a.no_wait) emu::wgmma::wait_group(0);
    // A is all zeros, so the result is 0 even when a byte of B was overwritten. Without a wait the
    // read is skipped, to keep a second kind out of the report.
    if (!a.no_wait) EXPECT_EQ(int32_t(acc[1]), 0);
  });
}

TEST(WgmmaEmulator, WhatMustWaitForTheMmaAndWhatItNeeds) {
  struct WaitCase {
    const char* name;
    Around around;
    std::vector<Fault> expected;
  };
  const WaitCase cases[] = {
      {"fence, MMA, commit, wait, read", Around{}, {}},
      {"an accumulator read before the wait", Around{true, true}, {Fault::kAsyncRegisterAccess}},
      {"an operand overwritten before the wait", Around{true, false, true}, {Fault::kAsyncOverwrite}},
      {"no wgmma.fence before the first MMA", Around{false}, {Fault::kWarpgroupMisuse}},
      {"threads of the warpgroup with different descriptors", Around{true, false, false, true},
       {Fault::kWarpgroupMisuse}},
      {"a thread that ends with its MMA not waited for", Around{true, false, false, false, true},
       {Fault::kWarpgroupMisuse}},
      {"a base offset its start address does not need", Around{true, false, false, false, false, true},
       {Fault::kWarpgroupMisuse}},
      {"operands stored without fence.proxy.async", Around{true, false, false, false, false, false, false},
       {Fault::kAsyncProxyUnfenced}},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_only(mma_with(c.around), c.expected);
  }
}

TEST(WgmmaEmulator, OperandsMustHaveLandedAndBeenWaitedFor) {
  alignas(128) static uint8_t global[32 * 64];
  std::memset(global, 3, sizeof global);
  // One box covers all 64 rows, so a single load brings the whole of A, 64 * 32 = 2048 bytes.
  const emu::TensorMap2d map = int8_map(global, 32, 64, 64, 32);
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waited for" : "not waited for");
    emu::Block block(128, 4096, 0, emu::Dim3{}, emu::Dim3{});
    const emu::Report& r = block.run([&] {
      const int t = int(P::thread_index());
      char* s = P::dynamic_smem();
      // Shared memory holds A at 0, B's bytes from 2048 and the mbarrier at 3072, just past them.
      uint64_t* b = reinterpret_cast<uint64_t*>(s + 3072);
      for (int i = t; i < 1024; i += 128) P::store(s + 2048 + i, char(1));  // B
      emu::Block::current().fence_proxy_async();
      if (t == 0) emu::Block::current().mbarrier_init(b, 1);
      P::sync();
      if (t == 0) {
        emu::Block::current().mbarrier_arrive(b, 64 * 32);
        emu::tma_load_2d(map, b, s, 0, 0);  // A: 64 rows of 32 bytes, 32-byte swizzle
      }
      if (wait) emu::Block::current().mbarrier_wait(b, 0);
      emu::AsyncReg acc[4];
      std::vector<int32_t*> d;
      for (auto& x : acc) d.push_back(&x.value);
      emu::wgmma::fence();
      emu::wgmma::mma_async_s8(8, descriptor(0, 16, 256, 0, 3), descriptor(2048, 16, 256, 0, 3), false, d);
      emu::wgmma::commit_group();
      emu::wgmma::wait_group(0);
      // Each element sums 32 products of 3 and 1, which gives 96.
      if (wait) EXPECT_EQ(int32_t(acc[0]), 32 * 3);
      // The wait still happens, but after the MMA has read A, which is too late to order that
      // read.
      if (!wait) emu::Block::current().mbarrier_wait(b, 0);
    });
    // Without the wait, the MMA may meet A while the copy is in flight or after it landed
    // unobserved, so either kind is accepted.
    expect_only(r, wait ? std::vector<Fault>{} : std::vector<Fault>{Fault::kInFlightAccess, Fault::kUnsyncedAsyncRead});
  }
}

TEST(WgmmaEmulator, SetmaxnregIsUniformPerWarpgroupAndFitsTheMultiprocessor) {
  struct RegCase {
    const char* name;
    uint32_t producer, consumer, odd_thread;  // odd_thread: one consumer thread's count
    std::vector<Fault> expected;
  };
  // Each failing row breaks one rule only. For example, 44 + 232 + 232 = 508 stays below the 512
  // that the odd-thread row reaches, so its fault is the 44 itself.
  const RegCase cases[] = {
      {"40 and 232, 232", 40, 232, 232, {}},
      {"a thread of a warpgroup with another count", 40, 232, 240, {Fault::kWarpgroupMisuse}},
      {"more registers than the multiprocessor has", 40, 256, 256, {Fault::kWarpgroupMisuse}},
      {"a count that is not a multiple of 8", 44, 232, 232, {Fault::kWarpgroupMisuse}},
  };
  for (const RegCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 384 threads make three warpgroups: one producer and two consumers.
    emu::Block block(384, 0, 0, emu::Dim3{}, emu::Dim3{});
    expect_only(block.run([&c] {
                  const int t = int(P::thread_index());
                  if (t < 128) {
                    emu::wgmma::setmaxnreg(false, c.producer);
                  } else {
                    // Thread 300 belongs to the third warpgroup, threads 256 to 383, so a
                    // differing odd_thread count splits that one group.
                    emu::wgmma::setmaxnreg(true, t == 300 ? c.odd_thread : c.consumer);
                  }
                }),
                c.expected);
  }
}

}  // namespace
}  // namespace kovra
