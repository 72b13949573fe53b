// Driver API functions handed out by the runtime's entry-point query (the program never
// links libcuda), and the query itself.

#include <cudaTypedefs.h>

#include <cstring>

#include "state.h"

using namespace kovra::standin;
using namespace kovra::standin::impl;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Rows come from the included table and are searched from the top, so the first row with a
// matching code wins.
struct DriverErrorName {
  int code;
  const char* name;
};
const DriverErrorName kDriverErrors[] = {
#include "driver_errors.inc"
};

// Leaves the enclosing function when take_fault() yields a nonzero code for the name, passing that
// number on as the CUresult. The do/while wrapper makes it one statement. Entry points use it
// after taking the lock.
#define DRV_FAULT(name)                                          \
  do {                                                           \
    if (int f_ = take_fault(name)) return static_cast<CUresult>(f_); \
  } while (0)

// Common gate of the entry points. ensure_devices() has to run before st().devices is read, so
// valid_device() is only meaningful after this check succeeded.
CUresult drv_check() {
  if (!st().driver_present) return CUDA_ERROR_NOT_INITIALIZED;
  ensure_devices();
  return CUDA_SUCCESS;
}

// With two devices, 0 and 1 pass while 2 and -1 fail. The -1 matters because context_ordinal()
// yields it for a null context.
bool valid_device(CUdevice d) { return d >= 0 && d < static_cast<int>(st().devices.size()); }

// Translates the result of a runtime helper into the driver's error space. Codes not listed keep
// their number through the cast. The mapping is not reversible: invalid value and invalid
// configuration both end up as CUDA_ERROR_INVALID_VALUE.
CUresult from_runtime(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return CUDA_SUCCESS;
    case cudaErrorInvalidValue: return CUDA_ERROR_INVALID_VALUE;
    case cudaErrorMemoryAllocation: return CUDA_ERROR_OUT_OF_MEMORY;
    case cudaErrorNoDevice: return CUDA_ERROR_NO_DEVICE;
    case cudaErrorInvalidDevice: return CUDA_ERROR_INVALID_DEVICE;
    case cudaErrorInsufficientDriver: return CUDA_ERROR_NOT_INITIALIZED;
    case cudaErrorInvalidResourceHandle: return CUDA_ERROR_INVALID_HANDLE;
    case cudaErrorNoKernelImageForDevice: return CUDA_ERROR_NO_BINARY_FOR_GPU;
    case cudaErrorInvalidConfiguration: return CUDA_ERROR_INVALID_VALUE;
    case cudaErrorNotSupported: return CUDA_ERROR_NOT_SUPPORTED;
    default: return static_cast<CUresult>(e);
  }
}

// ---- contexts: the calling thread's current context is a device ordinal + 1 ----------

thread_local CUcontext tl_context = nullptr;

// Undoes the encoding of sa_cuCtxCreate_v4: device 0 is the pointer value 1 and device 1 is 2,
// which leaves null free to mean "no context". The handle must never be dereferenced.
int context_ordinal(CUcontext c) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(c)) - 1; }

// ---- modules loaded from images ------------------------------------------------------

struct Module {
  // Shared with every Kernel created from this module.
  std::shared_ptr<Unit> unit;
  // Keyed by the name the caller asked for. The Kernel's address is handed out as the CUfunction,
  // so it has to stay fixed; the unique_ptr keeps it so while the map changes.
  std::map<std::string, std::unique_ptr<Kernel>> functions;
};

// The key is the address of the owned Module, which is also the CUmodule handle, so a handle is
// checked by lookup and not by dereferencing it. The map is allocated once and not destroyed at
// exit, so it stays usable during static destruction.
std::map<const void*, std::unique_ptr<Module>>& modules() {
  static auto* m = new std::map<const void*, std::unique_ptr<Module>>;
  return *m;
}
// Lookup table for CUfunction handles across all modules. The pointers do not own: the Kernels
// belong to Module::functions, so code that destroys a Kernel has to remove its entry here too.
std::map<const void*, Kernel*>& module_functions() {
  static auto* m = new std::map<const void*, Kernel*>;
  return *m;
}

// Sets the runtime's current device from the driver's current context (the same device).
void sync_current() {
  // With no driver context on this thread the runtime's own device choice stays in force. Callers
  // run this before runtime helpers that work on the current device.
  if (tl_context) current_device() = context_ordinal(tl_context);
}

}  // namespace

