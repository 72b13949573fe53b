/*
 * Supplies the identity column pattern that default-constructed profiles start with.
 */
#include "pow/mining_profile.h"

namespace kovra {

std::vector<int32_t> default_cols_pattern() {
  std::vector<int32_t> cols(64);
  for (int32_t i = 0; i < 64; ++i) cols[i] = i;
  return cols;
}

}  // namespace kovra
