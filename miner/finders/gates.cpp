#include "finders/gates.h"

#include <cuda_runtime_api.h>

#include <atomic>
#include <cstdint>

#include "backends/extgemm.h"
#include "frame/log.h"

namespace kovra {
namespace {

// Set by the first extgemm question that finds no usable kernel: one warning per process.
std::atomic<bool> g_extgemm_warned{false};

// The thread's answer for the last device it asked about (a mining thread keeps its GPU).
struct ExtgemmAnswer {
  int device = -2;
  int32_t loaded = 0;
};
thread_local ExtgemmAnswer t_extgemm;

}  // namespace

bool extgemm_resolve_enabled() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    (void)cudaGetLastError();  // a failed query is not an error of the next launch
    return false;
  }
  // The capability is asked at every call; only the kernel's load is kept.
  int major = 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) {
    (void)cudaGetLastError();
    return false;
  }
  if (major != 12) return false;
  // The xp and xk finders would take precedence here; this build has neither.
  if (t_extgemm.device != device) {
    t_extgemm = ExtgemmAnswer{device, extgemm_available(device) ? 1 : 0};
  }
  if (t_extgemm.loaded != 0) return true;
  if (!g_extgemm_warned.exchange(true)) {
    log_line(LogLevel::kWarn, "gemm",
             "extgemm kernel did NOT load on this GPU -> extgemm resolve DISABLED, running native "
             "kernel (see [extgemm] CUresult above; update driver or re-embed a loadable sm_120 "
             "kernel)");
  }
  return false;
}

}  // namespace kovra