extern "C" {

// An unknown code both fails and sets *str to null, so a caller cannot go on using an old pointer.
// No lock is needed because the table is constant.
static CUresult CUDAAPI sa_cuGetErrorName(CUresult error, const char** str) {
  if (!str) return CUDA_ERROR_INVALID_VALUE;
  for (const auto& e : kDriverErrors)
    if (e.code == error) {
      *str = e.name;
      return CUDA_SUCCESS;
    }
  *str = nullptr;
  return CUDA_ERROR_INVALID_VALUE;
}

static CUresult CUDAAPI sa_cuGetErrorString(CUresult error, const char** str) {
  if (!str) return CUDA_ERROR_INVALID_VALUE;
  const char* name = nullptr;
  // The name lookup doubles as the test for whether the code exists at all; the name also serves
  // as the text when the runtime has none.
  if (sa_cuGetErrorName(error, &name) != CUDA_SUCCESS) {
    *str = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
  }
  // The driver's texts match the runtime's for the codes both share.
  const char* text = runtime_error_string(error);
  *str = text ? text : name;
  return CUDA_SUCCESS;
}

// The checks run in a fixed order: injected fault, flags, missing driver, then an empty device
// list. Only a flags value of 0 is accepted.
static CUresult CUDAAPI sa_cuInit(unsigned flags) {
  Lock lock(mu());
  DRV_FAULT("cuInit");
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  if (const CUresult r = drv_check()) return r;
  return st().devices.empty() ? CUDA_ERROR_NO_DEVICE : CUDA_SUCCESS;
}

// Answers with the version of the headers this was compiled against, and does so without the lock,
// a fault check or drv_check().
static CUresult CUDAAPI sa_cuDriverGetVersion(int* v) {
  if (!v) return CUDA_ERROR_INVALID_VALUE;
  *v = CUDA_VERSION;
  return CUDA_SUCCESS;
}

// A CUdevice is the ordinal itself, so a range check is all that is needed to produce one.
static CUresult CUDAAPI sa_cuDeviceGet(CUdevice* dev, int ordinal) {
  Lock lock(mu());
  DRV_FAULT("cuDeviceGet");
  if (const CUresult r = drv_check()) return r;
  if (!dev) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
  *dev = ordinal;
  return CUDA_SUCCESS;
}

static CUresult CUDAAPI sa_cuDeviceGetName(char* name, int len, CUdevice dev) {
  Lock lock(mu());
  DRV_FAULT("cuDeviceGetName");
  if (const CUresult r = drv_check()) return r;
  if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  // snprintf cuts the name to len - 1 characters and always terminates it: len 4 stores three
  // characters and the zero byte.
  std::snprintf(name, static_cast<size_t>(len), "%s", st().devices[dev].desc.name.c_str());
  return CUDA_SUCCESS;
}

static CUresult CUDAAPI sa_cuDeviceGetAttribute(int* value, CUdevice_attribute attr, CUdevice dev) {
  Lock lock(mu());
  DRV_FAULT("cuDeviceGetAttribute");
  if (const CUresult r = drv_check()) return r;
  if (!value) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  // A false result from device_attribute() is reported as an invalid value.
  return device_attribute(attr, dev, value) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Reads the state kept on the device record. An inactive context is not an error: its flags are
// returned with *active set to 0.
static CUresult CUDAAPI sa_cuDevicePrimaryCtxGetState(CUdevice dev, unsigned* flags, int* active) {
  Lock lock(mu());
  DRV_FAULT("cuDevicePrimaryCtxGetState");
  if (const CUresult r = drv_check()) return r;
  if (!flags || !active) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  *flags = st().devices[dev].ctx.flags;
  *active = st().devices[dev].ctx.active ? 1 : 0;
  return CUDA_SUCCESS;
}

// Shared body of both SetFlags forms, which differ only in refuse_active. The caller must already
// hold the lock.
static CUresult set_flags(CUdevice dev, unsigned flags, bool refuse_active) {
  if (const CUresult r = drv_check()) return r;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  // The scheduling field holds one choice, not a set: 0, 1, 2 and 4 are valid. 3 would combine
  // spin and yield, and 5 to 7 exceed blocking sync. Bits outside the mask are not checked and are
  // stored as given.
  if ((flags & CU_CTX_SCHED_MASK) > CU_CTX_SCHED_BLOCKING_SYNC || (flags & CU_CTX_SCHED_MASK) == 3)
    return CUDA_ERROR_INVALID_VALUE;
  auto& ctx = st().devices[dev].ctx;
  // Tested after the flags, so bad flags on an active context report an invalid value.
  if (refuse_active && ctx.active) return CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE;
  ctx.flags = flags;
  return CUDA_SUCCESS;
}

// The newer form may change the flags of a context that is already active.
static CUresult CUDAAPI sa_cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned flags) {
  Lock lock(mu());
  DRV_FAULT("cuDevicePrimaryCtxSetFlags");
  return set_flags(dev, flags, false);
}

// The older form fails with CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE once the context is active. It
// shares its fault name with the newer form, so an injected fault hits whichever of them is called
// next.
static CUresult CUDAAPI sa_cuDevicePrimaryCtxSetFlags_v1(CUdevice dev, unsigned flags) {
  Lock lock(mu());
  DRV_FAULT("cuDevicePrimaryCtxSetFlags");
  return set_flags(dev, flags, true);
}

// Creates no object: the handle is just the device ordinal plus one, so two calls for the same
// device return equal handles. The creation parameters and flags are ignored.
static CUresult CUDAAPI sa_cuCtxCreate_v4(CUcontext* ctx, CUctxCreateParams*, unsigned, CUdevice dev) {
  Lock lock(mu());
  DRV_FAULT("cuCtxCreate");
  if (const CUresult r = drv_check()) return r;
  if (!ctx) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  *ctx = reinterpret_cast<CUcontext>(static_cast<std::uintptr_t>(dev) + 1);
  // The new context becomes current for the calling thread, and the runtime's current device is
  // moved along with it.
  tl_context = *ctx;
  sync_current();
  return CUDA_SUCCESS;
}

// Adapts the older argument list; lock, fault check and validation all happen in the v4 form.
static CUresult CUDAAPI sa_cuCtxCreate_v2(CUcontext* ctx, unsigned flags, CUdevice dev) {
  return sa_cuCtxCreate_v4(ctx, nullptr, flags, dev);
}

static CUresult CUDAAPI sa_cuCtxGetDevice_v2(CUdevice* dev, CUcontext ctx) {
  Lock lock(mu());
  DRV_FAULT("cuCtxGetDevice");
  if (const CUresult r = drv_check()) return r;
  if (!dev) return CUDA_ERROR_INVALID_VALUE;
  // A null argument means the calling thread's current context, which is also how the v1 form
  // works.
  if (!ctx) ctx = tl_context;
  if (!ctx) {
    // The runtime's primary context of the current device, once the runtime made it.
    if (st().devices.empty() || !st().devices[current_device()].ctx.active) return CUDA_ERROR_INVALID_CONTEXT;
    *dev = current_device();
    return CUDA_SUCCESS;
  }
  // The handle is only a number, so one that decodes to no existing device is treated as an
  // invalid context.
  if (!valid_device(context_ordinal(ctx))) return CUDA_ERROR_INVALID_CONTEXT;
  *dev = context_ordinal(ctx);
  return CUDA_SUCCESS;
}

static CUresult CUDAAPI sa_cuCtxGetDevice_v1(CUdevice* dev) { return sa_cuCtxGetDevice_v2(dev, nullptr); }

static CUresult CUDAAPI sa_cuCtxSynchronize_v2(CUcontext ctx) {
  Lock lock(mu());
  DRV_FAULT("cuCtxSynchronize");
  if (const CUresult r = drv_check()) return r;
  if (!ctx) ctx = tl_context;
  // Without an explicit or current driver context, the runtime's current device is synchronised.
  const int dev = ctx ? context_ordinal(ctx) : current_device();
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_CONTEXT;
  // The flush has to come before the sticky error is read, so that an error left by work run here
  // is returned from this very call.
  flush_device(dev);
  return from_runtime(sticky_error(dev));  // a kernel that faulted lost the context
}

static CUresult CUDAAPI sa_cuCtxSynchronize_v1() { return sa_cuCtxSynchronize_v2(nullptr); }

static CUresult CUDAAPI sa_cuModuleLoadData(CUmodule* module, const void* image) {
  Lock lock(mu());
  DRV_FAULT("cuModuleLoadData");
  if (const CUresult r = drv_check()) return r;
  if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
  // context_device() below has to see the driver's device, or the image would be checked against
  // the wrong architecture.
  sync_current();
  int dev = 0;
  if (context_device(&dev) != cudaSuccess) return CUDA_ERROR_INVALID_CONTEXT;
  auto m = std::make_unique<Module>();
  m->unit = read_image(image);
  // An image that was not recognised and one that lacks code for this device get different errors.
  // Both return before *module is written, and the half-built Module is freed by its unique_ptr.
  if (!m->unit->known) return CUDA_ERROR_INVALID_IMAGE;
  const DeviceDesc& d = st().devices[dev].desc;
  if (!unit_covers(*m->unit, d.major, d.minor)) return CUDA_ERROR_NO_BINARY_FOR_GPU;
  *module = reinterpret_cast<CUmodule>(m.get());
  // std::move is only a cast here; ownership passes inside the assignment, so m.get() still gives
  // the right key on the left side.
  modules()[m.get()] = std::move(m);
  return CUDA_SUCCESS;
}

// Turns a name into a Kernel, builds it on first request and returns the same handle for later
// requests of that name from the same module.
static CUresult CUDAAPI sa_cuModuleGetFunction(CUfunction* fn, CUmodule module, const char* name) {
  Lock lock(mu());
  DRV_FAULT("cuModuleGetFunction");
  if (const CUresult r = drv_check()) return r;
  if (!fn || !name) return CUDA_ERROR_INVALID_VALUE;
  auto it = modules().find(module);
  if (it == modules().end()) return CUDA_ERROR_INVALID_HANDLE;
  const Unit& unit = *it->second->unit;
  // Only ELF images have their entry list consulted. For other images the twin lookup below is the
  // sole test of the name.
  if (unit.elf && !unit.entries.count(name)) return CUDA_ERROR_NOT_FOUND;  // no such kernel symbol
  // operator[] inserts an empty slot for a new name, so every failure after this point has to
  // erase it again.
  auto& slot = it->second->functions[name];
  if (!slot) {
    slot = std::make_unique<Kernel>();
    slot->name = name;
    // Fills in the name forms used for twin matching, and through the two pointers also the
    // signature flag and parameters.
    slot->forms = name_forms(name, &slot->has_signature, &slot->params);
    slot->unit = it->second->unit;
    if (!find_twin(slot->forms)) {
      // Removing the slot lets a later request try again, for instance after a twin was
      // registered; a slot left behind would be returned as a finished kernel. The slot reference
      // is dangling from here on.
      it->second->functions.erase(name);
      return CUDA_ERROR_NOT_FOUND;  // the stand-in knows a module's functions by their twins
    }
    // Registered only once a twin was found, so a launch cannot reach a kernel that failed the
    // lookup.
    module_functions()[slot.get()] = slot.get();
  }
  *fn = reinterpret_cast<CUfunction>(slot.get());
  return CUDA_SUCCESS;
}

static CUresult CUDAAPI sa_cuFuncSetAttribute(CUfunction fn, CUfunction_attribute attr, int value) {
  Lock lock(mu());
  DRV_FAULT("cuFuncSetAttribute");
  if (const CUresult r = drv_check()) return r;
  // An unknown or null function handle is simply not in the map, so it is rejected without being
  // dereferenced.
  auto it = module_functions().find(fn);
  if (it == module_functions().end()) return CUDA_ERROR_INVALID_HANDLE;
  sync_current();
  int dev = 0;
  if (context_device(&dev) != cudaSuccess) return CUDA_ERROR_INVALID_CONTEXT;
  // This is the one attribute with an effect; others are accepted and leave the kernel unchanged.
  if (attr == CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES) {
    // The upper limit is that of the current device, hence the context lookup first.
    if (value < 0 || value > shared_mem_optin(st().devices[dev].desc)) return CUDA_ERROR_INVALID_VALUE;
    // Stored per device: a limit set while device 0 is current leaves the entry for device 1 as it
    // was.
    it->second->max_dynamic_smem[dev] = value;
  }
  return CUDA_SUCCESS;
}

// Accepts parameters either as an array of pointers or packed in one buffer. The packed form is
// converted to the array form, so launch() only deals with one of them.
static CUresult CUDAAPI sa_cuLaunchKernel(CUfunction fn, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                                          unsigned by, unsigned bz, unsigned smem, CUstream stream, void** params,
                                          void** extra) {
  Lock lock(mu());
  DRV_FAULT("cuLaunchKernel");
  if (const CUresult r = drv_check()) return r;
  auto it = module_functions().find(fn);
  if (it == module_functions().end()) return CUDA_ERROR_INVALID_HANDLE;
  Kernel* k = it->second;
  std::vector<void*> unpacked;
  if (extra) {
    // The packed form: one parameter buffer and its size, split into the twin's arguments.
    if (params) return CUDA_ERROR_INVALID_VALUE;
    const unsigned char* buffer = nullptr;
    const std::size_t* size = nullptr;
    // The array holds key and value pairs, hence the step of two. It must end with
    // CU_LAUNCH_PARAM_END, of which only the key is read. The keys may come in either order, and
    // an unknown one fails the launch.
    for (void** e = extra;; e += 2) {
      if (e[0] == CU_LAUNCH_PARAM_END) break;
      if (e[0] == CU_LAUNCH_PARAM_BUFFER_POINTER) {
        buffer = static_cast<const unsigned char*>(e[1]);
      } else if (e[0] == CU_LAUNCH_PARAM_BUFFER_SIZE) {
        // The value is a pointer to the size, not the size itself.
        size = static_cast<const std::size_t*>(e[1]);
      } else {
        return CUDA_ERROR_INVALID_VALUE;
      }
    }
    if (!buffer || !size) return CUDA_ERROR_INVALID_VALUE;
    if (k->unit) {  // the image declares the block its entry reads
      auto declared = k->unit->param_bytes.find(k->name);
      // A mismatch with the image's declared block size is rejected before the twin is consulted;
      // entries without a declaration skip this test.
      if (declared != k->unit->param_bytes.end() && declared->second != *size) return CUDA_ERROR_INVALID_VALUE;
    }
    const auto twin = find_twin(k->forms);
    if (twin && twin->typed) {
      // The twin's offsets are applied to the buffer unchecked below, so the total size has to
      // match exactly first. The mismatch is also recorded as a problem, because the error code
      // alone would not say which sizes differ.
      if (*size != twin->param_bytes) {
        add_problem("twin '" + twin->name + "' takes a " + std::to_string(twin->param_bytes) +
                    "-byte parameter block but the launch packs " + std::to_string(*size));
        return CUDA_ERROR_INVALID_VALUE;
      }
      // Each argument becomes a pointer into the caller's buffer, with no copying: offsets 0, 8
      // and 12 give buffer, buffer + 8 and buffer + 12. The vector must outlive the launch() call,
      // which is why it is declared at function level.
      for (std::size_t off : twin->param_offsets) unpacked.push_back(const_cast<unsigned char*>(buffer + off));
      params = unpacked.data();
    } else if (twin) {
      // A raw twin is not typed, so there is no usable layout by which to split the buffer.
      add_problem("a packed parameter buffer cannot be split for the raw twin '" + twin->name + "'");
      return CUDA_ERROR_NOT_SUPPORTED;
    }
  }
  // Done just before the launch so that it goes to the device of the thread's driver context.
  sync_current();
  return from_runtime(launch(k, dim3(gx, gy, gz), dim3(bx, by, bz), smem,
                             reinterpret_cast<cudaStream_t>(stream), params, nullptr, 0));
}

// The null check comes before the lock and the fault check, so such a call does not use up an
// injected fault.
static CUresult CUDAAPI sa_cuMemAlloc_v2(CUdeviceptr* ptr, size_t bytes) {
  if (!ptr) return CUDA_ERROR_INVALID_VALUE;
  Lock lock(mu());
  DRV_FAULT("cuMemAlloc");
  sync_current();
  void* p = nullptr;
  // p starts as null and is stored even when the allocation fails, so *ptr does not keep its
  // previous content.
  const cudaError_t e = malloc_device(&p, bytes);
  *ptr = reinterpret_cast<CUdeviceptr>(p);
  return from_runtime(e);
}

// A CUdeviceptr is an integer holding the address, so a cast is enough to reach the runtime
// helper. The error it returns is translated back.
static CUresult CUDAAPI sa_cuMemsetD8_v2(CUdeviceptr dst, unsigned char value, size_t n) {
  Lock lock(mu());
  DRV_FAULT("cuMemsetD8");
  sync_current();
  return from_runtime(memset_legacy(reinterpret_cast<void*>(dst), value, n));
}

// The direction is fixed by the entry point and passed on explicitly. As with the other memory
// calls, the device is synchronised first.
static CUresult CUDAAPI sa_cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t n) {
  Lock lock(mu());
  DRV_FAULT("cuMemcpyHtoD");
  sync_current();
  return from_runtime(copy_sync(reinterpret_cast<void*>(dst), src, n, cudaMemcpyHostToDevice));
}

