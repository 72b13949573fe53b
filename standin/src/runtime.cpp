// The CUDA runtime API and nvcc's registration interface, on the CPU.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state.h"

using namespace kovra::standin;
using namespace kovra::standin::impl;

namespace kovra {
namespace standin {
namespace impl {

namespace {

// One row of the error table: the numeric code with its symbolic name and its message. The rows
// come from runtime_errors.inc, so each entry there must give these three values in this order.
struct ErrorText {
  int code;
  const char* name;
  const char* text;
};
const ErrorText kRuntimeErrors[] = {
#include "runtime_errors.inc"
};

// Linear search that returns the first row with this code, or null for a code the table lacks. The
// result points into the static table, so callers may keep it and must not free it.
const ErrorText* find_error(int code) {
  for (const auto& e : kRuntimeErrors)
    if (e.code == code) return &e;
  return nullptr;
}

// Used both as the alignment of a block and as the unit its size is rounded up to.
constexpr std::size_t kAlign = 256;
// Dynamic shared memory a kernel may ask for until cudaFuncSetAttribute stores another limit for
// it on that device: 49152 bytes.
constexpr std::size_t kDefaultSmem = 48 * 1024;

}  // namespace

// Null means the code is unknown. cudaGetErrorName replaces that with a fixed text, so the public
// call still returns a printable string.
const char* runtime_error_name(int code) {
  const ErrorText* e = find_error(code);
  return e ? e->name : nullptr;
}
const char* runtime_error_string(int code) {
  const ErrorText* e = find_error(code);
  return e ? e->text : nullptr;
}

// ---------------------------------------------------------------------------------------
// Memory

void* allocate(std::size_t bytes, MemKind kind, int device) {
  // std::aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded
  // up: 300 bytes become 512. A request of 0 becomes 256, which gives zero-byte allocations a
  // distinct address of their own.
  const std::size_t size = std::max<std::size_t>(kAlign, (bytes + kAlign - 1) / kAlign * kAlign);
  void* p = std::aligned_alloc(kAlign, size);
  if (!p) return nullptr;
  std::memset(p, 0xCD, size);  // device memory is not zeroed on hardware either
  // The table keeps the requested size, not the rounded one. Range checks therefore reject an
  // access to the padding: byte 300 of a 300-byte allocation is out of bounds although the block
  // holds 512.
  st().allocs[reinterpret_cast<std::uintptr_t>(p)] = Alloc{bytes, kind, device};
  // Only MemKind::device counts towards a device's used memory. Pinned and symbol blocks do not,
  // so cudaMemGetInfo and the limit in device_malloc see cudaMalloc memory alone. cudaFree
  // subtracts the same requested size again.
  if (kind == MemKind::device && device < static_cast<int>(st().devices.size()))
    st().devices[device].allocated += bytes;
  return p;
}

// Returns the given device's own copy of a registered variable, creating it on first use. The
// initial contents are the host variable's bytes at that moment, not at registration, and later
// writes to the host variable do not reach the copy.
char* var_storage(Var& v, int device) {
  auto it = v.per_device.find(device);
  if (it != v.per_device.end()) return it->second;
  char* p = static_cast<char*>(allocate(v.size, MemKind::symbol, device));
  std::memcpy(p, v.host, v.size);
  v.per_device[device] = p;
  return p;
}

// Finds the allocation that contains p, which may point anywhere inside it. Returns null for
// memory the runtime did not allocate, and other code takes that to mean pageable host memory. The
// caller must hold the lock, since the result points into the shared table.
const Alloc* find_alloc(const void* p, std::uintptr_t* base) {
  auto& allocs = st().allocs;
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  // upper_bound gives the first block that starts after the address, so the only candidate is the
  // one before it. With blocks at 0x1000 and 0x2000, address 0x1010 finds 0x2000 and steps back to
  // 0x1000. If the first block already starts after the address, nothing can contain it.
  auto it = allocs.upper_bound(addr);
  if (it == allocs.begin()) return nullptr;
  --it;
  // The end is exclusive, so a pointer just past a block does not belong to it. A zero-byte block
  // is treated as one byte long, otherwise its own address could not be found.
  if (addr >= it->first + std::max<std::size_t>(it->second.size, 1)) return nullptr;
  if (base) *base = it->first;
  return &it->second;
}

namespace {
// True if all n bytes from p lie in one allocation of an accepted kind. Symbol storage counts as
// device memory here. In a 300-byte block, offset 200 with n = 100 fits exactly, while n = 101
// fails.
bool in_range(const void* p, std::size_t n, bool pinned_ok, bool device_ok) {
  std::uintptr_t base = 0;
  const Alloc* a = find_alloc(p, &base);
  if (!a) return false;
  const bool kind_ok = a->kind == MemKind::pinned ? pinned_ok : device_ok;
  return kind_ok && reinterpret_cast<std::uintptr_t>(p) + n <= base + a->size;
}
}  // namespace

// Device allocations and symbol storage pass, pinned host memory does not. The copy checks depend
// on that difference to tell the direction of a copy.
bool in_device_memory(const void* p, std::size_t n) { return in_range(p, n, false, true); }

}  // namespace impl

// Checks an address range that a kernel is about to use and returns it unchanged, or null if it is
// not wholly inside one allocation. Pinned memory is accepted too. On failure the fault is printed
// and kept on the device as its sticky error, so the calls that wait for the work report it.
void* device_range(const void* p, std::size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  if (impl::in_range(p, bytes, true, true)) return const_cast<void*>(p);
  // While a launched kernel runs, the closure made in launch has set executing_device, and the
  // fault belongs to that device even if the host has since selected another one. Outside a kernel
  // the current device is used.
  const int dev = executing_device() >= 0 ? executing_device() : current_device();
  std::fprintf(stderr, "[standin] kernel %s: illegal address %p (+%zu bytes) on device %d\n",
               executing_kernel().empty() ? "?" : executing_kernel().c_str(), p, bytes, dev);
  auto& devices = st().devices;
  // The first fault wins: a later illegal access must not replace the error that already broke the
  // context.
  if (dev >= 0 && dev < static_cast<int>(devices.size()) && devices[dev].sticky == cudaSuccess)
    devices[dev].sticky = cudaErrorIllegalAddress;
  return nullptr;
}

namespace impl {

// Unlike in_device_memory this also accepts pinned memory. Pageable host memory still fails,
// because it is not in the allocation table.
bool in_host_visible_memory(const void* p, std::size_t n) { return in_range(p, n, true, true); }
// Symbol storage is a device pointer as well. Pinned memory and addresses the runtime does not
// know both count as host.
bool is_device_pointer(const void* p) {
  const Alloc* a = find_alloc(p, nullptr);
  return a && a->kind != MemKind::pinned;
}

// ---------------------------------------------------------------------------------------
// Devices and streams

cudaError_t device_check() {
  // The driver test comes before ensure_devices, so without a driver the device list is not
  // consulted and the caller gets the driver error rather than "no device".
  if (!st().driver_present) return cudaErrorInsufficientDriver;
  ensure_devices();
  if (st().devices.empty()) return cudaErrorNoDevice;
  if (current_device() < 0 || current_device() >= static_cast<int>(st().devices.size()))
    return cudaErrorInvalidDevice;
  return cudaSuccess;
}

// The usual gate of entry points that need a context: it picks the current device, marks its
// context active and returns the sticky error. After a kernel fault, callers of this function
// therefore keep failing until cudaDeviceReset clears that error. Calls that must work on a broken
// context use device_check instead.
cudaError_t context_device(int* device) {
  const cudaError_t e = device_check();
  if (e != cudaSuccess) return e;
  *device = current_device();
  st().devices[*device].ctx.active = true;
  return st().devices[*device].sticky;
}

// Turns a handle into a stream. Null, cudaStreamLegacy and cudaStreamPerThread all mean the
// device's one legacy stream; other handles must be in the stream table. The stream found may
// belong to another device, so callers that care, such as launch and cudaEventRecord, compare the
// device themselves.
std::shared_ptr<Stream> resolve_stream(cudaStream_t s, int device, cudaError_t* err) {
  *err = cudaSuccess;
  if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return st().devices[device].legacy;
  auto it = st().streams.find(s);
  if (it == st().streams.end()) {
    *err = cudaErrorInvalidResourceHandle;
    return nullptr;
  }
  return it->second;
}

// Appends work to a stream without running it and returns its sequence number. The work runs
// later, when something flushes the stream at least up to that number. Numbers come from one
// counter shared by all streams, which is what lets events and waits name a point in another
// stream.
std::uint64_t enqueue(const std::shared_ptr<Stream>& s, std::function<void()> run, const char* label,
                      const AccessList& accesses) {
  State& state = st();
  if (state.hazard) hz_issue(*s, label != nullptr ? label : "", accesses);
  // The legacy default stream waits for all blocking streams of its device, and each
  // blocking stream waits for the legacy stream; non-blocking streams wait for nothing.
  auto wait_on = [&](const std::shared_ptr<Stream>& other) {
    // A stream need not wait for itself, nor for one whose issued work has already run.
    if (other.get() == s.get() || other->last_seq == other->done_seq) return;
    const std::uint64_t upto = other->last_seq;
    // The wait is itself a queued operation placed before the work. Say the legacy stream has
    // issued up to 7 and finished 5: a launch on a blocking stream queues a wait as 8 and the
    // kernel as 9. Flushing to 9 runs 8 first, which flushes the legacy stream to 7, and only then
    // the kernel.
    s->queue.push_back(Op{state.next_seq++, [other, upto] { flush(*other, upto); }});
  };
  if (s->legacy) {
    for (auto& [h, other] : state.streams)
      if (other->device == s->device && !(other->flags & cudaStreamNonBlocking)) wait_on(other);
  } else if (!(s->flags & cudaStreamNonBlocking) && s->device < static_cast<int>(state.devices.size())) {
    wait_on(state.devices[s->device].legacy);
  }
  // The number is taken after those of the waits, so flushing up to the returned value also runs
  // the waits this work depends on.
  const std::uint64_t seq = state.next_seq++;
  s->queue.push_back(Op{seq, std::move(run)});
  s->last_seq = seq;
  return seq;
}

// Runs a stream's queue in order up to and including number upto. With 8, 9 and 12 queued and upto
// = 9, it runs 8 and 9 and leaves 12. Work executes on the calling thread, so on return it has
// really finished.
void flush(Stream& s, std::uint64_t upto) {
  while (!s.queue.empty() && s.queue.front().seq <= upto) {
    // The operation leaves the queue before it runs. It may flush other streams, which can lead
    // back to this one, and an entry still at the front would then run a second time.
    Op op = std::move(s.queue.front());
    s.queue.pop_front();
    op.run();
    s.done_seq = std::max(s.done_seq, op.seq);
  }
  // An empty queue means all issued work is done, which lets enqueue skip waits on this stream.
  if (s.queue.empty()) s.done_seq = s.last_seq;
}

// Runs everything queued on one device: its legacy stream and the created streams, non-blocking
// ones included. An index out of range does nothing.
void flush_device(int device) {
  State& state = st();
  if (device < 0 || device >= static_cast<int>(state.devices.size())) return;
  // Copy first: running work may not add streams, but keep iteration safe anyway.
  std::vector<std::shared_ptr<Stream>> all{state.devices[device].legacy};
  for (auto& [h, s] : state.streams)
    if (s->device == device) all.push_back(s);
  // ~0ull is the largest 64-bit value, so no sequence number lies beyond it and the whole queue
  // runs.
  for (auto& s : all) flush(*s, ~0ull);
  hz_host_waits_device(device);
}

// Needed before memory is freed: work on a stream of any device may hold a pointer to the block.
void flush_all() {
  for (int d = 0; d < static_cast<int>(st().devices.size()); ++d) flush_device(d);
}

// Largest dynamic shared memory per block that a kernel can opt in to. A value set in the device
// description wins; otherwise it follows from the compute capability, written as major * 10 +
// minor, so 7.5 is looked up as 75.
int shared_mem_optin(const DeviceDesc& d) {
  if (d.shared_mem_optin > 0) return d.shared_mem_optin;
  const int cc = d.major * 10 + d.minor;
  if (cc == 70 || cc == 72) return 98304;
  if (cc == 75) return 65536;
  if (cc == 80 || cc == 87) return 166912;
  if (d.major == 9 || d.major == 10) return 232448;
  return 101376;  // 8.6, 8.9, 12.x
}

namespace {

// Shared memory of a whole multiprocessor: the opt-in maximum plus 1024 bytes, the amount
// fill_props reports as reserved per block. For 8.6 that is 101376 + 1024 = 102400. The occupancy
// calculation divides this total.
int smem_per_sm(const DeviceDesc& d) { return shared_mem_optin(d) + 1024; }

int l2_bytes(const DeviceDesc& d) {
  if (d.l2_cache_bytes > 0) return d.l2_cache_bytes;
  if (d.major == 8 && d.minor == 9) return 72 << 20;
  if (d.major == 12) return 96 << 20;
  if (d.major >= 9) return 50 << 20;
  if (d.major == 8 && d.minor == 0) return 40 << 20;
  return 6 << 20;
}

// Hardware threads one multiprocessor can hold. 7.5 has 1024, 8.x except 8.0 and all of 12.x have
// 1536, and the rest, such as 8.0 and 9.0, have 2048.
int threads_per_sm(const DeviceDesc& d) {
  if (d.major == 7 && d.minor == 5) return 1024;
  if (d.major == 8 && d.minor != 0) return 1536;
  if (d.major == 12) return 1536;
  return 2048;
}

// Builds the full property block from a short device description. Values that differ between
// architectures come from the helpers above, the rest are fixed. device_attribute reads most of
// its answers from here, so the two public queries agree.
void fill_props(cudaDeviceProp* p, const DeviceDesc& d) {
  // Fields not assigned below read as zero rather than as stack garbage.
  std::memset(p, 0, sizeof *p);
  std::snprintf(p->name, sizeof p->name, "%s", d.name.c_str());
  p->totalGlobalMem = d.memory_bytes;
  // This is the limit without opting in. sharedMemPerBlockOptin further down is the larger one
  // that cudaFuncSetAttribute accepts.
  p->sharedMemPerBlock = kDefaultSmem;
  p->regsPerBlock = 65536;
  p->warpSize = 32;
  p->memPitch = 2147483647;
  p->maxThreadsPerBlock = 1024;
  p->maxThreadsDim[0] = 1024;
  p->maxThreadsDim[1] = 1024;
  p->maxThreadsDim[2] = 64;
  p->maxGridSize[0] = 2147483647;
  p->maxGridSize[1] = 65535;
  p->maxGridSize[2] = 65535;
  p->totalConstMem = 65536;
  p->major = d.major;
  p->minor = d.minor;
  p->textureAlignment = 512;
  p->multiProcessorCount = d.multiprocessors;
  p->canMapHostMemory = 1;
  p->concurrentKernels = 1;
  p->pciBusID = d.pci_bus;
  p->pciDeviceID = d.pci_device;
  p->pciDomainID = d.pci_domain;
  p->asyncEngineCount = 2;
  p->unifiedAddressing = 1;
  p->memoryBusWidth = 384;
  p->l2CacheSize = l2_bytes(d);
  p->maxThreadsPerMultiProcessor = threads_per_sm(d);
  p->streamPrioritiesSupported = 1;
  p->globalL1CacheSupported = 1;
  p->localL1CacheSupported = 1;
  p->sharedMemPerMultiprocessor = static_cast<std::size_t>(smem_per_sm(d));
  p->regsPerMultiprocessor = 65536;
  p->managedMemory = 1;
  p->computePreemptionSupported = 1;
  p->cooperativeLaunch = 1;
  p->sharedMemPerBlockOptin = static_cast<std::size_t>(shared_mem_optin(d));
  p->maxBlocksPerMultiProcessor = d.major == 7 && d.minor == 5 ? 16 : 32;
  p->reservedSharedMemPerBlock = 1024;
  p->memoryPoolsSupported = 1;
  p->clusterLaunch = d.major >= 9 ? 1 : 0;
  // The device ID goes in the upper 16 bits above a fixed lower half: an ID of 0x1234 gives
  // 0x123410de.
  p->gpuPciDeviceID = (d.pci_device_id << 16) | 0x10de;
}

}  // namespace

// Answers a single attribute and returns false if the number is not a valid one. The device index
// is not checked here, so the caller must have done that.
bool device_attribute(int attr, int device, int* v) {
  cudaDeviceProp p;
  fill_props(&p, st().devices[device].desc);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *v = p.maxThreadsPerBlock; return true;
    case cudaDevAttrMaxBlockDimX: *v = p.maxThreadsDim[0]; return true;
    case cudaDevAttrMaxBlockDimY: *v = p.maxThreadsDim[1]; return true;
    case cudaDevAttrMaxBlockDimZ: *v = p.maxThreadsDim[2]; return true;
    case cudaDevAttrMaxGridDimX: *v = p.maxGridSize[0]; return true;
    case cudaDevAttrMaxGridDimY: *v = p.maxGridSize[1]; return true;
    case cudaDevAttrMaxGridDimZ: *v = p.maxGridSize[2]; return true;
    case cudaDevAttrMaxSharedMemoryPerBlock: *v = static_cast<int>(p.sharedMemPerBlock); return true;
    case cudaDevAttrTotalConstantMemory: *v = static_cast<int>(p.totalConstMem); return true;
    case cudaDevAttrWarpSize: *v = 32; return true;
    case cudaDevAttrMaxRegistersPerBlock: *v = p.regsPerBlock; return true;
    case cudaDevAttrMultiProcessorCount: *v = p.multiProcessorCount; return true;
    case cudaDevAttrComputeCapabilityMajor: *v = p.major; return true;
    case cudaDevAttrComputeCapabilityMinor: *v = p.minor; return true;
    case cudaDevAttrL2CacheSize: *v = p.l2CacheSize; return true;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *v = p.maxThreadsPerMultiProcessor; return true;
    case cudaDevAttrPciBusId: *v = p.pciBusID; return true;
    case cudaDevAttrPciDeviceId: *v = p.pciDeviceID; return true;
    case cudaDevAttrPciDomainId: *v = p.pciDomainID; return true;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *v = static_cast<int>(p.sharedMemPerMultiprocessor); return true;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *v = static_cast<int>(p.sharedMemPerBlockOptin); return true;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *v = p.regsPerMultiprocessor; return true;
    case cudaDevAttrMaxBlocksPerMultiprocessor: *v = p.maxBlocksPerMultiProcessor; return true;
    case cudaDevAttrClusterLaunch: *v = p.clusterLaunch; return true;
    case cudaDevAttrUnifiedAddressing: *v = 1; return true;
    case cudaDevAttrConcurrentKernels: *v = 1; return true;
    case cudaDevAttrCanMapHostMemory: *v = 1; return true;
    case cudaDevAttrGlobalMemoryBusWidth: *v = p.memoryBusWidth; return true;
    case cudaDevAttrAsyncEngineCount: *v = p.asyncEngineCount; return true;
    case cudaDevAttrIntegrated: *v = 0; return true;
    case cudaDevAttrCooperativeLaunch: *v = 1; return true;
    case cudaDevAttrReservedSharedMemoryPerBlock: *v = static_cast<int>(p.reservedSharedMemPerBlock); return true;
    default:
      // Attributes from 1 to 199 that are not listed above are answered with 0 and count as
      // success, so a program that asks for an unmodelled property carries on. Numbers outside
      // that range are refused.
      if (attr >= 1 && attr < 200) {
        *v = 0;
        return true;
      }
      return false;
  }
}

// ---------------------------------------------------------------------------------------
// Launch

cudaError_t launch(Kernel* k, dim3 grid, dim3 block, std::size_t smem, cudaStream_t stream, void** args,
                   const cudaLaunchAttribute* attrs, unsigned num_attrs) {
  State& s = st();
  // The record is filled before any check, so that a refused launch is logged with what was asked
  // for. k may be null at this point, hence the empty name.
  LaunchRecord rec;
  rec.kernel = k ? k->name : std::string();
  rec.grid = grid;
  rec.block = block;
  rec.shared_mem = smem;
  rec.stream = stream;
  rec.device = current_device();
  // Returns below go through this helper, which stores the result and appends the record. A return
  // that bypassed it would leave the launch out of the log.
  auto done = [&](cudaError_t e) {
    rec.result = e;
    if (s.keep_log) s.log.push_back(rec);
    return e;
  };
  int dev = 0;
  cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return done(e);
  if (!k) return done(cudaErrorInvalidDeviceFunction);
  // An injected fault at this point makes the launch call itself fail, and nothing is queued. The
  // "run" fault taken further down lets the call succeed and breaks the kernel when it executes.
  if (int f = take_launch_fault(*k)) return done(static_cast<cudaError_t>(f));
  std::shared_ptr<Stream> strm = resolve_stream(stream, dev, &e);
  if (e != cudaSuccess) return done(e);
  if (strm->device != dev) return done(cudaErrorInvalidResourceHandle);
  const DeviceDesc& d = s.devices[dev].desc;
  // A kernel from a loaded image must have code for this device's architecture. Kernels registered
  // without an image skip the test.
  if (k->unit && !unit_covers(*k->unit, d.major, d.minor)) return done(cudaErrorNoKernelImageForDevice);
  // The product is taken in 64 bits because a wrong block size could wrap in 32: 65536 * 65536
  // would become 0. The separate limits on each dimension catch what the product alone does not,
  // for example a z of 65 with only 65 threads.
  const std::uint64_t threads = std::uint64_t(block.x) * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0 || threads > 1024 || block.x > 1024 ||
      block.y > 1024 || block.z > 64 || grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535)
    return done(cudaErrorInvalidConfiguration);
  auto lim = k->max_dynamic_smem.find(dev);
  // The limit is kept per kernel and per device. Without a stored one, a request of 60000 bytes
  // fails against the default 49152, even on hardware whose opt-in maximum is larger.
  const std::size_t limit = lim == k->max_dynamic_smem.end() ? kDefaultSmem : std::size_t(lim->second);
  if (smem > limit) return done(cudaErrorInvalidValue);
  for (unsigned i = 0; i < num_attrs; ++i) {
    if (attrs[i].id != cudaLaunchAttributeClusterDimension) continue;
    const auto& c = attrs[i].val.clusterDim;
    if (d.major < 9) return done(cudaErrorNotSupported);
    // The zero tests come first because the remainders would otherwise divide by zero. Each grid
    // dimension must be a multiple of the cluster's: a grid of 8 takes clusters of 4 but not of 3.
    // A cluster holds at most 16 blocks, so 4 x 2 x 2 is just allowed.
    if (c.x == 0 || c.y == 0 || c.z == 0 || grid.x % c.x || grid.y % c.y || grid.z % c.z ||
        std::uint64_t(c.x) * c.y * c.z > 16)
      return done(cudaErrorInvalidClusterSize);
  }
  // The twin is cached in the kernel and looked up again only when the generation number has
  // changed. A failed lookup is cached in the same way.
  if (k->twin_generation != s.twin_generation) {
    k->twin = find_twin(k->forms);
    k->twin_generation = s.twin_generation;
  }
  // The readable name: the one after the demangled signature.
  std::string readable = k->name;
  // Searches for the first form that ends in a closing parenthesis and takes the one after it. If
  // there is none, the device name remains. The result is used for messages and hazard labels
  // only, not for finding the twin.
  for (std::size_t i = 0; i + 1 < k->forms.size(); ++i)
    if (k->forms[i].back() == ')') {
      readable = k->forms[i + 1];
      break;
    }
  // Besides the error code, the reason is written to the problem list, because
  // cudaErrorNotSupported alone would not tell which kernel lacks a twin.
  if (!k->twin) {
    add_problem("no twin registered for kernel " + readable + " (device name " + k->name + ")");
    return done(cudaErrorNotSupported);
  }
  const auto& twin = *k->twin;
  // The types are compared only if both sides know them: the twin must be typed and the kernel
  // name must have yielded a signature. A mismatch is refused before bind reads the arguments,
  // which would otherwise be interpreted with the wrong types.
  if (twin.typed && k->has_signature && twin.param_types != k->params) {
    std::string want, have;
    for (const auto& p : k->params) want += (want.empty() ? "" : ", ") + p;
    for (const auto& p : twin.param_types) have += (have.empty() ? "" : ", ") + p;
    add_problem("twin '" + twin.name + "' takes (" + have + ") but kernel " + k->name + " takes (" + want + ")");
    return done(cudaErrorNotSupported);
  }
  // A second check that works without a signature in the name: the size of the parameter block
  // declared by the image against the twin's. It catches differing sizes, not differing types of
  // equal size.
  if (twin.typed && k->unit) {
    // A loaded image declares its entries' parameter blocks; the twin's must be the same.
    auto declared = k->unit->param_bytes.find(k->name);
    if (declared != k->unit->param_bytes.end() && declared->second != twin.param_bytes) {
      add_problem("twin '" + twin.name + "' takes a " + std::to_string(twin.param_bytes) +
                  "-byte parameter block but " + k->name + " declares " +
                  std::to_string(declared->second));
      return done(cudaErrorInvalidValue);
    }
  }
  LaunchCtx ctx;
  ctx.kernel = k->name;
  ctx.grid = grid;
  ctx.block = block;
  ctx.shared_mem = smem;
  ctx.stream = stream;
  ctx.device = dev;
  ctx.attributes.assign(attrs, attrs + num_attrs);
  // The arguments are handed to bind now, while the caller's args array still exists. The closure
  // queued below does not capture args, so whatever the kernel needs from them has to be inside
  // the bound work.
  DeferredWork work = twin.bind(ctx, args);
  rec.twin = twin.name;
  const int run_fault = take_launch_fault(*k, "run");
  AccessList accesses;
  // This must come before the enqueue call, which moves ctx into the closure. With hazard tracking
  // off the list stays empty and costs nothing.
  if (s.hazard) accesses = hz_launch_accesses(*k, twin, ctx, args);
  // The closure owns the bound work and the context, so it can run long after this function has
  // returned. The run fault was decided at issue time and is carried along by value.
  enqueue(strm, [work = std::move(work), ctx = std::move(ctx), run_fault] {
    if (run_fault != 0) {
      // The kernel "faults" on the device: it writes nothing and the context is lost.
      Device& d = st().devices[ctx.device];
      if (d.sticky == cudaSuccess) d.sticky = static_cast<cudaError_t>(run_fault);
      return;
    }
    // The previous values are saved and put back, so that a kernel run nested inside other work
    // does not leave its own name and device behind. device_range uses both to attribute an
    // illegal access.
    const int saved = executing_device();
    std::string saved_kernel = std::move(executing_kernel());
    executing_device() = ctx.device;
    executing_kernel() = ctx.kernel;
    work(ctx);
    executing_device() = saved;
    executing_kernel() = std::move(saved_kernel);
  }, readable.c_str(), accesses);
  hz_note(Activity::launch, readable, *strm);
  return done(cudaSuccess);
}

}  // namespace impl
}  // namespace standin
}  // namespace kovra

