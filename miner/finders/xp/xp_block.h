#pragma once
// The end of one 16 x 16 block's work, shared by the xp kernels and their CPU twin: the
// keyed BLAKE3 hash of the block's folded transcript and its test against the target.

#include <cstdint>

#include "finders/xp/xp_params.h"
#include "pow/blake3_core.h"
#include "pow/target_compare.h"
#include "pow/transcript_core.h"

namespace kovra {

// The transcript key: the 32 bytes of the A noise seed as eight little-endian words.
KOVRA_XP_HD void xp_load_key(const uint8_t* commit_a, uint32_t key[8]) {
  for (int i = 0; i < 8; ++i) key[i] = blake3_core::load_le32(commit_a + 4 * i);
}

// One BLAKE3 compression of the 16 state words with the key as chaining value: the keyed
// hash of the state's 64 bytes, as eight words.
KOVRA_XP_HD void xp_state_hash(const uint32_t state[kTranscriptWords], const uint32_t key[8], uint32_t hash[8]) {
  for (int i = 0; i < 8; ++i) hash[i] = key[i];
  blake3_core::compress_in_place(hash, state, 0, blake3_core::kBlockLen,
                                 blake3_core::CHUNK_START | blake3_core::CHUNK_END | blake3_core::ROOT |
                                     blake3_core::KEYED_HASH);
}

}  // namespace kovra
