#include "finders/gemm_gates.h"

#include <cuda_runtime_api.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "backends/extgemm.h"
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
  if (device == t_xp_usable.device) return t_xp_usable.answer;
  int major = 0, minor = 0;
  const bool known = capability(device, &major, &minor);
  t_xp_usable.device = device;
  t_xp_usable.answer = known && ((major == 8 && minor == 9) || (major == 12 && minor == 0)) && xp_available();
  return t_xp_usable.answer;
}

bool xk_sm120_enabled(int device) {
  const char* v = std::getenv("VOREX_XK_SM120");
  if (v == nullptr) {
    char name[256] = {};
    cudaDeviceProp props;
    if (cudaGetDeviceProperties(&props, device) != cudaSuccess) return false;
    std::memcpy(name, props.name, sizeof props.name < sizeof name ? sizeof props.name : sizeof name);
    name[sizeof name - 1] = '\0';
    return std::strstr(name, "5080") != nullptr || std::strstr(name, "5090") != nullptr ||
           std::strstr(name, "RTX PRO 6000") != nullptr;
  }
  const char c = v[0];  // an empty value: on
  return !(c == '0' || c == 'F' || c == 'N' || c == 'f' || c == 'n');
}

bool xk_enabled() {
  static const bool allowed = !env_present("VOREX_XK_OFF");
  if (!allowed) return false;
  if (xp_active()) return false;
  int device = 0;
  if (!current_device(&device)) return false;
  if (device == t_xk.device) return t_xk.answer;
  int major = 0, minor = 0;
  const bool known = capability(device, &major, &minor);
  t_xk.device = device;
  if (!known) {
    t_xk.answer = false;
  } else if (major == 8) {
    t_xk.answer = minor == 6 || minor == 7 || minor == 9;
  } else {
    t_xk.answer = major == 12 && xk_sm120_enabled(device);
  }
  return t_xk.answer;
}

bool extgemm_resolve_enabled() {
  int device = 0;
  if (!current_device(&device)) return false;
  int major = 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess || major != 12) {
    return false;
  }
  if (xk_enabled() || xp_active()) return false;
  if (device != t_extgemm.device) {
    t_extgemm.answer = extgemm_available(-1) ? 1 : 0;
    t_extgemm.device = device;
    note_extgemm_path(device, t_extgemm.answer != 0);
  }
  if (t_extgemm.answer != 0) return true;
  if (!g_extgemm_warned.exchange(true)) {
    log_line(LogLevel::kWarn, "gemm",
             "extgemm kernel did NOT load on this GPU -> extgemm resolve DISABLED, running native kernel "
             "(see [extgemm] CUresult above; update driver or re-embed a loadable sm_120 kernel)");
  }
  return false;
}

}  // namespace kovra
