// The stand-in's driver half, reached like the program reaches it: through the runtime's
// entry-point query and the driver table.

#include <gtest/gtest.h>

#include <cstring>

#include "frame/cuda_driver.h"
#include "standin/standin.h"

namespace standin = kovra::standin;

namespace {

class StandinDriver : public ::testing::Test {
 protected:
  void SetUp() override { standin::reset(); }
  void TearDown() override { standin::reset(); }
};

TEST_F(StandinDriver, TableResolvesEveryEntryPoint) {
  const kovra::CudaDriverApi* api = kovra::cuda_driver();
  ASSERT_NE(api, nullptr) << kovra::cuda_driver_unavailable_reason();
  EXPECT_TRUE(kovra::cuda_driver_unavailable_reason().empty());
  EXPECT_EQ(api->cuInit(0), CUDA_SUCCESS);
  int version = 0;
  EXPECT_EQ(api->cuDriverGetVersion(&version), CUDA_SUCCESS);
  EXPECT_EQ(version, 13000);
  const char* name = nullptr;
  const char* text = nullptr;
  EXPECT_EQ(api->cuGetErrorName(CUDA_ERROR_NO_BINARY_FOR_GPU, &name), CUDA_SUCCESS);
  EXPECT_STREQ(name, "CUDA_ERROR_NO_BINARY_FOR_GPU");
  EXPECT_EQ(api->cuGetErrorString(CUDA_ERROR_INVALID_VALUE, &text), CUDA_SUCCESS);
  EXPECT_STREQ(text, "invalid argument");
  EXPECT_EQ(api->cuGetErrorName(static_cast<CUresult>(12345), &name), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(name, nullptr);
}

TEST_F(StandinDriver, MissingDriverOrEntryPointGivesTheReason) {
  kovra::CudaDriverApi api;
  std::string reason;
  standin::set_driver_present(false);
  EXPECT_FALSE(kovra::resolve_cuda_driver(api, reason));
  EXPECT_EQ(reason, "cuInit: cudaErrorInsufficientDriver (CUDA driver version is insufficient for CUDA runtime version)");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the failed query must not linger as the last error";

  standin::set_driver_present(true);
  standin::inject_fault("entry:cuTensorMapEncodeTiled", 1, 1);
  EXPECT_FALSE(kovra::resolve_cuda_driver(api, reason));
  EXPECT_EQ(reason, "cuTensorMapEncodeTiled: entry point not found in the driver");
  EXPECT_TRUE(kovra::resolve_cuda_driver(api, reason));
  EXPECT_TRUE(reason.empty());
}

TEST_F(StandinDriver, EntryPointVersionsFollowTheRequestedCudaVersion) {
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult status;
  ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuDevicePrimaryCtxSetFlags", &fn, 7000, cudaEnableDefault, &status),
            cudaSuccess);
  ASSERT_EQ(status, cudaDriverEntryPointSuccess);
  auto v1 = reinterpret_cast<PFN_cuDevicePrimaryCtxSetFlags_v11000>(fn);
  const kovra::CudaDriverApi* api = kovra::cuda_driver();
  ASSERT_NE(api, nullptr);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);  // makes the primary context active
  EXPECT_EQ(v1(0, CU_CTX_SCHED_SPIN), CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE);
  EXPECT_EQ(api->cuDevicePrimaryCtxSetFlags(0, CU_CTX_SCHED_SPIN), CUDA_SUCCESS);
  unsigned flags = 0;
  int active = 0;
  EXPECT_EQ(api->cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(flags, unsigned(CU_CTX_SCHED_SPIN));
  EXPECT_EQ(active, 1);

  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &fn, 11000, cudaEnableDefault, &status),
            cudaSuccess);
  EXPECT_EQ(status, cudaDriverEntryPointVersionNotSufficent);
  EXPECT_EQ(fn, nullptr);
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuNoSuchThing", &fn, 13000, cudaEnableDefault, &status), cudaSuccess);
  EXPECT_EQ(status, cudaDriverEntryPointSymbolNotFound);
}

