/*
 * Computes on the CPU what one block of each of three debug kernels writes, and registers the
 * functions by kernel name. The tile's own body goes through the block emulator. The two owner
 * functions instead loop over the block's threads, XOR their cell_dot results into one value and
 * fold it into transcript n, where n is the block's x index. One does a single step at a given
 * k_offset, the other runs through K in steps of kTileK.
 */
#include "backends/native_exact_twins.h"

#include "backends/native_exact.h"
#include "common/emulated_launch.h"
#include "emulator/thread_emulation.h"
#include "pow/transcript_core.h"

namespace kovra::native_exact_twins {

using namespace native_exact;

// The rank tile's own body on the emulated block (its threads never meet).
void rank_tile(const standin::BlockCtx& b, const int8_t* A, const int8_t* B,
               const unsigned* transcript_in, unsigned* hashes, unsigned* transcript_out, int K,
               int tile_row, int tile_col, int k_offset, int step) {
  emulated_launch::run_block(b, "native exact rank tile", {}, [&] {
    debug_rank_tile<emu::EmulatedThreads>(A, B, transcript_in, hashes, transcript_out, K, tile_row, tile_col,
                                          k_offset, step);
  });
}

// The owner kernels' per-thread functions with the block reduction done in order: the
// self-test launches them with K = 4096 some 34 times, too many blocks for the emulated
// block (their own code runs there in emulated_native_exact_test.cpp).

void owner_rank_tile(const standin::BlockCtx& b, const int8_t* A, const int8_t* B,
                     const unsigned* transcript_in, unsigned* hashes, unsigned* transcript_out,
                     int K, int tile_row, int tile_col, int k_offset, int step) {
  const int n = int(b.block_idx.x);
  uint32_t v = 0;
  for (unsigned t = 0; t < b.launch.block.x; ++t) {
    v ^= cell_dot(A, B, K, tile_row, tile_col, n, int(t), k_offset);
  }
  fold_rank_step(transcript_in, transcript_out, hashes, n, step, v);
}

void owner_full_tile(const standin::BlockCtx& b, const int8_t* A, const int8_t* B,
                     const unsigned* transcript_in, unsigned* hashes, unsigned* transcript_out,
                     int K, int tile_row, int tile_col) {
  const int n = int(b.block_idx.x);
  uint32_t state[kTranscriptWords];
  // Work on a local copy: the folds below change the state in place, and transcript_in is only
  // read.
  for (int w = 0; w < kTranscriptWords; ++w) state[w] = transcript_in[n * kTranscriptWords + w];
  uint32_t hash = 0;
  for (int s = 0; s < K / kTileK; ++s) {
    uint32_t v = 0;
    for (unsigned t = 0; t < b.launch.block.x; ++t) {
      v ^= cell_dot(A, B, K, tile_row, tile_col, n, int(t), s * kTileK);
    }
    // The step number wraps around the state, so step kTranscriptWords folds into word 0 again, on
    // top of what step 0 left there.
    state[s % kTranscriptWords] = transcript_fold_word(state[s % kTranscriptWords], v);
    hash ^= v;
  }
  for (int w = 0; w < kTranscriptWords; ++w) transcript_out[n * kTranscriptWords + w] = state[w];
  hashes[n] = hash;
}

bool register_all() {
  standin::register_block_twin("vorex_blackwell_native_exact::debug_rank_tile_kernel", &rank_tile);
  standin::register_block_twin("vorex_blackwell_native_exact::owner_debug_rank_tile_kernel",
                               &owner_rank_tile);
  standin::register_block_twin("vorex_blackwell_native_exact::owner_debug_full_tile_kernel",
                               &owner_full_tile);
  return true;
}

namespace {
// Initialising this constant runs the registration during static initialisation, so tests need not
// call register_all first.
const bool kRegistered = register_all();
}  // namespace

}  // namespace kovra::native_exact_twins
