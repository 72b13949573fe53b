#pragma once
// Twins of the native exact debug kernels: the rank tile runs its own body on the block
// emulator; the owner kernels' blocks run their per-thread code (native_exact.h) for every
// thread, with the block-wide XOR done in order. Declared here
// so a test can put a twin back after replacing it with a faulty one.

#include <standin/standin.h>

#include <cstdint>

namespace kovra::native_exact_twins {

void rank_tile(const standin::BlockCtx& b, const int8_t* A, const int8_t* B,
               const unsigned* transcript_in, unsigned* hashes, unsigned* transcript_out, int K,
               int tile_row, int tile_col, int k_offset, int step);
void owner_rank_tile(const standin::BlockCtx& b, const int8_t* A, const int8_t* B,
                     const unsigned* transcript_in, unsigned* hashes, unsigned* transcript_out,
                     int K, int tile_row, int tile_col, int k_offset, int step);
void owner_full_tile(const standin::BlockCtx& b, const int8_t* A, const int8_t* B,
                     const unsigned* transcript_in, unsigned* hashes, unsigned* transcript_out,
                     int K, int tile_row, int tile_col);

// Registers the three twins under their kernels' names.
bool register_all();

}  // namespace kovra::native_exact_twins
