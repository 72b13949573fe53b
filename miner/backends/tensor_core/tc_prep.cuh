#pragma once
// Bodies of the operand-preparation kernels (fill, sparse-index extraction, sparse-noise
// application): the common kernels of headless_common.cuh and the copies that the Turing,
// Ampere and CMP 170HX units carry in their own namespaces run this one code, so they write
// the same bytes. Templated on the thread-level primitives, so the twins and tests run these
// bodies on the emulated block.

#include <cstdint>

#include "backends/headless_common.h"
#include "device/device_threads.cuh"

namespace kovra::tc::prep {

// One thread per 4-byte group of the fill.
template <class P = DeviceThreads>
KOVRA_DEVICE void fill_int8(int8_t* dst, int64_t count, uint64_t seed) {
  operand_fill::fill_int8_thread(dst, count, seed, grid_thread_index<P>());
}

// One thread per column of R.
template <class P = DeviceThreads>
KOVRA_DEVICE void extract_sparse_indices(const int8_t* R, int16_t* idx1, int16_t* idx2, int K, int rank) {
  headless_common::extract_sparse_indices_thread(R, idx1, idx2, K, rank, static_cast<int64_t>(grid_thread_index<P>()));
}

// Grid (rows, bands); `rank` bytes of dynamic shared memory hold row r of L.
template <class P = DeviceThreads>
KOVRA_DEVICE void apply_sparse_noise(const int8_t* X, const int8_t* L, const int16_t* idx1,
                                     const int16_t* idx2, int8_t* X_out, int rows, int K,
                                     int rank) {
  int8_t* l_row = reinterpret_cast<int8_t*>(P::dynamic_smem());
  const int64_t r = P::block_index();
  if (r >= rows) return;
  for (int t = P::thread_index(); t < rank; t += P::block_threads()) P::store(l_row + t, L[r * rank + t]);
  P::sync();
  headless_common::apply_sparse_noise_thread(X, P::shared(l_row), idx1, idx2, X_out, rows, K, r,
                                             P::block_index_y(), P::grid_blocks_y(),
                                             P::thread_index(), P::block_threads());
}

}  // namespace kovra::tc::prep
