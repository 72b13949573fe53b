/*
 * Runs the blocks of one cluster as a single cooperative simulation on the calling host thread and
 * checks what they do to each other. The scheduler steps each block in turn and tests for deadlock
 * after each round, while the running fibers call back into the cluster for barriers, remote
 * reads, remote arrivals and multicast loads. Remote operations turn a local address into the same
 * offset in another block, then check that block's shadow state or the mbarrier's publication. A
 * completed cluster barrier ties these together: it advances the phase, publishes fenced
 * mbarriers, shares knowledge of completed work and wakes the waiters.
 */
#include "emulator/cluster_emulation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kovra::emu {

namespace {

// Set for the duration of run(), so fibers can find their cluster without a parameter; each host
// thread has its own.
thread_local Cluster* t_cluster = nullptr;

// The wait in barrier_wait() and the release in complete_barrier() must both use this key, or
// waiters stay asleep.
constexpr const char* kClusterBarrier = "barrier.cluster";

}  // namespace

Cluster::Cluster(Dim3 shape, Dim3 first, Dim3 grid, int threads, int dynamic_smem, int static_smem)
    : shape_(shape) {
  const int n = int(shape.x * shape.y * shape.z);
  if (n < 1 || n > 16) throw std::invalid_argument("a cluster holds 1 to 16 blocks");
  for (int r = 0; r < n; ++r) {
    // Rank to grid position, x fastest: with shape 2x2x1, rank 3 gives x + 1, y + 1, z + 0.
    const Dim3 idx{first.x + unsigned(r) % shape.x, first.y + unsigned(r) / shape.x % shape.y,
                   first.z + unsigned(r) / (shape.x * shape.y)};
    blocks_.push_back(std::make_unique<Block>(threads, dynamic_smem, static_smem, idx, grid));
    thread_barrier_.emplace_back(size_t(threads));
  }
}

Cluster::~Cluster() = default;

Cluster* Cluster::active() { return t_cluster; }

Cluster& Cluster::current() {
  if (t_cluster == nullptr) throw std::logic_error("no emulated cluster runs on this thread");
  return *t_cluster;
}

// Compares the running block's pointer with each owned block, so it has an answer only while one
// of this cluster's blocks is running.
int Cluster::rank() const {
  const Block* running = current_block();
  for (size_t r = 0; r < blocks_.size(); ++r) {
    if (blocks_[r].get() == running) return int(r);
  }
  throw std::logic_error("the running block is not one of the cluster's");
}

const Report& Cluster::run(const std::function<void()>& body) {
  Cluster* previous = t_cluster;
  t_cluster = this;
  for (auto& b : blocks_) b->start(body);
  for (;;) {
    bool progressed = false, finished = true, aborted = false;
    for (auto& b : blocks_) {
      // step() stands left of the || so that an earlier block's progress cannot short-circuit it;
      // otherwise later blocks would miss their turn.
      if (!b->finished() && !b->aborted_) progressed = b->step() || progressed;
    }
    // A thread that ended may be the last one a cluster barrier waited for.
    if (barrier_arrived_ > 0) progressed = try_complete_barrier() || progressed;
    for (auto& b : blocks_) {
      finished = finished && b->finished();
      aborted = aborted || b->aborted_;
    }
    // One aborted block ends the run for the whole cluster, since the others may depend on it.
    if (finished || aborted) break;
    if (!progressed) {
      // Threads at a cluster barrier usually wait for ones that wait on an mbarrier phase
      // that never completes: that phase is reported.
      Block* culprit = nullptr;
      for (auto& b : blocks_) {
        if (culprit == nullptr && b->waits_at("mbarrier")) culprit = b.get();
      }
      // Falls back to the first unfinished block. One exists, because the loop would have ended
      // above had all finished, so culprit is not null below.
      for (auto& b : blocks_) {
        if (culprit == nullptr && !b->finished()) culprit = b.get();
      }
      culprit->stuck("mbarrier");
      break;
    }
  }
  for (auto& b : blocks_) {
    // Blocks cut short by a deadlock or by another block's abort are marked aborted before
    // finish() is called on them.
    b->aborted_ = b->aborted_ || !b->finished();
    b->finish();
    for (const auto& [f, n] : b->report_.counts) report_.counts[f] += n;
    for (const auto& m : b->report_.messages) {
      // Messages stop at 20 for the merged report, while the counts above still include every
      // fault.
      if (report_.messages.size() < 20) report_.messages.push_back(m);
    }
  }
  t_cluster = previous;
  return report_;
}

// ---- Cluster barrier.

