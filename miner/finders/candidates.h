#pragma once
// What a run does with a finder's candidate: the rows and columns its share opens, and the
// CPU re-check of an xp candidate before a proof is built for it.

#include <cstdint>

#include "finders/gemm_candidate.h"
#include "pow/pow_types.h"

namespace kovra {

// Rows row .. row + 15 of A and columns col .. col + 15 of B, ascending.
RowColIndices candidate_opening(const GemmCandidate& candidate);

struct XpRecheck {
  bool meets = false;  // the block's transcript hash is at or below the target
  Digest32 hash{};
};

// Recomputes on the CPU the transcript hash of the candidate's 16 x 16 block from the noised
// operands on the device (16 rows of A' from `row` and of B' from `col`, k bytes each, one
// synchronous copy per row), keyed with the 32-byte A noise seed, with k and rank, and tests
// it against the 32-byte target (device pointers). A failed copy throws std::runtime_error.
XpRecheck xp_cpu_recheck(const int8_t* a_noised, const int8_t* b_noised, const uint8_t* a_noise_seed,
                         const uint8_t* target, const GemmCandidate& candidate, int32_t k, int32_t rank);

}  // namespace kovra
