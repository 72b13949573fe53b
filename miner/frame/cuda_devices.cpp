#include "frame/cuda_devices.h"

#include <cstdio>
#include <stdexcept>

#include "frame/cuda_driver.h"
#include "frame/cuda_util.h"
#include "frame/log.h"

namespace kovra {

namespace {

constexpr unsigned kSchedSpin = CU_CTX_SCHED_SPIN;                 // 1
constexpr unsigned kSchedBlockingSync = CU_CTX_SCHED_BLOCKING_SYNC; // 4
constexpr unsigned kSchedMask = CU_CTX_SCHED_MASK;                  // 7

std::string hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

}  // namespace

void configure_primary_contexts(const Config& config) {
  const unsigned requested = config.cuda_schedule_spin ? kSchedSpin : kSchedBlockingSync;
  const CudaDriverApi* driver = cuda_driver();
  if (driver == nullptr) {
    // The reason names the entry point that failed, e.g. "cuInit: cudaErrorInsufficientDriver (...)".
    throw std::runtime_error("no usable CUDA driver: " + cuda_driver_unavailable_reason());
  }
  check_cu(driver->cuInit(0), "cuInit");
  for (const int32_t ordinal : config.devices) {
    CUdevice device = 0;
    check_cu(driver->cuDeviceGet(&device, ordinal), "cuDeviceGet");
    unsigned flags = 0;
    int active = 0;
    // A failed query is treated like an inactive context: setting the flags tells the truth.
    const CUresult state = driver->cuDevicePrimaryCtxGetState(device, &flags, &active);
    if (state != CUDA_SUCCESS || active == 0) {
      const CUresult set = driver->cuDevicePrimaryCtxSetFlags(device, requested);
      if (set == CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE) {
        log_line(LogLevel::kWarn, log_component::cuda,
                 "primary_context_became_active device=" + std::to_string(ordinal), "system");
      } else {
        check_cu(set, "cuDevicePrimaryCtxSetFlags");
      }
      continue;
    }
    if ((flags & kSchedMask) == requested) continue;
    log_line(LogLevel::kWarn, log_component::cuda,
             "primary_context_already_active device=" + std::to_string(ordinal) + " current_flags=0x" +
                 hex(flags & kSchedMask) + " requested_flags=0x" + hex(requested) +
                 " action=restart_process_to_change",
             "system");
  }
  log_info(log_component::cuda, std::string("scheduling=") + (config.cuda_schedule_spin ? "spin" : "blocking-sync"),
           "system");
}

}  // namespace kovra