bool Cluster::try_complete_barrier() {
  int live = 0, total = 0;
  for (auto& b : blocks_) {
    live += b->threads_ - b->exited_;
    total += b->threads_;
  }
  // Ended threads are not waited for: with 8 threads and 1 ended, 7 arrivals complete the barrier.
  // The zero test keeps a barrier nobody reached from completing once live drops to 0.
  if (barrier_arrived_ == 0 || barrier_arrived_ < live) return false;
  if (live < total) {
    // Reported on a block whose threads did not all arrive.
    for (auto& b : blocks_) {
      if (b->exited_ != 0) {
        b->fault(Fault::kBarrierDivergence, "cluster barrier after " + std::to_string(b->exited_) +
                                                " threads of the block ended without arriving");
        break;
      }
    }
  }
  complete_barrier();
  return true;
}

void Cluster::complete_barrier() {
  // Advanced before the waiters are released, because their loop in barrier_wait() compares
  // against it.
  ++barrier_phase_;
  barrier_arrived_ = 0;
  // A fence issued after this point has to wait for the next cluster barrier to publish its
  // mbarrier.
  for (auto& [where, init] : inits_) init.published = init.published || init.fenced;
  // What any thread of the cluster knew completed, every thread knows after the barrier.
  std::vector<uint32_t> known;
  // Takes the element-wise maximum over all blocks before handing it to any; {3, 1} and {2, 4, 5}
  // give {3, 4, 5}.
  for (auto& b : blocks_) {
    const std::vector<uint32_t> k = b->known_by_all();
    if (k.size() > known.size()) known.resize(k.size(), 0);
    for (size_t i = 0; i < k.size(); ++i) known[i] = std::max(known[i], k[i]);
  }
  for (auto& b : blocks_) {
    b->order_all();
    b->know(known);
    b->release_waiters(kClusterBarrier, nullptr);
  }
}

void Cluster::barrier_arrive() {
  Block& b = Block::current();
  ThreadBarrier& me = thread_barrier_[size_t(rank())][size_t(b.thread())];
  // An arrival ahead of the last wait is still outstanding, so a second one would count this
  // thread twice in the same phase.
  if (me.arrived_phase > me.waited_phase) {
    b.fault(Fault::kClusterMisuse, "barrier.cluster.arrive twice without a wait between");
    return;
  }
  // Recorded before try_complete_barrier(), which may advance the phase. In the first round this
  // stores 1, the value barrier_phase_ reaches on completion; stored afterwards, the last arriver
  // would get 2 and wait for another barrier.
  me.arrived_phase = barrier_phase_ + 1;
  ++barrier_arrived_;
  try_complete_barrier();
}

void Cluster::barrier_wait() {
  Block& b = Block::current();
  ThreadBarrier& me = thread_barrier_[size_t(rank())][size_t(b.thread())];
  if (me.arrived_phase <= me.waited_phase) {
    b.fault(Fault::kClusterMisuse, "barrier.cluster.wait without an arrival before it");
    return;
  }
  // The last thread to arrive finds the phase already advanced and passes without suspending;
  // others test again each time they resume.
  while (barrier_phase_ < me.arrived_phase) {
    b.wait_at(kClusterBarrier, nullptr);
  }
  me.waited_phase = me.arrived_phase;
}

// ---- Distributed shared memory.

char* Cluster::map_rank(const void* p, int rank, const char* what) {
  Block& me = Block::current();
  if (!me.in_smem(p)) {
    me.fault(Fault::kClusterMisuse, std::string(what) + " of an address outside the block's shared memory");
    return nullptr;
  }
  // Must precede block(rank), which indexes without a bounds check.
  if (rank < 0 || rank >= size()) {
    me.fault(Fault::kClusterMisuse, std::string(what) + " names block rank " + std::to_string(rank) +
                                        " of a cluster of " + std::to_string(size()));
    return nullptr;
  }
  Block& target = block(rank);
  if (target.finished()) {
    me.fault(Fault::kClusterMisuse, std::string(what) + " reaches block rank " + std::to_string(rank) +
                                        ", whose threads have all ended");
    return nullptr;
  }
  // The offset carries over because all blocks are constructed with the same shared memory sizes.
  return target.base() + me.smem_offset(p);
}

