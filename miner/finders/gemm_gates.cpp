#include "finders/gemm_gates.h"

#include <cuda_runtime_api.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "backends/extgemm.h"
#include "finders/xk/xk_module.h"
#include "finders/xp_finder.h"
#include "frame/log.h"
#include "pow/gemm_path.h"

namespace kovra {

namespace {

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// One cached answer per thread: the last device asked about and what the gate said.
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
thread_local GateCache<int> t_extgemm{-2, 0};

std::atomic<bool> g_extgemm_warned{false};

bool current_device(int* device) { return cudaGetDevice(device) == cudaSuccess; }

bool capability(int device, int* major, int* minor) {
  return cudaDeviceGetAttribute(major, cudaDevAttrComputeCapabilityMajor, device) == cudaSuccess &&
         cudaDeviceGetAttribute(minor, cudaDevAttrComputeCapabilityMinor, device) == cudaSuccess;
}

bool xp_active() { return xp_enabled() && xp_usable_on_device(); }

// The path the gates choose for the job key and the opening of hits. xk joins the 16 x 16
// path once its finder is part of the program; until then an xk device mines with its
// backend's own kernel, and its job key and openings must say so.
GemmPath gates_path() {
  if (xp_active()) return GemmPath::kFinder16x16;
  if (extgemm_resolve_enabled()) return GemmPath::kExtgemmResolve;
  return GemmPath::kBackend;
}

// The program that links the gates mines by them.
[[maybe_unused]] const bool g_path_installed = (install_gemm_path_query(&gates_path), true);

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

bool xk_enabled() {
  static const bool allowed = !env_present("VOREX_XK_OFF");
  if (!allowed) return false;
  if (xp_active()) return false;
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
  int major = 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess || major != 12) {
    return false;
  }
  if (xk_enabled() || xp_active()) return false;
  const bool asked_before = device == t_extgemm.device;
  const bool loaded = cached(t_extgemm, device, [] { return extgemm_available(-1) ? 1 : 0; }) != 0;
  // The native backend's slot 3 launches the external kernel exactly where this chose it.
  if (!asked_before) note_extgemm_path(device, loaded);
  if (loaded) return true;
  if (!g_extgemm_warned.exchange(true)) {
    log_line(LogLevel::kWarn, "gemm",
             "extgemm kernel did NOT load on this GPU -> extgemm resolve DISABLED, running native kernel "
             "(see [extgemm] CUresult above; update driver or re-embed a loadable sm_120 kernel)");
  }
  return false;
}

}  // namespace kovra
