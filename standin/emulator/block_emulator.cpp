/*
 * Runs a kernel body on the CPU, block by block, each emulated thread on its own ucontext fiber of
 * one host thread, and reports misuse of shared memory and synchronisation. run() lets step()
 * resume the runnable fibers in turn; whichever thread completes a barrier, collective or mbarrier
 * phase clears the others' waiting flags. A ByteState per shared-memory byte remembers its last
 * accesses with the epoch and warp sync count they fell in, and the access hooks compare these
 * with the present. Asynchronous copies are queued and carried out at a wait. Bodies whose threads
 * don't meet can use run_each_thread() without fibers.
 */
#include "emulator/block_emulator.h"

#include <sys/mman.h>
#include <ucontext.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kovra::emu {

namespace {

// 1 MiB per fiber. The mapping is anonymous and made with MAP_NORESERVE, so a stack costs physical
// memory for the pages a body touches, not for its full size.
constexpr size_t kStackBytes = size_t(1) << 20;
// Caps the message texts kept per report; the counts per fault go on rising past it, so a kernel
// that races on thousands of bytes still gives a short report with true totals.
constexpr size_t kMaxMessages = 20;
constexpr int kSmemAlign = 128;
// Shared memory starts 1024-byte aligned, as on the GPU, so that the swizzle of a TMA copy
// (a function of the address bits) lands where the kernel's decode expects it. The dynamic
// block may be declared with at most this alignment.
constexpr int kBaseAlign = 1024;

// Works for any positive align, not just powers of two, and leaves exact multiples alone:
// round_up(200, 128) is 327 / 128 * 128 = 256, and round_up(256, 128) stays 256.
int round_up(int x, int align) { return (x + align - 1) / align * align; }
// The writer of bytes a TMA copy landed.
constexpr int16_t kAsyncProxy = -3;
// What marks bytes in flight when the copy was issued by a thread of another block of the
// cluster (a multicast), which has no thread index here.
constexpr int16_t kRemoteIssuer = 0x7fff;

// The block whose fiber runs now on this host thread. step() and run_alone() set it and put the
// previous value back, so blocks can be stepped alternately or from inside one another.
thread_local Block* t_block = nullptr;

// The warp of a thread index; -1 for the markers (never written, a TMA landing).
int warp_of(int16_t thread) { return thread >= 0 ? thread / 32 : -1; }

// A barrier orders everything its threads did before it before everything after it: what
// one of them waited for, knows of, or knows completed is known to all of them from then on.
void merge_into(std::vector<uint32_t>& into, const std::vector<uint32_t>& from) {
  // The vectors grow on demand and a missing entry means zero, so a shorter one is padded before
  // the element-wise maximum. The maximum is right because each entry is a counter that only
  // grows.
  if (from.size() > into.size()) into.resize(from.size(), 0);
  for (size_t i = 0; i < from.size(); ++i) into[i] = std::max(into[i], from[i]);
}

// Forms the union of what the threads know first and hands it out second. Updating in a single
// pass would give the early threads less than the late ones.
template <class Fiber>
void share_observed(const std::vector<Fiber*>& threads) {
  std::vector<uint32_t> seen, known, async_known;
  for (const Fiber* f : threads) {
    merge_into(seen, f->observed);
    merge_into(known, f->known);
    merge_into(async_known, f->async_known);
  }
  for (Fiber* f : threads) {
    f->observed = seen;
    f->known = known;
    f->async_known = async_known;
  }
}

// Numbers are drawn per host thread rather than per block, so that an async_known vector keeps its
// meaning when knowledge passes from a thread of one block to another block.
thread_local int t_async_sources = 0;
const std::vector<uint32_t> kNothingKnown;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer follows each fiber as a thread of its own that hands over to the next (the
// switch orders them), instead of one thread whose stack jumps under it.
void* new_sanitizer_fiber() { return __tsan_create_fiber(0); }
void free_sanitizer_fiber(void* f) { __tsan_destroy_fiber(f); }
void* current_sanitizer_fiber() { return __tsan_get_current_fiber(); }
void switch_sanitizer_fiber(void* f) { __tsan_switch_to_fiber(f, 0); }
#else
// Without ThreadSanitizer the handles are null and switching is a no-op, so the scheduler code
// needs no conditionals; ~Fiber skips the free for a null handle.
void* new_sanitizer_fiber() { return nullptr; }
void free_sanitizer_fiber(void*) {}
void* current_sanitizer_fiber() { return nullptr; }
void switch_sanitizer_fiber(void*) {}
#endif

// A fiber stack taken for a new fiber: under AddressSanitizer, the poison that the frames of
// its last fiber left (one that ended by switching away, or deadlocked) is cleared.
void clear_stack_poison([[maybe_unused]] void* stack, [[maybe_unused]] size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(stack, bytes);
#endif
}

}  // namespace

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::kReadAfterWrite: return "read-after-write race";
    case Fault::kWriteAfterRead: return "write-after-read race";
    case Fault::kWriteAfterWrite: return "write-after-write race";
    case Fault::kUninitialisedRead: return "read of never-written shared memory";
    case Fault::kInFlightAccess: return "access to bytes with an asynchronous copy in flight";
    case Fault::kMisaligned: return "misaligned access";
    case Fault::kNotContiguous: return "non-contiguous vector or ldmatrix row";
    case Fault::kFragmentOverrun: return "register-fragment overrun";
    case Fault::kOutOfSharedMemory: return "access outside shared memory";
    case Fault::kBarrierDivergence: return "barrier not reached by every thread";
    case Fault::kWarpDivergence: return "warp operation not reached by every lane";
    case Fault::kPendingAsyncCopy: return "asynchronous copy never waited for";
    case Fault::kUnsyncedAsyncRead: return "read of TMA-loaded bytes without waiting for their mbarrier phase";
    case Fault::kMbarrierMisuse: return "mbarrier misuse";
    case Fault::kMbarrierNeverCompletes: return "mbarrier phase that never completes";
    case Fault::kTransactionCount: return "mbarrier transaction count not matched by the copies";
    case Fault::kAsyncOverwrite: return "write into shared memory an asynchronous read (wgmma) has not finished with";
    case Fault::kAsyncRegisterAccess: return "register access before the wait for the asynchronous MMA that writes it";
    case Fault::kWarpgroupMisuse: return "warpgroup instruction misuse (wgmma, setmaxnreg)";
    case Fault::kClusterMisuse: return "cluster misuse (remote shared memory, cluster barrier)";
    case Fault::kAsyncProxyUnfenced:
      return "generic-proxy write reached by the async proxy (TMA, wgmma) without fence.proxy.async";
  }
  // Reached for a value that is none of the enumerators. The switch has no default, which lets the
  // compiler warn when a new Fault has no text here.
  return "?";
}

std::string Report::text() const {
  std::ostringstream out;
  for (const auto& [f, n] : counts) out << fault_name(f) << ": " << n << "\n";
  for (const auto& m : messages) out << "  " << m << "\n";
  return out.str();
}

// Fiber stacks are kept for the next block of the host thread: mapping and unmapping 256
// of them per block would cost more than many blocks' work.
static std::vector<void*>& stack_pool() {
  // One pool per host thread needs no lock, and a stack goes back to the pool of the thread that
  // destroys its Fiber.
  thread_local std::vector<void*> pool;
  return pool;
}

