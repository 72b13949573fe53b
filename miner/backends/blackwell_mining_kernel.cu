// The blackwell_sm120 backend, chosen only by name ("--force-backend blackwell"): 128 x 256 x
// 128 tiles through the shared tensor-core kernel, 16x8x32 integer MMA, 2-stage cp.async,
// 256 threads, tiles grouped 128 rows deep. Fused-only: every attempt noises both operands
// and mines in one call. The unit's fill, noise, sparse-noise and debug-tile operations are
// also the Hopper descriptor's, so its device code is built for 9.0 as well as 12.0.
#include "backends/blackwell_mining_kernel.h"
#include "backends/tensor_core/tc_unit.cuh"

namespace vorex_blackwell {
KOVRA_TC_MINING_KERNELS(kovra::tc::BlackwellTraits)
}  // namespace vorex_blackwell

namespace kovra {
namespace {

struct BlackwellUnit : vorex_blackwell::MiningKernels, vorex_headless_common::PrepKernels {
  using Traits = tc::BlackwellTraits;
};
using Ops = tc::UnitOps<BlackwellUnit>;

}  // namespace

const MiningBackend blackwell_sm120 = tc::make_backend<BlackwellUnit>("blackwell_sm120");

int vorex_blackwell_fill_int8(int8_t* dst, int64_t count, uint64_t seed, cudaStream_t stream) {
  return Ops::fill_int8(dst, count, seed, stream);
}

int vorex_blackwell_noise_gen(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right,
                              int8_t* b_right, int8_t* b_left, const uint8_t* a_noise_seed,
                              const uint8_t* b_noise_seed, cudaStream_t stream) {
  return Ops::noise_gen(rank, M, N, K, a_left, a_right, b_right, b_left, a_noise_seed,
                        b_noise_seed, stream);
}

bool vorex_blackwell_noise_rank_ok(int rank) { return Ops::Shapes::noise_rank_ok(rank); }

int vorex_blackwell_apply_sparse_noise(const int8_t* X, const int8_t* L, const int8_t* R,
                                       int8_t* X_out, int16_t* idx1, int16_t* idx2, int rows,
                                       int K, int rank, cudaStream_t stream) {
  return Ops::apply_sparse_noise(X, L, R, X_out, idx1, idx2, rows, K, rank, stream);
}

int vorex_blackwell_debug_gemm_tile(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts,
                                    int tile_m, int tile_n, int K, cudaStream_t stream) {
  return Ops::debug_gemm_tile(A, B, C, counts, tile_m, tile_n, K, stream);
}

}  // namespace kovra
