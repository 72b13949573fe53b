#include "standin_kernels.h"

namespace standin_test {

__global__ void cluster_kernel(int* p) { p[blockIdx.x] = 1; }

cudaError_t launch_cluster(int* p, unsigned grid, unsigned cluster, cudaStream_t stream) {
  cudaLaunchConfig_t config = {};
  cudaLaunchAttribute attr[1];
  attr[0].id = cudaLaunchAttributeClusterDimension;
  attr[0].val.clusterDim.x = cluster;
  attr[0].val.clusterDim.y = 1;
  attr[0].val.clusterDim.z = 1;
  config.gridDim = dim3(grid);
  config.blockDim = dim3(32);
  config.stream = stream;
  config.attrs = attr;
  config.numAttrs = 1;
  return cudaLaunchKernelEx(&config, cluster_kernel, p);
}

}  // namespace standin_test
