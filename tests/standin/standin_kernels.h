#pragma once

// Small kernels that exercise the stand-in, with their per-element math shared by the
// kernels and their CPU twins.

#include <cuda_runtime_api.h>

namespace standin_test {

__host__ __device__ inline int scale_value(int v, int factor, int bias) { return v * factor + bias; }

// Grid-stride scale of n ints: out[i] = in[i] * factor + c_standin_bias.
cudaError_t launch_scale(const int* in, int* out, unsigned n, int factor, dim3 grid, dim3 block,
                         cudaStream_t stream);
// One value per block: out[block] = number of threads in the block.
cudaError_t launch_block_count(int* out, dim3 grid, dim3 block, cudaStream_t stream);
// p[0] = 3 (a template kernel).
cudaError_t launch_times3(int* p, cudaStream_t stream);
// Touches `bytes` of dynamic shared memory.
cudaError_t launch_big_smem(int* p, size_t bytes, cudaStream_t stream);
cudaError_t set_big_smem_limit(int bytes);
// A kernel whose twin is registered with the wrong parameter types by a test.
cudaError_t launch_mismatch(unsigned* p, cudaStream_t stream);
// A kernel in an anonymous namespace.
cudaError_t launch_anonymous(int* p, cudaStream_t stream);
cudaError_t set_bias(int bias);
// Cluster launch of a kernel built for sm_90a only.
cudaError_t launch_cluster(int* p, unsigned grid, unsigned cluster, cudaStream_t stream);

}  // namespace standin_test
