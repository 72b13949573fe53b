#pragma once
// Per-thread work of the operand-preparation kernels that every mining unit carries
// (namespace vorex_headless_common): the launch shape of the seeded int8 fill (its formula is
// pow/operand_fill.h), the sparse-index extraction of a right noise factor and the
// sparse-noise application. The kernels and their CPU twins both call these functions.

#include <cstdint>
#include <cstring>

#include "pow/blake3_core.h"  // KOVRA_HD
#include "pow/operand_fill.h"

namespace kovra {
namespace headless_common {

constexpr int kFillThreads = 256;
constexpr int kExtractThreads = 256;
constexpr int kApplyThreads = 256;

// Blocks of the fill kernel for `count` bytes (operand_fill::fill_int8_thread per thread).
KOVRA_HD uint64_t fill_blocks(int64_t count) {
  const uint64_t threads = (static_cast<uint64_t>(count) + 3) / 4;
  return (threads + kFillThreads - 1) / kFillThreads;
}

// ---------------------------------------------------------------------------------------
// Sparse noise. Column c of the right factor R (rank x K) contributes L[r][idx1[c]] -
// L[r][idx2[c]] to every row r: idx1 is the last row holding 1, idx2 the last holding -1
// (0 when there is none, so a column without both adds nothing).
// ---------------------------------------------------------------------------------------

KOVRA_HD void extract_sparse_indices_thread(const int8_t* R, int16_t* idx1, int16_t* idx2, int K,
                                            int rank, int64_t c) {
  if (c >= K) return;
  int plus = 0, minus = 0;
  for (int j = 0; j < rank; ++j) {
    const int8_t v = R[static_cast<int64_t>(j) * K + c];
    if (v == 1) plus = j;
    if (v == -1) minus = j;
  }
  idx1[c] = static_cast<int16_t>(plus);
  idx2[c] = static_cast<int16_t>(minus);
}

KOVRA_HD int8_t sparse_noise_value(int8_t x, int8_t l_plus, int8_t l_minus) {
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<int>(x) + l_plus - l_minus));
}

// Columns of band `band` when K columns are split over `bands` bands.
KOVRA_HD int64_t band_width(int K, int bands) { return (static_cast<int64_t>(K) + bands - 1) / bands; }

// Thread `tid` of `nthreads` in block (r, band): every column of the band, in strides of the
// block. `l_row` is row r of L (staged in shared memory by the kernel): a pointer, or a view
// whose elements read as int8_t.
template <class Row>
KOVRA_HD void apply_sparse_noise_thread(const int8_t* X, Row l_row, const int16_t* idx1,
                                        const int16_t* idx2, int8_t* X_out, int rows, int K,
                                        int64_t r, int band, int bands, int tid, int nthreads) {
  if (r >= rows) return;
  const int64_t width = band_width(K, bands);
  const int64_t begin = static_cast<int64_t>(band) * width;
  const int64_t end = begin + width < K ? begin + width : K;
  const int64_t base = r * K;
  for (int64_t c = begin + tid; c < end; c += nthreads) {
    X_out[base + c] = sparse_noise_value(X[base + c], l_row[idx1[c]], l_row[idx2[c]]);
  }
}

}  // namespace headless_common
}  // namespace kovra