// Hands out the most recently returned stack first, whose pages are likely still mapped in. Its
// old contents are not cleared; start() only resets the AddressSanitizer state.
static void* take_stack() {
  auto& pool = stack_pool();
  if (!pool.empty()) {
    void* s = pool.back();
    pool.pop_back();
    return s;
  }
  void* s = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (s == MAP_FAILED) throw std::runtime_error("no memory for a fiber stack");
  return s;
}

// Also serves threads run one after another, where me() makes it without a context or stack and
// just the copy, fragment and knowledge members are used. The destructor therefore tests both
// handles before releasing them.
struct Block::Fiber {
  ucontext_t ctx;
  void* stack = nullptr;
  bool waiting = false;
  bool done = false;
  const char* waiting_for = "";
  const void* waiting_on = nullptr;  // the mbarrier or the named barrier's id
  std::vector<uint32_t> observed;    // per mbarrier: completed phases this thread waited for
  uint32_t arrivals = 0;             // mbarrier arrivals and warp barriers of this thread
  std::vector<uint32_t> known;       // per thread: its arrivals ordered before this thread's now
  std::vector<uint32_t> async_known; // per async source: the last operation known complete
  std::vector<std::pair<const char*, size_t>> fragments;
  std::vector<AsyncCopy> open_group;
  std::vector<std::vector<AsyncCopy>> groups;  // committed, oldest first
  void* sanitizer_fiber = nullptr;  // run(): the fiber as ThreadSanitizer knows it
  ~Fiber() {
    if (sanitizer_fiber != nullptr) free_sanitizer_fiber(sanitizer_fiber);
    if (stack != nullptr) stack_pool().push_back(stack);
  }
};

Block* current_block() { return t_block; }

Block& Block::current() {
  if (t_block == nullptr) throw std::logic_error("no emulated block runs on this thread");
  return *t_block;
}

// Sizes the memory for the worst placement of the dynamic block. With 100 static and 200 dynamic
// bytes, dynamic_bytes_ is 256 and total is 1024 + 256 = 1280; smem_ gets 1024 more so that base()
// can move up to an aligned address, and shadow_ has one entry for each of the 1280 usable bytes.
Block::Block(int threads, int dynamic_smem, int static_smem, Dim3 block_idx, Dim3 grid)
    : threads_(threads), block_idx_(block_idx), grid_(grid) {
  dynamic_bytes_ = round_up(dynamic_smem, kSmemAlign);
  static_bytes_ = static_smem;
  // Room for the dynamic block at the strongest alignment a declaration may ask for.
  const size_t total = size_t(round_up(static_bytes_, kBaseAlign)) + size_t(dynamic_bytes_);
  // Filled with 0xA5 instead of zero, so a kernel that counts on zeroed shared memory computes
  // something different here, besides the fault its read raises.
  smem_.assign(total + kBaseAlign, char(0xA5));
  shadow_.assign(total, ByteState{});
  // The division rounds up, giving a partial last warp its own counter: 40 threads make two warps.
  warp_syncs_.assign(size_t((threads + 31) / 32), 0);
  proxy_fences_.assign(size_t(threads), 0);
}

Block::~Block() = default;

// The static part sits at the very start of shared memory, so each call returns the same address.
// A request larger than the block was built with is reported but still answered.
char* Block::static_smem(int bytes) {
  if (bytes > static_bytes_) {
    fault(Fault::kOutOfSharedMemory, "static shared memory larger than the block's");
  }
  return base();
}

// Computed on each call from the vector's address. The rounding moves the start by at most 1023
// bytes, which the extra kBaseAlign bytes from the constructor cover.
char* Block::base() {
  const uintptr_t p = reinterpret_cast<uintptr_t>(smem_.data());
  return reinterpret_cast<char*>((p + kBaseAlign - 1) / kBaseAlign * kBaseAlign);
}
const char* Block::base() const { return const_cast<Block*>(this)->base(); }

char* Block::dynamic_smem(int align) {
  // The last test holds for powers of two only: 96 & 95 is 64, so 96 is refused. After the report
  // the placement goes on with the default alignment, so that the body can still run.
  if (align < 1 || align > kBaseAlign || (align & (align - 1)) != 0) {
    fault(Fault::kMisaligned, "dynamic shared memory declared " + std::to_string(align) + "-byte aligned");
    align = kSmemAlign;
  }
  const int offset = round_up(static_bytes_, align);
  // The first declaration fixes the offset and later ones must lead to the same one. With 100
  // static bytes, align 16 gives offset 112 and align 128 gives 128, so a kernel declaring both is
  // reported and keeps the first placement. in_smem() also takes its upper bound from this offset.
  if (dynamic_offset_ < 0) {
    dynamic_offset_ = offset;
  } else if (offset != dynamic_offset_) {
    fault(Fault::kMisaligned, "dynamic shared memory declared with alignments that place it at bytes " +
                                  std::to_string(dynamic_offset_) + " and " + std::to_string(offset));
  }
  return base() + dynamic_offset_;
}

// Records and returns; the caller decides whether the faulty access is skipped or carried on. The
// thread named is running_, so code that reports on behalf of a suspended thread, as stuck() does,
// has to set running_ first.
void Block::fault(Fault f, const std::string& message) {
  ++report_.counts[f];
  if (report_.messages.size() < kMaxMessages) {
    std::ostringstream out;
    out << "block " << block_idx_.x;
    if (grid_.y > 1 || grid_.z > 1) out << "," << block_idx_.y << "," << block_idx_.z;
    out << " thread " << running_ << ": " << fault_name(f) << ": " << message;
    report_.messages.push_back(out.str());
  }
}

// makecontext passes its arguments as ints, so start() splits the block pointer into two 32-bit
// halves that are joined again here. The function must not be left by an ordinary return: it ends
// by jumping to the scheduler's saved context.
void Block::fiber_entry(unsigned lo, unsigned hi) {
  Block* self = reinterpret_cast<Block*>((uintptr_t(hi) << 32) | uintptr_t(lo));
  (*self->body_)();
  Fiber& f = *self->fibers_[self->running_];
  // Counts both copies still in the open group and those committed but not waited for. Either kind
  // means the data was never placed in shared memory, since the copying happens in
  // cp_async_wait().
  size_t pending = f.open_group.size();
  for (const auto& g : f.groups) pending += g.size();
  if (pending != 0) {
    self->fault(Fault::kPendingAsyncCopy, std::to_string(pending) + " copies at exit");
  }
  // Both must be set before the jump: step() skips done fibers, and run() ends when exited_
  // reaches threads_.
  f.done = true;
  ++self->exited_;
  // Straight back to the scheduler, not through a return: ThreadSanitizer would otherwise
  // see this function's exit on the scheduler's stack.
  switch_sanitizer_fiber(self->scheduler_fiber_);
  setcontext(static_cast<ucontext_t*>(self->main_ctx_.get()));
}

// Prepares every fiber without running any. The body is kept by address, so the function object
// must outlive the last step().
void Block::start(const std::function<void()>& body) {
  body_ = &body;
  main_ctx_ = std::make_shared<ucontext_t>();
  scheduler_fiber_ = current_sanitizer_fiber();
  warps_.assign(size_t((threads_ + 31) / 32), Warp{});
  fibers_.clear();
  for (int t = 0; t < threads_; ++t) {
    auto f = std::make_unique<Fiber>();
    f->sanitizer_fiber = new_sanitizer_fiber();
    f->stack = take_stack();
    getcontext(&f->ctx);
    f->ctx.uc_stack.ss_sp = f->stack;
    f->ctx.uc_stack.ss_size = kStackBytes;
    // All fibers share the one scheduler context, which holds no valid state until the first
    // swapcontext in step() fills it.
    f->ctx.uc_link = static_cast<ucontext_t*>(main_ctx_.get());
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    makecontext(&f->ctx, reinterpret_cast<void (*)()>(&Block::fiber_entry), 2,
                unsigned(self & 0xffffffffu), unsigned(self >> 32));
    // The stack is in the context now; swapcontext does not read uc_stack again, but
    // AddressSanitizer's wrapper of it clears the shadow of the whole stack named there at
    // every switch into the fiber and back (a mapping call each time: most of a sanitized
    // emulated run). Its shadow is cleared once instead, and a suspended fiber's frames keep
    // their poison.
    clear_stack_poison(f->stack, kStackBytes);
    f->ctx.uc_stack.ss_sp = nullptr;
    f->ctx.uc_stack.ss_size = 0;
    fibers_.push_back(std::move(f));
  }
}

