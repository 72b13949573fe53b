#include "finders/gates.h"

#include <cuda_runtime_api.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "backends/extgemm.h"
#include "finders/xk/xk_module.h"
#include "finders/xp_finder.h"
#include "frame/log.h"

namespace kovra {
namespace {

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// One answer per thread: the last device asked about and what the gate said (a mining
// thread keeps its GPU, so each gate is in effect computed once per thread and GPU).
template <typename T>
struct GateCache {
  int device;
  T answer;
};

// The cached answer when `device` is the cached one; else computes, caches and returns it.
template <typename T, typename Compute>
T cached(GateCache<T>& cache, int device, Compute compute) {
  if (device != cache.device) {
    cache.answer = compute();
    cache.device = device;
  }
  return cache.answer;
}

thread_local GateCache<bool> t_xp_usable{-1, false};
thread_local GateCache<bool> t_xk{-1, false};
thread_local GateCache<int32_t> t_extgemm{-2, 0};

// Set by the first extgemm question that finds no usable kernel: one warning per process.
std::atomic<bool> g_extgemm_warned{false};

// A failed query is not an error of the next launch.
bool current_device(int* device) {
  if (cudaGetDevice(device) == cudaSuccess) return true;
  (void)cudaGetLastError();
  return false;
}

bool attribute(cudaDeviceAttr attr, int device, int* value) {
  if (cudaDeviceGetAttribute(value, attr, device) == cudaSuccess) return true;
  (void)cudaGetLastError();
  return false;
}

bool capability(int device, int* major, int* minor) {
  return attribute(cudaDevAttrComputeCapabilityMajor, device, major) &&
         attribute(cudaDevAttrComputeCapabilityMinor, device, minor);
}

}  // namespace

bool xp_enabled() {
  static const bool allowed = !env_present("VOREX_LEGACY_GEMM") && !env_present("VOREX_XP_OFF");
  return allowed;
}

bool xp_usable_on_device() {
  int device = 0;
  if (!current_device(&device)) return false;
  return cached(t_xp_usable, device, [device] {
    int major = 0, minor = 0;
    return capability(device, &major, &minor) && ((major == 8 && minor == 9) || (major == 12 && minor == 0)) &&
           xp_available();
  });
}

bool xp_active() { return xp_enabled() && xp_usable_on_device(); }

bool xk_enabled() {
  static const bool allowed = !env_present("VOREX_XK_OFF");
  if (!allowed) return false;
  if (xp_active()) return false;  // xp wins
  int device = 0;
  if (!current_device(&device)) return false;
  return cached(t_xk, device, [device] {
    int major = 0, minor = 0;
    if (!capability(device, &major, &minor)) return false;
    if (major == 8) return minor == 6 || minor == 7 || minor == 9;
    return major == 12 && xk_sm120_enabled(device);
  });
}

bool extgemm_resolve_enabled() {
  int device = 0;
  if (!current_device(&device)) return false;
  // The capability is asked at every call; only the kernel's load is kept.
  int major = 0;
  if (!attribute(cudaDevAttrComputeCapabilityMajor, device, &major) || major != 12) return false;
  if (xk_enabled() || xp_active()) return false;  // a finder wins
  if (cached(t_extgemm, device, [device] { return extgemm_available(device) ? 1 : 0; }) != 0) return true;
  if (!g_extgemm_warned.exchange(true)) {
    log_line(LogLevel::kWarn, "gemm",
             "extgemm kernel did NOT load on this GPU -> extgemm resolve DISABLED, running native "
             "kernel (see [extgemm] CUresult above; update driver or re-embed a loadable sm_120 "
             "kernel)");
  }
  return false;
}

}  // namespace kovra
