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
  std::vector<uint32_t> acc(rows * cols, 0);  // int32 sums, wrapping modulo 2^32
  uint32_t state[kTranscriptWords] = {};
  for (int32_t t = 0; t < k; ++t) {
    for (size_t j = 0; j < rows; ++j) {
      const int32_t a = static_cast<int8_t>(a_rows[j * static_cast<size_t>(k) + t]);
      uint32_t* row_acc = acc.data() + j * cols;
      for (size_t c = 0; c < cols; ++c) {
        const int32_t b = static_cast<int8_t>(b_cols[c * static_cast<size_t>(k) + t]);
        row_acc[c] += static_cast<uint32_t>(a * b);
      }
    }
    // A non-positive chunk never folds (callers never pass one).
    if (chunk > 0 && (t + 1) % chunk == 0) {
      uint32_t v = 0;
      for (uint32_t x : acc) v ^= x;
      transcript_fold(state, static_cast<uint32_t>((t + 1) / chunk), v);
    }
  }
  if (state_out) std::memcpy(state_out, state, sizeof state);
  return transcript_state_hash(state, key);
}

}  // namespace kovra
