#pragma once
// A thread block of a kernel run on the host: one fiber per CUDA thread, scheduled in turn
// on the calling host thread, with real block barriers, warp-collective operations that
// complete only when all 32 lanes have arrived, cp.async groups, and a per-byte shadow of
// shared memory that reports
//   - read-after-write, write-after-read and write-after-write between threads that no
//     barrier separates (a block or named barrier; for two lanes of one warp also a warp
//     barrier both took part in; atomics conflict with plain accesses, not with each other),
//   - reads of bytes never written or with a cp.async still in flight, writes into them,
//   - misaligned vector accesses, non-contiguous ldmatrix rows,
//   - register-fragment overruns (an access outside every fragment the thread registered),
//   - barriers or warp operations that not every thread reaches,
//   - for TMA loads completing on mbarriers (tma_emulation.h): reads of their bytes by a
//     thread that has not waited for the phase that lands them, phases that never
//     complete, transaction counts the copies do not match, and copies issued into bytes
//     that another thread has read with nothing ordering that read before the copy (no
//     block barrier, and no mbarrier arrival of the reader's that the issuer waited for);
//   - for asynchronous reads of shared memory (a warpgroup MMA's operands, wgmma_emulation.h):
//     any write into their bytes by a thread that does not know they completed. A thread
//     knows an asynchronous operation completed when it waited for it itself, or when the
//     knowledge reached it as memory ordering does: through an mbarrier phase it waited for
//     (from the threads that arrived on it, in any block of the cluster) or a barrier;
//   - for the async proxy (TMA writes of shared memory, wgmma operand reads): bytes a thread
//     wrote through the generic proxy (a store or a landed cp.async) that the async
//     proxy then writes or reads while the writer has issued no fence.proxy.async since the
//     write. The GPU may let such a store land after the TMA fill or hide it from the MMA.
// Several blocks run together as a thread-block cluster (cluster_emulation.h), each with its
// own shared memory.
//
// The kernel code reaches all of this through a primitives policy (cute_emulation.h); the
// block itself knows nothing of CuTe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kovra::emu {

enum class Fault {
  kReadAfterWrite,
  kWriteAfterRead,
  kWriteAfterWrite,
  kUninitialisedRead,
  kInFlightAccess,
  kMisaligned,
  kNotContiguous,
  kFragmentOverrun,
  kOutOfSharedMemory,
  kBarrierDivergence,
  kWarpDivergence,
  kPendingAsyncCopy,
  kUnsyncedAsyncRead,
  kMbarrierMisuse,
  kMbarrierNeverCompletes,
  kTransactionCount,
  kAsyncOverwrite,
  kAsyncRegisterAccess,
  kWarpgroupMisuse,
  kClusterMisuse,
  kAsyncProxyUnfenced,
};

const char* fault_name(Fault f);

// What a block run found: counts per kind and the first messages.
struct Report {
  std::map<Fault, long> counts;
  std::vector<std::string> messages;  // the first few
  bool clean() const { return counts.empty(); }
  long count(Fault f) const {
    auto it = counts.find(f);
    return it == counts.end() ? 0 : it->second;
  }
  std::string text() const;
};

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

class Cluster;

// State a primitives layer keeps per block (one object per type, made on first use);
// `finish` runs when the block's threads have all ended or the run was abandoned.
struct BlockExtension {
  virtual ~BlockExtension() = default;
  virtual void finish(class Block&) {}
};

