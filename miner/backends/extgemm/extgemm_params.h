#pragma once
// The parameter block of the external GEMM kernel: 14 parameters, 464 bytes. An image given
// through VOREX_EXTGEMM_KERNEL must declare the same list. The kernel, its host launch and
// its CPU twin use these types; the build checks the image's declared parameter size
// against kExtgemmParamBytes.

#include <cuda.h>  // CUtensorMap

#include <cstddef>
#include <cstdint>

#include "backends/backend_table.h"

namespace kovra {

// A TMA descriptor (the 128 bytes of a CUtensorMap) in its 64-byte-aligned 192-byte
// parameter slot; the rest of the slot carries no data.
struct alignas(64) ExtgemmTmaSlot {
  uint8_t map[sizeof(CUtensorMap)];
  uint8_t unused[64];
};
static_assert(sizeof(CUtensorMap) == 128, "a TMA descriptor is 128 bytes");
static_assert(sizeof(ExtgemmTmaSlot) == 192, "a TMA parameter slot is 192 bytes");

struct ExtgemmParams {
  ExtgemmTmaSlot tma_a;        // A': UINT8 {K, M}, box {128, 128}, 128-byte swizzle
  ExtgemmTmaSlot tma_b;        // B': UINT8 {K, N}, box {128, 256}
  const int8_t* A;             // A' (M x K)
  const int8_t* B;             // B' (N x K)
  int32_t* unused_c;           // always null
  uint32_t* unused_d;          // always null
  int M, N, K, rank;
  const uint32_t* target;      // 8 words, the share target
  const uint32_t* key;         // 8 words, the A noise seed
  HostSignalSync* sync;
  HostSignalHeader* header;
};
// The parameter block ends with the last parameter (the record's own size is rounded up to
// its 64-byte alignment).
constexpr size_t kExtgemmParamBytes = offsetof(ExtgemmParams, header) + sizeof(HostSignalHeader*);
static_assert(kExtgemmParamBytes == 464, "the parameter block is 464 bytes");
static_assert(offsetof(ExtgemmParams, tma_b) == 192 && offsetof(ExtgemmParams, A) == 384 &&
                  offsetof(ExtgemmParams, B) == 392 && offsetof(ExtgemmParams, unused_c) == 400 &&
                  offsetof(ExtgemmParams, unused_d) == 408 && offsetof(ExtgemmParams, M) == 416 &&
                  offsetof(ExtgemmParams, N) == 420 && offsetof(ExtgemmParams, K) == 424 &&
                  offsetof(ExtgemmParams, rank) == 428 && offsetof(ExtgemmParams, target) == 432 &&
                  offsetof(ExtgemmParams, key) == 440 && offsetof(ExtgemmParams, sync) == 448 &&
                  offsetof(ExtgemmParams, header) == 456,
              "parameter offsets");

// Launch shape: one block of 288 threads (256 computing, one warp loading) per 128 x 256
// tile, 98,432 bytes of dynamic shared memory.
constexpr int kExtgemmThreads = 288;
constexpr int kExtgemmTileM = 128;
constexpr int kExtgemmTileN = 256;
constexpr int kExtgemmTileK = 128;
constexpr int kExtgemmDynamicSmem = 98432;

// The entry symbol both loaders look up: the mangled name of vorex_extgemm::mine_kernel
// with the parameter list above (the build checks that the built-in image exports it).
inline constexpr char kExtgemmEntry[] =
    "_ZN13vorex_extgemm11mine_kernelEN5kovra14ExtgemmTmaSlotES1_PKaS3_PiPjiiiiPKjS7_PNS0_"
    "14HostSignalSyncEPNS0_16HostSignalHeaderE";

}  // namespace kovra
