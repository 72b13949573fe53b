#pragma once
// Per-thread work of the operand-preparation kernels that every mining unit carries
// (namespace vorex_headless_common): the launch shape of the seeded int8 fill (its formula is
// pow/operand_fill.h), the sparse-index extraction of a right noise factor and the
// sparse-noise application. The kernels and their CPU twins both call these functions.

#include <cstdint>
#include <cstring>

#include "device/vector_words.h"
#include "pow/blake3_core.h"  // KOVRA_HD, KOVRA_UNROLL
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

// 16 bytes as four little-endian words: one 16-byte access on the device.
struct Bytes16 {
  uint32_t w[4];
};

KOVRA_HD Bytes16 load16(const void* p) {
  Bytes16 b;
  load_words16(p, b.w);
  return b;
}

KOVRA_HD void store16(void* p, const Bytes16& b) { store_words16(p, b.w); }

KOVRA_HD bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

// Thread `tid` of `nthreads` in block (r, band): the band's columns in chunks of 16 that start
// at multiples of 16, chunk after chunk in strides of the block. A whole chunk whose bytes
// and indices are 16-byte aligned moves with 16-byte loads and stores (X, both index runs,
// X_out); the band's partial end chunks, or a row that is not aligned, go column by column.
// `l_row` is row r of L (staged in shared memory by the kernel): a pointer, or a view whose
// elements read as int8_t.
template <class Row>
KOVRA_HD void apply_sparse_noise_thread(const int8_t* X, Row l_row, const int16_t* idx1,
                                        const int16_t* idx2, int8_t* X_out, int rows, int K,
                                        int64_t r, int band, int bands, int tid, int nthreads) {
  if (r >= rows) return;
  const int64_t width = band_width(K, bands);
  const int64_t begin = static_cast<int64_t>(band) * width;
  const int64_t end = begin + width < K ? begin + width : K;
  const int64_t base = r * K;
  for (int64_t c0 = (begin & ~int64_t(15)) + 16 * int64_t(tid); c0 < end;
       c0 += 16 * int64_t(nthreads)) {
    if (c0 >= begin && c0 + 16 <= end && aligned16(X + base + c0) &&
        aligned16(X_out + base + c0) && aligned16(idx1 + c0) && aligned16(idx2 + c0)) {
      const Bytes16 x = load16(X + base + c0);
      const Bytes16 plus[2] = {load16(idx1 + c0), load16(idx1 + c0 + 8)};
      const Bytes16 minus[2] = {load16(idx2 + c0), load16(idx2 + c0 + 8)};
      Bytes16 out;
      KOVRA_UNROLL
      for (int w = 0; w < 4; ++w) {
        uint32_t word = 0;
        KOVRA_UNROLL
        for (int j = 0; j < 4; ++j) {
          const int c = 4 * w + j;  // column in the chunk: index halfword c % 8 of run c / 8
          const int shift = 16 * (c % 2);
          const int16_t i1 = static_cast<int16_t>(plus[c / 8].w[(c % 8) / 2] >> shift);
          const int16_t i2 = static_cast<int16_t>(minus[c / 8].w[(c % 8) / 2] >> shift);
          const int8_t v = sparse_noise_value(static_cast<int8_t>(x.w[w] >> (8 * j)), l_row[i1],
                                              l_row[i2]);
          word |= static_cast<uint32_t>(static_cast<uint8_t>(v)) << (8 * j);
        }
        out.w[w] = word;
      }
      store16(X_out + base + c0, out);
    } else {
      const int64_t lo = c0 > begin ? c0 : begin;
      const int64_t hi = c0 + 16 < end ? c0 + 16 : end;
      for (int64_t c = lo; c < hi; ++c) {
        X_out[base + c] = sparse_noise_value(X[base + c], l_row[idx1[c]], l_row[idx2[c]]);
      }
    }
  }
}

}  // namespace headless_common
}  // namespace kovra
