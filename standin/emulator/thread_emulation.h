#pragma once
// The host side of the thread-level device primitives (DeviceThreads in
// miner/device/device_threads.cuh): the same members, run on an emulated block
// (block_emulator.h). Shared-memory accesses are checked against the shadow; warp shuffles
// are warp-collective operations (shfl.sync bfly / idx over the full mask); global loads and
// stores of a width are checked for their alignment.

#include <cstdint>
#include <cstring>

#include "emulator/block_emulator.h"

namespace kovra::emu {

struct EmulatedThreads;

// A shared-memory array whose element accesses go through the policy's load and store.
template <class P, class V>
struct SharedArray {
  V* p;
  struct Ref {
    V* p;
    operator V() const { return P::load(p); }
    Ref& operator=(const V& v) {
      P::store(p, v);
      return *this;
    }
    Ref& operator=(const Ref& other) { return *this = V(other); }
  };
  Ref operator[](uint64_t i) const { return Ref{p + i}; }
};

struct EmulatedThreads {
  static unsigned thread_index() { return unsigned(Block::current().thread()); }
  static unsigned block_index() { return Block::current().block_idx().x; }
  static unsigned block_index_y() { return Block::current().block_idx().y; }
  static unsigned block_index_z() { return Block::current().block_idx().z; }
  static unsigned block_threads() { return unsigned(Block::current().threads()); }
  static unsigned grid_blocks() { return Block::current().grid().x; }
  static unsigned grid_blocks_y() { return Block::current().grid().y; }
  static void sync() { Block::current().barrier(); }

  static char* dynamic_smem() { return Block::current().dynamic_smem(); }
  template <int Align>
  static char* aligned_dynamic_smem() {
    return Block::current().dynamic_smem(Align);
  }
  template <int Bytes>
  static uint32_t* static_smem() {
    return reinterpret_cast<uint32_t*>(Block::current().static_smem(Bytes));
  }

  template <class V>
  static V load(const V* p) {
    Block& b = Block::current();
    b.check_aligned(p, alignof(V), "shared load");
    b.read(p, sizeof(V));
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
  }
  template <class V>
  static void store(V* p, V v) {
    Block& b = Block::current();
    b.check_aligned(p, alignof(V), "shared store");
    b.write(p, sizeof(V));
    std::memcpy(p, &v, sizeof(V));
  }
  template <class V>
  using Shared = SharedArray<EmulatedThreads, V>;
  template <class V>
  static Shared<V> shared(V* p) {
    return Shared<V>{p};
  }

  static void atomic_xor(uint32_t* smem, uint32_t v) {
    Block::current().atomic(smem, 4);
    *smem ^= v;
  }
  static void atomic_min(int* smem, int v) {
    Block::current().atomic(smem, 4);
    if (v < *smem) *smem = v;
  }
  // Global atomics: the emulator runs one thread at a time.
  static void atomic_add(int32_t* gmem, int32_t v) {
    *gmem = int32_t(uint32_t(*gmem) + uint32_t(v));
  }
  static uint32_t atomic_inc(uint32_t* gmem) { return (*gmem)++; }
  static uint32_t atomic_cas(uint32_t* gmem, uint32_t compare, uint32_t value) {
    const uint32_t old = *gmem;
    if (old == compare) *gmem = value;
    return old;
  }

  // Global loads and stores of a given width: aligned to it, as the hardware requires.
  static uint32_t ldg32(const void* p) {
    uint32_t v;
    global_access(p, 4, "global load");
    std::memcpy(&v, p, 4);
    return v;
  }
  static void ldg128(const void* p, uint32_t (&v)[4]) {
    global_access(p, 16, "global load");
    std::memcpy(v, p, 16);
  }
  static void stg128(void* p, const void* src) {
    global_access(p, 16, "global store");
    std::memcpy(p, src, 16);
  }
  static void stg64(void* p, const void* src) {
    global_access(p, 8, "global store");
    std::memcpy(p, src, 8);
  }

  static uint32_t shfl_xor(uint32_t v, int lane_mask) { return shuffle(v, lane_mask, true); }
  static uint32_t shfl(uint32_t v, int src_lane) { return shuffle(v, src_lane, false); }

 private:
  static void global_access(const void* p, size_t bytes, const char* what) {
    Block::current().check_aligned(p, bytes, what);
  }

  struct ShuffleLane {
    uint32_t value;
    int arg;
    uint32_t result;
  };
  static uint32_t shuffle(uint32_t v, int arg, bool xor_mode) {
    ShuffleLane me{v, arg, 0};
    Block::current().warp_collective(xor_mode ? "shfl.bfly" : "shfl.idx", &me,
                                     [xor_mode](void* const* lanes) {
                                       for (int l = 0; l < 32; ++l) {
                                         auto* d = static_cast<ShuffleLane*>(lanes[l]);
                                         const int src = (xor_mode ? (l ^ d->arg) : d->arg) & 31;
                                         d->result = static_cast<ShuffleLane*>(lanes[src])->value;
                                       }
                                     });
    return me.result;
  }
};

}  // namespace kovra::emu
