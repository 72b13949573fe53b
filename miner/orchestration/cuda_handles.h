// Owning handles of CUDA streams and events: destroyed once, on every path, and skipped when
// already released.
#pragma once

#include <cuda_runtime_api.h>

#include <utility>

namespace kovra {

class CudaEvent {
 public:
  CudaEvent() = default;
  explicit CudaEvent(cudaEvent_t e) : e_(e) {}
  CudaEvent(CudaEvent&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
  CudaEvent& operator=(CudaEvent&& o) noexcept {
    if (this != &o) {
      reset();
      e_ = std::exchange(o.e_, nullptr);
    }
    return *this;
  }
  CudaEvent(const CudaEvent&) = delete;
  CudaEvent& operator=(const CudaEvent&) = delete;
  ~CudaEvent() { reset(); }

  cudaEvent_t get() const { return e_; }
  // The slot that the frame's event creators fill; release any event held first.
  cudaEvent_t& slot() {
    reset();
    return e_;
  }
  void reset() {
    if (e_ != nullptr) cudaEventDestroy(e_);
    e_ = nullptr;
  }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  cudaEvent_t e_ = nullptr;
};

class CudaStream {
 public:
  CudaStream() = default;
  CudaStream(CudaStream&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  CudaStream& operator=(CudaStream&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  CudaStream(const CudaStream&) = delete;
  CudaStream& operator=(const CudaStream&) = delete;
  ~CudaStream() { reset(); }

  cudaStream_t get() const { return s_; }
  cudaStream_t& slot() { return s_; }
  void reset() {
    if (s_ != nullptr) cudaStreamDestroy(s_);
    s_ = nullptr;
  }

 private:
  cudaStream_t s_ = nullptr;
};

}  // namespace kovra