// Mirror of the upload: here the source is the device address and the destination is host memory.
static CUresult CUDAAPI sa_cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t n) {
  Lock lock(mu());
  DRV_FAULT("cuMemcpyDtoH");
  sync_current();
  return from_runtime(copy_sync(dst, reinterpret_cast<const void*>(src), n, cudaMemcpyDeviceToHost));
}

// ---- TMA descriptors ---------------------------------------------------------------------

namespace {
// Marks a descriptor written by sa_cuTensorMapEncodeTiled; decode_tensor_map refuses anything that
// does not begin with it.
constexpr std::uint32_t kTensorMapMagic = 0x54a3a9d1u;
// Packed into the 128 opaque bytes of a CUtensorMap.
struct StoredTensorMap {
  std::uint32_t magic;
  // The enum values are narrowed to one byte each to keep the descriptor small.
  std::uint8_t data_type, rank, interleave, swizzle, l2_promotion, oob_fill;
  // Box sizes go up to 256, one more than a byte can hold, so they need 16 bits.
  std::uint16_t box_dim[5];
  std::uint8_t element_strides[5];
  void* global_address;
  // A dimension may be exactly 2^32, which does not fit in 32 bits.
  std::uint64_t global_dim[5];
  // One fewer than the dimensions, since the innermost one has no stride of its own: rank 5 uses
  // all four.
  std::uint64_t global_strides[4];
};
// With 8-byte pointers and usual alignment the fields take 112 bytes, so little room is left for
// more.
static_assert(sizeof(StoredTensorMap) <= sizeof(CUtensorMap), "descriptor must fit a CUtensorMap");

// Size of one element in bytes. 0 stands for an unlisted type, which the encoder turns into an
// invalid value error.
int element_bytes(CUtensorMapDataType t) {
  switch (t) {
    case CU_TENSOR_MAP_DATA_TYPE_UINT8: return 1;
    case CU_TENSOR_MAP_DATA_TYPE_UINT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16: return 2;
    case CU_TENSOR_MAP_DATA_TYPE_UINT32:
    case CU_TENSOR_MAP_DATA_TYPE_INT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ: return 4;
    case CU_TENSOR_MAP_DATA_TYPE_INT64:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT64: return 8;
    default: return 0;
  }
}
}  // namespace

