#pragma once
// Twins of the operand-preparation kernels (fill, sparse-index extraction, sparse-noise
// application). The common kernels and the copies in the tensor-core units' namespaces run
// the same code (tc_prep.cuh), so these twins serve every name they are registered under.

#include <standin/standin.h>

#include <cstdint>

namespace kovra::prep_twins {

void fill_int8(const standin::BlockCtx& b, int8_t* dst, long count, unsigned long seed);
void extract_sparse_indices(const standin::BlockCtx& b, const int8_t* R, short* idx1, short* idx2,
                            int K, int rank);
void apply_sparse_noise(const standin::BlockCtx& b, const int8_t* X, const int8_t* L,
                        const short* idx1, const short* idx2, int8_t* X_out, int rows, int K,
                        int rank);

}  // namespace kovra::prep_twins
