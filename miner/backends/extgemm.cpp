#include "backends/extgemm.h"

#include <cuda.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backends/extgemm/cubin_elf.h"
#include "backends/extgemm/extgemm_params.h"
#include "backends/tensor_core/tc_tma_maps.h"
#include "blake3.h"
#include "frame/cuda_driver.h"
#include "frame/log.h"
#include "frame/util.h"

namespace kovra {

namespace {

constexpr int kLaunchFailure = 719;  // cudaErrorLaunchFailure
constexpr off_t kMaxImageBytes = off_t(1) << 30;  // far beyond any kernel image

struct Cache {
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

// The file VOREX_EXTGEMM_KERNEL names, read whole; false when it cannot be opened or read
// completely. Logs what was loaded, once per load.
bool read_named_image(const char* path, std::vector<uint8_t>& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  // Only a regular file has a size to read (a folder opens but reports a bogus one).
  struct stat st;
  bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxImageBytes &&
            std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size > 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out.resize(static_cast<size_t>(size));
    ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  }
  std::fclose(f);
  if (!ok) return false;
  uint8_t digest[32];
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, out.data(), out.size());
  blake3_hasher_finalize(&h, digest, sizeof digest);
  log_line(LogLevel::kInfo, "gemm",
           "extgemm_image path=" + std::string(path) + " bytes=" + std::to_string(out.size()) +
               " blake3=" + hex32(digest));
  return true;
}

// Loads the kernel for the current device; null on any failure. Called under the mutex.
CUfunction load_for_current_device(int device) {
  const CudaDriverApi* api = cuda_driver();
  if (api == nullptr) return nullptr;
  std::vector<uint8_t> file;
  const uint8_t* image = nullptr;
  size_t image_size = 0;
  const char* path = std::getenv("VOREX_EXTGEMM_KERNEL");
  if (path != nullptr && path[0] != '\0') {
    if (!read_named_image(path, file)) return nullptr;
    int major = 0, minor = 0;
    cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device);
    cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device);
    const cubin::ImageInfo info = cubin::read_image(file.data(), file.size(), kExtgemmEntry);
    if (!cubin::runs_on(info, major, minor)) {
      log_line(LogLevel::kWarn, "gemm",
               "extgemm_image_refused path=" + std::string(path) + " reason=" +
                   (info.elf ? "\"machine code for sm_" + std::to_string(info.sm) +
                                   (info.arch_specific ? "a" : "") + ", device is " +
                                   std::to_string(major) + "." + std::to_string(minor) + "\""
                             : "\"" + info.error + "\""));
      return nullptr;
    }
    image = file.data();
    image_size = file.size();
  } else if (const EmbeddedCubin* builtin = extgemm_builtin_image()) {
    image = builtin->bytes;
    image_size = builtin->size;
  }
  if (image == nullptr || image_size == 0) return nullptr;
  CUmodule module = nullptr;
  CUresult rc = api->cuModuleLoadData(&module, image);
  if (rc != CUDA_SUCCESS) {
    log_line(LogLevel::kDebug, "gemm", "extgemm_load_failed step=cuModuleLoadData result=" +
                                           driver_error(rc));
    return nullptr;
  }
  CUfunction fn = nullptr;
  rc = api->cuModuleGetFunction(&fn, module, kExtgemmEntry);
  if (rc != CUDA_SUCCESS) {  // the module stays loaded
    log_line(LogLevel::kDebug, "gemm", "extgemm_load_failed step=cuModuleGetFunction result=" +
                                           driver_error(rc));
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
  CUfunction fn = load_for_current_device(device);
  c.functions.emplace(device, fn);
  return fn;
}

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
  if (!extgemm_path_noted()) return false;
  int device = 0;
  (void)cudaGetDevice(&device);
  const CUfunction fn = function_for(device);
  if (fn == nullptr) return false;

  ExtgemmParams p{};
  tc::TmaMaps maps;
  const int encoded = tc::encode_operand_map(maps.a, A, M, K, kExtgemmTileM, kExtgemmTileK);
  const int encoded_b =
      encoded != 0 ? encoded : tc::encode_operand_map(maps.b, B, N, K, kExtgemmTileN, kExtgemmTileK);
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
  void* args[] = {&p.tma_a, &p.tma_b, &p.A,    &p.B,      &p.unused_c, &p.unused_d, &p.M,
                  &p.N,     &p.K,     &p.rank, &p.target, &p.key,      &p.sync,     &p.header};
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
  return true;
}

}  // namespace kovra