// =======================================================================================
// Entry points

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Public calls pass their failures through here so that cudaGetLastError can find them. Success
// does not clear an earlier error, so it stays until it is read or a later failure replaces it.
cudaError_t ret(cudaError_t e) {
  // "Not ready" from a query is an answer, not an error: the runtime does not keep it.
  if (e != cudaSuccess && e != cudaErrorNotReady) last_error() = e;
  return e;
}

// Counts the call for fault injection; a pending fault becomes the result.
#define STANDIN_FAULT(name)                                          \
  do {                                                               \
    if (int f_ = take_fault(name)) return ret(static_cast<cudaError_t>(f_)); \
  } while (0)

// Kernels are keyed by the address of their host stub. Null means the address was not registered;
// launch reports that as cudaErrorInvalidDeviceFunction. The kernel stays owned by the table.
Kernel* kernel_of(const void* func) {
  auto it = st().kernels.find(func);
  return it == st().kernels.end() ? nullptr : it->second.get();
}

// Checks that the pointers match the stated direction and that the device side lies wholly inside
// one allocation. The host side cannot be bounds-checked, since pageable memory is unknown to the
// runtime. A copy of zero bytes passes even with null pointers.
cudaError_t copy_check(void* dst, const void* src, std::size_t n, cudaMemcpyKind kind) {
  if (n == 0) return cudaSuccess;
  if (!dst || !src) return cudaErrorInvalidValue;
  const bool dst_dev = is_device_pointer(dst), src_dev = is_device_pointer(src);
  switch (kind) {
    case cudaMemcpyHostToHost:
      return dst_dev || src_dev ? cudaErrorInvalidValue : cudaSuccess;
    case cudaMemcpyHostToDevice:
      return in_device_memory(dst, n) && !src_dev ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyDeviceToHost:
      return in_device_memory(src, n) && !dst_dev ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyDeviceToDevice:
      return in_device_memory(dst, n) && in_device_memory(src, n) ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyDefault:
      // With the default kind the direction follows from the pointers, so just the sides that are
      // device memory are checked. Two host pointers are accepted.
      if ((dst_dev && !in_device_memory(dst, n)) || (src_dev && !in_device_memory(src, n)))
        return cudaErrorInvalidValue;
      return cudaSuccess;
  }
  return cudaErrorInvalidMemcpyDirection;
}