// Round robin: each thread runs until it waits or ends.
bool Block::step() {
  // Saved so that the caller's own block, if there is one, is current again when this round ends.
  Block* previous = t_block;
  t_block = this;
  auto* main_ctx = static_cast<ucontext_t*>(main_ctx_.get());
  bool progressed = false;
  for (int t = 0; t < threads_ && !aborted_; ++t) {
    Fiber& f = *fibers_[t];
    // A fiber released by a later thread in this round runs in the next one; one released by an
    // earlier thread still gets its turn now.
    if (f.done || f.waiting) continue;
    running_ = t;
    switch_sanitizer_fiber(f.sanitizer_fiber);
    swapcontext(main_ctx, &f.ctx);
    running_ = -1;
    progressed = true;
  }
  // The result says whether any fiber ran. False means that each thread is done or waiting, or
  // that the block was aborted.
  t_block = previous;
  return progressed;
}

// Every live thread waits and none can be released.
bool Block::waits_at(const char* kind) const {
  // True if at least one live thread waits at this kind of point. Kinds are compared as text,
  // because the same literal may have different addresses in different translation units.
  for (const auto& f : fibers_) {
    if (!f->done && f->waiting && std::strcmp(f->waiting_for, kind) == 0) return true;
  }
  return false;
}

// Ends a run that can't go on. One thread stands for the whole deadlock: the first one waiting at
// `prefer` if there is any, otherwise the first one waiting at all. Setting aborted_ stops step()
// and the loop in run().
void Block::stuck(const char* prefer) {
  const bool preferred = prefer != nullptr && waits_at(prefer);
  for (int t = 0; t < threads_; ++t) {
    if (!fibers_[t]->done && fibers_[t]->waiting &&
        (!preferred || std::strcmp(fibers_[t]->waiting_for, prefer) == 0)) {
      const char* at = fibers_[t]->waiting_for;
      // The waiting point picks the fault: "mbarrier" is a phase that never completes, names
      // starting with "barrier" and "bar.sync" are barrier divergence, and the rest, such as
      // "bar.warp.sync", count as warp divergence. A new kind of wait has to fit this mapping.
      const Fault f = std::strcmp(at, "mbarrier") == 0              ? Fault::kMbarrierNeverCompletes
                      : std::strncmp(at, "barrier", 7) == 0 ||
                              std::strcmp(at, "bar.sync") == 0 ? Fault::kBarrierDivergence
                                                               : Fault::kWarpDivergence;
      running_ = t;
      fault(f, std::string("waits forever at ") + at);
      running_ = -1;
      break;
    }
  }
  aborted_ = true;
}

// Runs after the last fiber has stopped. Extensions finish while the Fiber objects still exist, so
// the clearing of fibers_ has to stay last.
void Block::finish() {
  for (const Mbarrier& m : mbarriers_) {
    if (!m.copies.empty()) {
      fault(Fault::kPendingAsyncCopy, std::to_string(m.copies.size()) +
                                          " TMA copies on an mbarrier no thread waited for");
    }
  }
  for (auto& [tag, e] : extensions_) e->finish(*this);
  // Fibers left waiting (a deadlock) are abandoned with their stacks.
  fibers_.clear();
}

const Report& Block::run(const std::function<void()>& body) {
  start(body);
  while (!aborted_ && exited_ < threads_) {
    // No progress is a deadlock only while threads remain: the round in which the last threads
    // exit makes progress, and the loop condition then ends the run.
    if (!step() && exited_ < threads_) stuck();
  }
  finish();
  return report_;
}

// Suspends the running thread once under a kind and a key. It does not test a condition itself:
// whoever makes the condition true must call release_waiters() with the same kind and key, and the
// caller checks again after it returns if the release may be premature.
void Block::wait_at(const char* kind, const void* on) {
  if (waits_in_turn(kind)) return;
  Fiber& f = *fibers_[running_];
  f.waiting_for = kind;
  f.waiting_on = on;
  block_until_released();
}

// Calls the body as a plain function for thread 0, then 1, and so on, on the host stack. This
// suits bodies without a meeting point; one that reaches a barrier gets a fault from
// waits_in_turn() and runs on.
const Report& Block::run_each_thread(const std::function<void()>& body) {
  run_alone(0, threads_, body);
  return report_;
}

const Report& Block::run_thread(int t, const std::function<void()>& body) {
  run_alone(t, t + 1, body);
  return report_;
}

void Block::run_alone(int first, int end, const std::function<void()>& body) {
  Block* previous = t_block;
  t_block = this;
  each_thread_ = true;
  // Makes the table full length with null entries, because observed() and known_arrivals() index
  // it by thread. Repeated run_thread() calls keep the table, and shared memory and its shadow
  // carry over between them as well.
  if (fibers_.size() != size_t(threads_)) {
    fibers_.clear();
    fibers_.resize(size_t(threads_));
  }
  // A thread's state is made only if it issues a cp.async or registers a fragment (me()):
  // a launch may run millions of threads this way.
  for (int t = first; t < end; ++t) {
    running_ = t;
    body();
    std::unique_ptr<Fiber>& f = fibers_[size_t(t)];
    if (f == nullptr) continue;
    size_t pending = f->open_group.size();
    for (const auto& g : f->groups) pending += g.size();
    if (pending != 0) fault(Fault::kPendingAsyncCopy, std::to_string(pending) + " copies at exit");
    // Frees the thread's state before the next one starts, so memory use doesn't grow with the
    // number of threads.
    f.reset();
  }
  running_ = -1;
  each_thread_ = false;
  t_block = previous;
}

Block::Fiber& Block::me() {
  std::unique_ptr<Fiber>& f = fibers_[size_t(running_)];
  if (f == nullptr) f = std::make_unique<Fiber>();
  return *f;
}

// True tells the caller to return without waiting: in thread-after-thread mode the others can't
// arrive, and there is no fiber to suspend. The text chooses the fault, "warp operation" giving
// warp divergence and others, such as "mbarrier wait", barrier divergence.
bool Block::waits_in_turn(const char* what) {
  if (!each_thread_) return false;
  fault(std::strcmp(what, "warp operation") == 0 ? Fault::kWarpDivergence : Fault::kBarrierDivergence,
        std::string(what) + " in a kernel run thread after thread");
  return true;
}

// The caller sets waiting_for, and waiting_on where there is a key, beforehand; step() then passes
// over this fiber until another thread clears `waiting`.
void Block::block_until_released() {
  Fiber& f = *fibers_[running_];
  f.waiting = true;
  const int me = running_;
  // Back to the scheduler; it resumes this fiber once released.
  switch_sanitizer_fiber(scheduler_fiber_);
  swapcontext(&f.ctx, static_cast<ucontext_t*>(main_ctx_.get()));
  running_ = me;
}

