// A build without the external kernel image (-DKOVRA_EXTGEMM_IMAGE=OFF links this variant
// into the program): no device loads the kernel, and the native backend mines with its own.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "backends/backend_table.h"
#include "backends/extgemm.h"

namespace kovra {
namespace {

namespace sd = standin;

TEST(ExtgemmWithoutImage, NoDeviceLoadsTheKernelAndTheNativeKernelMines) {
  sd::reset();
  sd::DeviceDesc d;
  d.name = "NVIDIA GeForce RTX 5070";
  d.major = 12;
  d.minor = 0;
  sd::set_devices({d});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(extgemm_builtin_image(), nullptr);
  EXPECT_FALSE(extgemm_available(0));
  // Even a path noted for the external kernel finds none and runs the native kernel.
  note_extgemm_path(0, true);
  int8_t *A = nullptr, *B = nullptr;
  uint32_t *target = nullptr, *key = nullptr;
  HostSignalSync* sync = nullptr;
  HostSignalHeader* header = nullptr;
  ASSERT_EQ(cudaMalloc(&A, 128 * 256), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&B, 256 * 256), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&target, 32), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&key, 32), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&sync, sizeof(HostSignalSync)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&header, sizeof(HostSignalHeader)), cudaSuccess);
  ASSERT_EQ(cudaMemset(A, 1, 128 * 256), cudaSuccess);
  ASSERT_EQ(cudaMemset(B, 1, 256 * 256), cudaSuccess);
  ASSERT_EQ(cudaMemset(target, 0xff, 32), cudaSuccess);
  ASSERT_EQ(cudaMemset(key, 7, 32), cudaSuccess);
  ASSERT_EQ(cudaMemset(sync, 0, sizeof(HostSignalSync)), cudaSuccess);
  std::memset(header, 0, sizeof(HostSignalHeader));
  sd::clear_launch_log();
  EXPECT_EQ(blackwell_native_sm120.headless_mine_raw(A, B, 128, 256, 256, header, sync, target,
                                                     key, 256, nullptr, nullptr),
            0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(header->found, 1u);
  EXPECT_EQ(sd::launches_of("vorex_blackwell_native_impl::headless_mine_kernel<false, 0>").size(),
            1u);
  note_extgemm_path(-1, false);
  cudaFree(A);
  cudaFree(B);
  cudaFree(target);
  cudaFree(key);
  cudaFree(sync);
  cudaFreeHost(header);
  EXPECT_TRUE(sd::problems().empty());
}

}  // namespace
}  // namespace kovra
