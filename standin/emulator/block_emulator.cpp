#include "emulator/block_emulator.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kovra::emu {

namespace {

constexpr size_t kStackBytes = size_t(1) << 20;
constexpr size_t kMaxMessages = 20;
constexpr int kSmemAlign = 128;

thread_local Block* t_block = nullptr;

}  // namespace

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::kReadAfterWrite: return "read-after-write race";
    case Fault::kWriteAfterRead: return "write-after-read race";
    case Fault::kWriteAfterWrite: return "write-after-write race";
    case Fault::kUninitialisedRead: return "read of never-written shared memory";
    case Fault::kInFlightAccess: return "access to bytes with a cp.async in flight";
    case Fault::kMisaligned: return "misaligned access";
    case Fault::kNotContiguous: return "non-contiguous vector or ldmatrix row";
    case Fault::kFragmentOverrun: return "register-fragment overrun";
    case Fault::kOutOfSharedMemory: return "access outside shared memory";
    case Fault::kBarrierDivergence: return "barrier not reached by every thread";
    case Fault::kWarpDivergence: return "warp operation not reached by every lane";
    case Fault::kPendingAsyncCopy: return "cp.async never waited for";
  }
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
  thread_local std::vector<void*> pool;
  return pool;
}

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

struct Block::Fiber {
  ucontext_t ctx;
  void* stack = nullptr;
  bool waiting = false;
  bool done = false;
  const char* waiting_for = "";
  std::vector<std::pair<const char*, size_t>> fragments;
  std::vector<AsyncCopy> open_group;
  std::vector<std::vector<AsyncCopy>> groups;  // committed, oldest first
  ~Fiber() {
    if (stack != nullptr) stack_pool().push_back(stack);
  }
};

Block* current_block() { return t_block; }

Block& Block::current() {
  if (t_block == nullptr) throw std::logic_error("no emulated block runs on this thread");
  return *t_block;
}

Block::Block(int threads, int dynamic_smem, int static_smem, Dim3 block_idx, Dim3 grid)
    : threads_(threads), block_idx_(block_idx), grid_(grid) {
  dynamic_bytes_ = (dynamic_smem + kSmemAlign - 1) / kSmemAlign * kSmemAlign;
  const size_t total = size_t(dynamic_bytes_) + size_t(static_smem);
  smem_.assign(total + kSmemAlign, char(0xA5));
  shadow_.assign(total, ByteState{});
  warps_.resize((threads + 31) / 32);
}

Block::~Block() = default;

char* Block::static_smem(int bytes) {
  if (size_t(dynamic_bytes_) + size_t(bytes) > shadow_.size()) {
    fault(Fault::kOutOfSharedMemory, "static shared memory larger than the block's");
  }
  return base() + dynamic_bytes_;
}

char* Block::base() {
  const uintptr_t p = reinterpret_cast<uintptr_t>(smem_.data());
  return reinterpret_cast<char*>((p + kSmemAlign - 1) / kSmemAlign * kSmemAlign);
}
const char* Block::base() const { return const_cast<Block*>(this)->base(); }

char* Block::dynamic_smem() { return base(); }

void Block::fault(Fault f, const std::string& message) {
  ++report_.counts[f];
  if (report_.messages.size() < kMaxMessages) {
    std::ostringstream out;
    out << "block " << block_idx_.x << " thread " << running_ << ": " << fault_name(f) << ": "
        << message;
    report_.messages.push_back(out.str());
  }
}

void Block::fiber_entry(unsigned lo, unsigned hi) {
  Block* self = reinterpret_cast<Block*>((uintptr_t(hi) << 32) | uintptr_t(lo));
  (*self->body_)();
  Fiber& f = *self->fibers_[self->running_];
  size_t pending = f.open_group.size();
  for (const auto& g : f.groups) pending += g.size();
  if (pending != 0) {
    self->fault(Fault::kPendingAsyncCopy, std::to_string(pending) + " copies at exit");
  }
  f.done = true;
  ++self->exited_;
}

const Report& Block::run(const std::function<void()>& body) {
  body_ = &body;
  Block* previous = t_block;
  t_block = this;
  ucontext_t main_ctx;
  main_ctx_ = &main_ctx;
  fibers_.clear();
  for (int t = 0; t < threads_; ++t) {
    auto f = std::make_unique<Fiber>();
    f->stack = take_stack();
    getcontext(&f->ctx);
    f->ctx.uc_stack.ss_sp = f->stack;
    f->ctx.uc_stack.ss_size = kStackBytes;
    f->ctx.uc_link = &main_ctx;
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    makecontext(&f->ctx, reinterpret_cast<void (*)()>(&Block::fiber_entry), 2,
                unsigned(self & 0xffffffffu), unsigned(self >> 32));
    fibers_.push_back(std::move(f));
  }
  // Round robin: each thread runs until it waits or ends.
  int done = 0;
  while (done < threads_ && !aborted_) {
    bool progressed = false;
    done = 0;
    for (int t = 0; t < threads_; ++t) {
      Fiber& f = *fibers_[t];
      if (f.done) {
        ++done;
        continue;
      }
      if (f.waiting) continue;
      running_ = t;
      swapcontext(&main_ctx, &f.ctx);
      running_ = -1;
      progressed = true;
      if (f.done) ++done;
    }
    if (!progressed && done < threads_) {
      // Every live thread waits and none can be released.
      for (int t = 0; t < threads_; ++t) {
        if (!fibers_[t]->done && fibers_[t]->waiting) {
          const bool at_barrier = std::strcmp(fibers_[t]->waiting_for, "barrier") == 0;
          running_ = t;
          fault(at_barrier ? Fault::kBarrierDivergence : Fault::kWarpDivergence,
                std::string("waits forever at ") + fibers_[t]->waiting_for);
          running_ = -1;
          break;
        }
      }
      aborted_ = true;
    }
  }
  // Fibers left waiting (a deadlock) are abandoned with their stacks.
  fibers_.clear();
  t_block = previous;
  return report_;
}

