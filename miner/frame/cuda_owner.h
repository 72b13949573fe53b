#pragma once
// The owner of one CUDA resource (stream, event, device or page-locked host memory): released
// once, on every path, and skipped when empty. Movable, not copyable.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <utility>

namespace kovra {

template <class Handle, cudaError_t (*Release)(Handle)>
class CudaOwner {
 public:
  CudaOwner() = default;
  // Takes `handle` (of `bytes` bytes for memory).
  explicit CudaOwner(Handle handle, uint64_t bytes = 0) : handle_(handle), bytes_(bytes) {}
  CudaOwner(CudaOwner&& o) noexcept
      : handle_(std::exchange(o.handle_, Handle{})), bytes_(std::exchange(o.bytes_, 0)) {}
  CudaOwner& operator=(CudaOwner&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::exchange(o.handle_, Handle{});
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  CudaOwner(const CudaOwner&) = delete;
  CudaOwner& operator=(const CudaOwner&) = delete;
  ~CudaOwner() { reset(); }

  Handle get() const { return handle_; }
  // Memory owners: the address as a T pointer, and the size.
  template <class T = void>
  T* as() const {
    return static_cast<T*>(handle_);
  }
  uint64_t bytes() const { return bytes_; }
  explicit operator bool() const { return handle_ != Handle{}; }

  // Releases what is held (its result ignored) and empties the owner.
  void reset() {
    if (handle_ != Handle{}) (void)Release(handle_);
    handle_ = Handle{};
    bytes_ = 0;
  }

  // The empty slot a creator fills, after releasing what was held.
  Handle& slot() {
    reset();
    return handle_;
  }

 private:
  Handle handle_{};
  uint64_t bytes_ = 0;
};

using CudaStream = CudaOwner<cudaStream_t, cudaStreamDestroy>;
using CudaEvent = CudaOwner<cudaEvent_t, cudaEventDestroy>;
using DeviceBuffer = CudaOwner<void*, cudaFree>;
using PinnedBuffer = CudaOwner<void*, cudaFreeHost>;

}  // namespace kovra
