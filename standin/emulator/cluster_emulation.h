#pragma once
// A thread-block cluster on the host: its blocks (block_emulator.h) run together, their
// fibers interleaved by one scheduler, each block with its own shared memory. What the
// blocks do to each other follows the PTX ISA:
//   - mapa / ld.shared::cluster: an address of the running block's shared memory names the
//     byte at the same offset in block `rank`; a read of it is checked like a local read
//     (written, landed, and ordered after its write by a cluster barrier);
//   - mbarrier.arrive.shared::cluster on a remote block's mbarrier;
//   - cp.async.bulk.tensor ... .multicast::cluster: one TMA load lands at the same offset in
//     every block of the CTA mask and completes its bytes on the mbarrier at the same offset
//     in each (tma_emulation.h's box rules);
//   - barrier.cluster.arrive / wait: every thread of every block arrives; the wait returns
//     once all have, and orders everything before the arrivals before everything after;
//   - an mbarrier reaches the other blocks (their arrivals, multicast bytes) only once its
//     initialisation has been fenced (fence.mbarrier_init) by the thread that made it and
//     a cluster barrier has completed since;
//   - a block must not end while another block may still reach its shared memory: a remote
//     read, arrival or multicast into a block whose threads have all ended is reported, and
//     so is a cluster barrier that a thread ended without reaching.
// Block ranks follow the cluster's shape with x fastest, as %cluster_ctarank does.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "emulator/block_emulator.h"
#include "emulator/tma_emulation.h"

namespace kovra::emu {

class Cluster {
 public:
  // The cluster of `shape` whose first block is `first` in a grid of `grid` blocks; each
  // block has `threads` threads and the given shared memory.
  Cluster(Dim3 shape, Dim3 first, Dim3 grid, int threads, int dynamic_smem, int static_smem);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Runs body once per thread of every block, to the end of every thread or until the
  // cluster deadlocks (reported). Returns what every block's shadow found, merged.
  const Report& run(const std::function<void()>& body);

  // The cluster running on this host thread (current() throws when there is none).
  static Cluster& current();
  static Cluster* active();

  int size() const { return int(blocks_.size()); }
  Dim3 shape() const { return shape_; }
  Block& block(int rank) { return *blocks_[size_t(rank)]; }
  // Rank of the running block (%cluster_ctarank).
  int rank() const;

  // barrier.cluster.arrive (release) and barrier.cluster.wait (acquire) of the running thread.
  void barrier_arrive();
  void barrier_wait();

  // mapa: the byte at p's offset in block `rank` (null, reported, when p is not in the
  // running block's shared memory, the rank is not in the cluster or that block has ended).
  char* map_rank(const void* p, int rank, const char* what);
  // ld.shared::cluster of `bytes` at p's offset in block `rank` into out.
  void read_rank(const void* p, int rank, void* out, size_t bytes);
  // mbarrier.arrive.shared::cluster on the mbarrier at bar's offset in block `rank`.
  void arrive_rank(void* bar, int rank);
  // A TMA box load at (x, y) to dst, completing on bar, in every block of `cta_mask` (at
  // the same offsets as in the running block); mask 0 stands for the running block alone
  // (the load without .multicast).
  void tma_load(const TensorMap2d& map, void* bar, void* dst, int64_t x, int64_t y, uint16_t cta_mask);

  // mbarrier.init of the running thread, and its fence.mbarrier_init.release.cluster.
  void note_mbarrier_init(const void* bar);
  void fence_mbarrier_init();

 private:
  struct ThreadBarrier {
    uint32_t arrived_phase = 0;  // barrier phase of the thread's last arrival, + 1
    uint32_t waited_phase = 0;   // the last phase it waited for, + 1
  };
  void complete_barrier();
  bool try_complete_barrier();
  bool published(int rank, const void* remote_bar, const char* what);

  struct Init {
    int thread;
    bool fenced = false;
    bool published = false;
  };
  std::map<std::pair<int, size_t>, Init> inits_;  // (block rank, offset) of each mbarrier

  Dim3 shape_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<std::vector<ThreadBarrier>> thread_barrier_;  // per block, per thread
  uint32_t barrier_phase_ = 0;  // completed cluster barriers
  int barrier_arrived_ = 0;
  Report report_;
};

}  // namespace kovra::emu
