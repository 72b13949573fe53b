/*
 * Sets how host threads wait on each selected GPU, as long as that GPU's primary context is not
 * yet active. Ordinals are checked against the device count first, so a bad list fails with a
 * readable message before the driver table is used. Each device is then queried and either given
 * the requested scheduling flag or left in its current mode with a warning.
 */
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

// Digits only, since callers add the 0x; a 32-bit value needs at most eight plus the terminator.
std::string hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

}  // namespace

void check_device_ordinals(const std::vector<int32_t>& devices, const std::string& source) {
  // Returns before the count is queried, so an empty list passes even where that query would fail.
  if (devices.empty()) return;
  const int count = cuda_device_count();
  for (const int32_t ordinal : devices) {
    if (ordinal >= 0 && ordinal < count) continue;
    // Ordinal 2 on a two-GPU machine gives "2 GPUs (0 to 1)"; zero has its own wording because the
    // range would end at -1.
    const std::string has = count == 0   ? "no GPU"
                            : count == 1 ? "1 GPU (0)"
                                         : std::to_string(count) + " GPUs (0 to " + std::to_string(count - 1) + ")";
    throw std::runtime_error(source + " names GPU " + std::to_string(ordinal) + ", but this machine has " + has +
                             "; --list-devices shows them");
  }
}

std::string device_list_text(const std::vector<int32_t>& devices) {
  std::string text;
  for (const int32_t ordinal : devices) text += (text.empty() ? "" : ",") + std::to_string(ordinal);
  return text;
}

void configure_primary_contexts(const Config& config) {
  check_device_ordinals(config.devices, config.devices_source);
  const unsigned requested = config.cuda_schedule_spin ? kSchedSpin : kSchedBlockingSync;
  const CudaDriverApi* driver = cuda_driver();
  if (driver == nullptr) {
    // The text names the entry point that failed, e.g. "cuInit: cudaErrorInsufficientDriver (...)".
    throw std::runtime_error(cuda_driver_missing_text());
  }
  // Must precede the other driver calls, which fail until the driver is initialised.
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
      // Reached when the context became active after the query or its state could not be read;
      // start-up continues with the mode it has.
      if (set == CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE) {
        log_line(LogLevel::kWarn, log_component::cuda,
                 "primary_context_became_active device=" + std::to_string(ordinal), "system");
      } else {
        check_cu(set, "cuDevicePrimaryCtxSetFlags");
      }
      continue;
    }
    // Other context flags may be set too, so only the scheduling bits count: 0x14 & 7 is 4, which
    // matches blocking sync.
    if ((flags & kSchedMask) == requested) continue;
    log_line(LogLevel::kWarn, log_component::cuda,
             "primary_context_already_active device=" + std::to_string(ordinal) + " current_flags=0x" +
                 hex(flags & kSchedMask) + " requested_flags=0x" + hex(requested) +
                 " action=restart_process_to_change",
             "system");
  }
  // Names the requested mode; a device warned about above may be using another.
  log_info(log_component::cuda, std::string("scheduling=") + (config.cuda_schedule_spin ? "spin" : "blocking-sync"),
           "system");
}

}  // namespace kovra
