#pragma once
// Whether a hash meets a target, shared by the mining kernels, their CPU twins and the host
// checks of a share, so that all of them agree to the bit.

#include <cstdint>

#include "pow/blake3_core.h"  // KOVRA_HD

namespace kovra {

// hash <= target, both 256-bit numbers as eight 32-bit words, word 0 least significant.
KOVRA_HD bool hash_meets_target(const uint32_t hash[8], const uint32_t target[8]) {
  for (int i = 7; i >= 0; --i) {
    if (hash[i] != target[i]) return hash[i] < target[i];
  }
  return true;  // equal meets
}

}  // namespace kovra
