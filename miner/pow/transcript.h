#pragma once
// CPU reference of a tile's transcript hash: the host recomputes with it what a mining
// kernel computed inside its GEMM (replay check, re-check of finder hits, sub-tile search).

#include <cstdint>

#include "pow/pow_types.h"
#include "pow/transcript_core.h"

namespace kovra {

// 16 u32 words; its 64-byte little-endian form is what gets hashed.
struct TranscriptState {
  uint32_t words[kTranscriptWords];
};

// Keyed BLAKE3 of the 64 state bytes (one compression, flags CHUNK_START | CHUNK_END |
// ROOT | KEYED_HASH), i.e. the standard keyed hash of those bytes.
Digest32 transcript_state_hash(const uint32_t state[kTranscriptWords], const Digest32& key);

// a_rows: R x k signed bytes, b_cols: C x k signed bytes (one k-byte row per column), with
// R = indices.rows.size() and C = indices.cols.size(); the index values are not read.
// Accumulates A[j][t] * B[c][t] for t < k and folds the XOR of the accumulators every
// `chunk` steps. When state_out is given, the final 16 words are copied into it.
Digest32 tile_transcript_hash(const uint8_t* a_rows, const uint8_t* b_cols,
                              const RowColIndices& indices, const Digest32& key, int32_t k,
                              int32_t chunk, uint32_t* state_out = nullptr);

}  // namespace kovra