// The last live thread to arrive doesn't suspend: it starts a new epoch, wakes the others and goes
// on. The count is checked on arrival only, so if three of four threads wait and the fourth exits,
// nobody releases them and stuck() reports the divergence.
void Block::barrier() {
  if (waits_in_turn("barrier")) return;
  Fiber& me = *fibers_[running_];
  ++barrier_arrived_;
  if (barrier_arrived_ == threads_ - exited_) {
    if (exited_ != 0) fault(Fault::kBarrierDivergence, "barrier after some threads exited");
    barrier_arrived_ = 0;
    order_all();
    for (auto& f : fibers_) {
      // Threads waiting elsewhere, for example at a warp operation, must stay suspended, hence the
      // test of the kind.
      if (f->waiting && std::strcmp(f->waiting_for, "barrier") == 0) f->waiting = false;
    }
    return;
  }
  me.waiting_for = "barrier";
  block_until_released();
}

// Raising the epoch orders the whole shadow at once: entries stamped with an older epoch no longer
// conflict with anything, so no byte has to be visited.
void Block::order_all() {
  ++epoch_;
  std::vector<Fiber*> all;
  for (auto& f : fibers_) {
    if (!f->done) all.push_back(f.get());
  }
  share_observed(all);
}

// The union, not the intersection, of what the live threads know: an operation known complete to
// any one of them is in the result. It reads every Fiber, so it needs the threads made by start().
std::vector<uint32_t> Block::known_by_all() const {
  std::vector<uint32_t> known;
  for (const auto& f : fibers_) {
    if (!f->done) merge_into(known, f->async_known);
  }
  return known;
}

void Block::know(const std::vector<uint32_t>& known) {
  for (auto& f : fibers_) {
    if (!f->done) merge_into(f->async_known, known);
  }
}

// `complete` gets one pointer per lane, indexed by lane, and runs once on the last lane to arrive.
// The other lanes are suspended inside this call meanwhile, so pointers to their local variables
// are valid for reading and writing.
void Block::warp_collective(const char* kind, void* lane_data,
                            const std::function<void(void* const* lanes)>& complete) {
  if (waits_in_turn("warp operation")) return;
  const int warp = running_ / 32;
  // The last warp may be short: with 40 threads, warp 1 starts at thread 32 and has min(32, 8) = 8
  // members, and waits for no more than these.
  collective(warps_[warp], kind, warp * 32, std::min(32, threads_ - warp * 32), lane_data, complete);
}

void Block::group_collective(const char* kind, int group_threads, void* thread_data,
                             const std::function<void(void* const* threads)>& complete) {
  if (waits_in_turn("warp operation")) return;
  const int group = running_ / group_threads;
  // Keyed by size and index together, so groups of different sizes over the same threads keep
  // separate arrival counts.
  Warp& g = groups_[{group_threads, group}];
  if (g.lanes.size() != size_t(group_threads)) g.lanes.assign(size_t(group_threads), nullptr);
  collective(g, kind, group * group_threads, std::min(group_threads, threads_ - group * group_threads), thread_data,
             complete);
}

// The running thread's part of a collective of the threads [first, first + members).
void Block::collective(Warp& g, const char* kind, int first, int members, void* data,
                       const std::function<void(void* const*)>& complete) {
  const int member = running_ - first;
  // The first arrival names the operation. A thread arriving at another kind is reported but still
  // counted as a member, so the group isn't left waiting for it.
  if (g.arrived == 0) {
    g.kind = kind;
  } else if (std::strcmp(g.kind, kind) != 0) {
    fault(Fault::kWarpDivergence, std::string(kind) + " while other threads of the warp or group are at " + g.kind);
  }
  g.lanes[member] = data;
  ++g.arrived;
  if (g.arrived == members) {
    complete(g.lanes.data());
    // Reset before the members are released, so that they find an empty collective at their next
    // operation.
    g.arrived = 0;
    for (int m = 0; m < members; ++m) {
      if (m != member) fibers_[first + m]->waiting = false;
    }
    return;
  }
  fibers_[running_]->waiting_for = kind;
  block_until_released();
}

// Both ends are checked, so a range that starts inside and runs over the end is refused. Until
// dynamic_smem() has placed the dynamic block, the bound is the full shadow.
bool Block::in_smem(const void* p, size_t bytes) const {
  const char* c = static_cast<const char*>(p);
  // Past the dynamic block (once placed) is outside the block's shared memory.
  const size_t end = dynamic_offset_ >= 0 ? size_t(dynamic_offset_) + size_t(dynamic_bytes_) : shadow_.size();
  return c >= base() && c + bytes <= base() + end;
}

// Indexes the shadow by byte offset without a check; callers test in_smem() first.
Block::ByteState* Block::state(const void* p) {
  return &shadow_[static_cast<const char*>(p) - base()];
}

// An access is ordered before thread t if it came from t's own warp and that warp has synchronised
// since. An access stamped with count 2 conflicts until warp_barrier() makes it 3. Threads of
// other warps need a new epoch.
bool Block::warp_ordered(int warp, uint32_t syncs, int t) const {
  return warp >= 0 && warp == t / 32 && warp_syncs_[size_t(warp)] > syncs;
}

// Reads of the byte in this epoch by other threads that nothing orders before thread t's
// accesses from now on.
bool Block::read_unordered(const ByteState& s, int t) const {
  // A reader of -1 means none and -2 several. With several, t may be one of them, so the read
  // counts as foreign unless a warp sync covers it; a read_warp of -2 fails the test in
  // warp_ordered(), which leaves the epoch as the only way to order it.
  return s.read_epoch == epoch_ && s.reader != -1 && s.reader != t && !warp_ordered(s.read_warp, s.read_syncs, t);
}

// Records thread t's read (or atomic) of a byte in (epoch, thread, warp, syncs): alone if the
// earlier ones of this epoch are ordered before it (a later access ordered after it is
// ordered after them), else among several threads.
void Block::note_access(uint32_t& epoch, int16_t& thread, int16_t& warp, uint32_t& syncs, int t) const {
  // Say threads 3 and 5 read a byte in one epoch: thread becomes -2 while warp stays 0, so one
  // sync of warp 0 still orders both. If thread 40 reads it too, warp becomes -2 and a barrier is
  // needed.
  if (epoch != epoch_ || thread == t || warp_ordered(warp, syncs, t)) {
    epoch = epoch_;
    thread = int16_t(t);
    warp = int16_t(t / 32);
  } else {
    thread = -2;
    if (warp != t / 32) warp = -2;
  }
  syncs = warp_syncs(t);
}

static std::string at(const void* base, const void* p) {
  return "byte " + std::to_string(static_cast<const char*>(p) - static_cast<const char*>(base));
}

// Natural alignment is what is asked for: the address must be a multiple of the access size, which
// therefore must not be zero.
void Block::check_aligned(const void* p, size_t bytes, const char* what) {
  if (reinterpret_cast<uintptr_t>(p) % bytes != 0) {
    fault(Fault::kMisaligned, std::string(what) + " of " + std::to_string(bytes) +
                                  " bytes at an address not a multiple of its size");
  }
}