// Queues a copy as the runtime orders it. Pageable host memory (not from the runtime) is
// staged: a pageable source is read when the copy is issued, and a copy into pageable
// memory returns only when done, as asynchronous copies do with pageable memory.
void enqueue_copy(const std::shared_ptr<Stream>& s, void* dst, const void* src, std::size_t n, bool sync) {
  const bool pageable_src = find_alloc(src, nullptr) == nullptr;
  const bool pageable_dst = find_alloc(dst, nullptr) == nullptr;
  std::string label;
  // The label is read by hazard tracking only, so without it the string stays empty and ordinary
  // copies do not pay for building it.
  if (st().hazard) {
    label = std::string(sync ? "cudaMemcpy " : "cudaMemcpyAsync ") + (is_device_pointer(src) ? "D" : "H") + "to" +
            (is_device_pointer(dst) ? "D " : "H ") + std::to_string(n) + " bytes";
    hz_note(Activity::copy, label, *s);
  }
  const AccessList accesses{writes(dst, n), reads(src, n)};
  std::uint64_t seq;
  // Since the bytes are copied out here, the caller may reuse its buffer as soon as the call
  // returns. A pinned source is read only when the copy runs, so a change made before that reaches
  // the destination. A synchronous copy needs no staging because it finishes before returning.
  if (pageable_src && !sync) {
    auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(src),
                                                               static_cast<const unsigned char*>(src) + n);
    seq = enqueue(s, [dst, staged] { std::memmove(dst, staged->data(), staged->size()); }, label.c_str(), accesses);
  } else {
    seq = enqueue(s, [dst, src, n] { std::memmove(dst, src, n); }, label.c_str(), accesses);
  }
  // Flushing to this copy's number also runs the earlier work of the stream and the waits queued
  // in front of it, but nothing issued later.
  if (sync || pageable_dst) {
    flush(*s, seq);
    hz_host_waits_stream(*s);
  }
}

