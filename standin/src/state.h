#pragma once

// Internal state of the stand-in, shared by the runtime and driver halves. Everything is
// guarded by one recursive mutex: registration runs in static constructors, twins run
// under it, and the stand-in is deterministic rather than parallel.

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "standin/standin.h"

namespace kovra {
namespace standin {
namespace impl {

std::recursive_mutex& mu();

struct Op {
  std::uint64_t seq = 0;
  std::function<void()> run;
};

// Vector clock of the hazard checker: entry i is the count of operations of stream i that
// are ordered before the holder.
using VClock = std::vector<std::uint64_t>;

struct Stream {
  const void* handle = nullptr;  // null for a legacy stream
  int device = 0;
  unsigned flags = 0;
  int priority = 0;
  bool legacy = false;
  std::deque<Op> queue;
  std::uint64_t last_seq = 0;  // seq of the last op enqueued
  std::uint64_t done_seq = 0;  // seq of the last op run
  std::uint32_t hz_id = 0;      // hazard checker's index (0: not yet given)
  std::uint64_t hz_count = 0;   // operations issued on it while checking
  VClock hz_clock;
};

struct Event {
  int device = 0;
  unsigned flags = 0;
  bool recorded = false;
  bool done = false;
  std::shared_ptr<Stream> stream;
  std::uint64_t seq = 0;
  std::chrono::steady_clock::time_point when;
  VClock hz_clock;  // what the latest record covers
};

// Machine code of one registered unit (or loaded module), read from its fat binary.
struct Unit {
  bool known = false;              // false: no readable fat binary; every device accepted
  std::vector<int> sass;           // architectures with machine code (10*major+minor)
  std::vector<bool> sass_specific; // arch-specific ("a") images run only on that exact one
  std::vector<int> ptx;            // PTX architectures (compiled on any newer device)
  // Entry -> declared parameter bytes, from a cubin's per-function info (loaded modules).
  std::map<std::string, std::size_t> param_bytes;
  bool elf = false;                // a loaded ELF cubin: `entries` lists its kernels
  std::set<std::string> entries;   // global function symbols of that cubin
};

struct Kernel {
  std::string name;                // mangled device name as registered
  std::vector<std::string> forms;  // lookup forms, most specific first
  bool has_signature = false;
  std::vector<std::string> params; // demangled parameter types
  std::shared_ptr<Unit> unit;
  std::map<int, int> max_dynamic_smem;  // per device, from the function attribute
  std::uint64_t twin_generation = ~0ull;
  std::shared_ptr<const detail::TwinEntry> twin;
};

struct Var {
  std::string name;
  char* host = nullptr;
  std::size_t size = 0;
  bool constant = false;
  std::vector<std::string> forms;
  std::map<int, char*> per_device;  // the variable's storage on each device
};
// The variable's storage on `device`, created from the host shadow's initial bytes.
char* var_storage(Var& v, int device);

enum class MemKind { device, pinned, symbol };
struct Alloc {
  std::size_t size = 0;
  MemKind kind = MemKind::device;
  int device = 0;
};

struct Device {
  DeviceDesc desc;
  PrimaryContext ctx;
  std::shared_ptr<Stream> legacy;
  std::size_t allocated = 0;
  cudaError_t sticky = cudaSuccess;  // a failed kernel corrupts the context until reset
};

struct Fault {
  std::string function;
  int countdown = 0;
  int code = 0;
};

struct State {
  bool devices_initialised = false;
  std::vector<Device> devices;
  bool driver_present = true;
  std::map<const void*, std::unique_ptr<Kernel>> kernels;  // by host stub
  std::map<std::string, Kernel*> kernels_by_name;           // by mangled name (first wins)
  std::map<const void*, std::unique_ptr<Var>> vars;         // by host shadow
  std::multimap<std::string, Var*> vars_by_name;
  std::map<std::uintptr_t, Alloc> allocs;                   // by base address
  std::map<const void*, std::shared_ptr<Stream>> streams;
  std::map<const void*, std::unique_ptr<Event>> events;
  std::map<std::string, std::shared_ptr<const detail::TwinEntry>> twins;
  std::uint64_t twin_generation = 0;
  std::vector<LaunchRecord> log;
  bool keep_log = true;
  std::vector<Fault> faults;
  std::vector<std::string> problems;
  BlockOrder block_order = BlockOrder::linear;
  std::uint64_t block_seed = 1;
  std::uint64_t next_seq = 1;
  std::map<std::string, detail::AccessFn> access_decls;
  // Hazard checker.
  bool hazard = false;
  std::uint64_t interleave_state = 0;  // 0: no randomised interleaving
  std::uint32_t hz_next_id = 1;
  // What each host thread has waited for. A wait orders the later work of the thread that
  // waited only: ordering through the program's own locks is not seen.
  std::map<std::thread::id, VClock> hz_host;
  std::set<std::thread::id> hz_issuers;  // threads that queued checked work
  struct HzAccess {
    std::uint32_t stream = 0;
    std::uint64_t count = 0;
    const void* handle = nullptr;
    std::uintptr_t begin = 0, end = 0;
    bool write = false;
    std::shared_ptr<const std::string> label;
  };
  std::vector<HzAccess> hz_history;
  std::vector<Race> races;
  std::vector<Activity> activity;
};

State& st();
void ensure_devices();

// Calling thread's current device, last runtime error and the device of the running twin.
int& current_device();
cudaError_t& last_error();
int& executing_device();
std::string& executing_kernel();

// Pending fault for `function` (0 when none); counts the call.
int take_fault(const std::string& function);
int take_launch_fault(const Kernel& k, const char* prefix = "launch");
// The sticky error of a device (success when none).
cudaError_t sticky_error(int device);
void add_problem(const std::string& text);

// Lookup forms of a device name: mangled, without the -rdc static prefix, demangled,
// demangled without parameters (and return type), and that without template arguments.
std::vector<std::string> name_forms(const std::string& mangled, bool* has_signature,
                                    std::vector<std::string>* params);
std::shared_ptr<const detail::TwinEntry> find_twin(const std::vector<std::string>& forms);
bool forms_match(const std::vector<std::string>& forms, const std::string& name);

// Architectures in a fat binary or an ELF cubin image.
std::shared_ptr<Unit> read_image(const void* image);
bool unit_covers(const Unit& u, int major, int minor);

// Memory.
void* allocate(std::size_t bytes, MemKind kind, int device);
const Alloc* find_alloc(const void* p, std::uintptr_t* base);
// true when [p, p+n) lies inside one device (or symbol) allocation.
bool in_device_memory(const void* p, std::size_t n);
bool is_device_pointer(const void* p);
bool in_host_visible_memory(const void* p, std::size_t n);  // pinned or device range

// Hazard checker (no-ops while it is off). hz_issue records one operation about to be
// queued on `s` with its ranges; the joins follow stream waits and host waits.
void hz_issue(Stream& s, const std::string& label, const AccessList& accesses);
void hz_record_event(Stream& s, Event& ev);
void hz_wait_event(Stream& s, const Event& ev);
void hz_host_waits_stream(Stream& s);
void hz_note(Activity::Kind kind, const std::string& kernel, const Stream& s);
void hz_host_waits_event(const Event& ev);
void hz_host_waits_device(int device);
// Randomised interleaving before a host wait on `device`.
void hz_interleave(int device);
// Ranges of a launch: the kernel's declaration, else its typed twin's pointer parameters.
AccessList hz_launch_accesses(const Kernel& k, const detail::TwinEntry& twin, const LaunchCtx& ctx,
                              void** args);

// Streams.
std::shared_ptr<Stream> resolve_stream(cudaStream_t s, int device, cudaError_t* err);
std::uint64_t enqueue(const std::shared_ptr<Stream>& s, std::function<void()> run, const char* label = nullptr,
                      const AccessList& accesses = {});
void flush(Stream& s, std::uint64_t upto);
void flush_device(int device);
void flush_all();

// Current device, with its primary context made active (the runtime's implicit
// initialisation). Returns a runtime error when there is no usable device.
cudaError_t context_device(int* device);
cudaError_t device_check();

// The runtime's memory calls without their fault counting (the driver's own names count).
cudaError_t malloc_device(void** ptr, std::size_t size);
cudaError_t copy_sync(void* dst, const void* src, std::size_t n, cudaMemcpyKind kind);
cudaError_t memset_legacy(void* dst, int value, std::size_t n);

// Kernel launch shared by the runtime entry points and cuLaunchKernel.
cudaError_t launch(Kernel* k, dim3 grid, dim3 block, std::size_t smem, cudaStream_t stream,
                   void** args, const cudaLaunchAttribute* attrs, unsigned num_attrs);

// Device attribute values (cudaDevAttr and CU_DEVICE_ATTRIBUTE share numbers).
bool device_attribute(int attr, int device, int* value);
int shared_mem_optin(const DeviceDesc& d);

const char* runtime_error_name(int code);
const char* runtime_error_string(int code);

}  // namespace impl
}  // namespace standin
}  // namespace kovra