// Checks a read against each byte's history and then records it. A negative as_thread means the
// running thread; other values charge the access to that thread. An access outside shared memory
// returns early because it has no shadow entries.
void Block::read(const void* p, size_t bytes, int as_thread) {
  const int t = as_thread >= 0 ? as_thread : running_;
  if (!in_smem(p, bytes)) {
    fault(Fault::kOutOfSharedMemory, "read");
    return;
  }
  if (!unit_reads_.empty()) note_read(p, bytes, t);
  for (size_t i = 0; i < bytes; ++i) {
    const char* b = static_cast<const char*>(p) + i;
    ByteState& s = *state(b);
    // The chain reports the first cause that applies, so bytes in flight aren't also called
    // uninitialised. Bytes landed by a TMA copy have writer -3, not -1, and so count as written.
    if (s.in_flight >= 0) {
      fault(Fault::kInFlightAccess, "read of " + at(base(), b) + " before its copy landed");
    } else if (s.async_barrier >= 0 && observed(t, s.async_barrier) < s.async_phase) {
      fault(Fault::kUnsyncedAsyncRead, "read of " + at(base(), b) + ", which completes phase " +
                                           std::to_string(s.async_phase) + " of mbarrier " +
                                           std::to_string(s.async_barrier) + "; the thread waited for " +
                                           std::to_string(observed(t, s.async_barrier)));
    } else if (s.writer == -1) {
      fault(Fault::kUninitialisedRead, at(base(), b));
    } else if (s.write_epoch == epoch_ && s.writer != t && !warp_ordered(warp_of(s.writer), s.write_syncs, t)) {
      fault(Fault::kReadAfterWrite, at(base(), b) + " written by thread " +
                                        std::to_string(s.writer) + " without a barrier");
    }
    // Separate from the chain above, since an atomic update doesn't change `writer` and can
    // conflict even where the last plain write is well ordered.
    if (s.atomic_epoch == epoch_ && s.atomic_thread != t && !warp_ordered(s.atomic_warp, s.atomic_syncs, t)) {
      fault(Fault::kReadAfterWrite, at(base(), b) + " updated atomically without a barrier");
    }
    note_access(s.read_epoch, s.reader, s.read_warp, s.read_syncs, t);
  }
}

// Checks the byte against earlier writes, reads and atomics of this epoch, then makes the thread
// its writer. Recording comes last because it overwrites the very fields the checks compare; it
// happens after a fault too, so later accesses are judged against this write.
void Block::write(const void* p, size_t bytes, int as_thread) {
  const int t = as_thread >= 0 ? as_thread : running_;
  if (!in_smem(p, bytes)) {
    fault(Fault::kOutOfSharedMemory, "write");
    return;
  }
  check_async_readers(p, bytes, "write");
  for (size_t i = 0; i < bytes; ++i) {
    const char* b = static_cast<const char*>(p) + i;
    ByteState& s = *state(b);
    if (s.in_flight >= 0) {
      fault(Fault::kInFlightAccess, "write of " + at(base(), b) + " before its copy landed");
    }
    if (s.writer >= 0 && s.write_epoch == epoch_ && s.writer != t &&
        !warp_ordered(warp_of(s.writer), s.write_syncs, t)) {
      fault(Fault::kWriteAfterWrite, at(base(), b) + " also written by thread " +
                                         std::to_string(s.writer) + " without a barrier");
    }
    if (read_unordered(s, t)) {
      fault(Fault::kWriteAfterRead, at(base(), b) + " read by another thread without a barrier");
    }
    if (s.atomic_epoch == epoch_ && s.atomic_thread != t && !warp_ordered(s.atomic_warp, s.atomic_syncs, t)) {
      fault(Fault::kWriteAfterWrite, at(base(), b) + " updated atomically without a barrier");
    }
    note_generic_write(s, t);
  }
}

// Stamps the write with the epoch, the warp sync count and the writer's fence count at that
// moment. Clearing async_barrier ends the byte's tie to an mbarrier phase, so readers are then
// judged by ordinary barriers.
void Block::note_generic_write(ByteState& s, int t) {
  s.writer = int16_t(t);
  s.write_epoch = epoch_;
  s.write_syncs = warp_syncs(t);
  s.write_fences = proxy_fences_[size_t(t)];
  s.async_barrier = -1;
}

void Block::fence_proxy_async() { ++proxy_fences_[size_t(running_)]; }

void Block::check_proxy_fenced(const void* p, size_t bytes, const char* what, const char* access) {
  for (size_t i = 0; i < bytes; ++i) {
    const char* b = static_cast<const char*>(p) + i;
    const ByteState& s = *state(b);
    // The fence has to come from the writing thread and after its write. A write made at fence
    // count 0 stores 0; as long as the count is 0 the test 0 <= 0 reports it, and after one fence
    // 1 <= 0 fails. One report covers the range.
    if (s.writer >= 0 && s.writer < threads_ && proxy_fences_[size_t(s.writer)] <= s.write_fences) {
      fault(Fault::kAsyncProxyUnfenced, std::string(what) + access + " of " + at(base(), b) + ", written by thread " +
                                            std::to_string(s.writer) +
                                            " through the generic proxy with no fence.proxy.async after the write");
      return;
    }
  }
}

// Atomics on the same byte by several threads don't conflict with each other, so no earlier atomic
// is checked. Plain writes and reads of the same epoch do conflict. The writer stays as it was,
// which means the byte must have been initialised by something else.
void Block::atomic(const void* p, size_t bytes) {
  const int t = running_;
  if (!in_smem(p, bytes)) {
    fault(Fault::kOutOfSharedMemory, "atomic");
    return;
  }
  check_async_readers(p, bytes, "atomic");
  check_aligned(p, bytes, "atomic");
  for (size_t i = 0; i < bytes; ++i) {
    const char* b = static_cast<const char*>(p) + i;
    ByteState& s = *state(b);
    if (s.in_flight >= 0) {
      fault(Fault::kInFlightAccess, "atomic on " + at(base(), b) + " before its copy landed");
    } else if (s.writer == -1) {
      fault(Fault::kUninitialisedRead, "atomic on " + at(base(), b));
    } else if (s.write_epoch == epoch_ && s.writer != t && !warp_ordered(warp_of(s.writer), s.write_syncs, t)) {
      fault(Fault::kWriteAfterWrite, "atomic on " + at(base(), b) + " written by thread " +
                                         std::to_string(s.writer) + " without a barrier");
    }
    if (read_unordered(s, t)) {
      fault(Fault::kWriteAfterRead, "atomic on " + at(base(), b) + " read without a barrier");
    }
    note_access(s.atomic_epoch, s.atomic_thread, s.atomic_warp, s.atomic_syncs, t);
  }
}

void Block::cp_async(void* smem_dst, const void* src, size_t bytes) {
  if (!in_smem(smem_dst, bytes)) {
    fault(Fault::kOutOfSharedMemory, "cp.async destination");
    return;
  }
  check_async_readers(smem_dst, bytes, "cp.async");
  check_aligned(smem_dst, bytes, "cp.async destination");
  check_aligned(src, bytes, "cp.async source");
  const int t = running_;
  for (size_t i = 0; i < bytes; ++i) {
    const char* b = static_cast<const char*>(smem_dst) + i;
    ByteState& s = *state(b);
    if (s.in_flight >= 0) {
      fault(Fault::kInFlightAccess, "cp.async into " + at(base(), b) + " already in flight");
    }
    if (read_unordered(s, t)) {
      fault(Fault::kWriteAfterRead, "cp.async into " + at(base(), b) +
                                        " read by another thread without a barrier");
    }
    if (s.writer >= 0 && s.write_epoch == epoch_ && s.writer != t &&
        !warp_ordered(warp_of(s.writer), s.write_syncs, t)) {
      fault(Fault::kWriteAfterWrite, "cp.async into " + at(base(), b) + " written by thread " +
                                         std::to_string(s.writer) + " without a barrier");
    }
    // From here until the issuer's cp_async_wait(), any access to the byte is a fault, the
    // issuer's own included. No data moves yet, and the source is read at the wait, so it has to
    // stay valid until then.
    s.in_flight = int16_t(t);
  }
  me().open_group.push_back(
      AsyncCopy{static_cast<char*>(smem_dst), static_cast<const char*>(src), bytes});
}