// After waiting: a kernel that faulted meanwhile fails the call that waited for it.
cudaError_t after_wait(int device) { return sticky_error(device); }

// Runs everything queued on `stream` of the current device (synchronize and query alike).
cudaError_t run_stream(cudaStream_t stream) {
  int dev = 0;
  cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return e;
  auto s = resolve_stream(stream, dev, &e);
  if (e != cudaSuccess) return e;
  hz_note(Activity::host_waits_stream, "", *s);
  hz_interleave(dev);
  flush(*s, ~0ull);
  hz_host_waits_stream(*s);
  // The sticky error is looked at again because the check in context_device came before the flush.
  // A kernel that faulted during the flush is reported by this second look.
  return after_wait(dev);
}

// Runs the work queued before `event` was recorded (synchronize and query alike).
cudaError_t run_to_event(cudaEvent_t event) {
  auto it = st().events.find(event);
  if (it == st().events.end()) return cudaErrorInvalidResourceHandle;
  Event& ev = *it->second;
  // An event that was not recorded has nothing to wait for and counts as complete.
  if (ev.recorded) {
    hz_note(Activity::host_waits_event, "", *ev.stream);
    hz_interleave(ev.device);
    // Stops at the number the event got when it was recorded. Work issued to the same stream
    // afterwards stays queued.
    flush(*ev.stream, ev.seq);
    hz_host_waits_event(ev);
  }
  return after_wait(ev.device);
}

// Queues a copy; a synchronous one runs on the legacy stream and waits for it only.
cudaError_t queue_copy(void* dst, const void* src, std::size_t n, cudaMemcpyKind kind, cudaStream_t stream,
                       bool sync) {
  int dev = 0;
  cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return e;
  e = copy_check(dst, src, n, kind);
  if (e != cudaSuccess) return e;
  // A synchronous copy goes to the legacy stream whatever stream was passed. Through the waits
  // added in enqueue it sees the results of earlier work on the device's blocking streams, but not
  // of work still queued on non-blocking ones.
  auto s = resolve_stream(sync ? nullptr : stream, dev, &e);
  if (e != cudaSuccess) return e;
  // Tested only after the stream was resolved, so a zero-byte copy to an invalid stream handle
  // still fails.
  if (n == 0) return cudaSuccess;
  enqueue_copy(s, dst, src, n, sync);
  return after_wait(dev);
}

// Queues a fill and returns without waiting, for cudaMemset as well as cudaMemsetAsync. Pinned
// memory is allowed as a target along with device memory, but the whole range must lie in one
// allocation.
cudaError_t queue_memset(void* dst, int value, std::size_t n, cudaStream_t stream) {
  int dev = 0;
  cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return e;
  if (n == 0) return cudaSuccess;
  if (!in_host_visible_memory(dst, n)) return cudaErrorInvalidValue;
  auto s = resolve_stream(stream, dev, &e);
  if (e != cudaSuccess) return e;
  std::string label;
  if (st().hazard) label = "cudaMemsetAsync " + std::to_string(n) + " bytes";
  enqueue(s, [dst, value, n] { std::memset(dst, value, n); }, label.c_str(), AccessList{writes(dst, n)});
  return cudaSuccess;
}

// Variables are keyed by their host address, the one the program passes as the symbol. Null means
// it was not registered.
Var* var_of(const void* symbol) {
  auto it = st().vars.find(symbol);
  return it == st().vars.end() ? nullptr : it->second.get();
}

