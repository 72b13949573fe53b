#pragma once

// The CUDA driver API, reached at run time only. The program never links libcuda: every
// driver function is looked up once per process through the runtime's entry-point query
// (cudaGetDriverEntryPointByVersion), so the program starts, prints help and lists nothing
// on a machine without a driver, and the test runtime can serve the same table.
//
// Members carry the function's plain name. cuda.h maps some of those names to their
// versioned symbols (cuMemAlloc -> cuMemAlloc_v2, cuCtxCreate -> cuCtxCreate_v4, ...);
// the member is renamed the same way everywhere, so `api->cuMemAlloc(...)` just works.
// Every entry point is the CUDA 13 form of the function, including the two that take an
// explicit context in 13.0: cuCtxGetDevice(&dev, ctx) and cuCtxSynchronize(ctx), where a
// null context means the calling thread's current one.

#include <cuda.h>
#include <cudaTypedefs.h>

#include <string>

namespace kovra {

struct CudaDriverApi {
  // Initialisation, devices, primary contexts, error texts.
  PFN_cuInit_v2000 cuInit = nullptr;
  PFN_cuDriverGetVersion_v2020 cuDriverGetVersion = nullptr;
  PFN_cuDeviceGet_v2000 cuDeviceGet = nullptr;
  PFN_cuDeviceGetName_v2000 cuDeviceGetName = nullptr;
  PFN_cuDeviceGetAttribute_v2000 cuDeviceGetAttribute = nullptr;
  PFN_cuDevicePrimaryCtxGetState_v7000 cuDevicePrimaryCtxGetState = nullptr;
  PFN_cuDevicePrimaryCtxSetFlags_v11000 cuDevicePrimaryCtxSetFlags = nullptr;
  PFN_cuGetErrorName_v6000 cuGetErrorName = nullptr;
  PFN_cuGetErrorString_v6000 cuGetErrorString = nullptr;
  // Own contexts (finder self-test and benchmark).
  PFN_cuCtxCreate_v12050 cuCtxCreate = nullptr;
  PFN_cuCtxGetDevice_v13000 cuCtxGetDevice = nullptr;
  PFN_cuCtxSynchronize_v13000 cuCtxSynchronize = nullptr;
  // Kernel images loaded at run time.
  PFN_cuModuleLoadData_v2000 cuModuleLoadData = nullptr;
  PFN_cuModuleGetFunction_v2000 cuModuleGetFunction = nullptr;
  PFN_cuFuncSetAttribute_v9000 cuFuncSetAttribute = nullptr;
  PFN_cuLaunchKernel_v4000 cuLaunchKernel = nullptr;
  // Memory.
  PFN_cuMemAlloc_v3020 cuMemAlloc = nullptr;
  PFN_cuMemsetD8_v3020 cuMemsetD8 = nullptr;
  PFN_cuMemcpyHtoD_v3020 cuMemcpyHtoD = nullptr;
  PFN_cuMemcpyDtoH_v3020 cuMemcpyDtoH = nullptr;
  // TMA descriptors.
  PFN_cuTensorMapEncodeTiled_v12000 cuTensorMapEncodeTiled = nullptr;
};

// The CUDA version whose entry points the table holds.
constexpr unsigned kCudaDriverApiVersion = 13000;

// The process-wide table, resolved on first call (thread-safe) and kept until exit.
// nullptr when there is no usable driver; cuda_driver_unavailable_reason() then says why.
const CudaDriverApi* cuda_driver();

// Why cuda_driver() is nullptr: the first entry point that could not be resolved, with the
// runtime's answer. Empty while the table is available (or not yet resolved).
const std::string& cuda_driver_unavailable_reason();

// Resolves every entry point into `api`. On the first failure returns false and sets
// `reason`; entries after it stay null. cuda_driver() is this, run once.
bool resolve_cuda_driver(CudaDriverApi& api, std::string& reason);

}  // namespace kovra
