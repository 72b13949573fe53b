#pragma once
// CPU reference of the noise factors, element by element from the definition in
// noise_generator.h (independent of the kernel's thread mapping). Used by tests and by
// host code that must regenerate a job's noise (candidate finders, share checks).

#include <cstdint>
#include <vector>

#include "vorex-gemm/csrc/gemm/noise_generator.h"

namespace vorex {
namespace noise {

// rows x rank, row-major.
inline std::vector<int8_t> left_factor_reference(const uint8_t seed[32], Operand op, int rows, int rank) {
  uint32_t sw[8];
  seed_words_from_bytes(seed, sw);
  std::vector<int8_t> out(static_cast<size_t>(rows) * rank);
  uint32_t w[8];
  for (uint64_t e = 0; e < out.size(); ++e) {
    if (e % kLeftElementsPerStep == 0) noise_step(sw, op, kLeftFactor, e / kLeftElementsPerStep, w);
    out[e] = step_byte(w, static_cast<uint32_t>(e % kLeftElementsPerStep));
  }
  return out;
}

// rank x k, row-major: one +1 and one -1 per column.
inline std::vector<int8_t> right_factor_reference(const uint8_t seed[32], Operand op, int rank, int k,
                                                  uint32_t factor = kRightFactor) {
  uint32_t sw[8];
  seed_words_from_bytes(seed, sw);
  std::vector<int8_t> out(static_cast<size_t>(rank) * k, 0);
  uint32_t w[8];
  for (uint64_t c = 0; c < uint64_t(k); ++c) {
    if (c % kRightColumnsPerStep == 0) noise_step(sw, op, factor, c / kRightColumnsPerStep, w);
    uint32_t plus = 0, minus = 0;
    right_column_rows(w[c % kRightColumnsPerStep], static_cast<uint32_t>(rank), &plus, &minus);
    out[plus * uint64_t(k) + c] = 1;
    out[minus * uint64_t(k) + c] = -1;
  }
  return out;
}

}  // namespace noise
}  // namespace vorex
