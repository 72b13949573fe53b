#pragma once
// The record in which every finder's collect step reports candidates. A caller passes an
// array of 8 (the xk self-test 64) and that maximum; a result of 1 or more is a hit, of
// which only the first record is used; a negative result is a failure.

#include <cstdint>

namespace kovra {

struct GemmCandidate {
  uint32_t row;   // first A row of the 16 x 16 candidate block
  uint32_t col;   // first B column of the block
  uint32_t lane;  // nonce-pipeline lane (xk native); 0 for xp
  uint32_t code;  // the finder's raw code (xk); for xp the hit's index in the device list
};
static_assert(sizeof(GemmCandidate) == 16, "GemmCandidate is four u32");

constexpr int kGemmCandidateSlots = 8;

}  // namespace kovra