// The documented constraints of cuTensorMapEncodeTiled.
static CUresult CUDAAPI sa_cuTensorMapEncodeTiled(CUtensorMap* map, CUtensorMapDataType type, cuuint32_t rank,
                                                  void* address, const cuuint64_t* dims, const cuuint64_t* strides,
                                                  const cuuint32_t* box, const cuuint32_t* elem_strides,
                                                  CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                                                  CUtensorMapL2promotion l2, CUtensorMapFloatOOBfill oob) {
  Lock lock(mu());
  DRV_FAULT("cuTensorMapEncodeTiled");
  if (const CUresult r = drv_check()) return r;
  const int eb = element_bytes(type);
  if (!map || !address || !dims || !box || !elem_strides || eb == 0) return CUDA_ERROR_INVALID_VALUE;
  const bool interleaved = interleave != CU_TENSOR_MAP_INTERLEAVE_NONE;
  // Rank runs from 1 to 5, and the interleaved layouts need at least 3. This must precede the
  // loops, which index arrays of five.
  if (rank == 0 || rank > 5 || (interleaved && rank < 3)) return CUDA_ERROR_INVALID_VALUE;
  if (rank > 1 && !strides) return CUDA_ERROR_INVALID_VALUE;
  // The 32-byte interleave needs an address aligned to 32 bytes, the other modes to 16; the
  // strides follow the same rule.
  const std::uintptr_t align = interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? 32 : 16;
  if (reinterpret_cast<std::uintptr_t>(address) % align) return CUDA_ERROR_INVALID_VALUE;
  for (cuuint32_t i = 0; i < rank; ++i) {
    if (dims[i] == 0 || dims[i] > (1ull << 32)) return CUDA_ERROR_INVALID_VALUE;
    if (box[i] == 0 || box[i] > 256) return CUDA_ERROR_INVALID_VALUE;
    if (elem_strides[i] == 0 || elem_strides[i] > 8) return CUDA_ERROR_INVALID_VALUE;
  }
  // Only rank - 1 strides are read, so a rank 1 map may pass a null strides pointer.
  for (cuuint32_t i = 0; i + 1 < rank; ++i)
    if (strides[i] % (interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? 32 : 16) || strides[i] >= (1ull << 40))
      return CUDA_ERROR_INVALID_VALUE;
  // Bytes of one box row. A box of 32 four-byte elements gives 128, which passes with the 128-byte
  // swizzle but is too wide for the 64-byte one.
  const std::uint64_t inner_bytes = std::uint64_t(box[0]) * eb;
  if (!interleaved && inner_bytes % 16) return CUDA_ERROR_INVALID_VALUE;
  // 0 means that no width limit applies.
  const std::uint64_t span = swizzle == CU_TENSOR_MAP_SWIZZLE_32B   ? 32
                             : swizzle == CU_TENSOR_MAP_SWIZZLE_64B ? 64
                             : swizzle == CU_TENSOR_MAP_SWIZZLE_128B ? 128
                                                                      : 0;
  if (!interleaved && span && inner_bytes > span) return CUDA_ERROR_INVALID_VALUE;
  // The stored struct is smaller than the map, so the remaining bytes are cleared first and equal
  // inputs do not leave old data there.
  std::memset(map, 0, sizeof *map);
  StoredTensorMap s{};
  s.magic = kTensorMapMagic;
  s.data_type = static_cast<std::uint8_t>(type);
  s.rank = static_cast<std::uint8_t>(rank);
  s.global_address = address;
  for (cuuint32_t i = 0; i < rank; ++i) {
    s.global_dim[i] = dims[i];
    s.box_dim[i] = static_cast<std::uint16_t>(box[i]);
    s.element_strides[i] = static_cast<std::uint8_t>(elem_strides[i]);
    // For rank 5 the guard keeps i = 4 from writing past the four strides, and for rank 1 it
    // avoids touching a strides pointer that may be null.
    if (i + 1 < rank) s.global_strides[i] = strides[i];
  }
  s.interleave = static_cast<std::uint8_t>(interleave);
  s.swizzle = static_cast<std::uint8_t>(swizzle);
  s.l2_promotion = static_cast<std::uint8_t>(l2);
  s.oob_fill = static_cast<std::uint8_t>(oob);
  std::memcpy(map, &s, sizeof s);
  return CUDA_SUCCESS;
}