class Block {
 public:
  // `threads` fibers; `dynamic_smem` and `static_smem` bytes of shared memory, both
  // filled with a pattern and marked never written. They lie as the GPU lays them out: the
  // static block at the start of the block's shared window (1024-byte aligned), the dynamic
  // block after it at the alignment its declaration asks for (dynamic_smem).
  Block(int threads, int dynamic_smem, int static_smem, Dim3 block_idx, Dim3 grid);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Runs body once per thread, to the end of every thread (or until the block deadlocks,
  // which is reported). Returns what the shadow found.
  const Report& run(const std::function<void()>& body);
  // Runs body once per thread, each to its end before the next one starts, without fibers:
  // for kernels whose threads never wait for each other. A barrier, warp operation or
  // mbarrier wait is reported (it would deadlock or see other threads' later work).
  const Report& run_each_thread(const std::function<void()>& body);
  // Thread t alone, as run_each_thread runs it (for twins that visit a grid's threads in an
  // order of their own).
  const Report& run_thread(int t, const std::function<void()>& body);
  const Report& report() const { return report_; }

  // ---- For the primitives policy: the running thread's view.
  static Block& current();
  int thread() const { return running_; }
  int threads() const { return threads_; }
  Dim3 block_idx() const { return block_idx_; }
  Dim3 grid() const { return grid_; }
  // The dynamic block, declared `align`-byte aligned (`extern __shared__ __align__(align)`):
  // it starts at the first such boundary past the static block. Every declaration of a kernel
  // names the same block, so two that would place it differently are reported.
  char* dynamic_smem(int align = kDefaultDynamicAlign);
  char* static_smem(int bytes);
  // Address 0 of the block's shared window, from which shared addresses (cvta.to.shared,
  // smem_offset) count.
  char* shared_window() { return base(); }
  // The alignment DeviceThreads::dynamic_smem declares.
  static constexpr int kDefaultDynamicAlign = 128;

  void barrier();
  // bar.sync `id`, `count`: releases when `count` threads have arrived. Treated like the
  // block barrier by the shadow (its other threads must not touch the same bytes).
  void named_barrier(int id, int count);
  // bar.warp.sync over the full mask: the warp's lanes meet, and what each did before is
  // ordered before what any does after, as the PTX ISA orders the memory accesses of the
  // threads taking part: their shared-memory accesses, and the reads before the TMA copies
  // the warp issues next. Lanes of other warps stay unordered until a block barrier.
  void warp_barrier();

  // mbarrier objects in shared memory (8 bytes each): init with an arrival count; arrive,
  // raising the phase's expected transaction bytes first; wait until the phase of the given
  // parity has completed (the parity of the phase before the current one returns at once).
  void mbarrier_init(void* bar, int count);
  void mbarrier_arrive(void* bar, uint32_t expect_tx_bytes = 0);
  void mbarrier_wait(void* bar, uint32_t parity);
  // An asynchronous (TMA) copy of `bytes` from `src` (null: zero fill) to `smem_dst` that
  // completes `bytes` transaction bytes on `bar`. It lands when a thread waits for the
  // barrier's phase and every arrival of that phase is in: the latest moment the hardware may
  // land it, so a read that does not wait for it sees it in flight.
  void async_copy_to_barrier(void* bar, void* smem_dst, const void* src, size_t bytes);
  // fence.proxy.async (shared::cta) of the running thread: its generic-proxy writes so far
  // are ordered before the async proxy's later accesses of the same bytes (a barrier or
  // mbarrier must still order the fence before the thread that issues those).
  void fence_proxy_async();
  // Offset of p from the start of shared memory (which is 1024-byte aligned, as on the GPU).
  size_t smem_offset(const void* p) const { return size_t(static_cast<const char*>(p) - base()); }

  // A warp-wide operation: each lane posts `lane_data`; the last lane to arrive runs
  // `complete` with every lane's data (index = lane), then all lanes continue. `kind`
  // names the operation; lanes of one warp must post the same kind.
  void warp_collective(const char* kind, void* lane_data,
                       const std::function<void(void* const* lanes)>& complete);
  // The same over an aligned group of `group_threads` threads (a warpgroup: 128): every
  // thread of the running thread's group posts, the last runs `complete` (index = thread
  // within the group).
  void group_collective(const char* kind, int group_threads, void* thread_data,
                        const std::function<void(void* const* threads)>& complete);

  // Asynchronous operations: each unit that issues them (a warpgroup's MMAs) is a source
  // with its own id, unique on the host thread, and numbers its operations 1, 2, ... in the
  // order they complete. learn() records that the running thread knows operation `seq` of
  // `source` (and every earlier one) completed.
  static int new_async_source();
  void learn(int source, uint32_t seq);
  // An asynchronous read of shared memory, operation `seq` of `source`, issued by threads
  // [first_thread, first_thread + threads): the bytes must have been written, have landed,
  // and have been waited for by every one of those threads; from then on a write into them
  // (by a thread, cp.async or TMA) by a thread that does not know the read completed is
  // reported. Ranges are whole 16-byte units.
  using Ranges = std::vector<std::pair<const void*, size_t>>;
  void begin_async_read(const Ranges& ranges, int first_thread, int threads, const char* what, int source,
                        uint32_t seq);

  // Whether every thread of the block has ended.
  bool finished() const { return exited_ == threads_; }

  // The block's instance of T (a BlockExtension), made on first use.
  template <class T>
  T& extension() {
    static const char tag = 0;
    auto& slot = extensions_[&tag];
    if (!slot) slot = std::make_unique<T>();
    return static_cast<T&>(*slot);
  }

  // Shared-memory accesses of the running thread (or `as_thread`), checked and recorded.
  bool in_smem(const void* p, size_t bytes = 1) const;
  void read(const void* p, size_t bytes, int as_thread = -1);
  void write(const void* p, size_t bytes, int as_thread = -1);
  void atomic(const void* p, size_t bytes);
  void check_aligned(const void* p, size_t bytes, const char* what);

  // cp.async of the running thread: issue, close a group, retire all but the newest n.
  void cp_async(void* smem_dst, const void* src, size_t bytes);
  void cp_async_commit();
  void cp_async_wait(int n);

  // Register fragments of the running thread: accesses outside all of them are overruns.
  void push_fragment(const void* begin, size_t bytes);
  void pop_fragment();
  // Whether [p, p + bytes) lies in one of the thread's fragments (reported when not).
  bool check_register(const void* p, size_t bytes, const char* what);

  void fault(Fault f, const std::string& message);

 private:
  struct Fiber;
  struct ByteState {
    uint32_t async_phase = 0;   // a TMA landing: completions of async_barrier a reader needs
    int16_t async_barrier = -1; // the mbarrier that landed it (index), -1: none
    uint32_t write_epoch = 0;
    uint32_t read_epoch = 0;
    uint32_t atomic_epoch = 0;
    // The warp barriers the accessing thread's warp had completed at the access (for the
    // readers and atomics: at the latest one), and the warp of the readers (-2: several
    // warps, or a thread of another block).
    uint32_t write_syncs = 0;
    uint32_t read_syncs = 0;
    uint32_t atomic_syncs = 0;
    // The writer's fence.proxy.async count at a generic-proxy write.
    uint32_t write_fences = 0;
    int16_t writer = -1;        // -1: never written
    int16_t reader = -1;        // -1: none this epoch, -2: several threads
    int16_t atomic_thread = -1; // as reader
    int16_t read_warp = -1;
    int16_t atomic_warp = -1;
    int16_t in_flight = -1;     // thread whose cp.async targets the byte
  };
  struct AsyncReader {
    int source;
    uint32_t seq;
  };
  struct AsyncCopy {
    char* dst;
    const char* src;
    size_t bytes;
  };
  struct Mbarrier {
    const char* address;
    int count = 0;        // arrivals per phase
    int pending = 0;      // arrivals still missing in the current phase
    int64_t tx = 0;       // transaction bytes still expected in the current phase
    uint32_t completed = 0;  // phases completed so far (the current phase's parity: completed & 1)
    std::vector<AsyncCopy> copies;  // issued, not landed
    // What the arrivals so far knew (per thread: its arrivals they had seen), and that
    // knowledge as of the last completed phase, which a wait passes on to the waiter.
    std::vector<uint32_t> clock, completed_clock;
    // The same for the asynchronous operations the arriving threads knew completed.
    std::vector<uint32_t> async_arriving, async_completed;
  };
  // The reads of one 16-byte unit of shared memory in the current epoch: reader and the
  // reader's arrivals (mbarrier arrivals and warp barriers) at its latest read. Kept once a
  // block has an mbarrier, for the check of the TMA copies into the unit.
  struct UnitReads {
    uint32_t epoch = 0;
    std::vector<std::pair<int16_t, uint32_t>> readers;
  };
  struct Warp {
    int arrived = 0;
    const char* kind = nullptr;
    std::vector<void*> lanes = std::vector<void*>(32, nullptr);
  };

  ByteState* state(const void* p);
  // Whether an access of warp `warp` (-1: none, -2: several), made when that warp had
  // completed `syncs` warp barriers, is ordered before thread t's accesses from now on by a
  // later warp barrier of t's warp.
  bool warp_ordered(int warp, uint32_t syncs, int t) const;
  uint32_t warp_syncs(int t) const { return warp_syncs_[size_t(t) / 32]; }
  bool read_unordered(const ByteState& s, int t) const;
  void note_access(uint32_t& epoch, int16_t& thread, int16_t& warp, uint32_t& syncs, int t) const;
  Mbarrier* mbarrier(const void* bar, const char* what);
  void complete_phase(Mbarrier& m);
  void land(Mbarrier& m);
  void release_waiters(const char* kind, const void* on);
  uint32_t observed(int thread, int barrier) const;
  void note_read(const void* p, size_t bytes, int thread);
  void check_async_overwrite(const void* dst, size_t bytes);
  // An async-proxy access (`what` followed by `access`, " read" or " into") of [p, p + bytes):
  // bytes last written through the generic proxy need a fence.proxy.async of their writer
  // after the write. The report's text is built only for a fault (this runs for every range
  // a wgmma reads).
  void check_proxy_fenced(const void* p, size_t bytes, const char* what, const char* access);
  void note_generic_write(ByteState& s, int t);
  uint32_t known_arrivals(int thread, int of) const;
  char* base();
  const char* base() const;
  void block_until_released();
  // The running thread waits at `kind` (on `on`) until release_waiters(kind, on).
  void wait_at(const char* kind, const void* on);
  bool waits_in_turn(const char* what);  // in run_each_thread: reports the wait, true
  void run_alone(int first, int end, const std::function<void()>& body);
  Fiber& me();  // the running thread's state
  static void fiber_entry(unsigned lo, unsigned hi);
  // A write of [p, p + bytes) by the running thread (of whichever block runs) against the
  // asynchronous reads of those bytes it does not know completed.
  void check_async_readers(const void* p, size_t bytes, const char* what);
  void collective(Warp& g, const char* kind, int first, int members, void* data,
                  const std::function<void(void* const*)>& complete);
  // A barrier of every thread: a new epoch, and what one thread waited for is known to all.
  void order_all();
  // What the block's live threads know completed, together; and making all of them know it.
  std::vector<uint32_t> known_by_all() const;
  void know(const std::vector<uint32_t>& known);
  // The scheduler, in steps a cluster can interleave: start makes the fibers; step runs each
  // thread that is not waiting until it waits or ends (false: none could run); stuck reports
  // the first waiting thread (at `prefer` if one waits there) as a deadlock; finish ends the
  // run.
  void start(const std::function<void()>& body);
  bool step();
  void stuck(const char* prefer = nullptr);
  bool waits_at(const char* kind) const;
  void finish();
  friend class Cluster;

  int threads_;
  Dim3 block_idx_, grid_;
  int dynamic_bytes_;
  int static_bytes_;
  int dynamic_offset_ = -1;  // where the dynamic block starts, once a declaration placed it
  std::vector<char> smem_;
  std::vector<ByteState> shadow_;
  uint32_t epoch_ = 1;
  int barrier_arrived_ = 0;
  std::map<int, int> named_arrived_;
  std::vector<Mbarrier> mbarriers_;
  std::vector<UnitReads> unit_reads_;  // per 16-byte unit, once an mbarrier exists
  int exited_ = 0;
  std::vector<Warp> warps_;
  std::vector<uint32_t> warp_syncs_;  // per warp: its completed warp barriers
  std::vector<uint32_t> proxy_fences_;  // per thread: its fence.proxy.async so far
  std::map<std::pair<int, int>, Warp> groups_;  // (group size, group index)
  std::vector<std::vector<AsyncReader>> unit_readers_;  // per 16-byte unit: its latest reads
  std::map<const char*, std::unique_ptr<BlockExtension>> extensions_;
  std::vector<std::unique_ptr<Fiber>> fibers_;
  int running_ = -1;
  std::shared_ptr<void> main_ctx_;  // the scheduler's context
  void* scheduler_fiber_ = nullptr;  // the scheduler as ThreadSanitizer knows it
  const std::function<void()>* body_ = nullptr;
  Report report_;
  bool aborted_ = false;
  bool each_thread_ = false;  // run_each_thread: nothing may wait
};

// The block running on this host thread (for the policy's static functions).
Block* current_block();

// A launch of a kernel body over a grid: every block in turn (x fastest, then y, then z).
struct Launch {
  Dim3 grid;
  int threads = 1;
  int dynamic_smem = 0;
  int static_smem = 0;
  bool threads_meet = true;  // false: run_each_thread (the body has no barrier or warp operation)
};

// Runs `body` as every block of the launch; the reports of all blocks, merged.
Report run_grid(const Launch& launch, const std::function<void()>& body);
// Adds `from`'s counts and first messages to `into`.
void merge_report(Report& into, const Report& from);

}  // namespace kovra::emu
