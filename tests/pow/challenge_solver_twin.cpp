// CPU twin of the challenge kernel: the grid's threads in index order. A thread that finds the
// flag already claimed can no longer write, so the scan stops there.

#include "pow/challenge_core.h"
#include "standin/standin.h"

namespace {

void solve_blake3_challenge_twin(const kovra::standin::LaunchCtx& ctx, const uint8_t* seed, uint32_t difficulty_bits,
                                 uint64_t nonce_base, uint32_t* found, uint64_t* nonce_out) {
  const uint64_t threads = uint64_t{ctx.grid.x} * ctx.block.x;
  for (uint64_t t = 0; t < threads && *found == 0; ++t) {
    const uint64_t nonce = nonce_base + t;
    if (challenge_core::nonce_qualifies(seed, nonce, difficulty_bits)) {
      *found = 1;
      *nonce_out = nonce;
    }
  }
}

}  // namespace

KOVRA_STANDIN_TWIN("kovra::solve_blake3_challenge_kernel", solve_blake3_challenge_twin);
