/*
 * Models the warpgroup matrix instructions by recording a multiplication when it is issued and
 * computing it only when a thread waits for it. The 128 threads of a warpgroup meet in
 * mma_async_s8, which checks their descriptors and puts one shared Op on each thread's open list.
 * commit_group turns that list into a group, and wait_group executes the oldest groups until few
 * enough remain. The lists live in Unit, the block's shared state, where register_access searches
 * them for accumulators touched too early. A thread's order is fence, issue, commit, wait, then
 * access to the accumulators.
 */
#include "emulator/wgmma_emulation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "emulator/tma_emulation.h"  // swizzled_offset: TMA and wgmma share the swizzle

namespace kovra::emu {

MatrixDescriptor MatrixDescriptor::decode(uint64_t d) {
  MatrixDescriptor m;
  // The three address fields hold 14 bits in units of 16 bytes, so the decoded values are
  // multiples of 16 up to 262128.
  m.start = uint32_t(d & 0x3fffu) << 4;
  m.leading = uint32_t((d >> 16) & 0x3fffu) << 4;
  m.stride = uint32_t((d >> 32) & 0x3fffu) << 4;
  m.base_offset = uint32_t((d >> 49) & 0x7u);
  m.layout = uint32_t(d >> 62);
  // Bits 14-15, 30-31, 46-48 and 52-61 are reserved.
  m.reserved = d & ~(uint64_t(0x3fffu) | (uint64_t(0x3fffu) << 16) | (uint64_t(0x3fffu) << 32) |
                     (uint64_t(0x7u) << 49) | (uint64_t(0x3u) << 62));
  return m;
}

uint32_t MatrixDescriptor::swizzle_bytes() const {
  switch (layout) {
    case 1: return 128;
    case 2: return 64;
    case 3: return 32;
    default: return 0;
  }
}

// Eight rows are interleaved within one stride. With span 128, start 0 and stride 1024, row 9,
// byte 5 is at 128 + 1024 + 5 = 1157 before the swizzle. Without swizzle, stride 128 and leading
// 1024 put row 9, byte 20 at 16 + 128 + 4 + 1024 = 1172.
uint32_t MatrixDescriptor::k_major_address(int r, int k) const {
  const uint32_t span = swizzle_bytes();
  uint32_t a;
  if (span == 0) {
    a = start + uint32_t(r % 8) * 16 + uint32_t(r / 8) * stride + uint32_t(k % 16) + uint32_t(k / 16) * leading;
  } else {
    a = start + uint32_t(r % 8) * span + uint32_t(r / 8) * stride + uint32_t(k);
  }
  return uint32_t(swizzled_offset(a, span));
}

namespace {

using Ranges = Block::Ranges;

// One wgmma.mma_async of a warpgroup.
struct Op {
  // One Op is shared by the 128 threads that issued it, so whichever waits first computes the
  // result for the whole warpgroup.
  Block* block = nullptr;
  int first_thread = 0;
  int source = 0;     // the warpgroup's, as an asynchronous source of the block
  uint32_t seq = 0;   // 1, 2, ... in issue order
  int n = 0;
  MatrixDescriptor a, b;
  bool accumulate = false;
  // Indexed by position in the warpgroup, then by accumulator number. The pointers are kept until
  // the wait, so the registers must outlive it.
  std::vector<std::vector<int32_t*>> d;  // per thread of the warpgroup
  Ranges reads;
  bool done = false;
};
using OpPtr = std::shared_ptr<Op>;

struct ThreadState {
  std::vector<OpPtr> open;
  // Oldest group first. An empty group still counts towards the number wait_group compares with.
  std::deque<std::vector<OpPtr>> committed;
  bool fenced = false;   // a wgmma.fence since the last access to accumulators
  bool warned = false;
  bool early_access = false;  // an access reported since the thread's last wait
};

struct Unit : BlockExtension {
  std::vector<ThreadState> threads;
  std::vector<int> registers;  // per warpgroup: its setmaxnreg count (0: none yet)
  std::vector<int> sources;       // per warpgroup: its asynchronous source id (-1: none yet)
  std::vector<uint32_t> issued;   // per warpgroup: MMAs issued

