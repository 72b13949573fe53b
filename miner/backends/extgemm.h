#pragma once
// The external GEMM kernel: a mining kernel for compute capability 12.0 that is not part of
// the program's own units but a separate GPU image, loaded at run time through the driver:
// the built-in sm_120a image, or the file VOREX_EXTGEMM_KERNEL names. It is loaded at most
// once per device; the outcome (a function, or none) is kept for the life of the process,
// and a failed load is never retried nor replaced by the built-in image.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#include "backends/backend_table.h"
#include "frame/gpu_image.h"

namespace kovra {

// The built-in external kernel image, or null in a build without one.
const EmbeddedCubin* extgemm_builtin_image();

// Whether the external kernel is loaded on `device` (the calling thread's current device
// when device < 0), loading it on the first question for that device. A device >= 0 is
// selected for the question and the previously current device selected again after it.
// Logs nothing; the gate of the finders reports a missing kernel.
bool extgemm_available(int device);

// The mining path chosen for the calling thread's device: the run notes here the decision
// that chose its job key's tile pattern, and slot 3 of the native backend runs the external
// kernel, and a hit's opening follows its sub-tile rule, only where that decision says so.
void note_extgemm_path(int device, bool external);

// Whether the external kernel's path was noted for the calling thread's current device.
bool extgemm_path_noted();

// Slot 3 of the native backend: when the gate chose the external kernel for the calling
// thread's current device, encodes both TMA descriptors and launches the kernel (grid
// M / 128 x N / 256, 288 threads, 98,432 bytes) and returns true with *result 0; 719 when
// the driver refuses the launch (the driver's own code is logged); the descriptor
// encoder's refusal when a descriptor cannot be encoded (nothing is launched). false: the
// device mines with the backend's own kernel.
bool extgemm_mine(const int8_t* A, const int8_t* B, int M, int N, int K, int rank,
                  const uint32_t* target, const uint32_t* key, HostSignalSync* sync,
                  HostSignalHeader* header, cudaStream_t stream, int* result);

}  // namespace kovra
