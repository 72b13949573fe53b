#pragma once
// 16 bytes as four 32-bit words (word i: bytes 4i .. 4i + 3, little-endian), moved with one
// 16-byte access on the device. The words are placed here once for both sides: the GPU and
// the host (the twins, the CPU references) run these same lines, and only the move of the 16
// bytes between memory and the vector differs (a 16-byte load or store on the device, a copy
// on the host), which places no word.

#include <vector_types.h>

#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define KOVRA_VECTOR_HD __host__ __device__ __forceinline__
#else
#define KOVRA_VECTOR_HD inline
#endif

// Test builds seed one fault (3: words 0 and 1 of a load swapped) to show that the host's run
// of this code catches it; the program is never built with one.
#ifndef KOVRA_DATA_PATH_SEEDED_FAULT
#define KOVRA_DATA_PATH_SEEDED_FAULT 0
#endif

namespace kovra {

// `p` is 16-byte aligned.
KOVRA_VECTOR_HD uint4 load_vector16(const void* p) {
#if defined(__CUDA_ARCH__)
  return *static_cast<const uint4*>(p);
#else
  uint4 v;
  std::memcpy(&v, p, 16);
  return v;
#endif
}

KOVRA_VECTOR_HD void store_vector16(void* p, const uint4& v) {
#if defined(__CUDA_ARCH__)
  *static_cast<uint4*>(p) = v;
#else
  std::memcpy(p, &v, 16);
#endif
}

KOVRA_VECTOR_HD void load_words16(const void* p, uint32_t* w) {
  const uint4 v = load_vector16(p);
#if KOVRA_DATA_PATH_SEEDED_FAULT == 3
  w[0] = v.y;
  w[1] = v.x;
#else
  w[0] = v.x;
  w[1] = v.y;
#endif
  w[2] = v.z;
  w[3] = v.w;
}

KOVRA_VECTOR_HD void store_words16(void* p, const uint32_t* w) {
  uint4 v;
  v.x = w[0];
  v.y = w[1];
  v.z = w[2];
  v.w = w[3];
  store_vector16(p, v);
}

}  // namespace kovra
