#pragma once
// How the kernel library reports a failed CUDA runtime call: a std::runtime_error whose
// text names the runtime's error string and the library check that saw it. The GPU's
// mining thread reports it like any other error; the other GPUs go on.

#include <cuda_runtime_api.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vorex {

[[noreturn]] inline void throw_cuda_error(cudaError_t err, const char* file, int line) {
  char text[512];
  std::snprintf(text, sizeof(text), "CUDA error: %s at %s:%d", cudaGetErrorString(err), file, line);
  throw std::runtime_error(text);
}

}  // namespace vorex
