#pragma once
// The fold of a tile transcript, shared by the mining kernels' epilogues, their CPU twins
// and the CPU reference: after every `chunk` steps of k, the XOR of all the tile's int32
// accumulators is mixed into one of 16 state words, cycling through the words.

#include <cstdint>

#if defined(__CUDACC__)
#define KOVRA_TRANSCRIPT_HD __host__ __device__ __forceinline__
#else
#define KOVRA_TRANSCRIPT_HD inline
#endif

namespace kovra {

constexpr int kTranscriptWords = 16;

KOVRA_TRANSCRIPT_HD uint32_t transcript_rotl32(uint32_t w, uint32_t c) {
  return (w << c) | (w >> (32 - c));
}

// One state word after folding the accumulator XOR `v` into it. Kernels that keep the state
// in registers select the word themselves and fold it with this.
KOVRA_TRANSCRIPT_HD uint32_t transcript_fold_word(uint32_t word, uint32_t v) {
  return v ^ transcript_rotl32(word, 13);
}

// Fold number `fold` (1 for the first chunk) of the accumulator XOR `v` into the state.
KOVRA_TRANSCRIPT_HD void transcript_fold(uint32_t state[kTranscriptWords], uint32_t fold,
                                         uint32_t v) {
  const uint32_t w = (fold - 1u) % kTranscriptWords;
  state[w] = transcript_fold_word(state[w], v);
}

}  // namespace kovra
