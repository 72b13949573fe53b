#include "pow/transcript.h"

#include <cstring>
#include <vector>

#include "pow/blake3_core.h"

extern "C" {
#include "blake3_impl.h"
}

namespace kovra {

Digest32 transcript_state_hash(const uint32_t state[kTranscriptWords], const Digest32& key) {
  uint32_t cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = blake3_core::load_le32(key.data() + 4 * i);
  uint8_t block[64];
  for (int i = 0; i < kTranscriptWords; ++i) blake3_core::store_le32(block + 4 * i, state[i]);
  blake3_compress_in_place(cv, block, 64, 0,
                           CHUNK_START | CHUNK_END | ROOT | KEYED_HASH);
  Digest32 out;
  for (int i = 0; i < 8; ++i) blake3_core::store_le32(out.data() + 4 * i, cv[i]);
  return out;
}

Digest32 tile_transcript_hash(const uint8_t* a_rows, const uint8_t* b_cols,
                              const RowColIndices& indices, const Digest32& key, int32_t k,
                              int32_t chunk, uint32_t* state_out) {
  const size_t rows = indices.rows.size();
  const size_t cols = indices.cols.size();
  const size_t stride = static_cast<size_t>(k);
  std::vector<uint32_t> acc(rows * cols, 0);  // int32 sums, wrapping modulo 2^32
  uint32_t state[kTranscriptWords] = {};
  // Chunk by chunk: each cell adds the contiguous dot product of its A row and B column over
  // the chunk, then the chunk folds. K values after the last whole chunk never reach a fold.
  // A non-positive chunk never folds (callers never pass one).
  for (int32_t t0 = 0; chunk > 0 && k - t0 >= chunk; t0 += chunk) {
    for (size_t j = 0; j < rows; ++j) {
      const int8_t* a = reinterpret_cast<const int8_t*>(a_rows + j * stride + t0);
      uint32_t* row_acc = acc.data() + j * cols;
      for (size_t c = 0; c < cols; ++c) {
        const int8_t* b = reinterpret_cast<const int8_t*>(b_cols + c * stride + t0);
        uint32_t dot = 0;
        for (int32_t t = 0; t < chunk; ++t) dot += static_cast<uint32_t>(int32_t(a[t]) * b[t]);
        row_acc[c] += dot;
      }
    }
    uint32_t v = 0;
    for (uint32_t x : acc) v ^= x;
    transcript_fold(state, static_cast<uint32_t>((t0 + chunk) / chunk), v);
  }
  if (state_out) std::memcpy(state_out, state, sizeof state);
  return transcript_state_hash(state, key);
}

}  // namespace kovra
