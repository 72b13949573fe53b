#pragma once
// Kernel parameters of the tensor-core units: plain values and device pointers, passed by
// value. The CPU twins receive the same records.

#include <cstdint>

namespace kovra::tc {

// Mining kernel (both instances). Dump fields are null / 0 in the mining instance; aux is
// passed on where the family's operation takes it and never read.
struct MineParams {
  const int8_t* A;         // noised A, M x K
  const int8_t* B;         // noised B, N x K
  int M, N, K, rank;
  void* header;            // HostSignalHeader, 1280 bytes
  uint32_t* sync;          // HostSignalSync: {report lock, done flag}
  const uint32_t* target;  // 8 words, word 0 least significant
  const uint32_t* key;     // 8 words
  uint32_t* entries;       // jackpot dump entries, 7 words each
  uint32_t* values;        // 128 per entry
  uint32_t* value_counts;  // 128 per entry
  int steps;               // entries per candidate (K / rank)
  uint32_t* aux;
};

// Debug-tile kernel: C (tile_m x tile_n, row length tile_n) = A * B^T of the tile at the
// origin; counts gets 1 added per stored value.
struct TileParams {
  const int8_t* A;
  const int8_t* B;
  int32_t* C;
  int32_t* counts;
  int tile_m, tile_n, K;
};

}  // namespace kovra::tc
