/*
 * Turns CUDA status codes into exceptions and builds streams, events, buffers and host copies on
 * top of that. Runtime results go through check_cuda, which takes its wording from
 * cuda_error_text; driver results go through check_cu, which asks the driver's own API table for a
 * name and description. Both end in throw_with_label, so the creators and row copies report no
 * status: a normal return means their CUDA calls succeeded.
 */
#include "frame/cuda_util.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "frame/cuda_driver.h"

namespace kovra {

namespace {

[[noreturn]] void throw_with_label(std::string_view label, std::string_view text) {
  std::string message(label);
  message.append(": ").append(text);
  throw std::runtime_error(message);
}

// Rows of a host copy; a negative row size or a size beyond what a vector can hold is the
// standard length error rather than a wrapped, too small buffer.
size_t row_copy_bytes(uint64_t count, int32_t row_bytes) {
  const uint64_t max = std::vector<uint8_t>().max_size();
  // Dividing the limit instead of multiplying the inputs keeps the test itself from overflowing,
  // and the zero test shields the division. Three rows of 16 bytes give 48; a row size of 0 gives
  // 0, for which both callers return an empty vector without copying.
  if (row_bytes < 0 || (row_bytes != 0 && count > max / static_cast<uint64_t>(row_bytes))) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  return static_cast<size_t>(count * static_cast<uint64_t>(row_bytes));
}

void create_stream_at_priority(CudaStream& owner, std::string_view label, bool highest) {
  cudaStream_t& slot = owner.slot();
  int least = 0;
  int greatest = 0;
  check_cuda(cudaDeviceGetStreamPriorityRange(&least, &greatest), label);
  // CUDA priorities are numbers where lower means more urgent, so `greatest` is numerically at or
  // below `least`; the two must not be compared as ordinary sizes.
  check_cuda(cudaStreamCreateWithPriority(&slot, cudaStreamNonBlocking, highest ? greatest : least), label);
}

void create_event(CudaEvent& owner, std::string_view label, unsigned flags) {
  cudaEvent_t& slot = owner.slot();
  const cudaError_t result = cudaEventCreateWithFlags(&slot, flags);
  if (result != cudaSuccess) {
    // Empties the owner before check_cuda throws, so a caller that catches the exception does not
    // hold a half-made event. check_cuda cannot return here, because the result is already known
    // to be a failure.
    owner.reset();
    check_cuda(result, label);
  }
}

// The runtime reports driver version 0 when no driver is installed at all.
bool nvidia_driver_installed() {
  int version = 0;
  // A failed query counts as no driver, the same as version 0.
  return cudaDriverGetVersion(&version) == cudaSuccess && version > 0;
}

}  // namespace

void check_cuda(cudaError_t result, std::string_view label) {
  if (result == cudaSuccess) return;
  throw_with_label(label, cuda_error_text(result));
}

std::string cuda_error_text(cudaError_t result) {
  const std::string text = cudaGetErrorString(result);
  // The version is queried only for the one error that is ambiguous. With a driver present,
  // cudaErrorInsufficientDriver keeps the runtime's own text, since the driver really is too old.
  if (result != cudaErrorInsufficientDriver || nvidia_driver_installed()) return text;
  return "no NVIDIA driver was found (" + text + ")";
}

std::string cuda_driver_missing_text() {
  const std::string& reason = cuda_driver_unavailable_reason();
  if (nvidia_driver_installed()) return "no usable CUDA driver: " + reason;
  return "no NVIDIA driver was found (" + reason + ")";
}

int cuda_device_count() {
  int count = 0;
  const cudaError_t result = cudaGetDeviceCount(&count);
  // No device is an answer here, not a failure. Reading the last error clears it from the
  // runtime's per-thread state, so a later cudaGetLastError does not report it again.
  if (result == cudaErrorNoDevice) {
    (void)cudaGetLastError();
    return 0;
  }
  if (result != cudaSuccess) throw std::runtime_error("cudaGetDeviceCount failed: " + cuda_error_text(result));
  return count;
}

void check_cu(CUresult result, std::string_view label) {
  if (result == CUDA_SUCCESS) return;
  // Without a driver there is nobody to ask; the result still fails with its label.
  const CudaDriverApi* driver = cuda_driver();
  const char* name = nullptr;
  const char* description = nullptr;
  // Name and description are looked up independently, and a failed lookup puts its pointer back to
  // null so that the fallback below applies. With neither available, label "load" gives "load:
  // CUDA_ERROR".
  if (driver != nullptr && driver->cuGetErrorName != nullptr &&
      driver->cuGetErrorName(result, &name) != CUDA_SUCCESS) {
    name = nullptr;
  }
  if (driver != nullptr && driver->cuGetErrorString != nullptr &&
      driver->cuGetErrorString(result, &description) != CUDA_SUCCESS) {
    description = nullptr;
  }
  std::string text = name != nullptr ? name : "CUDA_ERROR";
  if (description != nullptr) text.append(": ").append(description);
  throw_with_label(label, text);
}

void create_low_priority_stream(CudaStream& slot, std::string_view label) {
  create_stream_at_priority(slot, label, false);
}

void create_high_priority_stream(CudaStream& slot, std::string_view label) {
  create_stream_at_priority(slot, label, true);
}

void create_nonblocking_stream(CudaStream& slot, std::string_view label) {
  check_cuda(cudaStreamCreateWithFlags(&slot.slot(), cudaStreamNonBlocking), label);
}

void create_timing_event(CudaEvent& slot, std::string_view label) {
  create_event(slot, label, cudaEventDefault);
}

void create_sync_event(CudaEvent& slot, std::string_view label) {
  // Blocking sync lets a thread that waits on the event sleep instead of spinning; with timing
  // disabled the event cannot be used for elapsed-time queries.
  create_event(slot, label, cudaEventBlockingSync | cudaEventDisableTiming);
}

DeviceBuffer allocate_device(uint64_t bytes, std::string_view label) {
  // Zero bytes gives an empty buffer without calling the runtime. Otherwise the owner is built
  // only after the allocation succeeded, so a throw leaves nothing to release.
  if (bytes == 0) return DeviceBuffer();
  void* p = nullptr;
  // The size asked for is part of the error: "out of memory" alone does not say how much.
  check_cuda(cudaMalloc(&p, bytes), std::string(label) + " " + std::to_string(bytes) + " bytes");
  return DeviceBuffer(p, bytes);
}

PinnedBuffer allocate_pinned(uint64_t bytes, std::string_view label) {
  if (bytes == 0) return PinnedBuffer();
  void* p = nullptr;
  check_cuda(cudaHostAlloc(&p, bytes, 0), label);
  return PinnedBuffer(p, bytes);
}

std::vector<uint8_t> copy_device_rows_to_host(const void* device_base, uint64_t first, uint64_t count,
                                              int32_t row_bytes, std::string_view label) {
  std::vector<uint8_t> out(row_copy_bytes(count, row_bytes));
  if (out.empty()) return out;
  // The offset is computed in 64 bits: row 2 of 16-byte rows starts at byte 32. Neither `first`
  // nor `count` is checked against the matrix, so the caller must keep the range inside it.
  const auto* src = static_cast<const uint8_t*>(device_base) + first * static_cast<uint64_t>(row_bytes);
  check_cuda(cudaMemcpy(out.data(), src, out.size(), cudaMemcpyDeviceToHost), label);
  return out;
}

std::vector<uint8_t> gather_device_rows(const void* device_base, const std::vector<uint64_t>& rows,
                                        int32_t row_bytes, std::string_view label) {
  std::vector<uint8_t> out(row_copy_bytes(rows.size(), row_bytes));
  if (out.empty()) return out;
  const auto* base = static_cast<const uint8_t*>(device_base);
  const size_t stride = static_cast<size_t>(row_bytes);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Output position follows the list, source position follows the row number: rows {5, 2} with a
    // stride of 16 copy byte 80 to 0, then byte 32 to 16. Duplicates are copied again, and the row
    // numbers must lie inside the matrix.
    check_cuda(cudaMemcpy(out.data() + i * stride, base + rows[i] * stride, stride, cudaMemcpyDeviceToHost),
               label);
  }
  return out;
}

}  // namespace kovra