// Shared by the four symbol copies. to_symbol selects the direction, and host is the other side,
// which may also be device memory if the kind says device to device. With to_symbol set, host is
// only read, which is what permits the callers' const_cast.
cudaError_t symbol_copy(const void* symbol, void* host, std::size_t n, std::size_t offset, bool to_symbol,
                        cudaMemcpyKind kind, cudaStream_t stream, bool sync) {
  int dev = 0;
  cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return e;
  Var* v = var_of(symbol);
  if (!v) return cudaErrorInvalidSymbol;
  // Written as a subtraction so that large values cannot wrap. For a 16-byte variable, offset 12
  // with n = 8 compares 8 with the 4 bytes left and fails. The offset must be tested first, or the
  // subtraction itself would wrap.
  if (offset > v->size || n > v->size - offset) return cudaErrorInvalidValue;
  const bool other_dev = kind == cudaMemcpyDeviceToDevice;
  if (kind != cudaMemcpyDefault && kind != cudaMemcpyDeviceToDevice &&
      kind != (to_symbol ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost))
    return cudaErrorInvalidMemcpyDirection;
  if (other_dev && !in_device_memory(host, n)) return cudaErrorInvalidValue;
  if (n == 0) return cudaSuccess;
  // The copy goes to the current device's storage, which is created here on first use. The
  // program's own host variable is not touched.
  char* storage = var_storage(*v, dev) + offset;
  void* dst = to_symbol ? static_cast<void*>(storage) : host;
  const void* src = to_symbol ? static_cast<const void*>(host) : storage;
  auto s = resolve_stream(sync ? nullptr : stream, dev, &e);
  if (e != cudaSuccess) return e;
  enqueue_copy(s, dst, src, n, sync);
  return after_wait(dev);
}

// Allocates pinned memory. It is recorded under the current device but not charged to that
// device's memory.
cudaError_t host_alloc(void** ptr, std::size_t size) {
  if (!ptr) return cudaErrorInvalidValue;
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return e;
  *ptr = allocate(size, MemKind::pinned, dev);
  return *ptr ? cudaSuccess : cudaErrorMemoryAllocation;
}

cudaError_t stream_create(cudaStream_t* stream, unsigned flags, int priority) {
  if (!stream) return cudaErrorInvalidValue;
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return e;
  if (flags & ~unsigned(cudaStreamNonBlocking)) return cudaErrorInvalidValue;
  auto s = std::make_shared<Stream>();
  s->device = dev;
  s->flags = flags;
  // Priorities outside the range are clamped rather than refused: -9 becomes -5 and 3 becomes 0.
  s->priority = std::min(0, std::max(-5, priority));  // the range cudaDeviceGetStreamPriorityRange reports
  // The handle is the address of the stream object, which also serves as the table key. It stays
  // unique for as long as the object exists.
  s->handle = s.get();
  *stream = reinterpret_cast<cudaStream_t>(s.get());
  st().streams[s.get()] = s;
  return cudaSuccess;
}

cudaError_t event_create(cudaEvent_t* event, unsigned flags) {
  if (!event) return cudaErrorInvalidValue;
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return e;
  auto ev = std::make_unique<Event>();
  ev->device = dev;
  // The flags are stored unchecked; cudaEventElapsedTime reads them later to refuse events created
  // without timing.
  ev->flags = flags;
  *event = reinterpret_cast<cudaEvent_t>(ev.get());
  st().events[ev.get()] = std::move(ev);
  return cudaSuccess;
}

// Adds a kernel under the address of its host stub. The name is also split into its known forms
// here, which gives the forms for finding the twin and the parameter types, if the name carries
// them.
void register_kernel(void** handle, const void* stub, const char* name) {
  auto k = std::make_unique<Kernel>();
  k->name = name ? name : "";
  k->forms = name_forms(k->name, &k->has_signature, &k->params);
  // Copying the shared pointer keeps the image alive as long as the kernel. Without a handle the
  // unit is null, and launch then skips the checks that need an image.
  k->unit = handle ? *reinterpret_cast<std::shared_ptr<Unit>*>(handle) : nullptr;
  // The name table only borrows the kernel, so its entry must be made before the next line moves
  // ownership into the main table.
  st().kernels_by_name.emplace(k->name, k.get());
  st().kernels[stub] = std::move(k);
}

cudaError_t device_malloc(void** ptr, std::size_t size) {
  if (!ptr) return cudaErrorInvalidValue;
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return e;
  const Device& d = st().devices[dev];
  // The used amount is capped at the device's total before subtracting, because the unsigned
  // difference would otherwise wrap to a huge free size. With 1000 bytes in total and 400 used, a
  // request of 601 fails.
  if (size > d.desc.memory_bytes - std::min<std::uint64_t>(d.allocated, d.desc.memory_bytes))
    return cudaErrorMemoryAllocation;
  *ptr = allocate(size, MemKind::device, dev);
  return *ptr ? cudaSuccess : cudaErrorMemoryAllocation;
}

}  // namespace

namespace kovra {
namespace standin {
namespace impl {
// These three wrappers give the rest of the implementation the same operations without fault
// injection, locking or storing the last error. That remains the job of the entry point that calls
// them.
cudaError_t malloc_device(void** ptr, std::size_t size) { return device_malloc(ptr, size); }
cudaError_t copy_sync(void* dst, const void* src, std::size_t n, cudaMemcpyKind kind) {
  return queue_copy(dst, src, n, kind, nullptr, true);
}
cudaError_t memset_legacy(void* dst, int value, std::size_t n) { return queue_memset(dst, value, n, nullptr); }
}  // namespace impl
}  // namespace standin
}  // namespace kovra

extern "C" {

// ---------------------------------------------------------------------------------------
// Registration interface of nvcc's generated host code

void** __cudaRegisterFatBinary(void* fat_cubin) {
  Lock lock(mu());
  // The handle is a leaked shared_ptr<Unit>; kernels of the unit keep a copy.
  return reinterpret_cast<void**>(new std::shared_ptr<Unit>(read_image(fat_cubin)));
}

// Nothing is left to finish here, since kernels and variables are entered into the tables by their
// own registration calls.
void __cudaRegisterFatBinaryEnd(void**) {}

void __cudaUnregisterFatBinary(void**) {
  // Registration lives until exit: other atexit handlers may still launch.
}

// Only the image handle, the host stub and the device name are used. The unnamed parameters are
// ignored.
void __cudaRegisterFunction(void** handle, const char* host_fun, char*, const char* device_name, int, uint3*,
                            uint3*, dim3*, dim3*, int*) {
  Lock lock(mu());
  register_kernel(handle, host_fun, device_name);
}

// Stores the variable without creating device storage; var_storage does that on first use.
// host_var therefore has two roles: it is the lookup key and the source of the initial values.
void __cudaRegisterVar(void**, char* host_var, char*, const char* device_name, int, size_t size, int constant,
                       int) {
  Lock lock(mu());
  auto v = std::make_unique<Var>();
  v->name = device_name ? device_name : "";
  v->forms = name_forms(v->name, nullptr, nullptr);
  v->host = host_var;
  v->size = size;
  v->constant = constant != 0;
  st().vars_by_name.emplace(v->name, v.get());
  st().vars[host_var] = std::move(v);
}

// A managed variable has no host storage of its own yet, so it is allocated here and its address
// is written to *host_var_ptr. The table key is that new address, not host_var_ptr.
void __cudaRegisterManagedVar(void**, void** host_var_ptr, char*, const char* device_name, int, size_t size,
                              int constant, int) {
  Lock lock(mu());
  auto v = std::make_unique<Var>();
  v->name = device_name ? device_name : "";
  v->forms = name_forms(v->name, nullptr, nullptr);
  v->size = size;
  v->constant = constant != 0;
  v->host = static_cast<char*>(allocate(size, MemKind::symbol, 0));
  // Replaces the 0xCD pattern that allocate leaves, so the variable starts out as zero.
  std::memset(v->host, 0, size);
  *host_var_ptr = v->host;
  st().vars_by_name.emplace(v->name, v.get());
  st().vars[v->host] = std::move(v);
}

char __cudaInitModule(void**) { return 1; }

void __cudaRegisterTexture(void**, const void*, const void**, const char*, int, int, int) {}
void __cudaRegisterSurface(void**, const void*, const void**, const char*, int, int) {}

namespace {
// What a launch expression states between its triple angle brackets. It is parked here between the
// push and the pop made by the generated host code.
struct CallConfig {
  dim3 grid, block;
  size_t smem;
  cudaStream_t stream;
};
// One stack per thread, so launches on different threads cannot mix up their settings and no lock
// is needed. It is a stack because evaluating the arguments of one launch may perform another,
// which pushes and pops on top.
std::vector<CallConfig>& config_stack() {
  static thread_local std::vector<CallConfig> s;
  return s;
}
}  // namespace

unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, size_t smem, struct CUstream_st* stream) {
  config_stack().push_back(CallConfig{grid, block, smem, stream});
  return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* grid, dim3* block, size_t* smem, void* stream) {
  auto& s = config_stack();
  if (s.empty()) return cudaErrorMissingConfiguration;
  // Copied out before the pop, since a reference to the top entry would be invalid afterwards.
  const CallConfig c = s.back();
  s.pop_back();
  *grid = c.grid;
  *block = c.block;
  *smem = c.smem;
  *static_cast<cudaStream_t*>(stream) = c.stream;
  return cudaSuccess;
}