// ---- the entry-point query ------------------------------------------------------------

namespace {
struct EntryPoint {
  const char* name;
  unsigned since;  // CUDA version of this form; the newest form <= the requested version wins
  // The type is erased here, so the caller has to cast it to the signature of the version it asked
  // for.
  void* fn;
};
// A name may appear once per signature. The order of rows does not matter, because the query
// compares the version numbers.
const EntryPoint kEntryPoints[] = {
    {"cuInit", 2000, reinterpret_cast<void*>(&sa_cuInit)},
    {"cuDriverGetVersion", 2020, reinterpret_cast<void*>(&sa_cuDriverGetVersion)},
    {"cuDeviceGet", 2000, reinterpret_cast<void*>(&sa_cuDeviceGet)},
    {"cuDeviceGetName", 2000, reinterpret_cast<void*>(&sa_cuDeviceGetName)},
    {"cuDeviceGetAttribute", 2000, reinterpret_cast<void*>(&sa_cuDeviceGetAttribute)},
    {"cuDevicePrimaryCtxGetState", 7000, reinterpret_cast<void*>(&sa_cuDevicePrimaryCtxGetState)},
    {"cuDevicePrimaryCtxSetFlags", 7000, reinterpret_cast<void*>(&sa_cuDevicePrimaryCtxSetFlags_v1)},
    {"cuDevicePrimaryCtxSetFlags", 11000, reinterpret_cast<void*>(&sa_cuDevicePrimaryCtxSetFlags_v2)},
    {"cuGetErrorName", 6000, reinterpret_cast<void*>(&sa_cuGetErrorName)},
    {"cuGetErrorString", 6000, reinterpret_cast<void*>(&sa_cuGetErrorString)},
    {"cuCtxCreate", 3020, reinterpret_cast<void*>(&sa_cuCtxCreate_v2)},
    {"cuCtxCreate", 12050, reinterpret_cast<void*>(&sa_cuCtxCreate_v4)},
    {"cuCtxGetDevice", 2000, reinterpret_cast<void*>(&sa_cuCtxGetDevice_v1)},
    {"cuCtxGetDevice", 13000, reinterpret_cast<void*>(&sa_cuCtxGetDevice_v2)},
    {"cuCtxSynchronize", 2000, reinterpret_cast<void*>(&sa_cuCtxSynchronize_v1)},
    {"cuCtxSynchronize", 13000, reinterpret_cast<void*>(&sa_cuCtxSynchronize_v2)},
    {"cuModuleLoadData", 2000, reinterpret_cast<void*>(&sa_cuModuleLoadData)},
    {"cuModuleGetFunction", 2000, reinterpret_cast<void*>(&sa_cuModuleGetFunction)},
    {"cuFuncSetAttribute", 9000, reinterpret_cast<void*>(&sa_cuFuncSetAttribute)},
    {"cuLaunchKernel", 4000, reinterpret_cast<void*>(&sa_cuLaunchKernel)},
    {"cuMemAlloc", 3020, reinterpret_cast<void*>(&sa_cuMemAlloc_v2)},
    {"cuMemsetD8", 3020, reinterpret_cast<void*>(&sa_cuMemsetD8_v2)},
    {"cuMemcpyHtoD", 3020, reinterpret_cast<void*>(&sa_cuMemcpyHtoD_v2)},
    {"cuMemcpyDtoH", 3020, reinterpret_cast<void*>(&sa_cuMemcpyDtoH_v2)},
    {"cuTensorMapEncodeTiled", 12000, reinterpret_cast<void*>(&sa_cuTensorMapEncodeTiled)},
};
}  // namespace

