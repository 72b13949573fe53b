// The external GEMM kernel, built as its own sm_120a image (not linked into the program; the
// loader hands it to the driver at run time). Its body is extgemm_mine.h's, on the GPU's
// own instructions (the tests run the same body on the block emulator).
#include "backends/extgemm/extgemm_mine.h"
#include "backends/extgemm/extgemm_params.h"
#include "backends/tensor_core/tc_device.cuh"

#if defined(__CUDA_ARCH__) && !defined(CUTE_ARCH_TMA_SM90_ENABLED)
#error "the external GEMM kernel loads through TMA: build it for sm_120a"
#endif

namespace vorex_extgemm {

using kovra::ExtgemmTmaSlot;
using kovra::HostSignalHeader;
using kovra::HostSignalSync;

// A' and B' reach the kernel through their tensor maps; the pointers and the two null
// parameters are part of the image's fixed parameter list. M and N are the grid's.
__global__ void __launch_bounds__(kovra::kExtgemmThreads, 1)
    mine_kernel(const __grid_constant__ ExtgemmTmaSlot tma_a,
                const __grid_constant__ ExtgemmTmaSlot tma_b, const int8_t* A, const int8_t* B,
                int32_t* unused_c, uint32_t* unused_d, int M, int N, int K, int rank,
                const uint32_t* target, const uint32_t* key, HostSignalSync* sync,
                HostSignalHeader* header) {
  kovra::extgemm::mine<kovra::tc::DevicePrimitives>(tma_a, tma_b, K, rank, target, key, sync, header);
}

}  // namespace vorex_extgemm
