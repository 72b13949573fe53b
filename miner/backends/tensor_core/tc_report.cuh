#pragma once
// Device side of the report protocol of HostSignalSync, and interim epilogue arithmetic.

#include <cstdint>

#include "backends/tensor_core/tc_candidates.h"
#include "pow/blake3_core.h"

namespace kovra::tc {

constexpr int kReportImageWords = 320;  // 1280-byte HostSignalHeader

#if defined(__CUDACC__)

// Keyed BLAKE3 of the 16-word transcript state (one compression).
__device__ __forceinline__ void transcript_state_hash_words(const uint32_t state[16],
                                                            const uint32_t* key, uint32_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = key[i];
  blake3_core::compress_in_place(out, state, 0, 64,
                                 blake3_core::CHUNK_START | blake3_core::CHUNK_END |
                                     blake3_core::ROOT | blake3_core::KEYED_HASH);
}

__device__ __forceinline__ bool hash_words_meet_target(const uint32_t hash[8], const uint32_t* target) {
  for (int i = 7; i >= 0; --i) {
    const uint32_t t = target[i];
    if (hash[i] != t) return hash[i] < t;
  }
  return true;
}

__device__ __forceinline__ void write_dump_entry(uint32_t* entry, uint32_t block_x, uint32_t block_y,
                                                 int step, int rank, uint32_t v, uint32_t word) {
  const uint32_t ll = uint32_t(step + 1) * uint32_t(rank);
  entry[0] = block_x;
  entry[1] = block_y;
  entry[2] = ll / 64 - 1;
  entry[3] = uint32_t(step & 15);
  entry[4] = v;
  entry[5] = word;
  entry[6] = ll;
}


// HostSignalHeader image of a hit: tile indices, candidate, its 128 cells, the tile size,
// the candidate's transcript state (bytes 1116..1179) and its hash (1180..1211); every
// other byte zero, `found` (byte 0) left 0 for the publisher.
__device__ __forceinline__ void build_report_image(uint8_t* img, uint32_t tile_row, uint32_t tile_col,
                                                   int candidate, int tile_rows, int tile_cols,
                                                   const uint32_t state[16], const uint32_t hash[8]) {
  uint32_t* w = reinterpret_cast<uint32_t*>(img);
  for (int i = 0; i < kReportImageWords; ++i) w[i] = 0;
  w[40 / 4] = tile_row;
  w[44 / 4] = tile_col;
  w[52 / 4] = uint32_t(candidate);
  uint16_t* h = reinterpret_cast<uint16_t*>(img);
  h[64 / 2] = kCandidateCells;
  for (int i = 0; i < kCandidateCells; ++i) {
    h[66 / 2 + i] = uint16_t(candidate_row(candidate, i, tile_rows));
    h[578 / 2 + i] = uint16_t(candidate_col(candidate, i, tile_rows));
  }
  w[1104 / 4] = uint32_t(tile_rows);
  w[1108 / 4] = uint32_t(tile_cols);
  for (int i = 0; i < 16; ++i) w[1116 / 4 + i] = state[i];
  for (int i = 0; i < 8; ++i) w[1180 / 4 + i] = hash[i];
}

// Takes the report lock (word 0 of HostSignalSync). Returns true holding it when no block
// has reported yet; otherwise releases it and returns false.
__device__ __forceinline__ bool take_report_lock(uint32_t* sync) {
  while (atomicCAS(sync, 0u, 1u) != 0u) __threadfence();
  if (*reinterpret_cast<volatile uint32_t*>(sync + 1) != 0) {
    __threadfence();
    atomicExch(sync, 0u);
    return false;
  }
  return true;
}

// Copies the image to the header (all threads of the block), then sets `found`, the done
// flag, and releases the lock (thread 0).
__device__ __forceinline__ void publish_report(uint32_t* header, const uint32_t* image, uint32_t* sync,
                                               int tid, int threads) {
  volatile uint32_t* out = header;
  for (int i = 1 + tid; i < kReportImageWords; i += threads) out[i] = image[i];
  __threadfence_system();
  __syncthreads();
  if (tid == 0) {
    __threadfence_system();
    out[0] = 1u;
    __threadfence_system();
    atomicExch(sync + 1, 1u);
    __threadfence();
    atomicExch(sync, 0u);
  }
}

#endif

}  // namespace kovra::tc
