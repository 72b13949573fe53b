// The xp finder's kernels, built into two GPU images: sm_89 with the 208-byte record and
// sm_120 with the 128-byte record (KOVRA_XP_SM120 chooses). Every launch has 256 threads
// per block and 80 KiB of dynamic shared memory; the work is xp_mine.h's.

#include "device/device_mma.cuh"
#include "finders/xp/xp_mine.h"
#include "finders/xp/xp_params.h"

#if defined(KOVRA_XP_SM120)
extern "C" __global__ void __launch_bounds__(kovra::kXpThreads, 1) vorex_xp_mine_sm120(const kovra::XpLaunchParams120 p) {
  kovra::xp::mine<kovra::DeviceMma>(kovra::xp_job(p));
}
#else
extern "C" __global__ void __launch_bounds__(kovra::kXpThreads, 1) vorex_xp_mine_sm89(const kovra::XpLaunchParams89 p) {
  kovra::xp::mine<kovra::DeviceMma>(kovra::xp_job(p));
}
#endif
