#pragma once

// Test API of the CPU stand-in of the CUDA platform (runtime, driver entry points, devices).
// Test executables link the stand-in in place of the CUDA runtime; kernel launches run CPU
// "twins" registered here by the kernel's device name. See standin/README.md.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kovra {
namespace standin {

// ---------------------------------------------------------------------------------------
// Fake devices

struct DeviceDesc {
  std::string name = "NVIDIA GeForce RTX 4090";
  int major = 8;
  int minor = 9;
  int multiprocessors = 128;
  std::uint64_t memory_bytes = 24ull << 30;
  int pci_domain = 0;
  int pci_bus = -1;            // -1: ordinal + 1
  int pci_device = 0;
  unsigned pci_device_id = 0;  // PCI device id of the GPU (e.g. 0x2684); 0: unknown
  int l2_cache_bytes = 0;      // 0: a default for the capability
  int shared_mem_optin = 0;    // opt-in shared memory per block; 0: the capability's value
};

// Parses the KOVRA_STANDIN_DEVICES syntax: ';'-separated "major.minor:name:sms:memory_gib"
// (memory may be fractional). Throws std::invalid_argument on a malformed entry.
std::vector<DeviceDesc> parse_devices(const std::string& text);

// Replaces the fake devices (an empty list: no device, as on a machine without a GPU).
// Drops all streams, events, contexts and pending work; allocations stay live.
void set_devices(const std::vector<DeviceDesc>& devices);
std::vector<DeviceDesc> devices();
// The devices of KOVRA_STANDIN_DEVICES (unset: one RTX 4090-like 8.9 device).
std::vector<DeviceDesc> default_devices();

// false: behave like the real runtime on a machine without a driver (every call 35).
void set_driver_present(bool present);

// Primary context of a device as the driver stand-in keeps it.
struct PrimaryContext {
  unsigned flags = 0;
  bool active = false;
};
PrimaryContext primary_context(int device);
void set_primary_context(int device, PrimaryContext state);

// Resets devices to default_devices(), the driver to present, and clears the launch log,
// faults, block order, the last error of the calling thread and the problem list.
// Twins and allocations are kept.
void reset();

// ---------------------------------------------------------------------------------------
// Twins

struct LaunchCtx {
  std::string kernel;  // registered device name (mangled)
  dim3 grid;
  dim3 block;
  std::size_t shared_mem = 0;
  cudaStream_t stream = nullptr;
  int device = 0;
  std::vector<cudaLaunchAttribute> attributes;  // cudaLaunchKernelExC only
};

struct BlockCtx {
  const LaunchCtx& launch;
  dim3 block_idx;
};

using DeferredWork = std::function<void(const LaunchCtx&)>;
// Reads the arguments it needs from `args` during the launch and returns the work to run
// later in stream order.
using RawTwin = std::function<DeferredWork(const LaunchCtx&, void** args)>;

namespace detail {
struct TwinEntry {
  std::string name;
  std::vector<std::string> param_types;  // demangled; empty and !typed for raw twins
  bool typed = false;
  std::size_t param_bytes = 0;  // typed: the parameter block the arguments form
  std::vector<std::size_t> param_offsets;  // typed: each argument's offset in that block
  // Copies the arguments at launch; returns the deferred work.
  std::function<DeferredWork(const LaunchCtx&, void** args)> bind;
};
void add_twin(TwinEntry entry);
std::string demangle_type(const std::type_info& t);

template <typename... A, std::size_t... I>
std::tuple<std::decay_t<A>...> copy_args(void** args, std::index_sequence<I...>) {
  return std::tuple<std::decay_t<A>...>(*static_cast<std::decay_t<A>*>(args[I])...);
}
// Bytes of a kernel parameter block of these types (each aligned to its type, in order).
template <typename... A>
constexpr std::size_t param_block_bytes() {
  std::size_t end = 0;
  ((end = (end + alignof(A) - 1) / alignof(A) * alignof(A) + sizeof(A)), ...);
  return end;
}
// Offsets of the arguments in that block.
template <typename... A>
std::vector<std::size_t> param_block_offsets() {
  std::vector<std::size_t> offsets;
  std::size_t end = 0;
  ((end = (end + alignof(A) - 1) / alignof(A) * alignof(A), offsets.push_back(end), end += sizeof(A)), ...);
  return offsets;
}
template <typename... A>
TwinEntry typed_entry(std::string name) {
  TwinEntry e;
  e.name = std::move(name);
  e.typed = true;
  e.param_types = {demangle_type(typeid(std::decay_t<A>))...};
  e.param_bytes = param_block_bytes<std::decay_t<A>...>();
  e.param_offsets = param_block_offsets<std::decay_t<A>...>();
  return e;
}
}  // namespace detail

// A twin of the whole grid: fn(ctx, kernel arguments...). The parameter types must be the
// kernel's (checked against its demangled signature when it has one).
template <typename... A>
void register_twin(std::string name, void (*fn)(const LaunchCtx&, A...)) {
  auto e = detail::typed_entry<A...>(std::move(name));
  e.bind = [fn](const LaunchCtx&, void** args) -> DeferredWork {
    auto copied = std::make_shared<std::tuple<std::decay_t<A>...>>(
        detail::copy_args<A...>(args, std::index_sequence_for<A...>{}));
    return [fn, copied](const LaunchCtx& ctx) {
      std::apply([&](auto&... a) { fn(ctx, a...); }, *copied);
    };
  };
  detail::add_twin(std::move(e));
}

// Visits the blocks of a launch in the current block order (see set_block_order).
void for_each_block(const LaunchCtx& ctx, const std::function<void(const dim3&)>& fn);

// A twin run once per thread block: fn(block ctx, kernel arguments...).
template <typename... A>
void register_block_twin(std::string name, void (*fn)(const BlockCtx&, A...)) {
  auto e = detail::typed_entry<A...>(std::move(name));
  e.bind = [fn](const LaunchCtx&, void** args) -> DeferredWork {
    auto copied = std::make_shared<std::tuple<std::decay_t<A>...>>(
        detail::copy_args<A...>(args, std::index_sequence_for<A...>{}));
    return [fn, copied](const LaunchCtx& ctx) {
      for_each_block(ctx, [&](const dim3& b) {
        BlockCtx bc{ctx, b};
        std::apply([&](auto&... a) { fn(bc, a...); }, *copied);
      });
    };
  };
  detail::add_twin(std::move(e));
}

// An unchecked twin for kernels whose parameter types cannot be named (CUTLASS/CuTe).
void register_raw_twin(std::string name, RawTwin twin);

// Device memory as a running twin reaches it, as a GPU would: [p, p + bytes) must lie inside
// one live device or mapped pinned allocation. Otherwise the kernel has made an illegal
// access: null is returned (the twin must stop), and the device's context records
// cudaErrorIllegalAddress, reported by the next synchronisation and by every later call on
// that device until cudaDeviceReset.
void* device_range(const void* p, std::size_t bytes);
template <typename T>
T* device_span(T* p, std::size_t count) {
  return static_cast<T*>(device_range(p, count * sizeof(T)));
}

void remove_twin(const std::string& name);

// The names a kernel (or device variable) with this registered device name answers to,
// most specific first (see README): handy to find what to register a twin under.
std::vector<std::string> lookup_names(const std::string& device_name);

// Registers a twin from a test source at static-initialisation time:
//   KOVRA_STANDIN_TWIN("vorex_turing::fill_int8_kernel", fill_int8_twin);
#define KOVRA_STANDIN_CONCAT2(a, b) a##b
#define KOVRA_STANDIN_CONCAT(a, b) KOVRA_STANDIN_CONCAT2(a, b)
#define KOVRA_STANDIN_TWIN(name, fn)                                                         \
  static const bool KOVRA_STANDIN_CONCAT(kovra_standin_twin_, __LINE__) =                    \
      (::kovra::standin::register_twin(name, fn), true)
#define KOVRA_STANDIN_BLOCK_TWIN(name, fn)                                                   \
  static const bool KOVRA_STANDIN_CONCAT(kovra_standin_block_twin_, __LINE__) =              \
      (::kovra::standin::register_block_twin(name, fn), true)

enum class BlockOrder { linear, shuffled };
// Order in which block twins visit blocks; shuffled is a fixed permutation per seed.
void set_block_order(BlockOrder order, std::uint64_t seed = 1);

// ---------------------------------------------------------------------------------------
// Launch log

struct LaunchRecord {
  std::string kernel;  // registered device name
  std::string twin;    // name of the twin that ran it; empty when refused
  dim3 grid;
  dim3 block;
  std::size_t shared_mem = 0;
  cudaStream_t stream = nullptr;
  int device = 0;
  int result = 0;      // cudaError_t (or CUresult for cuLaunchKernel) of the launch call
};
std::vector<LaunchRecord> launch_log();
void clear_launch_log();
// Whether launches are logged (on unless turned off; reset() does not change it). The whole
// program on the stand-in turns it off: nothing there reads the log, which would otherwise
// grow with every launch for as long as the program mines.
void keep_launch_log(bool keep);
// Launches whose kernel name (any lookup form, see README) is `name`.
std::vector<LaunchRecord> launches_of(const std::string& name);

// Stand-in refusals that are test set-up faults (no twin, twin signature mismatch); each
// is also printed to standard error.
std::vector<std::string> problems();

// ---------------------------------------------------------------------------------------
// Fault injection

// Call `nth` (1 = the next one) of `function` from now on fails with `code`. `function` is
// a runtime or driver function name ("cudaMalloc", "cuInit", "cudaMemcpyAsync"), "launch"
// (any kernel launch), "launch:<kernel name>" (lookup forms as for twins), "run" or
// "run:<kernel name>" (the launch succeeds, but the kernel faults when it runs: it writes
// nothing and its device's context is lost, so every later call on that device returns
// `code` until cudaDeviceReset), or "entry:<cuName>" (that driver entry point is missing).
void inject_fault(const std::string& function, int nth, int code);
void clear_faults();

// ---------------------------------------------------------------------------------------
// Memory, symbols, queued work

std::size_t live_allocations();       // device + pinned host allocations not yet freed
std::size_t live_allocation_bytes();
// Work queued on streams and not yet run (all devices).
std::size_t pending_operations();

// Address of a __device__/__constant__ variable on the device running the current twin
// (outside a twin: the calling thread's current device). `name` is the registered device
// name: plain for global scope, mangled for namespaced ones.
void* symbol_address(const std::string& name);
template <typename T>
T& symbol_as(const std::string& name) {
  return *static_cast<T*>(symbol_address(name));
}

// Architectures (10*major+minor) of machine code each registered unit carries, for the
// unit that registered `kernel` (any lookup form). Empty when unknown.
std::vector<int> kernel_architectures(const std::string& kernel);

// ---------------------------------------------------------------------------------------
// Cross-stream hazards

// One device (or pinned) byte range an operation reads or writes.
struct MemoryAccess {
  const void* ptr = nullptr;
  std::size_t bytes = 0;
  bool write = false;
};
using AccessList = std::vector<MemoryAccess>;
inline MemoryAccess reads(const void* p, std::size_t bytes) { return {p, bytes, false}; }
inline MemoryAccess writes(const void* p, std::size_t bytes) { return {p, bytes, true}; }
// Bytes from p to the end of the allocation that holds it (0 outside every allocation).
std::size_t bytes_to_allocation_end(const void* p);

// What a kernel reads and writes, declared beside its twin (see README). Without a
// declaration a typed twin's pointer parameters count: const pointee read, other written,
// each to the end of its allocation.
template <typename... A>
void declare_access(std::string name, AccessList (*fn)(const LaunchCtx&, A...));
void declare_raw_access(std::string name, std::function<AccessList(const LaunchCtx&, void** args)> fn);

// Two operations on different streams whose ranges overlap, one of them writing, with no
// stream order, event wait or host synchronisation between them.
struct Race {
  std::string first, second;  // labels: the kernel's name or the copy or memset
  const void* first_ptr = nullptr;
  const void* second_ptr = nullptr;
  std::size_t first_bytes = 0, second_bytes = 0;
  bool first_write = false, second_write = false;
  cudaStream_t first_stream = nullptr, second_stream = nullptr;
  std::string text;  // the whole report, one line
};

// Hazard checking (off after reset()): every copy, memset and kernel launch records its
// ranges, and an unordered overlapping pair is recorded as a Race (and printed to standard
// error). A host wait orders only the later work of the thread that waited: an order the
// program makes through its own locks between threads is not seen. With a non-zero seed every host wait first runs random prefixes of the other
// streams of its device, so work that nothing orders may run before or after what it races
// with: a missing wait shows as a wrong result too. `constant`-memory symbols are not
// tracked (the program reloads one hash key with the same value from several streams).
void set_hazard_checking(bool on, std::uint64_t interleave_seed = 0);
std::vector<Race> races();
void clear_races();

// While hazard checking is on: the kernel launches, copies and host waits in the order the program
// made them (what the program queued before it waited).
struct Activity {
  enum Kind { launch, copy, host_waits_stream, host_waits_event } kind = launch;
  std::string kernel;              // launch: the kernel's readable name; copy: "cudaMemcpyAsync HtoD 32 bytes"
  cudaStream_t stream = nullptr;   // the launch's stream, the stream waited for, or the event's
};
std::vector<Activity> activity_log();

namespace detail {
using AccessFn = std::function<AccessList(const LaunchCtx&, void** args)>;
void add_access(std::string name, AccessFn fn);
}  // namespace detail

template <typename... A>
void declare_access(std::string name, AccessList (*fn)(const LaunchCtx&, A...)) {
  detail::add_access(std::move(name), [fn](const LaunchCtx& ctx, void** args) {
    auto copied = detail::copy_args<A...>(args, std::index_sequence_for<A...>{});
    return std::apply([&](auto&... a) { return fn(ctx, a...); }, copied);
  });
}

// ---------------------------------------------------------------------------------------
// Driver stand-in

// What cuTensorMapEncodeTiled stored in a CUtensorMap.
struct TensorMapDesc {
  int data_type = 0;
  unsigned rank = 0;
  void* global_address = nullptr;
  std::uint64_t global_dim[5] = {};
  std::uint64_t global_strides[4] = {};
  unsigned box_dim[5] = {};
  unsigned element_strides[5] = {};
  int interleave = 0;
  int swizzle = 0;
  int l2_promotion = 0;
  int oob_fill = 0;
};
bool decode_tensor_map(const void* tensor_map, TensorMapDesc* out);

}  // namespace standin
}  // namespace kovra