// Looks up a function by name and version. Failures of the call itself are returned and kept in
// last_error(), while a symbol that is missing or too new is reported through *status and a null
// *fn.
cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** fn, unsigned version,
                                             unsigned long long, cudaDriverEntryPointQueryResult* status) {
  Lock lock(mu());
  if (int f = take_fault("cudaGetDriverEntryPointByVersion")) {
    if (status) *status = cudaDriverEntryPointSymbolNotFound;
    last_error() = static_cast<cudaError_t>(f);
    return static_cast<cudaError_t>(f);
  }
  if (!symbol || !fn) return last_error() = cudaErrorInvalidValue;
  *fn = nullptr;
  // Preset to the pessimistic answer; only a match, or a name without a fitting version, changes
  // it later.
  if (status) *status = cudaDriverEntryPointSymbolNotFound;
  if (!st().driver_present) return last_error() = cudaErrorInsufficientDriver;
  if (version > CUDA_VERSION) return last_error() = cudaErrorInvalidValue;
  const EntryPoint* best = nullptr;
  // Separates a name that does not exist from one whose forms are all newer than the requested
  // version.
  bool found_name = false;
  for (const auto& e : kEntryPoints) {
    if (std::strcmp(e.name, symbol) != 0) continue;
    found_name = true;
    // For cuCtxCreate, version 12000 selects the 3020 row, 12050 selects the 12050 row, and 3000
    // selects none, which gives the version status.
    if (e.since <= version && (!best || e.since > best->since)) best = &e;
  }
  // A fault named after the symbol makes it look absent altogether: both results are cleared, so
  // the preset status stands and the call still succeeds.
  if (take_fault(std::string("entry:") + symbol)) best = nullptr, found_name = false;
  if (best) {
    *fn = best->fn;
    if (status) *status = cudaDriverEntryPointSuccess;
  } else if (found_name && status) {
    *status = cudaDriverEntryPointVersionNotSufficent;
  }
  // Success only means that the query ran; the caller has to look at *fn or *status to learn
  // whether the symbol was found.
  return cudaSuccess;
}