void Block::block_until_released() {
  Fiber& f = *fibers_[running_];
  f.waiting = true;
  const int me = running_;
  // Back to the scheduler; it resumes this fiber once released.
  swapcontext(&f.ctx, static_cast<ucontext_t*>(main_ctx_));
  running_ = me;
}

void Block::barrier() {
  Fiber& me = *fibers_[running_];
  ++barrier_arrived_;
  if (barrier_arrived_ == threads_ - exited_) {
    if (exited_ != 0) fault(Fault::kBarrierDivergence, "barrier after some threads exited");
    barrier_arrived_ = 0;
    ++epoch_;
    for (auto& f : fibers_) {
      if (f->waiting && std::strcmp(f->waiting_for, "barrier") == 0) f->waiting = false;
    }
    return;
  }
  me.waiting_for = "barrier";
  block_until_released();
}

void Block::warp_collective(const char* kind, void* lane_data,
                            const std::function<void(void* const* lanes)>& complete) {
  const int warp_id = running_ / 32;
  const int lane = running_ % 32;
  const int lanes = std::min(32, threads_ - warp_id * 32);
  Warp& w = warps_[warp_id];
  if (w.arrived == 0) {
    w.kind = kind;
  } else if (std::strcmp(w.kind, kind) != 0) {
    fault(Fault::kWarpDivergence, std::string(kind) + " while other lanes are at " + w.kind);
  }
  w.lanes[lane] = lane_data;
  ++w.arrived;
  if (w.arrived == lanes) {
    complete(w.lanes.data());
    w.arrived = 0;
    for (int l = 0; l < lanes; ++l) {
      if (l != lane) fibers_[warp_id * 32 + l]->waiting = false;
    }
    return;
  }
  fibers_[running_]->waiting_for = kind;
  block_until_released();
}

bool Block::in_smem(const void* p, size_t bytes) const {
  const char* c = static_cast<const char*>(p);
  return c >= base() && c + bytes <= base() + shadow_.size();
}

Block::ByteState* Block::state(const void* p) {
  return &shadow_[static_cast<const char*>(p) - base()];
}

static std::string at(const void* base, const void* p) {
  return "byte " + std::to_string(static_cast<const char*>(p) - static_cast<const char*>(base));
}

void Block::check_aligned(const void* p, size_t bytes, const char* what) {
  if (reinterpret_cast<uintptr_t>(p) % bytes != 0) {
    fault(Fault::kMisaligned, std::string(what) + " of " + std::to_string(bytes) +
                                  " bytes at an address not a multiple of its size");
  }
}

void Block::read(const void* p, size_t bytes, int as_thread) {
  const int t = as_thread >= 0 ? as_thread : running_;
  if (!in_smem(p, bytes)) {
    fault(Fault::kOutOfSharedMemory, "read");
    return;
  }
  for (size_t i = 0; i < bytes; ++i) {
    const char* b = static_cast<const char*>(p) + i;
    ByteState& s = *state(b);
    if (s.in_flight >= 0) {
      fault(Fault::kInFlightAccess, "read of " + at(base(), b) + " before its copy landed");
    } else if (s.writer < 0) {
      fault(Fault::kUninitialisedRead, at(base(), b));
    } else if (s.write_epoch == epoch_ && s.writer != t) {
      fault(Fault::kReadAfterWrite, at(base(), b) + " written by thread " +
                                        std::to_string(s.writer) + " without a barrier");
    }
    if (s.atomic_epoch == epoch_ && s.atomic_thread != t) {
      fault(Fault::kReadAfterWrite, at(base(), b) + " updated atomically without a barrier");
    }
    if (s.read_epoch != epoch_) {
      s.read_epoch = epoch_;
      s.reader = int16_t(t);
    } else if (s.reader != t) {
      s.reader = -2;
    }
  }
}

