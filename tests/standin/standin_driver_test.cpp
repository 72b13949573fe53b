// The stand-in's driver half, reached like the program reaches it: through the runtime's
// entry-point query and the driver table.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/cuda_driver.h"
#include "standin/standin.h"

namespace standin = kovra::standin;

namespace {

// Drives the simulated driver through the same function table the program obtains from
// kovra::cuda_driver(), from error names and entry-point versions to tensor maps and module
// launches. Devices, injected faults, driver presence and recorded problems are shared state, so
// reset() runs before and after each test. Module tests feed images built by fake_cubin() to the
// loader, and the kernels named in them run as host functions registered with KOVRA_STANDIN_TWIN.
// A launch only queues work, so a test must synchronise before it reads results.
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
  // CUDA encodes a version as major * 1000 + minor * 10, so 13000 is 13.0.
  EXPECT_EQ(version, 13000);
  const char* name = nullptr;
  const char* text = nullptr;
  EXPECT_EQ(api->cuGetErrorName(CUDA_ERROR_NO_BINARY_FOR_GPU, &name), CUDA_SUCCESS);
  EXPECT_STREQ(name, "CUDA_ERROR_NO_BINARY_FOR_GPU");
  EXPECT_EQ(api->cuGetErrorString(CUDA_ERROR_INVALID_VALUE, &text), CUDA_SUCCESS);
  EXPECT_STREQ(text, "invalid argument");
  // name still points at the string from the earlier query, so the null check below proves that a
  // failed query clears the output instead of leaving the old text.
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
  // The entry: prefix targets the lookup of one entry point, and the first 1 selects its first
  // lookup. The failed resolve uses the fault up, so the next one succeeds and must also empty the
  // reason left by the failure.
  standin::inject_fault("entry:cuTensorMapEncodeTiled", 1, 1);
  EXPECT_FALSE(kovra::resolve_cuda_driver(api, reason));
  EXPECT_EQ(reason, "cuTensorMapEncodeTiled: entry point not found in the driver");
  EXPECT_TRUE(kovra::resolve_cuda_driver(api, reason));
  EXPECT_TRUE(reason.empty());
}