void Block::cp_async_commit() {
  Fiber& f = me();
  // A commit with no copies still adds a group, because cp_async_wait() counts groups and not
  // copies. The clear() afterwards gives the moved-from vector a definite empty state.
  f.groups.push_back(std::move(f.open_group));
  f.open_group.clear();
}

void Block::cp_async_wait(int n) {
  Fiber& f = me();
  // Lands the oldest groups until the newest n are left: with three committed groups, n = 1 lands
  // two and n = 0 all three. Copies not yet committed aren't touched.
  while (int(f.groups.size()) > n) {
    for (const AsyncCopy& c : f.groups.front()) {
      std::memcpy(c.dst, c.src, c.bytes);
      for (size_t i = 0; i < c.bytes; ++i) {
        ByteState& s = *state(c.dst + i);
        s.in_flight = -1;
        // Once landed, the bytes count as written by the waiting thread now, so other threads need
        // a barrier or warp sync after this wait before they read them.
        note_generic_write(s, running_);
      }
    }
    f.groups.erase(f.groups.begin());
  }
}

int Block::new_async_source() { return t_async_sources++; }

// Knowing an operation implies knowing the earlier ones of the same source, so one number per
// source is enough and an older seq changes nothing.
void Block::learn(int source, uint32_t seq) {
  auto& known = me().async_known;
  if (known.size() <= size_t(source)) known.resize(size_t(source) + 1, 0);
  known[size_t(source)] = std::max(known[size_t(source)], seq);
}

void Block::check_async_readers(const void* p, size_t bytes, const char* what) {
  if (unit_readers_.empty() || bytes == 0) return;
  const Block* writer = current_block();
  // The knowledge is that of the thread executing now, which may belong to another block than the
  // one whose memory is written. If no thread runs, or it has no state yet, nothing is taken as
  // known.
  const std::vector<uint32_t>& known =
      writer != nullptr && writer->running_ >= 0 && writer->fibers_[writer->running_] != nullptr
          ? writer->fibers_[writer->running_]->async_known
          : kNothingKnown;
  // Readers are kept per 16-byte unit: a write of 16 bytes at offset 20 touches units 20 / 16 = 1
  // to 35 / 16 = 2. The early return for zero bytes keeps the subtraction from going below the
  // start.
  const size_t first = smem_offset(p) / 16, last = (smem_offset(p) + bytes - 1) / 16;
  for (size_t u = first; u <= last && u < unit_readers_.size(); ++u) {
    for (const AsyncReader& r : unit_readers_[u]) {
      const uint32_t k = size_t(r.source) < known.size() ? known[size_t(r.source)] : 0;
      if (k < r.seq) {
        fault(Fault::kAsyncOverwrite, std::string(what) + " of " + at(base(), base() + u * 16) +
                                          " by a thread that does not know asynchronous operation " +
                                          std::to_string(r.seq) + " of source " + std::to_string(r.source) +
                                          ", which reads it, completed");
        return;
      }
    }
  }
}

void Block::begin_async_read(const Ranges& ranges, int first_thread, int threads, const char* what, int source,
                             uint32_t seq) {
  // What every issuing thread has waited for: the phases all of them observed.
  std::vector<uint32_t> seen;
  // Takes the minimum over the issuing threads, in contrast to a barrier's maximum: a phase counts
  // if each of them waited for it. A vector cut to the shorter length treats the missing entries
  // as zero.
  for (int t = first_thread; t < first_thread + threads; ++t) {
    const auto& o = fibers_[t]->observed;
    if (t == first_thread) {
      seen = o;
    } else {
      if (o.size() < seen.size()) seen.resize(o.size());
      for (size_t i = 0; i < seen.size(); ++i) seen[i] = std::min(seen[i], o[i]);
    }
  }
  // Allocated at the first asynchronous read, so kernels without any pay just an empty() test on
  // their writes.
  if (unit_readers_.empty()) unit_readers_.resize(shadow_.size() / 16 + 1);
  // One report per range at most: a range is one 16-byte unit of an operand.
  for (const auto& [p, bytes] : ranges) {
    if (!in_smem(p, bytes)) {
      fault(Fault::kOutOfSharedMemory, std::string(what) + " reads outside shared memory");
      continue;
    }
    auto& readers = unit_readers_[smem_offset(p) / 16];
    bool listed = false;
    // One entry per source holds its latest operation. A writer that knows this one is past the
    // earlier ones too, so the older number can be replaced.
    for (AsyncReader& r : readers) {
      if (r.source == source) {
        r.seq = seq;
        listed = true;
      }
    }
    if (!listed) readers.push_back(AsyncReader{source, seq});
    check_proxy_fenced(p, bytes, what, " read");
    for (size_t i = 0; i < bytes; ++i) {
      const char* b = static_cast<const char*>(p) + i;
      ByteState& s = *state(b);
      // For a byte without an mbarrier, async_barrier is -1, which turns into a huge size_t and
      // fails the bound, giving 0 without indexing the vector.
      const uint32_t observed = size_t(s.async_barrier) < seen.size() ? seen[s.async_barrier] : 0;
      bool reported = true;
      if (s.in_flight >= 0) {
        fault(Fault::kInFlightAccess, std::string(what) + " reads " + at(base(), b) + " before its copy landed");
      } else if (s.async_barrier >= 0 && observed < s.async_phase) {
        fault(Fault::kUnsyncedAsyncRead,
              std::string(what) + " reads " + at(base(), b) + ", which completes phase " +
                  std::to_string(s.async_phase) + " of mbarrier " + std::to_string(s.async_barrier) +
                  "; its threads waited for " + std::to_string(observed));
      } else if (s.writer == -1) {
        fault(Fault::kUninitialisedRead, std::string(what) + " reads " + at(base(), b));
      } else if (s.write_epoch == epoch_ && s.writer >= 0 &&
                 (s.writer < first_thread || s.writer >= first_thread + threads)) {
        fault(Fault::kReadAfterWrite, std::string(what) + " reads " + at(base(), b) + " written by thread " +
                                          std::to_string(s.writer) + " without a barrier");
      } else {
        reported = false;
      }
      // Stops at the first bad byte of the range; the remaining bytes would usually repeat the
      // same cause.
      if (reported) break;
    }
  }
}

void Block::push_fragment(const void* begin, size_t bytes) {
  me().fragments.emplace_back(static_cast<const char*>(begin), bytes);
}

// Removes the most recently registered fragment, so registrations must end in the reverse order of
// their beginning, as nested scopes do.
void Block::pop_fragment() { me().fragments.pop_back(); }

// The access must lie wholly inside one registered fragment. Spanning two that happen to be
// adjacent on the stack is an overrun too, since their neighbourhood is no property of the kernel.
bool Block::check_register(const void* p, size_t bytes, const char* what) {
  const char* c = static_cast<const char*>(p);
  for (const auto& [begin, size] : me().fragments) {
    if (c >= begin && c + bytes <= begin + size) return true;
  }
  fault(Fault::kFragmentOverrun,
        std::string(what) + " outside every register fragment of the thread");
  return false;
}

}  // namespace kovra::emu