// The kernel handle is simply the stub's address, so __cudaLaunchKernel can cast it back and look
// it up. An unregistered function is not noticed here but at the launch.
cudaError_t __cudaGetKernel(cudaKernel_t* out, const void* host_fun) {
  *out = reinterpret_cast<cudaKernel_t>(const_cast<void*>(host_fun));
  return cudaSuccess;
}

cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 grid, dim3 block, void** args, size_t smem,
                               cudaStream_t stream) {
  Lock lock(mu());
  // No fault point with this call's own name is counted here, but faults set for the kernel itself
  // still apply inside launch.
  return ret(launch(kernel_of(reinterpret_cast<const void*>(kernel)), grid, block, smem, stream, args, nullptr, 0));
}

// ---------------------------------------------------------------------------------------
// Errors and versions

cudaError_t cudaGetLastError(void) {
  {
    Lock lock(mu());
    // A broken context hides the stored error: the device's sticky error is returned first.
    // Otherwise reading clears, so after one failed call the first read gives its error and the
    // second gives success.
    const cudaError_t sticky = sticky_error(current_device());
    if (sticky != cudaSuccess) return sticky;  // not cleared: the context is lost
  }
  const cudaError_t e = last_error();
  last_error() = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) { return last_error(); }

const char* cudaGetErrorName(cudaError_t error) {
  const char* n = runtime_error_name(error);
  return n ? n : "unrecognized error code";
}

const char* cudaGetErrorString(cudaError_t error) {
  const char* s = runtime_error_string(error);
  return s ? s : "unrecognized error code";
}

cudaError_t cudaRuntimeGetVersion(int* v) {
  if (!v) return ret(cudaErrorInvalidValue);
  *v = CUDART_VERSION;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* v) {
  if (!v) return ret(cudaErrorInvalidValue);
  Lock lock(mu());
  *v = st().driver_present ? CUDART_VERSION : 0;
  return cudaSuccess;
}

// ---------------------------------------------------------------------------------------
// Devices

cudaError_t cudaGetDeviceCount(int* count) {
  Lock lock(mu());
  STANDIN_FAULT("cudaGetDeviceCount");
  if (!count) return ret(cudaErrorInvalidValue);
  if (!st().driver_present) return ret(cudaErrorInsufficientDriver);
  ensure_devices();
  *count = static_cast<int>(st().devices.size());
  // The count has been written before the error is returned, so a caller that ignores the result
  // still reads 0.
  return *count == 0 ? ret(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  Lock lock(mu());
  STANDIN_FAULT("cudaGetDeviceProperties");
  if (!st().driver_present) return ret(cudaErrorInsufficientDriver);
  ensure_devices();
  if (st().devices.empty()) return ret(cudaErrorNoDevice);
  if (!prop) return ret(cudaErrorInvalidValue);
  if (device < 0 || device >= static_cast<int>(st().devices.size())) return ret(cudaErrorInvalidDevice);
  fill_props(prop, st().devices[device].desc);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  Lock lock(mu());
  STANDIN_FAULT("cudaDeviceGetAttribute");
  if (!st().driver_present) return ret(cudaErrorInsufficientDriver);
  ensure_devices();
  if (st().devices.empty()) return ret(cudaErrorNoDevice);
  if (!value) return ret(cudaErrorInvalidValue);
  if (device < 0 || device >= static_cast<int>(st().devices.size())) return ret(cudaErrorInvalidDevice);
  return device_attribute(attr, device, value) ? cudaSuccess : ret(cudaErrorInvalidValue);
}

cudaError_t cudaSetDevice(int device) {
  Lock lock(mu());
  STANDIN_FAULT("cudaSetDevice");
  if (!st().driver_present) return ret(cudaErrorInsufficientDriver);
  ensure_devices();
  if (st().devices.empty()) return ret(cudaErrorNoDevice);
  if (device < 0 || device >= static_cast<int>(st().devices.size())) return ret(cudaErrorInvalidDevice);
  // The selection changes only after all checks, so a failed call leaves the previous device
  // current.
  current_device() = device;
  st().devices[device].ctx.active = true;  // the runtime initialises the primary context here
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  Lock lock(mu());
  STANDIN_FAULT("cudaGetDevice");
  if (!device) return ret(cudaErrorInvalidValue);
  // device_check rather than context_device: asking for the current device neither activates its
  // context nor fails because of an earlier kernel fault.
  const cudaError_t e = device_check();
  if (e != cudaSuccess) return ret(e);
  *device = current_device();
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned flags) {
  Lock lock(mu());
  STANDIN_FAULT("cudaSetDeviceFlags");
  const cudaError_t e = device_check();
  if (e != cudaSuccess) return ret(e);
  // The map-host bit is dropped here and added back by cudaGetDeviceFlags, so it reads as set
  // whether or not it was requested.
  st().devices[current_device()].ctx.flags = flags & ~unsigned(cudaDeviceMapHost);
  return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned* flags) {
  Lock lock(mu());
  const cudaError_t e = device_check();
  if (e != cudaSuccess) return ret(e);
  if (!flags) return ret(cudaErrorInvalidValue);
  *flags = st().devices[current_device()].ctx.flags | cudaDeviceMapHost;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  Lock lock(mu());
  STANDIN_FAULT("cudaDeviceSynchronize");
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  flush_device(dev);
  return ret(after_wait(dev));
}

cudaError_t cudaDeviceReset(void) {
  Lock lock(mu());
  // context_device would return the sticky error of a faulted device and make it impossible to
  // reset, so the plain check is used.
  const cudaError_t e = device_check();
  if (e != cudaSuccess) return ret(e);
  const int dev = current_device();
  // Must come before the tables are cleaned. Queued event records hold plain pointers to events of
  // this device, and those events are destroyed below.
  flush_device(dev);
  auto& streams = st().streams;
  for (auto it = streams.begin(); it != streams.end();) it = it->second->device == dev ? streams.erase(it) : ++it;
  auto& events = st().events;
  for (auto it = events.begin(); it != events.end();) it = it->second->device == dev ? events.erase(it) : ++it;
  // A kernel's attributes (its dynamic shared memory limit) end with the device's context.
  for (auto& entry : st().kernels) entry.second->max_dynamic_smem.erase(dev);
  st().devices[dev].ctx.active = false;
  // Ends the broken state left by a kernel fault, so that context_device lets calls through again.
  st().devices[dev].sticky = cudaSuccess;
  last_error() = cudaSuccess;
  return cudaSuccess;
}

// A lower number is a higher priority, hence "greatest" is -5. stream_create clamps to the same
// range, so the two must change together. Either pointer may be null.
cudaError_t cudaDeviceGetStreamPriorityRange(int* least, int* greatest) {
  Lock lock(mu());
  STANDIN_FAULT("cudaDeviceGetStreamPriorityRange");
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  if (least) *least = 0;
  if (greatest) *greatest = -5;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetPCIBusId(char* bus_id, int len, int device) {
  Lock lock(mu());
  STANDIN_FAULT("cudaDeviceGetPCIBusId");
  if (!st().driver_present) return ret(cudaErrorInsufficientDriver);
  ensure_devices();
  if (st().devices.empty()) return ret(cudaErrorNoDevice);
  if (device < 0 || device >= static_cast<int>(st().devices.size())) return ret(cudaErrorInvalidDevice);
  if (!bus_id || len <= 0) return ret(cudaErrorInvalidValue);
  const DeviceDesc& d = st().devices[device].desc;
  // The fields are hexadecimal: domain 0, bus 65, device 0 gives 0000:41:00.0. A buffer that is
  // too short receives a truncated but terminated string.
  std::snprintf(bus_id, static_cast<size_t>(len), "%04x:%02x:%02x.0", d.pci_domain, d.pci_bus, d.pci_device);
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMemGetInfo");
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  const Device& d = st().devices[dev];
  if (total) *total = d.desc.memory_bytes;
  // Guards against an unsigned wrap if more is allocated than the device has. The used amount
  // counts requested bytes, without the rounding done in allocate.
  if (free_bytes) *free_bytes = d.desc.memory_bytes > d.allocated ? d.desc.memory_bytes - d.allocated : 0;
  return cudaSuccess;
}

// Limits and cache settings have no effect here: setting them succeeds and reading a limit gives
// 0.
cudaError_t cudaDeviceSetLimit(cudaLimit, size_t) { return cudaSuccess; }
cudaError_t cudaDeviceGetLimit(size_t* v, cudaLimit) {
  if (v) *v = 0;
  return cudaSuccess;
}
cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache) { return cudaSuccess; }

// ---------------------------------------------------------------------------------------
// Memory

cudaError_t cudaMalloc(void** ptr, size_t size) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMalloc");
  return ret(device_malloc(ptr, size));
}

