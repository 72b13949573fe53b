#pragma once
// Kernel parameters of the tensor-core units: plain values and device pointers, passed by
// value. The CPU twins receive the same records.

#include <cuda.h>  // CUtensorMap

#include <cstdint>

#include "backends/backend_table.h"

namespace kovra::tc {

// Mining kernel (both instances). The dump fields are null / 0 in the mining instance;
// `aux` is passed on where the family's operation takes it and never read.
struct MineParams {
  const int8_t* A;  // noised A, M x K
  const int8_t* B;  // noised B, N x K
  int M, N, K, rank;
  HostSignalHeader* header;
  HostSignalSync* sync;
  const uint32_t* target;  // 8 words, word 0 least significant
  const uint32_t* key;     // 8 words: the job's a_noise_seed
  VorexHeadlessJackpotDumpEntry* entries;
  int32_t* values;          // 128 per entry
  uint32_t* value_counts;   // 128 per entry
  int steps;                // dump entries per candidate (K / rank)
  uint32_t* aux;
};

// TMA descriptors of the noised operands, built on the host for every launch and passed as
// a grid-constant kernel parameter (the TMA unit reads them from parameter memory).
struct TmaMaps {
  CUtensorMap a;  // A': UINT8 {K, M}, box {kTileK, kTileM}, 128-byte swizzle
  CUtensorMap b;  // B': UINT8 {K, N}, box {kTileK, kTileN}, 128-byte swizzle
};

// Debug-tile kernel: C (tile_m x tile_n, row length tile_n) = A * B^T over K for the tile at
// the origin; counts gets 1 added per stored value. A and B have row stride K.
struct TileParams {
  const int8_t* A;
  const int8_t* B;
  int32_t* C;
  int32_t* counts;
  int tile_m, tile_n, K;
};

}  // namespace kovra::tc