namespace kovra::emu {

// A thread that has no state yet, or whose vector is too short for this barrier, has waited for no
// phase.
uint32_t Block::observed(int thread, int barrier) const {
  const Fiber* f = fibers_[size_t(thread)].get();  // thread after thread: made on first use
  if (f == nullptr) return 0;
  return size_t(barrier) < f->observed.size() ? f->observed[barrier] : 0;
}

void Block::release_waiters(const char* kind, const void* on) {
  for (auto& f : fibers_) {
    if (f != nullptr && f->waiting && std::strcmp(f->waiting_for, kind) == 0 && f->waiting_on == on) f->waiting = false;
  }
}

// The caller supplies the number of arrivals, so a subset of threads can meet. The arrival that
// fills the count releases those waiting under the same id and goes on without suspending.
void Block::named_barrier(int id, int count) {
  if (waits_in_turn("bar.sync")) return;
  int& arrived = named_arrived_[id];
  ++arrived;
  // The id plus one, used as a pointer value that is never dereferenced, so that id 0 differs from
  // the null key of a thread waiting on nothing.
  const void* key = reinterpret_cast<const void*>(intptr_t(id) + 1);
  if (arrived == count) {
    arrived = 0;
    ++epoch_;
    // What was observed is shared among the participants only: the running thread and those
    // waiting under this key. They must be collected before release_waiters() clears the flags
    // that identify them.
    std::vector<Fiber*> all{fibers_[running_].get()};
    for (auto& f : fibers_) {
      if (f->waiting && std::strcmp(f->waiting_for, "bar.sync") == 0 && f->waiting_on == key) all.push_back(f.get());
    }
    share_observed(all);
    release_waiters("bar.sync", key);
    return;
  }
  Fiber& me = *fibers_[running_];
  me.waiting_for = "bar.sync";
  me.waiting_on = key;
  block_until_released();
}

// Finds an mbarrier by its shared-memory address. The pointer returned goes into mbarriers_ and
// doesn't survive a later mbarrier_init(), which may move the elements.
Block::Mbarrier* Block::mbarrier(const void* bar, const char* what) {
  for (Mbarrier& m : mbarriers_) {
    if (m.address == bar) return &m;
  }
  fault(Fault::kMbarrierMisuse, std::string(what) + " on an mbarrier never initialised");
  return nullptr;
}

void Block::warp_barrier() {
  warp_collective("bar.warp.sync", nullptr, [this](void* const*) {
    const int first = running_ / 32 * 32;
    const int lanes = std::min(32, threads_ - first);
    // This count orders shadow accesses within the warp, while the arrivals below serve the check
    // of TMA copies against earlier reads.
    ++warp_syncs_[size_t(first / 32)];
    std::vector<uint32_t> known;
    for (int l = 0; l < lanes; ++l) {
      Fiber& f = *fibers_[first + l];
      ++f.arrivals;
      merge_into(known, f.known);
    }
    if (known.size() < size_t(threads_)) known.resize(threads_, 0);
    // Each lane has just counted this barrier as an arrival, so a lane that read at arrivals 0 is
    // now known at 1. The others' entries exceed the number noted with the read, which is the
    // proof check_async_overwrite() looks for.
    for (int l = 0; l < lanes; ++l) known[first + l] = fibers_[first + l]->arrivals;
    for (int l = 0; l < lanes; ++l) fibers_[first + l]->known = known;
  });
}

uint32_t Block::known_arrivals(int thread, int of) const {
  const Fiber* f = fibers_[size_t(thread)].get();  // thread after thread: made on first use
  if (f == nullptr) return 0;
  return size_t(of) < f->known.size() ? f->known[of] : 0;
}

// Notes, per 16-byte unit, each reader with its arrival count at its latest read. A list from an
// older epoch is dropped first, as a block barrier has ordered those reads already.
void Block::note_read(const void* p, size_t bytes, int thread) {
  const size_t first = size_t(static_cast<const char*>(p) - base()) / 16;
  const size_t last = (size_t(static_cast<const char*>(p) - base()) + bytes - 1) / 16;
  const Fiber* reader = fibers_[size_t(thread)].get();
  const uint32_t arrivals = reader != nullptr ? reader->arrivals : 0;
  for (size_t u = first; u <= last && u < unit_reads_.size(); ++u) {
    UnitReads& r = unit_reads_[u];
    if (r.epoch != epoch_) {
      r.epoch = epoch_;
      r.readers.clear();
    }
    bool found = false;
    for (auto& [reader, seen] : r.readers) {
      if (reader == thread) {
        seen = arrivals;
        found = true;
      }
    }
    if (!found) r.readers.emplace_back(int16_t(thread), arrivals);
  }
}

// A TMA copy issued into bytes that another thread read in this epoch: the read must be
// ordered before the copy by an arrival of the reader's (on an mbarrier whose phase the
// issuer then waited for, or at a warp barrier with the issuer).
void Block::check_async_overwrite(const void* dst, size_t bytes) {
  const size_t first = size_t(static_cast<const char*>(dst) - base()) / 16;
  const size_t last = (size_t(static_cast<const char*>(dst) - base()) + bytes - 1) / 16;
  for (size_t u = first; u <= last && u < unit_reads_.size(); ++u) {
    UnitReads& r = unit_reads_[u];
    if (r.epoch == epoch_) {
      for (const auto& [reader, seen] : r.readers) {
        // The reader must have arrived somewhere after its read and the issuer must know it. For a
        // read noted at 2 arrivals, knowing 3 is enough; knowing 2 or less is a race.
        if (reader != running_ && known_arrivals(running_, reader) <= seen) {
          fault(Fault::kWriteAfterRead, "TMA copy into byte " + std::to_string(u * 16) + " read by thread " +
                                            std::to_string(reader) +
                                            " with no barrier or mbarrier ordering the read before it");
          break;
        }
      }
    }
    // The reads have been judged against this copy and are dropped, so a copy into the unit later
    // on is compared with reads made after this point.
    r.readers.clear();
  }
}

void Block::mbarrier_init(void* bar, int count) {
  if (!in_smem(bar, 8)) {
    fault(Fault::kOutOfSharedMemory, "mbarrier outside shared memory");
    return;
  }
  check_aligned(bar, 8, "mbarrier");
  if (count < 1) fault(Fault::kMbarrierMisuse, "mbarrier initialised with no arrivals");
  for (const Mbarrier& m : mbarriers_) {
    // An address can be initialised once per block. A second attempt is reported and leaves the
    // phase count and pending arrivals as they are.
    if (m.address == bar) {
      fault(Fault::kMbarrierMisuse, "mbarrier initialised twice");
      return;
    }
  }
  Mbarrier m;
  m.address = static_cast<const char*>(bar);
  m.count = m.pending = count;
  mbarriers_.push_back(std::move(m));
  // Reads are logged from the first mbarrier on, as only TMA copies use the log and they need one.
  // Other kernels skip that cost in read().
  if (unit_reads_.empty()) unit_reads_.resize((shadow_.size() + 15) / 16);
}

// Opens the next phase and wakes the waiters. Copies still queued here mean that the expected byte
// count reached zero without them, which is reported with their total size.
void Block::complete_phase(Mbarrier& m) {
  if (!m.copies.empty()) {
    size_t bytes = 0;
    for (const AsyncCopy& c : m.copies) bytes += c.bytes;
    fault(Fault::kTransactionCount, "phase completed with " + std::to_string(bytes) +
                                        " bytes of its TMA copies still in flight (an expect-tx missing or too small)");
  }
  ++m.completed;
  m.pending = m.count;
  m.tx = 0;
  // A snapshot, because arrivals for the next phase go on updating `clock`. A waiter for this
  // phase must not learn of arrivals it hasn't waited for.
  m.completed_clock = m.clock;
  merge_into(m.async_completed, m.async_arriving);
  m.async_arriving.clear();
  release_waiters("mbarrier", m.address);
}

// Performs the queued copies for a waiting thread and takes their bytes off the expected count.
// With 1024 bytes expected, two copies of 512 bring tx to 0 and, if no arrival is pending,
// complete the phase. A null source stands for zeros.
void Block::land(Mbarrier& m) {
  const int16_t index = int16_t(&m - mbarriers_.data());
  for (const AsyncCopy& c : m.copies) {
    if (c.src != nullptr) {
      std::memcpy(c.dst, c.src, c.bytes);
    } else {
      std::memset(c.dst, 0, c.bytes);
    }
    for (size_t i = 0; i < c.bytes; ++i) {
      ByteState& s = *state(c.dst + i);
      s.in_flight = -1;
      s.writer = kAsyncProxy;
      s.write_epoch = 0;
      s.read_epoch = 0;
      s.reader = -1;
      s.async_barrier = index;
      // The phase in progress is numbered completed + 1. Readers must have observed at least that
      // number, so being woken for an earlier phase isn't enough.
      s.async_phase = m.completed + 1;
    }
    m.tx -= int64_t(c.bytes);
  }
  m.copies.clear();
  if (m.tx < 0) {
    fault(Fault::kTransactionCount, "copies completed " + std::to_string(-m.tx) +
                                        " bytes more than the phase expected (a missing expect-tx?)");
  }
  if (m.pending == 0 && m.tx == 0) complete_phase(m);
}

// Adds the expected bytes before taking the arrival, so that the last arrival can't complete the
// phase with its own copies unaccounted for.
void Block::mbarrier_arrive(void* bar, uint32_t expect_tx_bytes) {
  Mbarrier* m = mbarrier(bar, "arrive");
  if (m == nullptr) return;
  if (m->pending == 0) {
    fault(Fault::kMbarrierMisuse, "arrival beyond the phase's count");
    return;
  }
  m->tx += expect_tx_bytes;
  --m->pending;
  // The arrival releases what the thread did and knew so far: its own block's threads'
  // arrivals (a thread of another block of the cluster has no index here), and the
  // asynchronous operations it knows completed, from any block.
  const Block* arriving = current_block();
  if (arriving == this && running_ >= 0) {
    Fiber& f = me();
    ++f.arrivals;
    merge_into(m->clock, f.known);
    if (m->clock.size() < size_t(threads_)) m->clock.resize(threads_, 0);
    m->clock[running_] = std::max(m->clock[running_], f.arrivals);
  }
  if (arriving != nullptr && arriving->running_ >= 0 && arriving->fibers_[arriving->running_] != nullptr) {
    merge_into(m->async_arriving, arriving->fibers_[arriving->running_]->async_known);
  }
  if (m->pending == 0 && m->tx == 0) {
    complete_phase(*m);
  } else if (m->pending == 0) {
    release_waiters("mbarrier", m->address);  // one of them lands the copies
  }
}

void Block::mbarrier_wait(void* bar, uint32_t parity) {
  if (waits_in_turn("mbarrier wait")) return;
  for (;;) {
    // Looked up anew on each turn: while this thread was suspended another one may have
    // initialised an mbarrier and moved the elements.
    Mbarrier* m = mbarrier(bar, "wait");
    if (m == nullptr) return;
    // A wait for parity p passes when the number of completed phases has the other parity. Before
    // the first phase completes, completed is 0, so parity 0 waits and parity 1 passes at once;
    // after it, parity 0 passes.
    if ((m->completed & 1u) != (parity & 1u)) {
      auto& seen = me().observed;
      const size_t index = size_t(m - mbarriers_.data());
      if (seen.size() <= index) seen.resize(index + 1, 0);
      seen[index] = std::max(seen[index], m->completed);
      merge_into(fibers_[running_]->known, m->completed_clock);
      merge_into(fibers_[running_]->async_known, m->async_completed);
      return;
    }
    // Copies land when a thread waits and no arrival is pending, not when they are issued. Until
    // then the bytes stay marked in flight, which exposes a thread that reads without waiting.
    if (m->pending == 0 && !m->copies.empty()) {
      land(*m);
      continue;
    }
    Fiber& me = *fibers_[running_];
    me.waiting_for = "mbarrier";
    me.waiting_on = m->address;
    block_until_released();
  }
}

void Block::async_copy_to_barrier(void* bar, void* smem_dst, const void* src, size_t bytes) {
  Mbarrier* m = mbarrier(bar, "TMA copy");
  if (m == nullptr) return;
  if (!in_smem(smem_dst, bytes)) {
    fault(Fault::kOutOfSharedMemory, "TMA destination");
    return;
  }
  // These checks compare against the bytes' present history, so they come before the loop that
  // marks them in flight.
  check_async_readers(smem_dst, bytes, "TMA copy");
  check_proxy_fenced(smem_dst, bytes, "TMA copy", " into");
  // The reads of this block's threads, ordered by this block's barriers and arrivals; a
  // multicast from another block of the cluster has no thread here to order them against.
  if (running_ >= 0) check_async_overwrite(smem_dst, bytes);
  for (size_t i = 0; i < bytes; ++i) {
    const char* b = static_cast<const char*>(smem_dst) + i;
    ByteState& s = *state(b);
    if (s.in_flight >= 0) fault(Fault::kInFlightAccess, "TMA copy into " + at(base(), b) + " already in flight");
    s.in_flight = running_ >= 0 ? int16_t(running_) : kRemoteIssuer;
  }
  m->copies.push_back(AsyncCopy{static_cast<char*>(smem_dst), static_cast<const char*>(src), bytes});
  // If the arrivals are already complete, a waiter may be suspended for lack of copies to land.
  // Waking it lets it go round its loop and land this one.
  if (m->pending == 0) release_waiters("mbarrier", m->address);
}

}  // namespace kovra::emu

