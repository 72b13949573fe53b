#pragma once
// The shape of one mining problem: A is m x k and B is n x k (int8), the noise has rank `rank`
// (also the transcript chunk length), and every tile's candidate takes the rows `rows` and the
// columns `cols` of each 64 x 64 block. Jobs carry the profile they were issued for; a
// workspace is built for one profile.

#include <cstdint>
#include <vector>

namespace kovra {

// Column offsets {0, 1, ..., 63} of every default tile profile.
std::vector<int32_t> default_cols_pattern();

struct MiningProfile {
  int32_t m = 131072;
  int32_t n = 131072;
  int32_t k = 4096;
  int32_t rank = 128;
  std::vector<int32_t> rows{0, 32};
  std::vector<int32_t> cols = default_cols_pattern();
};

// The same matrix shapes (m, n, k, rank): what the buffers of a workspace depend on.
inline bool same_shape(const MiningProfile& a, const MiningProfile& b) {
  return a.m == b.m && a.n == b.n && a.k == b.k && a.rank == b.rank;
}

}  // namespace kovra