void Block::write(const void* p, size_t bytes, int as_thread) {
  const int t = as_thread >= 0 ? as_thread : running_;
  if (!in_smem(p, bytes)) {
    fault(Fault::kOutOfSharedMemory, "write");
    return;
  }
  for (size_t i = 0; i < bytes; ++i) {
    const char* b = static_cast<const char*>(p) + i;
    ByteState& s = *state(b);
    if (s.in_flight >= 0) {
      fault(Fault::kInFlightAccess, "write of " + at(base(), b) + " before its copy landed");
    }
    if (s.writer >= 0 && s.write_epoch == epoch_ && s.writer != t) {
      fault(Fault::kWriteAfterWrite, at(base(), b) + " also written by thread " +
                                         std::to_string(s.writer) + " without a barrier");
    }
    if (s.read_epoch == epoch_ && s.reader != -1 && s.reader != t) {
      fault(Fault::kWriteAfterRead, at(base(), b) + " read by another thread without a barrier");
    }
    if (s.atomic_epoch == epoch_ && s.atomic_thread != t) {
      fault(Fault::kWriteAfterWrite, at(base(), b) + " updated atomically without a barrier");
    }
    s.writer = int16_t(t);
    s.write_epoch = epoch_;
  }
}

void Block::atomic(const void* p, size_t bytes) {
  const int t = running_;
  if (!in_smem(p, bytes)) {
    fault(Fault::kOutOfSharedMemory, "atomic");
    return;
  }
  check_aligned(p, bytes, "atomic");
  for (size_t i = 0; i < bytes; ++i) {
    const char* b = static_cast<const char*>(p) + i;
    ByteState& s = *state(b);
    if (s.in_flight >= 0) {
      fault(Fault::kInFlightAccess, "atomic on " + at(base(), b) + " before its copy landed");
    } else if (s.writer < 0) {
      fault(Fault::kUninitialisedRead, "atomic on " + at(base(), b));
    } else if (s.write_epoch == epoch_ && s.writer != t) {
      fault(Fault::kWriteAfterWrite, "atomic on " + at(base(), b) + " written by thread " +
                                         std::to_string(s.writer) + " without a barrier");
    }
    if (s.read_epoch == epoch_ && s.reader != -1 && s.reader != t) {
      fault(Fault::kWriteAfterRead, "atomic on " + at(base(), b) + " read without a barrier");
    }
    if (s.atomic_epoch != epoch_) {
      s.atomic_epoch = epoch_;
      s.atomic_thread = int16_t(t);
    } else if (s.atomic_thread != t) {
      s.atomic_thread = -2;
    }
  }
}

void Block::cp_async(void* smem_dst, const void* src, size_t bytes) {
  if (!in_smem(smem_dst, bytes)) {
    fault(Fault::kOutOfSharedMemory, "cp.async destination");
    return;
  }
  check_aligned(smem_dst, bytes, "cp.async destination");
  check_aligned(src, bytes, "cp.async source");
  const int t = running_;
  for (size_t i = 0; i < bytes; ++i) {
    const char* b = static_cast<const char*>(smem_dst) + i;
    ByteState& s = *state(b);
    if (s.in_flight >= 0) {
      fault(Fault::kInFlightAccess, "cp.async into " + at(base(), b) + " already in flight");
    }
    if (s.read_epoch == epoch_ && s.reader != -1 && s.reader != t) {
      fault(Fault::kWriteAfterRead, "cp.async into " + at(base(), b) +
                                        " read by another thread without a barrier");
    }
    if (s.writer >= 0 && s.write_epoch == epoch_ && s.writer != t) {
      fault(Fault::kWriteAfterWrite, "cp.async into " + at(base(), b) + " written by thread " +
                                         std::to_string(s.writer) + " without a barrier");
    }
    s.in_flight = int16_t(t);
  }
  fibers_[running_]->open_group.push_back(
      AsyncCopy{static_cast<char*>(smem_dst), static_cast<const char*>(src), bytes});
}

void Block::cp_async_commit() {
  Fiber& f = *fibers_[running_];
  f.groups.push_back(std::move(f.open_group));
  f.open_group.clear();
}

void Block::cp_async_wait(int n) {
  Fiber& f = *fibers_[running_];
  while (int(f.groups.size()) > n) {
    for (const AsyncCopy& c : f.groups.front()) {
      std::memcpy(c.dst, c.src, c.bytes);
      for (size_t i = 0; i < c.bytes; ++i) {
        ByteState& s = *state(c.dst + i);
        s.in_flight = -1;
        s.writer = int16_t(running_);
        s.write_epoch = epoch_;
      }
    }
    f.groups.erase(f.groups.begin());
  }
}

void Block::push_fragment(const void* begin, size_t bytes) {
  fibers_[running_]->fragments.emplace_back(static_cast<const char*>(begin), bytes);
}

void Block::pop_fragment() { fibers_[running_]->fragments.pop_back(); }

bool Block::check_register(const void* p, size_t bytes, const char* what) {
  const char* c = static_cast<const char*>(p);
  for (const auto& [begin, size] : fibers_[running_]->fragments) {
    if (c >= begin && c + bytes <= begin + size) return true;
  }
  fault(Fault::kFragmentOverrun,
        std::string(what) + " outside every register fragment of the thread");
  return false;
}

}  // namespace kovra::emu