// Asks for the newest form known to the headers this was compiled with.
cudaError_t cudaGetDriverEntryPoint(const char* symbol, void** fn, unsigned long long flags,
                                    cudaDriverEntryPointQueryResult* status) {
  return cudaGetDriverEntryPointByVersion(symbol, fn, CUDA_VERSION, flags, status);
}

}  // extern "C"

namespace kovra {
namespace standin {

// Reverses the encoding. The bytes are copied into a local struct first, so tensor_map needs no
// particular alignment, but sizeof(StoredTensorMap) bytes must be readable. A null out only tests
// for the marker.
bool decode_tensor_map(const void* tensor_map, TensorMapDesc* out) {
  StoredTensorMap s;
  std::memcpy(&s, tensor_map, sizeof s);
  if (s.magic != kTensorMapMagic) return false;
  if (!out) return true;
  *out = TensorMapDesc{};
  out->data_type = s.data_type;
  out->rank = s.rank;
  out->global_address = s.global_address;
  // The second bound protects the five-element arrays should the stored rank be larger; entries
  // beyond the rank keep the defaults from the reset above.
  for (unsigned i = 0; i < s.rank && i < 5; ++i) {
    out->global_dim[i] = s.global_dim[i];
    out->box_dim[i] = s.box_dim[i];
    out->element_strides[i] = s.element_strides[i];
    if (i < 4) out->global_strides[i] = s.global_strides[i];
  }
  out->interleave = s.interleave;
  out->swizzle = s.swizzle;
  out->l2_promotion = s.l2_promotion;
  out->oob_fill = s.oob_fill;
  return true;
}

}  // namespace standin
}  // namespace kovra
