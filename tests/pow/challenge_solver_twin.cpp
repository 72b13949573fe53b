// Twin of the challenge kernel: its own body on the block emulator, thread by thread. On the
// GPU the threads of the grid race for the flag, and any qualifying thread may win; the twin
// visits the threads in a scrambled order (an odd stride through the power-of-two grid), so
// that callers cannot come to rely on the lowest qualifying nonce. A thread that finds the
// flag already claimed can no longer write, so the scan stops there.

#include "common/emulated_launch.h"
#include "emulator/thread_emulation.h"
#include "pow/challenge_core.h"
#include "standin/standin.h"

namespace {

void solve_blake3_challenge_twin(const kovra::standin::LaunchCtx& ctx, const uint8_t* seed, uint32_t difficulty_bits,
                                 uint64_t nonce_base, uint32_t* found, uint64_t* nonce_out) {
  const uint64_t threads = uint64_t{ctx.grid.x} * ctx.block.x;
  constexpr uint64_t kStride = 0x9e3779b97f4a7c15ull;  // odd: a permutation modulo 2^n
  for (uint64_t i = 0; i < threads && *found == 0; ++i) {
    const uint64_t g = (i * kStride) & (threads - 1);
    kovra::emu::Block block(int(ctx.block.x), 0, 0, kovra::emu::Dim3{unsigned(g / ctx.block.x), 0, 0},
                            kovra::emu::Dim3{ctx.grid.x, 1, 1});
    kovra::emulated_launch::check("solve_blake3_challenge_kernel",
                                  block.run_thread(int(g % ctx.block.x), [&] {
                                    challenge_core::solve_thread<kovra::emu::EmulatedThreads>(
                                        seed, difficulty_bits, nonce_base, found, nonce_out);
                                  }));
  }
}

}  // namespace

KOVRA_STANDIN_TWIN("kovra::solve_blake3_challenge_kernel", solve_blake3_challenge_twin);
