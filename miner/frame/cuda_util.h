#pragma once

// CUDA helpers shared by every GPU subsystem: result checks that turn a failed runtime or
// driver call into an exception naming the step, the stream and event flavours the miner
// uses, and host copies of device matrix rows. They act on the calling thread's current
// device, so a thread selects its device first.

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/cuda_owner.h"

namespace kovra {

// Throws std::runtime_error "<label>: <cuda_error_text>" unless `result` is success.
void check_cuda(cudaError_t result, std::string_view label);

// The runtime's error string for `result`. Without any NVIDIA driver the runtime only says
// that the driver version is insufficient; the text then begins "no NVIDIA driver was found"
// and keeps the runtime's words after it in parentheses.
std::string cuda_error_text(cudaError_t result);

// Why the driver API table (frame/cuda_driver.h) is missing: "no NVIDIA driver was found"
// when none is installed, else "no usable CUDA driver", each followed by the entry point
// that failed and the runtime's answer.
std::string cuda_driver_missing_text();

// The number of CUDA devices: 0 when the runtime answers "no CUDA-capable device" (a driver
// without GPUs); any other failure throws std::runtime_error "cudaGetDeviceCount failed: "
// and its cuda_error_text.
int cuda_device_count();

// Throws std::runtime_error "<label>: <error name>[: <error description>]" unless `result`
// is success; the name is "CUDA_ERROR" when the driver has none (or there is no driver).
void check_cu(CUresult result, std::string_view label);

// Each destroys the stream already in `slot` (ignoring that result) and creates a
// non-blocking stream into it: at the lowest or highest priority of the device's range,
// or at default priority.
void create_low_priority_stream(CudaStream& slot, std::string_view label);
void create_high_priority_stream(CudaStream& slot, std::string_view label);
void create_nonblocking_stream(CudaStream& slot, std::string_view label);

// Each releases the event in `slot` and creates one into it: with timing, or with blocking
// synchronisation and no timing. On failure the slot is left empty.
void create_timing_event(CudaEvent& slot, std::string_view label);
void create_sync_event(CudaEvent& slot, std::string_view label);

// `bytes` of device memory, or of page-locked host memory (default flags); nothing for 0.
// Throws "<label>: <CUDA error>".
DeviceBuffer allocate_device(uint64_t bytes, std::string_view label = "cudaMalloc");
PinnedBuffer allocate_pinned(uint64_t bytes, std::string_view label);

// `count` consecutive rows of `row_bytes` bytes from row `first` of a device matrix, by one
// synchronous copy.
std::vector<uint8_t> copy_device_rows_to_host(const void* device_base, uint64_t first, uint64_t count,
                                              int32_t row_bytes, std::string_view label);

// The listed rows of a device matrix, in list order, one synchronous copy per row.
std::vector<uint8_t> gather_device_rows(const void* device_base, const std::vector<uint64_t>& rows,
                                        int32_t row_bytes, std::string_view label);

}  // namespace kovra
