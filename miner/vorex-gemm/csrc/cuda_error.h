#pragma once
// How the kernel library reports a failed CUDA runtime call: a std::runtime_error whose
// text names the runtime's error string and the library check that saw it. The GPU's
// mining thread reports it like any other error; the other GPUs go on. It keeps the
// runtime's code for callers that answer with a code instead.

#include <cuda_runtime_api.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vorex {

class CudaError : public std::runtime_error {
 public:
  CudaError(cudaError_t code, const char* text) : std::runtime_error(text), code_(code) {}
  cudaError_t code() const noexcept { return code_; }

 private:
  cudaError_t code_;
};

[[noreturn]] inline void throw_cuda_error(cudaError_t err, const char* file, int line) {
  char text[512];
  std::snprintf(text, sizeof(text), "CUDA error: %s at %s:%d", cudaGetErrorString(err), file, line);
  throw CudaError(err, text);
}

}  // namespace vorex
