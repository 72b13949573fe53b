/*
 * Fills a table of driver function pointers by asking the CUDA runtime for each one by name. The
 * process-wide table is built on first use, and both accessors trigger that, so the reason can be
 * read without calling cuda_driver first. The outcome is kept either way: after a failure, later
 * calls give the same null and the same reason without trying again.
 */
#include "frame/cuda_driver.h"

#include <cuda_runtime_api.h>

namespace kovra {
namespace {

// Looks one entry point up; false with the reason when the runtime or driver lacks it.
template <typename Pfn>
bool resolve_one(const char* name, Pfn& slot, std::string& reason) {
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
  // Peeking leaves the runtime's last error in place, which tells an error already pending from
  // one this lookup causes; a pending one is not cleared below.
  const cudaError_t before = cudaPeekAtLastError();
  const cudaError_t rc =
      cudaGetDriverEntryPointByVersion(name, &fn, kCudaDriverApiVersion, cudaEnableDefault, &status);
  if (rc != cudaSuccess) {
    // The failed query must not surface later as the launch error of an unrelated kernel.
    if (before == cudaSuccess) (void)cudaGetLastError();
    reason = std::string(name) + ": " + cudaGetErrorName(rc) + " (" + cudaGetErrorString(rc) + ")";
    return false;
  }
  // The query can succeed as a call and still find nothing, so the status and the pointer are
  // checked as well.
  if (status != cudaDriverEntryPointSuccess || fn == nullptr) {
    reason = std::string(name) + ": " +
             (status == cudaDriverEntryPointVersionNotSufficent
                  ? "the installed driver is too old for this entry point"
                  : "entry point not found in the driver");
    return false;
  }
  // Written only on success. The cast takes its type from the slot, so the name and the member
  // passed together must belong to the same function.
  slot = reinterpret_cast<Pfn>(fn);
  return true;
}

// A failed resolve leaves api partly filled, so ok decides whether it may be handed out.
struct Resolved {
  CudaDriverApi api;
  std::string reason;
  bool ok = false;
};

const Resolved& resolved() {
  static const Resolved* r = [] {
    auto* out = new Resolved;  // kept until exit: later static destructors may still use it
    out->ok = resolve_cuda_driver(out->api, out->reason);
    return out;
  }();
  return *r;
}

}  // namespace

bool resolve_cuda_driver(CudaDriverApi& api, std::string& reason) {
  // Cleared so that a reused string holds no old text after success. The chain below stops at the
  // first failure: if cuCtxCreate is missing, the nine entries before it are set and the reason
  // names cuCtxCreate.
  reason.clear();
  // Names without version suffix: the query picks the CUDA 13 form of each.
  return resolve_one("cuInit", api.cuInit, reason) &&
         resolve_one("cuDriverGetVersion", api.cuDriverGetVersion, reason) &&
         resolve_one("cuDeviceGet", api.cuDeviceGet, reason) &&
         resolve_one("cuDeviceGetName", api.cuDeviceGetName, reason) &&
         resolve_one("cuDeviceGetAttribute", api.cuDeviceGetAttribute, reason) &&
         resolve_one("cuDevicePrimaryCtxGetState", api.cuDevicePrimaryCtxGetState, reason) &&
         resolve_one("cuDevicePrimaryCtxSetFlags", api.cuDevicePrimaryCtxSetFlags, reason) &&
         resolve_one("cuGetErrorName", api.cuGetErrorName, reason) &&
         resolve_one("cuGetErrorString", api.cuGetErrorString, reason) &&
         resolve_one("cuCtxCreate", api.cuCtxCreate, reason) &&
         resolve_one("cuCtxGetDevice", api.cuCtxGetDevice, reason) &&
         resolve_one("cuCtxSynchronize", api.cuCtxSynchronize, reason) &&
         resolve_one("cuModuleLoadData", api.cuModuleLoadData, reason) &&
         resolve_one("cuModuleGetFunction", api.cuModuleGetFunction, reason) &&
         resolve_one("cuFuncSetAttribute", api.cuFuncSetAttribute, reason) &&
         resolve_one("cuLaunchKernel", api.cuLaunchKernel, reason) &&
         resolve_one("cuMemAlloc", api.cuMemAlloc, reason) &&
         resolve_one("cuMemsetD8", api.cuMemsetD8, reason) &&
         resolve_one("cuMemcpyHtoD", api.cuMemcpyHtoD, reason) &&
         resolve_one("cuMemcpyDtoH", api.cuMemcpyDtoH, reason) &&
         resolve_one("cuTensorMapEncodeTiled", api.cuTensorMapEncodeTiled, reason);
}

const CudaDriverApi* cuda_driver() {
  // One missing function makes the whole table unavailable, so callers test a single pointer and
  // not each member.
  const Resolved& r = resolved();
  return r.ok ? &r.api : nullptr;
}

const std::string& cuda_driver_unavailable_reason() { return resolved().reason; }

}  // namespace kovra