namespace kovra::emu {

// Adds up the counts in full but keeps messages only to the cap, so the texts come from the first
// faulty blocks merged.
void merge_report(Report& into, const Report& from) {
  for (const auto& [f, n] : from.counts) into.counts[f] += n;
  for (const auto& m : from.messages) {
    if (into.messages.size() < kMaxMessages) into.messages.push_back(m);
  }
}

// Runs the blocks one after another, x fastest, each with fresh shared memory and shadow, so
// nothing carries over between blocks through shared memory. Writes to global memory do persist,
// and races between blocks aren't looked for.
Report run_grid(const Launch& launch, const std::function<void()>& body) {
  Report all;
  for (unsigned z = 0; z < launch.grid.z; ++z) {
    for (unsigned y = 0; y < launch.grid.y; ++y) {
      for (unsigned x = 0; x < launch.grid.x; ++x) {
        Block block(launch.threads, launch.dynamic_smem, launch.static_smem, Dim3{x, y, z}, launch.grid);
        // threads_meet must be set for a body that uses barriers, warp operations or mbarrier
        // waits; without it such a call is reported as divergence and skipped. A grid with a zero
        // dimension runs nothing and gives an empty report.
        merge_report(all, launch.threads_meet ? block.run(body) : block.run_each_thread(body));
      }
    }
  }
  return all;
}

}  // namespace kovra::emu