  ThreadState& of(Block& b) {
    if (threads.empty()) threads.resize(size_t(b.threads()));
    return threads[size_t(b.thread())];
  }
  // Counts open and committed operations alike, so a commit without a wait is reported too, once
  // per thread.
  void finish(Block& b) override {
    for (size_t t = 0; t < threads.size(); ++t) {
      const ThreadState& s = threads[t];
      size_t pending = s.open.size();
      for (const auto& g : s.committed) pending += g.size();
      if (pending != 0) {
        b.fault(Fault::kWarpgroupMisuse, "thread " + std::to_string(t) + " ended with " + std::to_string(pending) +
                                             " wgmma.mma_async not waited for");
      }
    }
  }
};

Unit& unit() { return Block::current().extension<Unit>(); }

// The operation, at its completion: D (= D +) A x B^T into every thread's accumulators.
void execute(Op& op) {
  Block& blk = *op.block;
  const char* smem = blk.shared_window();
  constexpr int kM = 64, kK = 32;
  // Bytes are sign-extended, so 0xff counts as -1. An address outside shared memory reads as 0.
  const auto load = [&](const MatrixDescriptor& m, int r, int k) -> int32_t {
    const uint32_t a = m.k_major_address(r, k);
    const char* p = smem + a;
    return blk.in_smem(p) ? int32_t(int8_t(*p)) : 0;
  };
  std::vector<int32_t> A(size_t(kM) * kK), B(size_t(op.n) * kK);
  for (int r = 0; r < kM; ++r)
    for (int k = 0; k < kK; ++k) A[size_t(r) * kK + k] = load(op.a, r, k);
  // Row r of this operand is column r of the result, which is why its row count is n.
  for (int r = 0; r < op.n; ++r)
    for (int k = 0; k < kK; ++k) B[size_t(r) * kK + k] = load(op.b, r, k);
  for (int t = 0; t < wgmma::kWarpgroupThreads; ++t) {
    const int warp = t / 32, lane = t % 32;
    const std::vector<int32_t*>& regs = op.d[size_t(t)];
    for (int i = 0; i < op.n / 2; ++i) {
      // Together the threads cover the 64 x n result exactly once. Thread 37 is warp 1, lane 5;
      // its accumulator 7 is row 16 + 1 + 8 = 25, column 2 + 1 + 8 = 11.
      const int row = 16 * warp + lane / 4 + 8 * ((i / 2) % 2);
      const int col = 2 * (lane % 4) + (i % 2) + 8 * (i / 4);
      // The sum is unsigned so that overflow wraps around instead of being undefined. A single
      // product is at most 16384 in magnitude and fits an int.
      uint32_t sum = op.accumulate ? uint32_t(*regs[size_t(i)]) : 0u;
      const int32_t* ar = &A[size_t(row) * kK];
      const int32_t* br = &B[size_t(col) * kK];
      for (int k = 0; k < kK; ++k) sum += uint32_t(ar[k] * br[k]);
      *regs[size_t(i)] = int32_t(sum);
    }
  }
  op.done = true;
}

struct Lane {
  uint64_t a, b;
  bool accumulate;
  const std::vector<int32_t*>* d;
};

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// A descriptor's own rules; false when it cannot be read at all.
bool check_descriptor(Block& b, const MatrixDescriptor& m, uint64_t raw, const char* operand) {
  bool ok = true;
  // Reserved bits and a wrong base offset are reported but leave the result true, so the operation
  // still goes ahead.
  if (m.reserved != 0) {
    b.fault(Fault::kWarpgroupMisuse, std::string(operand) + " descriptor " + hex(raw) + " sets reserved bits");
  }
  const uint32_t span = m.swizzle_bytes();
  if (span != 0) {
    // The swizzle phase is the start's 128-byte line number modulo span / 16. Start 384 gives 3
    // for spans 128 and 64, but 1 for span 32.
    const uint32_t phase = (m.start >> 7) & (span / 16 - 1);
    if (m.base_offset != phase) {
      b.fault(Fault::kWarpgroupMisuse, std::string(operand) + " descriptor " + hex(raw) + ": base offset " +
                                           std::to_string(m.base_offset) + " where its start address " +
                                           std::to_string(m.start) + " needs " + std::to_string(phase));
    }
    if (span < 32) ok = false;
  } else if (m.leading == 0) {
    b.fault(Fault::kWarpgroupMisuse, std::string(operand) + " descriptor " + hex(raw) +
                                         ": no leading byte offset for an operand without swizzle");
    ok = false;
  }
  if (m.stride == 0) {
    b.fault(Fault::kWarpgroupMisuse, std::string(operand) + " descriptor " + hex(raw) + ": stride byte offset 0");
    ok = false;
  }
  return ok;
}

// The 16-byte units an operand of `rows` rows and 32 bytes of K reads.
void add_reads(Ranges& reads, const char* smem, const MatrixDescriptor& m, int rows) {
  for (int r = 0; r < rows; ++r) {
    // Two 16-byte units per row suffice, because start is a multiple of 16 and the swizzle moves
    // such units whole.
    for (int k = 0; k < 32; k += 16) reads.emplace_back(smem + m.k_major_address(r, k), 16);
  }
}

}  // namespace

namespace wgmma {

void mma_async_s8(int n, uint64_t desc_a, uint64_t desc_b, bool accumulate, const std::vector<int32_t*>& d) {
  Block& b = Block::current();
  ThreadState& me = unit().of(b);
  // Issuing does not clear the fence, so several multiplications in a row need only one. A thread
  // reports this at most once.
  if (!me.fenced && !me.warned) {
    me.warned = true;
    b.fault(Fault::kWarpgroupMisuse,
            "wgmma.mma_async without a wgmma.fence after the accumulators were last accessed");
  }
  // The 64 x n results spread over 128 threads make n / 2 accumulators each.
  if (n < 8 || n > 256 || n % 8 != 0 || int(d.size()) != n / 2) {
    b.fault(Fault::kWarpgroupMisuse, "wgmma shape m64n" + std::to_string(n) + "k32 with " +
                                         std::to_string(d.size()) + " accumulators per thread");
    return;
  }
  if (b.threads() % kWarpgroupThreads != 0) {
    b.fault(Fault::kWarpgroupMisuse, "wgmma in a block that is not whole warpgroups");
    return;
  }
  Lane lane{desc_a, desc_b, accumulate, &d};
  b.group_collective("wgmma.mma_async", kWarpgroupThreads, &lane, [n](void* const* lanes) {
    Block& blk = Block::current();
    const Lane& l0 = *static_cast<const Lane*>(lanes[0]);
    for (int t = 1; t < kWarpgroupThreads; ++t) {
      const Lane& l = *static_cast<const Lane*>(lanes[t]);
      // Each thread has already matched its accumulator count to its own n, so comparing the sizes
      // also compares n.
      if (l.a != l0.a || l.b != l0.b || l.accumulate != l0.accumulate || l.d->size() != l0.d->size()) {
        blk.fault(Fault::kWarpgroupMisuse, "threads of the warpgroup issue wgmma.mma_async with different "
                                           "descriptors or scale-d");
        return;
      }
    }
    auto op = std::make_shared<Op>();
    op->block = &blk;
    // Rounds down to the warpgroup's first thread: 200 becomes 128.
    op->first_thread = blk.thread() / kWarpgroupThreads * kWarpgroupThreads;
    op->n = n;
    op->a = MatrixDescriptor::decode(l0.a);
    op->b = MatrixDescriptor::decode(l0.b);
    op->accumulate = l0.accumulate;
    // The single & evaluates both checks, so faults in B are reported even when A is unreadable.
    const bool readable =
        check_descriptor(blk, op->a, l0.a, "A") & check_descriptor(blk, op->b, l0.b, "B");
    if (!readable) return;
    Unit& u = unit();
    const size_t group = size_t(op->first_thread / kWarpgroupThreads);
    if (u.sources.size() <= group) {
      u.sources.resize(group + 1, -1);
      u.issued.resize(group + 1, 0);
    }
    // The warpgroup keeps one source id for its later operations, and seq numbers them within it
    // from 1.
    if (u.sources[group] < 0) u.sources[group] = Block::new_async_source();
    op->source = u.sources[group];
    op->seq = ++u.issued[group];
    add_reads(op->reads, blk.shared_window(), op->a, 64);
    add_reads(op->reads, blk.shared_window(), op->b, n);
    // Source and seq identify this read; wait_group hands the same pair to learn.
    blk.begin_async_read(op->reads, op->first_thread, kWarpgroupThreads, "wgmma.mma_async", op->source, op->seq);
    for (int t = 0; t < kWarpgroupThreads; ++t) {
      // Copies the pointer list, since the Lane it comes from is a local of the issuing call.
      op->d.push_back(*static_cast<const Lane*>(lanes[t])->d);
      if (u.threads.empty()) u.threads.resize(size_t(blk.threads()));
      u.threads[size_t(op->first_thread + t)].open.push_back(op);
    }
  });
}

void fence() { unit().of(Block::current()).fenced = true; }

void commit_group() {
  ThreadState& me = unit().of(Block::current());
  // Committing with nothing open adds an empty group.
  me.committed.push_back(std::move(me.open));
  me.open.clear();
}

// With three groups committed and n = 1, the two oldest are completed. Operations still open are
// left alone, so they must be committed first.
void wait_group(int n) {
  ThreadState& me = unit().of(Block::current());
  while (int(me.committed.size()) > n) {
    for (const OpPtr& op : me.committed.front()) {
      // Another thread may have executed the operation already; running it twice would add the
      // product twice when accumulating. The learn call below is still made for each waiting
      // thread.
      if (!op->done) execute(*op);
      Block::current().learn(op->source, op->seq);
    }
    me.committed.pop_front();
  }
  me.early_access = false;
}

void register_access(const void* reg, bool write) {
  Block* b = current_block();
  if (b == nullptr) return;  // a register outside any emulated thread (a test's own copy)
  ThreadState& me = unit().of(*b);
  // Reads end the fence as well as writes, so the next multiplication needs a new one.
  me.fenced = false;
  const int member = b->thread() % kWarpgroupThreads;
  const auto pending = [&](const OpPtr& op) {
    for (const int32_t* r : op->d[size_t(member)]) {
      // AsyncReg passes its own address, which is also that of its only member, so plain address
      // comparison finds the register.
      if (static_cast<const void*>(r) == reg) return true;
    }
    return false;
  };
  bool hit = false;
  for (const OpPtr& op : me.open) hit = hit || pending(op);
  for (const auto& g : me.committed)
    for (const OpPtr& op : g) hit = hit || pending(op);
  // One report until the thread's next wait_group, which clears the flag.
  if (hit && !me.early_access) {
    me.early_access = true;
    b->fault(Fault::kAsyncRegisterAccess, std::string(write ? "write" : "read") +
                                              " of an accumulator before the wgmma.wait_group of the "
                                              "wgmma.mma_async that writes it");
  }
}

void setmaxnreg(bool increase, uint32_t count) {
  Block& b = Block::current();
  uint32_t mine = count;
  b.group_collective(increase ? "setmaxnreg.inc" : "setmaxnreg.dec", kWarpgroupThreads, &mine,
                     [count](void* const* lanes) {
                       Block& blk = Block::current();
                       for (int t = 1; t < kWarpgroupThreads; ++t) {
                         if (*static_cast<const uint32_t*>(lanes[t]) != count) {
                           blk.fault(Fault::kWarpgroupMisuse, "threads of the warpgroup ask setmaxnreg for different counts");
                           return;
                         }
                       }
                       if (count < 24 || count > 256 || count % 8 != 0) {
                         blk.fault(Fault::kWarpgroupMisuse, "setmaxnreg count " + std::to_string(count) +
                                                                " outside 24..256 or not a multiple of 8");
                         return;
                       }
                       Unit& u = unit();
                       u.registers.resize(size_t(blk.threads() / kWarpgroupThreads), 0);
                       u.registers[size_t(blk.thread() / kWarpgroupThreads)] = int(count);
                       // A zero marks a warpgroup that has set no count yet, so the total is
                       // checked only once each has one. Three warpgroups at 168 need 64512
                       // registers and fit; at 176 they need 67584 and are reported.
                       if (std::count(u.registers.begin(), u.registers.end(), 0) == 0) {
                         long total = 0;
                         for (int r : u.registers) total += long(r) * kWarpgroupThreads;
                         if (total > 65536) {
                           blk.fault(Fault::kWarpgroupMisuse, "the warpgroups' setmaxnreg counts need " +
                                                                  std::to_string(total) +
                                                                  " registers, more than a multiprocessor's 65536");
                         }
                       }
                     });
}

}  // namespace wgmma
}  // namespace kovra::emu
