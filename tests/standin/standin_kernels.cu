#include "standin_kernels.h"

namespace standin_test {

__constant__ int c_standin_bias;

__global__ void scale_kernel(const int* in, int* out, unsigned n, int factor) {
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    out[i] = scale_value(in[i], factor, c_standin_bias);
}

__global__ void block_count_kernel(int* out) {
  if (threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0)
    out[blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z)] = blockDim.x * blockDim.y * blockDim.z;
}

template <int N>
__global__ void times_kernel(int* p) {
  p[0] = N;
}

__global__ void big_smem_kernel(int* p) {
  extern __shared__ int s[];
  s[threadIdx.x] = p[threadIdx.x];
  __syncthreads();
  p[threadIdx.x] = s[blockDim.x - 1 - threadIdx.x];
}

__global__ void mismatch_kernel(unsigned* p) { p[0] = 1; }

}  // namespace standin_test

namespace {
__global__ void anonymous_kernel(int* p) { p[0] = 7; }
}  // namespace

namespace standin_test {

cudaError_t launch_scale(const int* in, int* out, unsigned n, int factor, dim3 grid, dim3 block,
                         cudaStream_t stream) {
  scale_kernel<<<grid, block, 0, stream>>>(in, out, n, factor);
  return cudaGetLastError();
}

cudaError_t launch_block_count(int* out, dim3 grid, dim3 block, cudaStream_t stream) {
  block_count_kernel<<<grid, block, 0, stream>>>(out);
  return cudaGetLastError();
}

cudaError_t launch_times3(int* p, cudaStream_t stream) {
  times_kernel<3><<<1, 1, 0, stream>>>(p);
  return cudaGetLastError();
}

cudaError_t set_big_smem_limit(int bytes) {
  return cudaFuncSetAttribute(big_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

cudaError_t launch_big_smem(int* p, size_t bytes, cudaStream_t stream) {
  big_smem_kernel<<<1, 32, bytes, stream>>>(p);
  return cudaGetLastError();
}

cudaError_t launch_mismatch(unsigned* p, cudaStream_t stream) {
  mismatch_kernel<<<1, 1, 0, stream>>>(p);
  return cudaGetLastError();
}

cudaError_t launch_anonymous(int* p, cudaStream_t stream) {
  anonymous_kernel<<<1, 1, 0, stream>>>(p);
  return cudaGetLastError();
}

cudaError_t set_bias(int bias) { return cudaMemcpyToSymbol(c_standin_bias, &bias, sizeof bias); }

}  // namespace standin_test
