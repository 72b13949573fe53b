/*
 * Loads a GPU kernel through the CUDA driver API, keeps the function or the failure per device,
 * and launches it for mining jobs. The function map is shared by the process under a mutex, while
 * the path decision is thread-local: the thread that mines must itself have called
 * note_extgemm_path, with the same device current. When extgemm_mine returns false, *result is
 * untouched; when it returns true, *result holds the status.
 */
#include "backends/extgemm.h"

#include <cuda.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backends/extgemm/extgemm_params.h"
#include "backends/tensor_core/tc_tma_maps.h"
#include "frame/cuda_driver.h"
#include "frame/log.h"
#include "frame/util.h"

namespace kovra {

namespace {

constexpr int kLaunchFailure = 719;  // cudaErrorLaunchFailure

struct Cache {
  // Held during the whole load, so two threads asking for one device cannot load its module twice;
  // threads asking for other devices wait too.
  std::mutex mu;
  std::map<int, CUfunction> functions;  // null: the load failed; never retried
};

Cache& cache() {
  static Cache* c = new Cache;  // lives until exit: mining threads may still launch
  return *c;
}

std::string driver_error(CUresult rc) {
  const char* name = nullptr;
  const CudaDriverApi* api = cuda_driver();
  if (api != nullptr && api->cuGetErrorName != nullptr) api->cuGetErrorName(rc, &name);
  return std::to_string(int(rc)) + (name != nullptr ? std::string(" ") + name : std::string());
}

// The driver's refusal of the image: the CUresult line the finder gate's warning points at.
void report_load_failure(const char* step, CUresult rc) {
  std::fprintf(stderr, "[extgemm] %s failed: CUresult %s\n", step, driver_error(rc).c_str());
}

// Loads the kernel for the current device; null on any failure. Called under the mutex.
CUfunction load_for_current_device(int device) {
  const CudaDriverApi* api = cuda_driver();
  if (api == nullptr) return nullptr;
  KernelImageFile file;
  const uint8_t* image = nullptr;
  size_t image_size = 0;
  const char* path = std::getenv("VOREX_EXTGEMM_KERNEL");
  // An empty variable counts as unset and selects the built-in image.
  if (path != nullptr && path[0] != '\0') {
    int major = 0, minor = 0;
    cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device);
    cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device);
    if (!read_kernel_image_file("VOREX_EXTGEMM_KERNEL", path, major, minor, file)) {
      log_line(LogLevel::kWarn, "gemm",
               "extgemm_image_refused path=" + quoted_log_text(path) + " reason=" + quoted_log_text(file.error));
      return nullptr;
    }
    // The pointer comes from file, which is declared outside this block so that it is still alive
    // at cuModuleLoadData.
    image = file.data();
    image_size = file.size;
  } else if (const EmbeddedCubin* builtin = extgemm_builtin_image()) {
    image = builtin->bytes;
    image_size = builtin->size;
  }
  if (image == nullptr || image_size == 0) return nullptr;
  CUmodule module = nullptr;
  CUresult rc = api->cuModuleLoadData(&module, image);
  if (rc != CUDA_SUCCESS) {
    report_load_failure("cuModuleLoadData", rc);
    return nullptr;
  }
  CUfunction fn = nullptr;
  rc = api->cuModuleGetFunction(&fn, module, kExtgemmEntry);
  if (rc != CUDA_SUCCESS) {  // the module stays loaded
    report_load_failure("cuModuleGetFunction", rc);
    return nullptr;
  }
  (void)api->cuFuncSetAttribute(fn, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES,
                                kExtgemmDynamicSmem);
  return fn;
}

// The device's entry, loading it on first use.
CUfunction function_for(int device) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.functions.find(device);
  if (it != c.functions.end()) return it->second;
  // The module loads into the current context, so device must already be current; callers pass
  // what cudaGetDevice reported.
  CUfunction fn = load_for_current_device(device);
  c.functions.emplace(device, fn);
  return fn;
}

// The default of -1 matches no real device, so a thread that has noted nothing gets false.
struct PathNote {
  int device = -1;
  bool external = false;
};
thread_local PathNote t_path;

}  // namespace

bool extgemm_available(int device) {
  int previous = -1;
  if (device >= 0) {
    (void)cudaGetDevice(&previous);
    (void)cudaSetDevice(device);
  }
  int current = 0;
  (void)cudaGetDevice(&current);
  const bool loaded = function_for(current) != nullptr;
  if (device >= 0 && previous >= 0) (void)cudaSetDevice(previous);
  return loaded;
}

void note_extgemm_path(int device, bool external) { t_path = PathNote{device, external}; }

bool extgemm_path_noted() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return false;
  return t_path.device == device && t_path.external;
}

bool extgemm_mine(const int8_t* A, const int8_t* B, int M, int N, int K, int rank,
                  const uint32_t* target, const uint32_t* key, HostSignalSync* sync,
                  HostSignalHeader* header, cudaStream_t stream, int* result) {
  // Tested before function_for, so a device on its own kernel triggers no image load here.
  if (!extgemm_path_noted()) return false;
  int device = 0;
  (void)cudaGetDevice(&device);
  const CUfunction fn = function_for(device);
  if (fn == nullptr) return false;

  // Zero-initialised, which keeps unused_c and unused_d null.
  ExtgemmParams p{};
  tc::TmaMaps maps;
  const int encoded = tc::encode_operand_map(maps.a, A, M, K, kExtgemmTileM, kExtgemmTileK);
  const int encoded_b =
      encoded != 0 ? encoded : tc::encode_operand_map(maps.b, B, N, K, kExtgemmTileN, kExtgemmTileK);
  // Holds the first failure: B is encoded only when A gave 0.
  if (encoded_b != 0) {
    *result = encoded_b;
    return true;
  }
  std::memcpy(p.tma_a.map, &maps.a, sizeof maps.a);
  std::memcpy(p.tma_b.map, &maps.b, sizeof maps.b);
  p.A = A;
  p.B = B;
  p.M = M;
  p.N = N;
  p.K = K;
  p.rank = rank;
  p.target = target;
  p.key = key;
  p.sync = sync;
  p.header = header;
  // Must follow the entry's parameter order; the array is untyped, so the compiler cannot catch a
  // mismatch.
  void* args[] = {&p.tma_a, &p.tma_b, &p.A,    &p.B,      &p.unused_c, &p.unused_d, &p.M,
                  &p.N,     &p.K,     &p.rank, &p.target, &p.key,      &p.sync,     &p.header};
  // The divisions drop remainders, so M and N should be multiples of the tile: 1024 x 1024 gives 8
  // x 4 blocks.
  const CUresult rc = cuda_driver()->cuLaunchKernel(
      fn, static_cast<unsigned>(M / kExtgemmTileM), static_cast<unsigned>(N / kExtgemmTileN), 1,
      kExtgemmThreads, 1, 1, kExtgemmDynamicSmem, reinterpret_cast<CUstream>(stream), args,
      nullptr);
  if (rc != CUDA_SUCCESS) {
    log_line(LogLevel::kWarn, "gemm", "extgemm_launch_failed result=" + driver_error(rc) +
                                          " reported=" + std::to_string(kLaunchFailure));
    *result = kLaunchFailure;
    return true;
  }
  *result = 0;
  // The launch is asynchronous: 0 means it was accepted, not that the kernel has finished.
  return true;
}

}  // namespace kovra