TEST_F(StandinDriver, EntryPointVersionsFollowTheRequestedCudaVersion) {
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult status;
  // The version argument selects between variants of one function. Asking for 7000 yields the
  // variant that refuses to change flags while the primary context is active; the driver table
  // holds one that accepts it. Both are called below with the same arguments.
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

  // The query returns success even when it finds nothing usable, so callers must look at status as
  // well. fn still holds the pointer from the first query, which gives the null check below its
  // meaning.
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
  // The refused rows break limits that can be checked by hand: 200 = 12 * 16 + 8 and 24 = 16 + 8
  // are not multiples of 16, 257 is one above 256, a 256-byte inner box exceeds a 64-byte swizzle,
  // and rank 6 is one above the maximum of 5.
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
    // Sized for six dimensions so that the rank 6 row passes arrays as long as the rank it claims;
    // strides needs one entry fewer than the rank.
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

// A kernel whose twin reaches its output through the stand-in's device bounds check.
void bounded_twin(const standin::LaunchCtx&, int* out, int count, int value) {
  // device_span() returns null when count ints do not fit in the allocation behind out. The twin
  // then writes nothing, and the fault surfaces at the next synchronisation. With 16 bytes
  // allocated, count 4 passes and count 5, needing 20 bytes, fails.
  int* span = standin::device_span(out, static_cast<std::size_t>(count));
  if (!span) return;
  for (int i = 0; i < count; ++i) span[i] = value;
}
KOVRA_STANDIN_TWIN("standin_bounded_kernel", bounded_twin);

// One kernel to declare in a fake image. param_bytes is the size of the kernel's packed arguments
// and must agree with the registered twin's parameters, or a launch is refused. It is stored in
// two bytes, hence the 16-bit type.
struct FakeEntry {
  std::string name;
  std::uint16_t param_bytes;
};

// A minimal cubin: an ELF64 for the CUDA machine whose e_flags name the architecture, with
// a symbol table of global functions and each function's parameter-block size in its
// .nv.info section, as a real cubin has them.
std::vector<unsigned char> fake_cubin(int arch, const std::vector<FakeEntry>& entries = {{"standin_module_kernel", 12}},
                                      std::uint16_t machine = 190) {
  // The first 64 bytes are the ELF64 file header. They start as zero and are filled in by offset,
  // with the section table fields last because they depend on what is appended in between.
  std::vector<unsigned char> out(64, 0);
  auto put = [&](std::size_t at, const void* p, std::size_t n) { std::memcpy(out.data() + at, p, n); };
  put(0, "\x7f" "ELF", 4);
  out[4] = 2;
  out[5] = 1;
  put(18, &machine, 2);
  // The architecture sits in the second byte of e_flags: 89 becomes 0x5900.
  const std::uint32_t flags = static_cast<std::uint32_t>(arch) << 8;
  put(48, &flags, 4);
  // Section contents, each appended at the end.
  struct Sec {
    std::string name;
    std::uint32_t type, link;
    std::uint64_t off, size;
  };
  std::vector<Sec> secs;
  // Records the section's offset before the bytes are inserted, while out.size() is still where
  // they will start. The order of calls fixes the section numbers, because the headers are written
  // from secs in the same order.
  auto append = [&](const std::string& name, std::uint32_t type, const std::string& bytes, std::uint32_t link = 0) {
    secs.push_back({name, type, link, out.size(), bytes.size()});
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  // Both tables start with an empty entry, as ELF requires: offset 0 is the empty name and symbol
  // 0 the null symbol. For standin_module_kernel followed by image_only_kernel, the names start at
  // 1 and at 1 + 21 + 1 = 23.
  std::string strtab(1, '\0'), symtab(24, '\0');
  for (const FakeEntry& e : entries) {
    std::string sym(24, '\0');
    const std::uint32_t at = static_cast<std::uint32_t>(strtab.size());
    std::memcpy(&sym[0], &at, 4);
    sym[4] = static_cast<char>(0x12);  // STB_GLOBAL, STT_FUNC
    symtab += sym;
    strtab += e.name + '\0';
  }
  append(".strtab", 3, strtab);
  append(".symtab", 2, symtab, 1);  // its names are in section 1
  for (const FakeEntry& e : entries) {
    // The last two bytes hold param_bytes, low byte first: 12 becomes 0x0c 0x00. The initialiser
    // list sets the string's length, so zero bytes inside it are kept.
    std::string info = {0x03, 0x19, static_cast<char>(e.param_bytes & 0xff), static_cast<char>(e.param_bytes >> 8)};
    append(".nv.info." + e.name, 0x70000000, info);
  }
  std::string names(1, '\0');
  std::vector<std::uint32_t> name_at;
  for (const Sec& sec : secs) {
    name_at.push_back(static_cast<std::uint32_t>(names.size()));
    names += sec.name + '\0';
  }
  // The section-name table has to contain its own name, so that name is recorded and added before
  // the table's bytes are appended as the last section.
  name_at.push_back(static_cast<std::uint32_t>(names.size()));
  names += std::string(".shstrtab") + '\0';
  append(".shstrtab", 3, names);
  // Section headers: a null one, then each section in order (.strtab is section 1).
  const std::uint64_t shoff = out.size();
  out.resize(out.size() + 64 * (secs.size() + 1), 0);
  for (std::size_t i = 0; i < secs.size(); ++i) {
    const std::size_t h = shoff + 64 * (i + 1);
    put(h, &name_at[i < name_at.size() ? i : 0], 4);
    put(h + 4, &secs[i].type, 4);
    put(h + 24, &secs[i].off, 8);
    put(h + 32, &secs[i].size, 8);
    put(h + 40, &secs[i].link, 4);
  }
  // With one entry there are four sections: .strtab, .symtab, one .nv.info and .shstrtab. The null
  // header raises the count to 5 and moves .shstrtab, the last one, to index 4, which equals
  // secs.size().
  const std::uint16_t shentsize = 64, shnum = static_cast<std::uint16_t>(secs.size() + 1),
                      shstrndx = static_cast<std::uint16_t>(secs.size());
  put(0x28, &shoff, 8);
  put(0x3a, &shentsize, 2);
  put(0x3c, &shnum, 2);
  put(0x3e, &shstrndx, 2);
  return out;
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
  // 17 is one byte over the 16 allocated. host is 16 bytes long too, so the call has to be refused
  // before it copies.
  EXPECT_EQ(api->cuMemcpyHtoD(d, host, 17), CUDA_ERROR_INVALID_VALUE) << "past the allocation";
  // Memory from the driver's cuMemAlloc is released through the runtime's cudaFree, so both halves
  // must share one record of allocations.
  EXPECT_EQ(cudaFree(reinterpret_cast<void*>(d)), cudaSuccess);
}

class StandinModules : public StandinDriver {
 protected:
  void SetUp() override {
    StandinDriver::SetUp();
    api = kovra::cuda_driver();
    ASSERT_NE(api, nullptr);
    ASSERT_EQ(api->cuInit(0), CUDA_SUCCESS);
    CUcontext ctx = nullptr;
    ASSERT_EQ(api->cuCtxCreate(&ctx, nullptr, 0, 0), CUDA_SUCCESS);
  }
  // Builds an image, loads it and looks up one kernel. The ASSERT macros cannot be used in a
  // function that returns a value, so failures are reported with EXPECT and the caller may get a
  // null function.
  CUfunction function(const std::vector<FakeEntry>& entries, const char* name) {
    image = fake_cubin(89, entries);
    CUmodule module = nullptr;
    EXPECT_EQ(api->cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
    CUfunction fn = nullptr;
    EXPECT_EQ(api->cuModuleGetFunction(&fn, module, name), CUDA_SUCCESS);
    return fn;
  }
  const kovra::CudaDriverApi* api = nullptr;
  std::vector<unsigned char> image;
};

TEST_F(StandinModules, OnlyCudaImagesForTheDeviceLoad) {
  // On the 8.9 device an image loads when its major version matches and its minor version is not
  // higher. Another ELF machine or plain bytes count as an invalid image, which is a different
  // error from code for the wrong architecture.
  struct Case {
    const char* what;
    std::vector<unsigned char> image;
    CUresult want;
  } cases[] = {
      {"machine code for 8.9", fake_cubin(89), CUDA_SUCCESS},
      {"machine code for 8.6 runs on 8.9", fake_cubin(86), CUDA_SUCCESS},
      {"machine code for 9.0", fake_cubin(90), CUDA_ERROR_NO_BINARY_FOR_GPU},
      {"machine code for 12.0", fake_cubin(120), CUDA_ERROR_NO_BINARY_FOR_GPU},
      {"an ELF for another machine", fake_cubin(89, {{"standin_module_kernel", 12}}, 62), CUDA_ERROR_INVALID_IMAGE},
      {"text", std::vector<unsigned char>(std::begin("hello, not an image"), std::end("hello, not an image")),
       CUDA_ERROR_INVALID_IMAGE},
  };
  for (const Case& c : cases) {
    CUmodule module = nullptr;
    EXPECT_EQ(api->cuModuleLoadData(&module, c.image.data()), c.want) << c.what;
  }
}

TEST_F(StandinModules, AFunctionIsASymbolOfTheImageWithATwin) {
  // A lookup needs both the symbol in the loaded image and a registered twin. The image offers one
  // kernel with both and one without a twin. Missing either gives the same not-found result and
  // records no problem.
  image = fake_cubin(89, {{"standin_module_kernel", 12}, {"image_only_kernel", 8}});
  CUmodule module = nullptr;
  ASSERT_EQ(api->cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
  CUfunction fn = nullptr;
  EXPECT_EQ(api->cuModuleGetFunction(&fn, module, "standin_module_kernel"), CUDA_SUCCESS);
  EXPECT_EQ(api->cuModuleGetFunction(&fn, module, "standin_bounded_kernel"), CUDA_ERROR_NOT_FOUND)
      << "a twin exists, but the image has no such symbol";
  EXPECT_EQ(api->cuModuleGetFunction(&fn, module, "image_only_kernel"), CUDA_ERROR_NOT_FOUND)
      << "the image has the symbol, but nothing can run it";
  EXPECT_TRUE(standin::problems().empty());
}

TEST_F(StandinModules, PackedParametersReachTheTwinAndTheirSizeIsChecked) {
  CUfunction fn = function({{"standin_bounded_kernel", 16}}, "standin_bounded_kernel");
  CUdeviceptr d = 0;
  ASSERT_EQ(api->cuMemAlloc(&d, 4 * sizeof(int)), CUDA_SUCCESS);
  struct {
    int* out;
    int count;
    int value;
  } block{reinterpret_cast<int*>(d), 4, 7};
  static_assert(sizeof block == 16, "the kernel's parameter block");
  std::size_t size = sizeof block;
  // The list alternates a key with its value and stops at the end marker. The size goes in as a
  // pointer to size, not as a number. The block is 8 + 4 + 4 = 16 bytes.
  void* extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, &block, CU_LAUNCH_PARAM_BUFFER_SIZE, &size, CU_LAUNCH_PARAM_END};
  ASSERT_EQ(api->cuLaunchKernel(fn, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, extra), CUDA_SUCCESS);
  ASSERT_EQ(api->cuCtxSynchronize(nullptr), CUDA_SUCCESS);
  int host[4] = {};
  ASSERT_EQ(api->cuMemcpyDtoH(host, d, sizeof host), CUDA_SUCCESS);
  for (int v : host) EXPECT_EQ(v, 7);

  std::size_t short_size = 12;
  void* short_extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, &block, CU_LAUNCH_PARAM_BUFFER_SIZE, &short_size,
                         CU_LAUNCH_PARAM_END};
  EXPECT_EQ(api->cuLaunchKernel(fn, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, short_extra), CUDA_ERROR_INVALID_VALUE)
      << "not the image's declared block";
  void* no_size[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, &block, CU_LAUNCH_PARAM_END};
  EXPECT_EQ(api->cuLaunchKernel(fn, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, no_size), CUDA_ERROR_INVALID_VALUE);
  void* params[] = {&block.out, &block.count, &block.value};
  EXPECT_EQ(api->cuLaunchKernel(fn, 1, 1, 1, 32, 1, 1, 0, nullptr, params, extra), CUDA_ERROR_INVALID_VALUE)
      << "both forms at once";
  EXPECT_EQ(api->cuLaunchKernel(fn, 1, 1, 1, 32, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(api->cuCtxSynchronize(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cudaFree(reinterpret_cast<void*>(d)), cudaSuccess);

  // An image that declares another block than the twin's is a set-up fault: refused.
  CUfunction other = function({{"standin_bounded_kernel", 24}}, "standin_bounded_kernel");
  // The image says 24 bytes while bounded_twin takes 16, so the launch is refused and recorded.
  // block.out was freed above; a launch accepted here would hand the twin a released address.
  EXPECT_EQ(api->cuLaunchKernel(other, 1, 1, 1, 32, 1, 1, 0, nullptr, params, nullptr), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(standin::problems().size(), 1u);
  standin::reset();
}

TEST_F(StandinModules, AnOutOfRangeAccessIsAStickyIllegalAddressAtTheNextSynchronisation) {
  CUfunction fn = function({{"standin_bounded_kernel", 16}}, "standin_bounded_kernel");
  CUdeviceptr d = 0;
  ASSERT_EQ(api->cuMemAlloc(&d, 4 * sizeof(int)), CUDA_SUCCESS);
  int* out = reinterpret_cast<int*>(d);
  int count = 5;  // one int past the allocation
  int value = 9;
  void* params[] = {&out, &count, &value};
  ASSERT_EQ(api->cuLaunchKernel(fn, 1, 1, 1, 32, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS)
      << "the launch itself is fine; the kernel faults when it runs";
  // The twin runs inside this wait, asks for 5 * 4 = 20 bytes of a 16-byte allocation and is
  // refused by device_span(). The runtime calls below fail as well until cudaDeviceReset(),
  // because both halves share the lost context.
  EXPECT_EQ(api->cuCtxSynchronize(nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << "the context stays lost";
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorIllegalAddress);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_TRUE(standin::problems().empty());
}

}  // namespace