TEST_F(StandinDriver, TensorMapEncodeTiledChecksTheDocumentedConstraints) {
  const kovra::CudaDriverApi* api = kovra::cuda_driver();
  ASSERT_NE(api, nullptr);
  alignas(128) static unsigned char buffer[1 << 16];
  struct Case {
    const char* what;
    cuuint32_t rank;
    std::size_t offset;
    cuuint64_t stride;
    cuuint32_t box0;
    cuuint32_t elem;
    CUtensorMapSwizzle swizzle;
    CUresult want;
  };
  const Case cases[] = {
      {"valid", 2, 0, 256, 64, 1, CU_TENSOR_MAP_SWIZZLE_128B, CUDA_SUCCESS},
      {"misaligned address", 2, 8, 256, 64, 1, CU_TENSOR_MAP_SWIZZLE_NONE, CUDA_ERROR_INVALID_VALUE},
      {"stride not a multiple of 16", 2, 0, 200, 64, 1, CU_TENSOR_MAP_SWIZZLE_NONE, CUDA_ERROR_INVALID_VALUE},
      {"box above 256", 2, 0, 512, 257, 1, CU_TENSOR_MAP_SWIZZLE_NONE, CUDA_ERROR_INVALID_VALUE},
      {"element stride 9", 2, 0, 256, 64, 9, CU_TENSOR_MAP_SWIZZLE_NONE, CUDA_ERROR_INVALID_VALUE},
      {"rank 6", 6, 0, 256, 64, 1, CU_TENSOR_MAP_SWIZZLE_NONE, CUDA_ERROR_INVALID_VALUE},
      {"inner box wider than the swizzle", 2, 0, 256, 256, 1, CU_TENSOR_MAP_SWIZZLE_64B, CUDA_ERROR_INVALID_VALUE},
      {"inner box bytes not a multiple of 16", 2, 0, 256, 24, 1, CU_TENSOR_MAP_SWIZZLE_NONE,
       CUDA_ERROR_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    CUtensorMap map;
    const cuuint64_t dims[6] = {256, 64, 1, 1, 1, 1};
    const cuuint64_t strides[5] = {c.stride, c.stride * 64, c.stride * 64, c.stride * 64, c.stride * 64};
    const cuuint32_t box[6] = {c.box0, 16, 1, 1, 1, 1};
    const cuuint32_t elem[6] = {c.elem, 1, 1, 1, 1, 1};
    EXPECT_EQ(api->cuTensorMapEncodeTiled(&map, CU_TENSOR_MAP_DATA_TYPE_UINT8, c.rank, buffer + c.offset, dims,
                                          strides, box, elem, CU_TENSOR_MAP_INTERLEAVE_NONE, c.swizzle,
                                          CU_TENSOR_MAP_L2_PROMOTION_NONE, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
              c.want)
        << c.what;
    if (c.want == CUDA_SUCCESS) {
      standin::TensorMapDesc desc;
      ASSERT_TRUE(standin::decode_tensor_map(&map, &desc));
      EXPECT_EQ(desc.global_address, buffer);
      EXPECT_EQ(desc.box_dim[0], 64u);
      EXPECT_EQ(desc.global_strides[0], 256u);
    }
  }
}

void module_twin(const standin::LaunchCtx& ctx, int* out, int value) {
  for (unsigned b = 0; b < ctx.grid.x; ++b) out[b] = value;
}
KOVRA_STANDIN_TWIN("standin_module_kernel", module_twin);

// A minimal ELF64 header whose e_flags name the architecture, as in a real cubin.
std::vector<unsigned char> fake_cubin(int arch) {
  std::vector<unsigned char> elf(64, 0);
  std::memcpy(elf.data(), "\x7f" "ELF", 4);
  elf[4] = 2;
  const std::uint32_t flags = static_cast<std::uint32_t>(arch) << 8;
  std::memcpy(elf.data() + 48, &flags, 4);
  return elf;
}

TEST_F(StandinDriver, ModulesLoadForTheirArchitectureAndLaunchTwins) {
  const kovra::CudaDriverApi* api = kovra::cuda_driver();
  ASSERT_NE(api, nullptr);
  ASSERT_EQ(api->cuInit(0), CUDA_SUCCESS);
  CUcontext ctx = nullptr;
  ASSERT_EQ(api->cuCtxCreate(&ctx, nullptr, 0, 0), CUDA_SUCCESS);
  CUdevice dev = -1;
  ASSERT_EQ(api->cuCtxGetDevice(&dev, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(dev, 0);
  char name[64];
  ASSERT_EQ(api->cuDeviceGetName(name, sizeof name, 0), CUDA_SUCCESS);
  EXPECT_STREQ(name, "NVIDIA GeForce RTX 4090");
  int sms = 0;
  ASSERT_EQ(api->cuDeviceGetAttribute(&sms, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 0), CUDA_SUCCESS);
  EXPECT_EQ(sms, 128);

  CUmodule module = nullptr;
  EXPECT_EQ(api->cuModuleLoadData(&module, fake_cubin(90).data()), CUDA_ERROR_NO_BINARY_FOR_GPU);
  ASSERT_EQ(api->cuModuleLoadData(&module, fake_cubin(89).data()), CUDA_SUCCESS);
  CUfunction fn = nullptr;
  EXPECT_EQ(api->cuModuleGetFunction(&fn, module, "no_such_kernel"), CUDA_ERROR_NOT_FOUND);
  ASSERT_EQ(api->cuModuleGetFunction(&fn, module, "standin_module_kernel"), CUDA_SUCCESS);
  EXPECT_EQ(api->cuFuncSetAttribute(fn, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 99 * 1024), CUDA_SUCCESS);

  CUdeviceptr d = 0;
  ASSERT_EQ(api->cuMemAlloc(&d, 16), CUDA_SUCCESS);
  ASSERT_EQ(api->cuMemsetD8(d, 0, 16), CUDA_SUCCESS);
  int* out = reinterpret_cast<int*>(d);
  int value = 42;
  void* params[] = {&out, &value};
  ASSERT_EQ(api->cuLaunchKernel(fn, 4, 1, 1, 32, 1, 1, 99 * 1024, nullptr, params, nullptr), CUDA_SUCCESS);
  value = 0;  // arguments were copied at launch
  ASSERT_EQ(api->cuCtxSynchronize(nullptr), CUDA_SUCCESS);
  int host[4] = {};
  ASSERT_EQ(api->cuMemcpyDtoH(host, d, sizeof host), CUDA_SUCCESS);
  for (int v : host) EXPECT_EQ(v, 42);
  EXPECT_EQ(api->cuMemcpyHtoD(d, host, 17), CUDA_ERROR_INVALID_VALUE) << "past the allocation";
  EXPECT_EQ(cudaFree(reinterpret_cast<void*>(d)), cudaSuccess);
}

}  // namespace
