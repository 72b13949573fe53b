#pragma once
// One candidate a finder's collect step reports: the first row and column of its 16 x 16
// block, and for the xk finder the lane and the raw code.

#include <cstdint>

namespace kovra {

struct GemmCandidate {
  uint32_t row;
  uint32_t col;
  uint32_t lane;
  uint32_t code;
};
static_assert(sizeof(GemmCandidate) == 16, "GemmCandidate is four u32");

// Records a caller of a collect step passes (the xk self-test passes 64).
constexpr int kGemmCandidateSlots = 8;

}  // namespace kovra