void Cluster::read_rank(const void* p, int rank, void* out, size_t bytes) {
  Block& me = Block::current();
  // A read of the running block's own rank takes the ordinary local path, with the local ordering
  // rules instead of the cluster ones.
  if (rank >= 0 && rank < size() && &block(rank) == &me) {
    me.read(p, bytes);
    std::memcpy(out, p, bytes);
    return;
  }
  char* remote = map_rank(p, rank, "ld.shared::cluster");
  if (remote == nullptr) return;
  Block& target = block(rank);
  const std::string who = "thread " + std::to_string(me.thread()) + " of block rank " + std::to_string(this->rank());
  for (size_t i = 0; i < bytes; ++i) {
    Block::ByteState& s = *target.state(remote + i);
    const std::string where = "byte " + std::to_string(target.smem_offset(remote + i));
    // The tests run from the most specific state down, so a byte raises at most one fault; the
    // loop still goes on to the remaining bytes.
    if (s.in_flight >= 0) {
      target.fault(Fault::kInFlightAccess, who + " reads " + where + " before its copy landed");
    } else if (s.async_barrier >= 0) {
      target.fault(Fault::kUnsyncedAsyncRead, who + " reads " + where + ", landed by a TMA copy it cannot wait for");
    } else if (s.writer == -1) {
      target.fault(Fault::kUninitialisedRead, who + " reads " + where);
    } else if (s.write_epoch == target.epoch_) {
      target.fault(Fault::kReadAfterWrite, who + " reads " + where + ", written by thread " +
                                               std::to_string(s.writer) + " with no cluster barrier since");
    }
    // Another block's reader: any write of the block's own threads in this epoch races it.
    s.read_epoch = target.epoch_;
    // Thread and warp indexes are not negative, so -2 cannot be mistaken for a reader inside the
    // target block.
    s.reader = -2;
    s.read_warp = -2;
  }
  std::memcpy(out, remote, bytes);
}

void Cluster::note_mbarrier_init(const void* bar) {
  Block& me = Block::current();
  if (!me.in_smem(bar)) return;  // reported by the block
  // Assignment replaces an older entry, so initialising the same mbarrier again clears its fenced
  // and published flags.
  inits_[{rank(), me.smem_offset(bar)}] = Init{me.thread()};
}

void Cluster::fence_mbarrier_init() {
  const int r = rank(), t = Block::current().thread();
  for (auto& [where, init] : inits_) {
    // Both parts are needed, since thread indexes repeat across blocks: thread 0 of rank 1 does
    // not fence what thread 0 of rank 0 initialised.
    if (where.first == r && init.thread == t) init.fenced = true;
  }
}

bool Cluster::published(int rank, const void* remote_bar, const char* what) {
  Block& target = block(rank);
  const auto it = inits_.find({rank, target.smem_offset(remote_bar)});
  if (it != inits_.end() && !it->second.published) {
    Block::current().fault(Fault::kClusterMisuse,
                           std::string(what) + " on an mbarrier of block rank " + std::to_string(rank) +
                               " whose initialisation no fence.mbarrier_init and cluster barrier have published");
    return false;
  }
  return true;  // an mbarrier never initialised is the block's to report
}

void Cluster::arrive_rank(void* bar, int rank) {
  Block& me = Block::current();
  // An arrival on the block's own mbarrier skips the publication check, which concerns other
  // blocks.
  if (rank >= 0 && rank < size() && &block(rank) == &me) {
    me.mbarrier_arrive(bar, 0);
    return;
  }
  char* remote = map_rank(bar, rank, "mbarrier.arrive.shared::cluster");
  if (remote != nullptr && published(rank, remote, "mbarrier.arrive.shared::cluster")) {
    block(rank).mbarrier_arrive(remote, 0);
  }
}

void Cluster::tma_load(const TensorMap2d& map, void* bar, void* dst, int64_t x, int64_t y, uint16_t cta_mask) {
  if (cta_mask == 0) {
    tma_load_2d(map, bar, dst, x, y);
    return;
  }
  // Goes through all 16 mask bits instead of stopping at size(), so a bit beyond the cluster
  // reaches map_rank() and is reported. Mask 0x5 loads into ranks 0 and 2.
  for (int r = 0; r < 16; ++r) {
    if ((cta_mask >> r & 1u) == 0) continue;
    char* remote_bar = map_rank(bar, r, "TMA multicast mbarrier");
    char* remote_dst = map_rank(dst, r, "TMA multicast destination");
    if (remote_bar == nullptr || remote_dst == nullptr) continue;
    // A rank that fails a check is skipped alone; the remaining ranks of the mask still receive
    // the load.
    if (r != rank() && !published(r, remote_bar, "TMA multicast complete_tx")) continue;
    tma_load_2d(block(r), map, remote_bar, remote_dst, x, y);
  }
}

}  // namespace kovra::emu