cudaError_t cudaFree(void* ptr) {
  Lock lock(mu());
  STANDIN_FAULT("cudaFree");
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  if (!ptr) return cudaSuccess;
  // An exact lookup, unlike find_alloc: only the address returned by cudaMalloc can be freed, not
  // one inside the block. Pinned and symbol memory are refused as well.
  auto it = st().allocs.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == st().allocs.end() || it->second.kind != MemKind::device) return ret(cudaErrorInvalidValue);
  // Queued operations hold raw pointers into the block, and one that ran after the free would
  // touch released memory.
  flush_all();  // cudaFree waits for the device's work
  // The size is returned to the device that owns the block, which need not be the current one.
  if (it->second.device < static_cast<int>(st().devices.size()))
    st().devices[it->second.device].allocated -= it->second.size;
  st().allocs.erase(it);
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned) {
  Lock lock(mu());
  STANDIN_FAULT("cudaHostAlloc");
  return ret(host_alloc(ptr, size));
}

cudaError_t cudaMallocHost(void** ptr, size_t size) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMallocHost");
  return ret(host_alloc(ptr, size));
}

cudaError_t cudaFreeHost(void* ptr) {
  Lock lock(mu());
  STANDIN_FAULT("cudaFreeHost");
  if (!ptr) return cudaSuccess;
  auto it = st().allocs.find(reinterpret_cast<std::uintptr_t>(ptr));
  // Only the start address of a pinned block is accepted. Device memory has to go through
  // cudaFree, which also corrects the device's used amount.
  if (it == st().allocs.end() || it->second.kind != MemKind::pinned) return ret(cudaErrorInvalidValue);
  flush_all();
  st().allocs.erase(it);
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** dev_ptr, void* host, unsigned) {
  Lock lock(mu());
  // Host and device share one address space here, so the device pointer equals the host pointer.
  // The address may lie inside the allocation and need not be its start.
  if (!dev_ptr || !in_host_visible_memory(host, 1)) return ret(cudaErrorInvalidValue);
  *dev_ptr = host;
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t n, cudaMemcpyKind kind) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMemcpy");
  return ret(queue_copy(dst, src, n, kind, nullptr, true));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t n, cudaMemcpyKind kind, cudaStream_t stream) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMemcpyAsync");
  return ret(queue_copy(dst, src, n, kind, stream, false));
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMemcpy2D");
  // A row wider than its pitch would run into the next one.
  if (width > dpitch || width > spitch) return ret(cudaErrorInvalidPitchValue);
  // Every row is a synchronous copy of its own. With a pitch of 16 and a width of 10, rows start
  // at 0, 16 and 32, and the 6 bytes after each one stay untouched. If a row fails, the rows
  // before it have already been copied.
  for (size_t r = 0; r < height; ++r) {
    const cudaError_t e = queue_copy(static_cast<char*>(dst) + r * dpitch,
                                     static_cast<const char*>(src) + r * spitch, width, kind, nullptr, true);
    if (e != cudaSuccess) return ret(e);
  }
  return cudaSuccess;
}

cudaError_t cudaMemset(void* dst, int value, size_t n) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMemset");
  return ret(queue_memset(dst, value, n, nullptr));
}

cudaError_t cudaMemsetAsync(void* dst, int value, size_t n, cudaStream_t stream) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMemsetAsync");
  return ret(queue_memset(dst, value, n, stream));
}

// An address the runtime does not know is not an error: it is reported as unregistered with null
// pointers. Symbol storage is reported as device memory, and only pinned memory gets a host
// pointer.
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attr, const void* ptr) {
  Lock lock(mu());
  if (!attr) return ret(cudaErrorInvalidValue);
  std::memset(attr, 0, sizeof *attr);
  const Alloc* a = find_alloc(ptr, nullptr);
  attr->type = !a ? cudaMemoryTypeUnregistered : a->kind == MemKind::pinned ? cudaMemoryTypeHost : cudaMemoryTypeDevice;
  attr->device = a ? a->device : 0;
  attr->devicePointer = a ? const_cast<void*>(ptr) : nullptr;
  attr->hostPointer = a && a->kind == MemKind::pinned ? const_cast<void*>(ptr) : nullptr;
  return cudaSuccess;
}

// ---------------------------------------------------------------------------------------
// Symbols

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t n, size_t offset, cudaMemcpyKind kind) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMemcpyToSymbol");
  return ret(symbol_copy(symbol, const_cast<void*>(src), n, offset, true, kind, nullptr, true));
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t n, size_t offset,
                                    cudaMemcpyKind kind, cudaStream_t stream) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMemcpyToSymbolAsync");
  return ret(symbol_copy(symbol, const_cast<void*>(src), n, offset, true, kind, stream, false));
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t n, size_t offset, cudaMemcpyKind kind) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMemcpyFromSymbol");
  return ret(symbol_copy(symbol, dst, n, offset, false, kind, nullptr, true));
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t n, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream) {
  Lock lock(mu());
  STANDIN_FAULT("cudaMemcpyFromSymbolAsync");
  return ret(symbol_copy(symbol, dst, n, offset, false, kind, stream, false));
}

cudaError_t cudaGetSymbolAddress(void** dev_ptr, const void* symbol) {
  Lock lock(mu());
  STANDIN_FAULT("cudaGetSymbolAddress");
  // The address belongs to the current device; the same symbol gives a different one after
  // switching devices. The first call per device creates and fills the storage.
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  Var* v = var_of(symbol);
  if (!v || !dev_ptr) return ret(cudaErrorInvalidSymbol);
  *dev_ptr = var_storage(*v, dev);
  return cudaSuccess;
}

cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol) {
  Lock lock(mu());
  Var* v = var_of(symbol);
  if (!v || !size) return ret(cudaErrorInvalidSymbol);
  *size = v->size;
  return cudaSuccess;
}

// ---------------------------------------------------------------------------------------
// Streams and events

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned flags, int priority) {
  Lock lock(mu());
  STANDIN_FAULT("cudaStreamCreateWithPriority");
  return ret(stream_create(stream, flags, priority));
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
  Lock lock(mu());
  STANDIN_FAULT("cudaStreamCreateWithFlags");
  return ret(stream_create(stream, flags, 0));
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  Lock lock(mu());
  STANDIN_FAULT("cudaStreamCreate");
  return ret(stream_create(stream, cudaStreamDefault, 0));
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  Lock lock(mu());
  STANDIN_FAULT("cudaStreamDestroy");
  // The default stream is not in the table, so trying to destroy it gives an invalid-handle error.
  auto it = st().streams.find(stream);
  if (it == st().streams.end()) return ret(cudaErrorInvalidResourceHandle);
  flush(*it->second, ~0ull);  // queued work still completes
  // Keep the object: a later stream never reuses the handle, so stale handles stay invalid.
  static auto* graveyard = new std::vector<std::shared_ptr<Stream>>;
  graveyard->push_back(std::move(it->second));
  st().streams.erase(it);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  Lock lock(mu());
  STANDIN_FAULT("cudaStreamSynchronize");
  return ret(run_stream(stream));
}

// Queued work runs here: a polling loop would otherwise never see it finish.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  Lock lock(mu());
  STANDIN_FAULT("cudaStreamQuery");
  return ret(run_stream(stream));
}

cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority) {
  Lock lock(mu());
  int dev = 0;
  cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  auto s = resolve_stream(stream, dev, &e);
  if (e != cudaSuccess) return ret(e);
  if (!priority) return ret(cudaErrorInvalidValue);
  *priority = s->priority;
  return cudaSuccess;
}

cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned* flags) {
  Lock lock(mu());
  int dev = 0;
  cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  auto s = resolve_stream(stream, dev, &e);
  if (e != cudaSuccess) return ret(e);
  if (!flags) return ret(cudaErrorInvalidValue);
  *flags = s->flags;
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned) {
  Lock lock(mu());
  STANDIN_FAULT("cudaStreamWaitEvent");
  int dev = 0;
  cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  auto s = resolve_stream(stream, dev, &e);
  if (e != cudaSuccess) return ret(e);
  auto it = st().events.find(event);
  if (it == st().events.end()) return ret(cudaErrorInvalidResourceHandle);
  const Event& ev = *it->second;
  if (!ev.recorded) return cudaSuccess;  // waiting on a never-recorded event is a no-op
  // Stream and number are copied now, so the wait keeps its meaning if the event is recorded again
  // or destroyed before it runs. An event recorded at 12 and then again at 20 still makes this
  // stream wait for 12 only.
  auto other = ev.stream;
  const std::uint64_t upto = ev.seq;
  enqueue(s, [other, upto] { flush(*other, upto); }, "cudaStreamWaitEvent");
  hz_wait_event(*s, ev);
  return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* data) {
  Lock lock(mu());
  STANDIN_FAULT("cudaLaunchHostFunc");
  int dev = 0;
  cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  auto s = resolve_stream(stream, dev, &e);
  if (e != cudaSuccess) return ret(e);
  if (!fn) return ret(cudaErrorInvalidValue);
  // The function runs in stream order on whichever thread flushes the stream, with the runtime
  // lock held. Since the lock is recursive, the function may call back into the runtime from that
  // same thread.
  enqueue(s, [fn, data] { fn(data); });
  return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags) {
  Lock lock(mu());
  STANDIN_FAULT("cudaEventCreateWithFlags");
  return ret(event_create(event, flags));
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  Lock lock(mu());
  STANDIN_FAULT("cudaEventCreate");
  return ret(event_create(event, cudaEventDefault));
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  Lock lock(mu());
  STANDIN_FAULT("cudaEventDestroy");
  // A queued record of this event may still run: keep the object, drop the handle.
  auto it = st().events.find(event);
  if (it == st().events.end()) return ret(cudaErrorInvalidResourceHandle);
  static auto* graveyard = new std::vector<std::unique_ptr<Event>>;
  graveyard->push_back(std::move(it->second));
  st().events.erase(it);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  Lock lock(mu());
  STANDIN_FAULT("cudaEventRecord");
  int dev = 0;
  cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  auto it = st().events.find(event);
  if (it == st().events.end()) return ret(cudaErrorInvalidResourceHandle);
  auto s = resolve_stream(stream, dev, &e);
  if (e != cudaSuccess) return ret(e);
  Event* ev = it->second.get();
  // An event belongs to the device that was current when it was created. cudaDeviceReset relies on
  // this: flushing that device has to finish all records of its events.
  if (s->device != ev->device) return ret(cudaErrorInvalidResourceHandle);
  // recorded is set when the call is made, done only when the marker runs in the queue. Recording
  // again clears done, so an old time stamp cannot pass for the new one.
  ev->recorded = true;
  ev->done = false;
  ev->stream = s;
  // The plain pointer stays valid after cudaEventDestroy because the object is kept there. The
  // time stamp is taken when the marker runs, so an interval between two events measures the
  // execution of the work between them.
  ev->seq = enqueue(s, [ev] {
    ev->done = true;
    ev->when = std::chrono::steady_clock::now();
  }, "cudaEventRecord");
  hz_record_event(*s, *ev);
  return cudaSuccess;
}

cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned) {
  return cudaEventRecord(event, stream);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  Lock lock(mu());
  STANDIN_FAULT("cudaEventSynchronize");
  return ret(run_to_event(event));
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  Lock lock(mu());
  STANDIN_FAULT("cudaEventQuery");
  return ret(run_to_event(event));
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  Lock lock(mu());
  STANDIN_FAULT("cudaEventElapsedTime");
  auto a = st().events.find(start), b = st().events.find(end);
  if (!ms || a == st().events.end() || b == st().events.end()) return ret(cudaErrorInvalidResourceHandle);
  const Event &ea = *a->second, &eb = *b->second;
  if ((ea.flags | eb.flags) & cudaEventDisableTiming) return ret(cudaErrorInvalidResourceHandle);
  if (!ea.recorded || !eb.recorded) return ret(cudaErrorInvalidResourceHandle);
  // Both markers must have run, not merely been queued. The caller has to synchronize first, since
  // this function flushes nothing itself.
  if (!ea.done || !eb.done) return ret(cudaErrorNotReady);
  *ms = std::chrono::duration<float, std::milli>(eb.when - ea.when).count();
  return cudaSuccess;
}

// ---------------------------------------------------------------------------------------
// Functions and launches

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  Lock lock(mu());
  STANDIN_FAULT("cudaFuncSetAttribute");
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  Kernel* k = kernel_of(func);
  if (!k) return ret(cudaErrorInvalidDeviceFunction);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      // The stored value is what launch later compares the request with. On an 8.6 device without
      // an override anything up to 101376 is accepted, and a value below the default lowers the
      // limit.
      if (value < 0 || value > shared_mem_optin(st().devices[dev].desc)) return ret(cudaErrorInvalidValue);
      k->max_dynamic_smem[dev] = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // The value is only checked, not stored; -1 means no preference and 0 to 100 is a
      // percentage. cudaFuncGetAttributes keeps reporting -1.
      return value < -1 || value > 100 ? ret(cudaErrorInvalidValue) : cudaSuccess;
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
      return st().devices[dev].desc.major < 9 ? ret(cudaErrorNotSupported) : cudaSuccess;
    default:
      return cudaSuccess;
  }
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  Lock lock(mu());
  STANDIN_FAULT("cudaFuncGetAttributes");
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  Kernel* k = kernel_of(func);
  if (!k) return ret(cudaErrorInvalidDeviceFunction);
  if (!attr) return ret(cudaErrorInvalidValue);
  std::memset(attr, 0, sizeof *attr);
  const DeviceDesc& d = st().devices[dev].desc;
  attr->maxThreadsPerBlock = 1024;
  attr->numRegs = 32;
  auto lim = k->max_dynamic_smem.find(dev);
  // Reports the limit that launch will apply on this device: the stored one or the 48 KiB default.
  attr->maxDynamicSharedSizeBytes = lim == k->max_dynamic_smem.end() ? int(kDefaultSmem) : lim->second;
  // The compute capability as one number, for example 86 for 8.6. The current device determines
  // it, not the image the kernel came from.
  attr->binaryVersion = d.major * 10 + d.minor;
  attr->ptxVersion = attr->binaryVersion;
  attr->preferredShmemCarveout = -1;
  return cudaSuccess;
}

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args, size_t smem,
                             cudaStream_t stream) {
  Lock lock(mu());
  STANDIN_FAULT("cudaLaunchKernel");
  return ret(launch(kernel_of(func), grid, block, smem, stream, args, nullptr, 0));
}

cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
  Lock lock(mu());
  STANDIN_FAULT("cudaLaunchKernelExC");
  if (!config) return ret(cudaErrorInvalidValue);
  // The public launch that carries attributes such as the cluster size; the other launch entry
  // points pass none.
  return ret(launch(kernel_of(func), config->gridDim, config->blockDim, config->dynamicSmemBytes, config->stream,
                    args, config->attrs, config->numAttrs));
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const void* func, int block_size,
                                                          size_t smem) {
  Lock lock(mu());
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  if (!kernel_of(func)) return ret(cudaErrorInvalidDeviceFunction);
  if (!blocks || block_size <= 0) return ret(cudaErrorInvalidValue);
  const DeviceDesc& d = st().devices[dev].desc;
  // Example for 8.6 with 256-thread blocks and 40000 bytes of shared memory: 1536 / 256 allows 6
  // blocks, and 102400 / (40000 + 1024) allows 2, so the answer is 2.
  int n = threads_per_sm(d) / block_size;
  if (smem > 0) n = std::min<int>(n, static_cast<int>(smem_per_sm(d) / (smem + 1024)));
  *blocks = std::max(0, std::min(n, 32));
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, const void* func, int block_size,
                                                                   size_t smem, unsigned) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessor(blocks, func, block_size, smem);
}

cudaError_t cudaOccupancyMaxActiveClusters(int* clusters, const void* func, const cudaLaunchConfig_t* config) {
  Lock lock(mu());
  int dev = 0;
  const cudaError_t e = context_device(&dev);
  if (e != cudaSuccess) return ret(e);
  if (!kernel_of(func)) return ret(cudaErrorInvalidDeviceFunction);
  if (!clusters || !config) return ret(cudaErrorInvalidValue);
  // Without a cluster attribute each block is a cluster of one. If the attribute appears several
  // times, the last one counts.
  unsigned size = 1;
  for (unsigned i = 0; i < config->numAttrs; ++i)
    if (config->attrs[i].id == cudaLaunchAttributeClusterDimension) {
      const auto& c = config->attrs[i].val.clusterDim;
      size = c.x * c.y * c.z;
    }
  const DeviceDesc& d = st().devices[dev].desc;
  if (d.major < 9) return ret(cudaErrorNotSupported);
  // Too much shared memory is answered with 0 clusters rather than an error. A cluster size of 0
  // gives 0 as well, which also avoids dividing by it. With 132 multiprocessors and clusters of 4
  // the result is 33.
  const bool fits = config->dynamicSmemBytes <= static_cast<size_t>(shared_mem_optin(d));
  *clusters = fits && size ? d.multiprocessors / static_cast<int>(size) : 0;
  return cudaSuccess;
}

}  // extern "C"
